// The POSIX side of OutputFile: the new file is created with O_EXCL beside the final target
// and renamed over it; a handler for the signals that end a run removes every new file
// still open, using only async-signal-safe calls, and then ends the process by the signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "stubtool/platform/output_file.h"

namespace stubtool {

namespace fs = std::filesystem;

namespace {

// More new files than stubtool ever holds open at once.
constexpr int kLiveSlots = 16;
// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;
// New names tried before giving up: another file bearing each one is all but impossible.
constexpr int kCreateTries = 100;

static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the signal handler reads the slots lock-free");
std::atomic<const char*> g_liveFiles[kLiveSlots];

// SIGXFSZ: a file-size limit the output reached ends the run as the others do.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

extern "C" void RemoveLiveFilesAndEnd(int signal) {
    RemoveLiveOutputFiles();
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    // Blocked while the handler runs; delivered, and fatal, as it returns.
    raise(signal);
}

} // namespace

void RemoveLiveOutputFiles() {
    for (auto& slot : g_liveFiles) {
        const char* path = slot.load();
        if (path != nullptr) {
            unlink(path);
        }
    }
}

namespace {

sigset_t EndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

// Once per process; a signal the caller ignores (nohup, a background job) stays ignored.
void InstallHandlerOnce() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (const int signal : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = RemoveLiveFilesAndEnd;
        action.sa_mask = EndingSignals();
        sigaction(signal, &action, nullptr);
    }
}

// Holds back the ending signals, so that a new file is never both on the disk and missing
// from the slots, nor renamed and still in them.
class SignalsHeld {
  public:
    SignalsHeld() {
        const sigset_t set = EndingSignals();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

int TakeSlot(const char* path) {
    for (int i = 0; i < kLiveSlots; ++i) {
        const char* empty = nullptr;
        if (g_liveFiles[i].compare_exchange_strong(empty, path)) {
            return i;
        }
    }
    return -1;
}

struct FinalTarget {
    fs::path path;
    TargetKind kind = TargetKind::Missing;
    mode_t mode = 0;
};

pe::Status SystemFailure(int error) {
    return pe::Status::Fail(std::strerror(error));
}

// Follows symbolic links from `target` to what they end in, which may be missing.
pe::Status ResolveTarget(const fs::path& target, FinalTarget& found) {
    fs::path current = target;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat status {};
        if (lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                return SystemFailure(errno);
            }
            found = {current, TargetKind::Missing, 0};
            return pe::Status::Ok();
        }
        if (!S_ISLNK(status.st_mode)) {
            found = {current, KindOfMode(status.st_mode), status.st_mode};
            return pe::Status::Ok();
        }
        std::error_code readError;
        const fs::path link = fs::read_symlink(current, readError);
        if (readError) {
            return pe::Status::Fail(readError.message());
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return SystemFailure(ELOOP);
}

// The permission bits the result gets; none for a new file's default.
pe::Status ChooseMode(const fs::path& modeSource, const FinalTarget& target,
                      std::optional<mode_t>& mode) {
    // Permission bits only: a stub needs no set-user-ID bit, and a run as root must not
    // hand one on from an input.
    constexpr mode_t kPermissionBits = 0777;
    if (modeSource.empty()) {
        if (target.kind == TargetKind::Regular) {
            mode = target.mode & kPermissionBits;
        }
        return pe::Status::Ok();
    }
    struct stat status {};
    if (stat(modeSource.c_str(), &status) != 0) {
        return pe::Status::Fail("cannot read the mode of \"" + modeSource.u8string() +
                                "\": " + std::strerror(errno));
    }
    mode = status.st_mode & kPermissionBits;
    return pe::Status::Ok();
}

uint64_t NewToken() {
    static uint64_t count = 0;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t seed = (uint64_t(getpid()) << 40) ^ (uint64_t(now.tv_sec) << 30) ^
                          uint64_t(now.tv_nsec) ^ (++count << 20);
    return seed * 0x9E3779B97F4A7C15u;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t size, std::optional<off_t> offset) {
    while (size != 0) {
        const ssize_t written = offset ? pwrite(fd, bytes, size, *offset) : write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            errno = written == 0 ? EIO : errno;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
        if (offset) {
            *offset += written;
        }
    }
    return true;
}

} // namespace

OutputFile::~OutputFile() {
    Discard();
}

pe::Status OutputFile::Open(const fs::path& target, const fs::path& modeSource) {
    FinalTarget found;
    pe::Status opened = ResolveTarget(target, found);
    if (!opened) {
        return opened;
    }
    std::optional<mode_t> mode;
    opened = ChooseMode(modeSource, found, mode);
    if (!opened) {
        return opened;
    }
    const std::string refusal = DescribeRefusedTarget(found.kind);
    if (!refusal.empty()) {
        return pe::Status::Fail(refusal);
    }
    InstallHandlerOnce();
    target_ = found.path;
    const SignalsHeld held;
    int fd = -1;
    for (int attempt = 0; attempt < kCreateTries && fd < 0; ++attempt) {
        temporary_ = target_.parent_path() / TemporaryFileName(NewToken());
        fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return SystemFailure(errno);
    }
    handle_ = fd;
    slot_ = TakeSlot(temporary_.c_str());
    if (slot_ < 0) {
        unlink(temporary_.c_str());
        Discard();
        return pe::Status::Fail("more output files are open at once than stubtool keeps track of");
    }
    // open() took the umask off the mode; the chosen mode is meant whole.
    if (mode && fchmod(fd, *mode) != 0) {
        const int modeError = errno;
        Discard();
        return SystemFailure(modeError);
    }
    return pe::Status::Ok();
}

pe::Status OutputFile::Write(const void* bytes, size_t size) {
    if (!WriteAll(static_cast<int>(handle_), static_cast<const uint8_t*>(bytes), size, {})) {
        return SystemFailure(errno);
    }
    return pe::Status::Ok();
}

pe::Status OutputFile::WriteAt(uint64_t offset, const void* bytes, size_t size) {
    if (!WriteAll(static_cast<int>(handle_), static_cast<const uint8_t*>(bytes), size,
                  static_cast<off_t>(offset))) {
        return SystemFailure(errno);
    }
    return pe::Status::Ok();
}

pe::Status OutputFile::Commit() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    const bool flushed = fsync(fd) == 0;
    const int flushError = errno;
    if (close(fd) != 0 || !flushed) {
        return SystemFailure(flushed ? errno : flushError);
    }
    const SignalsHeld held;
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        return SystemFailure(errno);
    }
    g_liveFiles[slot_].store(nullptr);
    slot_ = -1;
    return pe::Status::Ok();
}

void OutputFile::Discard() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
    if (slot_ < 0) {
        return;
    }
    const SignalsHeld held;
    unlink(temporary_.c_str());
    g_liveFiles[slot_].store(nullptr);
    slot_ = -1;
}

} // namespace stubtool
