/*
 * Keeps served files open as loaded snapshots, keyed by name, and replaces a snapshot when the
 * file on disk changes. Open must come first: it sets the root descriptor and resolved path that
 * the other calls use, then runs Find on the listed names. Find asks Look, which compares one stat
 * with the held version, and otherwise goes to LoadCurrent, which opens and checks the file and
 * has Load digest, inspect and compress it. The mutex guards the map, not the loading, and shared
 * pointers keep a replaced version alive for whoever still holds it.
 */
#include "server/store/stub_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "pe/pe_tag_plan.h"
#include "serve/download_text.h"
#include "serve/gzip_member.h"
#include "serve/request_target.h"
#include "server/store/file_source.h"

namespace serve {

namespace {

// Digesting reads this much at a time, so its memory stays at 1 MiB whatever the file size.
constexpr size_t kDigestChunk = 1u << 20;
// Where the PE headers lie, and the largest certificate table held in memory.
constexpr uint64_t kResidentHead = 4096;
// Pack applies the same limit to each compressed segment.
constexpr uint64_t kLargestResidentTable = 64u << 10;

// Both the stat by name and the stat of an open descriptor pass through here, so the two can be
// compared field by field.
FileVersion VersionOf(const struct stat& status) {
    FileVersion version;
    version.device = status.st_dev;
    version.inode = status.st_ino;
    version.size = static_cast<uint64_t>(status.st_size);
    version.modifiedSeconds = status.st_mtim.tv_sec;
    version.modifiedNanoseconds = status.st_mtim.tv_nsec;
    return version;
}

// The SHA-256 of the whole file; empty when it cannot be read.
std::string DigestFile(const FileSource& source) {
    // The deleter frees the context on every return below, the early ones included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return {};
    }
    std::vector<uint8_t> chunk;
    // The step uses the size the body gave the chunk, so a file of 2.5 MiB is read as 1 MiB, 1 MiB
    // and 512 KiB. An empty file skips the loop and still gets a digest, that of no bytes, so an
    // empty result means failure alone.
    for (uint64_t offset = 0; offset < source.Size(); offset += chunk.size()) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kDigestChunk, source.Size() - offset)));
        if (!source.Read(offset, chunk.data(), chunk.size()) ||
            EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) {
            return {};
        }
    }
    // The buffer fits the largest digest OpenSSL has; SHA-256 sets the length to 32, which gives
    // 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return {};
    }
    return LowerHex(digest, length);
}

// The path a descriptor leads to, links resolved.
std::string ResolvedPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof path);
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // is treated as cut and refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        return {};
    }
    return std::string(path, static_cast<size_t>(length));
}

// Appends at its own end_ and patches earlier bytes without moving it. Both use pwrite, so the
// descriptor's file position plays no part.
class FileSink final : public pe::ByteSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    pe::Status Write(const uint8_t* bytes, size_t size) override {
        pe::Status written = WriteAt(end_, bytes, size);
        if (!written) {
            return written;
        }
        // Moves only after the whole block is written; a failed write leaves the append position
        // where it was.
        end_ += size;
        return pe::Status::Ok();
    }
    pe::Status Patch(uint64_t offset, const uint8_t* bytes, size_t size) override {
        return WriteAt(offset, bytes, size);
    }

  private:
    pe::Status WriteAt(uint64_t offset, const uint8_t* bytes, size_t size) {
        while (size != 0) {
            const ssize_t written = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // Zero counts as failure too, since retrying a write that makes no progress could loop
            // forever. A short write is no failure: the loop goes on with the rest.
            if (written <= 0) {
                return pe::Status::Fail("the packed copy cannot be written");
            }
            bytes += written;
            offset += static_cast<uint64_t>(written);
            size -= static_cast<size_t>(written);
        }
        return pe::Status::Ok();
    }

    // Borrowed: the sink never closes it, so the owner must outlive the sink.
    int fd_;
    uint64_t end_ = 0;
};

// A file without a name in `directory`, gone with its last descriptor.
UniqueFd UnnamedFile(const std::string& directory) {
    UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.Get() >= 0) {
        return file;
    }
    // A file system without O_TMPFILE: a named one, unlinked at once.
    std::string path = directory + "/stubserver-XXXXXX";
    // mkostemp replaces the X's in place, so it needs the writable buffer, and the unlink below
    // then sees the real name.
    file = UniqueFd(::mkostemp(path.data(), O_CLOEXEC));
    if (file.Get() >= 0) {
        ::unlink(path.c_str());
    }
    // Holds -1 when both ways failed, which the caller must check.
    return file;
}

// The `length` bytes of `source` from `offset`, held in memory; a span of the file when they
// cannot be read.
void AppendResident(std::vector<pe::ByteSpan>& resident, const FileSource& source, uint64_t offset,
                    uint64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    pe::AppendJoined(resident, source.Read(offset, bytes.data(), bytes.size())
                                   ? pe::ByteSpan::Held(std::move(bytes))
                                   : pe::ByteSpan::Of(offset, length));
}

// A stub compressed once for gzip answers: an unnamed file, and the copy it holds.
struct PackedFile {
    // Must live as long as the copy is used: segments too large for memory are only offsets into
    // this file.
    UniqueFd file;
    std::shared_ptr<const GzipCopy> copy;
};

// The stub compressed between the offsets where its plans change; none when it cannot be.
std::optional<PackedFile> Pack(const FileSource& source, const std::vector<uint64_t>& boundaries,
                               const std::string& directory) {
    PackedFile packed;
    packed.file = UnnamedFile(directory);
    if (packed.file.Get() < 0) {
        return std::nullopt;
    }
    FileSink sink(packed.file.Get());
    PackedIndex index;
    if (!PackSegments(source, boundaries, sink, index)) {
        return std::nullopt;
    }
    // The segments' lengths add up to the size of the compressed data, which bounds the reads made
    // back from the file below.
    uint64_t packedSize = 0;
    for (const PackedSegment& segment : index.segments) {
        packedSize += segment.packedLength;
    }
    const FileSource written(packed.file.Get(), packedSize);
    std::vector<pe::ByteSpan> resident;
    for (const PackedSegment& segment : index.segments) {
        // The limit is inclusive: a segment of 65536 bytes is held in memory, one of 65537 is left
        // in the file.
        if (segment.packedLength <= kLargestResidentTable) {
            AppendResident(resident, written, segment.packedOffset, segment.packedLength);
        } else { // the large middle stays in the file
            pe::AppendJoined(resident,
                             pe::ByteSpan::Of(segment.packedOffset, segment.packedLength));
        }
    }
    // The index is moved only here, after both loops have read its segments.
    packed.copy = std::make_shared<GzipCopy>(std::move(index), std::move(resident));
    return packed;
}

// The file as spans: its head and, when it is small, its certificate table held in memory;
// what cannot be read is left to the file.
std::vector<pe::ByteSpan> ReadResident(const FileSource& source,
                                       const std::optional<pe::SignedLayout>& layout) {
    // The three pieces cover the file in order without overlap. For a size of 1000000 and an
    // entryOffset of 990000, bytes 0 to 4096 and 990000 to 1000000 are held and the middle stays
    // in the file. With no layout, or a larger table, tableStart remains the file size and the
    // last piece has length 0.
    const uint64_t size = source.Size();
    uint64_t headEnd = std::min(size, kResidentHead);
    uint64_t tableStart = size;
    if (layout && size - layout->entryOffset <= kLargestResidentTable) {
        // A table that starts within the first 4096 bytes shortens the head, which would otherwise
        // overlap it and make the middle length wrap below zero.
        headEnd = std::min(headEnd, layout->entryOffset);
        tableStart = layout->entryOffset;
    }
    std::vector<pe::ByteSpan> resident;
    AppendResident(resident, source, 0, headEnd);
    pe::AppendJoined(resident, pe::ByteSpan::Of(headEnd, tableStart - headEnd));
    AppendResident(resident, source, tableStart, size - tableStart);
    return resident;
}

// The added slash keeps /srv/stubs from matching /srv/stubs-old/a. The root directory already ends
// in one, and a second would match nothing. The directory itself is not inside itself.
bool IsInside(const std::string& path, const std::string& directory) {
    const std::string prefix = directory == "/" ? directory : directory + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The old descriptor closes at the end of the block, after the new one has been taken over.
// Without the self check, assigning an object to itself would close its descriptor and leave -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        UniqueFd old(Release());
        fd_ = other.Release();
    }
    return *this;
}

// The caller becomes the owner and must close it; the destructor then finds -1 and does nothing.
int UniqueFd::Release() {
    return std::exchange(fd_, -1);
}

// A replacement with the same size and modification time still differs by inode, because the held
// stub keeps the old file open and its inode in use.
bool FileVersion::operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds;
}

StubStore::StubStore(std::string root, std::string packDirectory, StubLog log)
    : root_(std::move(root)), packDirectory_(std::move(packDirectory)), log_(std::move(log)) {}

pe::Status StubStore::Open() {
    rootFd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd_.Get() < 0) {
        return pe::Status::Fail("cannot open " + root_ + ": " + std::strerror(errno));
    }
    // Links in the root's own path are resolved as well, because LoadCurrent compares this with
    // the resolved path of each opened file.
    resolvedRoot_ = ResolvedPath(rootFd_.Get());
    if (resolvedRoot_.empty()) {
        return pe::Status::Fail("cannot resolve the path of " + root_);
    }
    // The listing is read once, to report at start what each file can serve.
    DIR* directory = ::fdopendir(::dup(rootFd_.Get()));
    // The stream owns the duplicated descriptor, so closedir leaves rootFd_ open for later
    // lookups.
    if (directory == nullptr) {
        return pe::Status::Fail("cannot list " + root_ + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        // Names go through the parser used for download targets, so a file whose name it answers
        // with an error status is not loaded at start.
        if (ParseDownloadTarget("/" + std::string(entry->d_name)).status == 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(directory);
    for (const std::string& name : names) {
        // The result is dropped on purpose: a file that cannot be loaded is passed over and does
        // not make Open fail.
        Find(name);
    }
    return pe::Status::Ok();
}

// Missing goes to LoadCurrent as well as Changed; it checks the name afresh and returns null if
// there is still no usable file.
std::shared_ptr<const LoadedStub> StubStore::Find(const std::string& name) {
    std::shared_ptr<const LoadedStub> stub;
    return Look(name, stub) == Presence::Loaded ? stub : LoadCurrent(name);
}

StubStore::Presence StubStore::Look(const std::string& name,
                                    std::shared_ptr<const LoadedStub>& stub) {
    // The usual request finds the version it loaded: one stat, no descriptor.
    struct stat status {};
    // The flags are 0, so links are followed and the target is what gets compared. The stat runs
    // before the lock is taken.
    if (::fstatat(rootFd_.Get(), name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) {
        // Declared before the lock, so it is destroyed after it: locals go in reverse order.
        std::shared_ptr<const LoadedStub> released; // closed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = stubs_.find(name);
        if (found != stubs_.end()) {
            released = std::move(found->second);
            stubs_.erase(found);
        }
        return Presence::Missing;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stubs_.find(name);
    if (found == stubs_.end() || !(found->second->version == VersionOf(status))) {
        return Presence::Changed;
    }
    // Copying the pointer under the lock keeps this version alive even if the map drops it a
    // moment later.
    stub = found->second;
    return Presence::Loaded;
}

void StubStore::Prune() {
    std::vector<std::shared_ptr<const LoadedStub>> released; // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop has no step of its own, since erase invalidates the iterator and returns the next
    // one.
    for (auto held = stubs_.begin(); held != stubs_.end();) {
        struct stat status {};
        const bool current = ::fstatat(rootFd_.Get(), held->first.c_str(), &status, 0) == 0 &&
                             S_ISREG(status.st_mode) && held->second->version == VersionOf(status);
        if (current) {
            ++held;
            continue;
        }
        // A replaced file is only dropped here, not loaded; the next Find for the name does that.
        released.push_back(std::move(held->second));
        held = stubs_.erase(held);
    }
}

std::shared_ptr<const LoadedStub> StubStore::LoadCurrent(const std::string& name) {
    // Non-blocking, so that opening a FIFO cannot stall; no controlling terminal from a
    // device. What is opened is checked, not what was looked at, which may have changed.
    UniqueFd file(
        ::openat(rootFd_.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    // The path is taken from the descriptor, so a link leading out of the root is refused even if
    // it was changed after Look. Any failure here also drops the version held under this name.
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !IsInside(ResolvedPath(file.Get()), resolvedRoot_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        stubs_.erase(name);
        return nullptr;
    }
    const FileVersion version = VersionOf(status);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = stubs_.find(name);
        // Another thread may have loaded this version since Look, and finding it here saves
        // reading the whole file again.
        if (found != stubs_.end() && found->second->version == version) {
            return found->second;
        }
    }
    // Runs without the lock, so requests for other stubs go on meanwhile. Two threads may load the
    // same file; the last to finish stays in the map, and if its version is out of date the next
    // Look reports Changed.
    std::shared_ptr<const LoadedStub> loaded = Load(name, std::move(file), version);
    std::lock_guard<std::mutex> lock(mutex_);
    if (loaded) {
        stubs_[name] = loaded;
    } else {
        stubs_.erase(name);
    }
    return loaded;
}

std::shared_ptr<const LoadedStub> StubStore::Load(const std::string& name, UniqueFd file,
                                                  const FileVersion& version) {
    auto stub = std::make_shared<LoadedStub>();
    StubFacts& facts = stub->facts;
    // Uses the descriptor without owning it, so `file` must stay open until the last read through
    // the source.
    const FileSource source(file.Get(), version.size);
    facts.digest = DigestFile(source);
    if (facts.digest.empty()) {
        log_("cannot read " + name + "; not served");
        return nullptr;
    }
    pe::SignedLayout layout;
    pe::Status taggable = pe::ReadSignedLayout(source, layout);
    pe::EditPlan probe;
    // A layout that reads well may still not take a tag, so planning an empty one tests it. The
    // plan itself is thrown away; only its status decides between a layout and an untaggable
    // reason.
    if (taggable) {
        taggable = pe::PlanTag(layout, {}, probe);
    }
    if (taggable) {
        facts.layout = layout;
        log_("loaded " + name + " (" + std::to_string(version.size) + " bytes, sha256 " +
             facts.digest + "); served with tags");
    } else {
        facts.untaggableReason = taggable.sentence();
        log_("loaded " + name + " (" + std::to_string(version.size) + " bytes, sha256 " +
             facts.digest + "); served untagged only: " + facts.untaggableReason);
    }
    if (!packDirectory_.empty()) {
        // Without a layout no tag can change the bytes, so the file is one segment: a size of 5000
        // gives the boundaries 0 and 5000.
        const std::vector<uint64_t> boundaries = facts.layout
                                                     ? pe::PlanBoundaries(*facts.layout)
                                                     : std::vector<uint64_t>{0, version.size};
        std::optional<PackedFile> packed = Pack(source, boundaries, packDirectory_);
        if (packed) {
            // The copy and its file part ways here but stay in the same LoadedStub, which keeps
            // the copy's offsets readable.
            facts.packed = std::move(packed->copy);
            stub->packedFile = std::move(packed->file);
        } else {
            log_("cannot compress " + name + " in " + packDirectory_ + "; served without gzip");
        }
    }
    facts.resident = ReadResident(source, facts.layout);
    facts.size = version.size;
    facts.modifiedSeconds = version.modifiedSeconds;
    stub->name = name;
    // Moved only now that the reads are done; the descriptor number does not change.
    stub->file = std::move(file);
    stub->version = version;
    // Becomes a pointer to const on return, so threads can share the stub without a lock.
    return stub;
}

} // namespace serve
