#pragma once
// The signed stubs of the served directory. Each is held open as loaded, with its digest and,
// when it can carry a tag, its tag layout; a download keeps the version it started with, so
// a file renamed over the old one reaches new requests only, and downloads in flight finish
// with the old file's bytes.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pe/outcome.h"
#include "pe/pe_tag_plan.h"
#include "serve/download.h"

namespace serve {

// A file descriptor closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    int Release();

  private:
    int fd_ = -1;
};

// What identifies one version of a file: a rename or a write gives another.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    bool operator==(const FileVersion& other) const;
};

// One version of a stub: its files and what the answers are decided from.
struct LoadedStub {
    std::string name;
    UniqueFd file;
    FileVersion version;
    StubFacts facts;
    UniqueFd packedFile; // with --gzip: the compressed copy facts.packed describes
};

using StubLog = std::function<void(const std::string&)>;

class StubStore {
  public:
    // `root` is the served directory; `log` receives one line per file that was loaded or
    // could not be. With a `packDirectory`, each stub is also compressed, into an unnamed
    // file there.
    StubStore(std::string root, std::string packDirectory, StubLog log);

    // Opens the directory and loads every stub in it; refused, with the reason, when the
    // directory cannot be opened.
    pe::Status Open();

    // The stub's current version, loaded again if the file changed since; null when `name`
    // is not a regular file inside the directory (a link may point elsewhere inside it).
    // Loading reads the whole file: Look first, and call this where a wait harms no one.
    std::shared_ptr<const LoadedStub> Find(const std::string& name);

    enum class Presence {
        Loaded,  // `stub` is the file's current version
        Missing, // no regular file of that name
        Changed, // a file not loaded yet, or changed since: Find loads it
    };
    // One stat: what Find would give without reading anything. A name found missing lets go
    // of what it held.
    Presence Look(const std::string& name, std::shared_ptr<const LoadedStub>& stub);

    // Lets go of every stub whose name no longer leads to the version held (removed or
    // replaced), whether or not anyone asks for it again: its descriptor and compressed copy
    // close once no download in flight holds it.
    void Prune();

  private:
    // Opens the name, checks what was opened and loads it unless it is the version held.
    std::shared_ptr<const LoadedStub> LoadCurrent(const std::string& name);
    std::shared_ptr<const LoadedStub> Load(const std::string& name, UniqueFd file,
                                           const FileVersion& version);

    std::string root_;
    std::string packDirectory_;
    std::string resolvedRoot_;
    UniqueFd rootFd_;
    StubLog log_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const LoadedStub>> stubs_;
};

} // namespace serve
