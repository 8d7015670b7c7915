// The POSIX side of InputFile: what the path names is looked at before it is opened, and
// opened without waiting (a FIFO swapped in meanwhile is then refused, not waited on).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/input_file.h"

namespace {

// Empty when `status` is a regular file's; else why it is refused.
std::string Refusal(const struct stat& status) {
    return DescribeRefusedTarget(KindOfMode(status.st_mode));
}

} // namespace

InputFile::~InputFile() {
    Close();
}

void InputFile::Close() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

bool InputFile::Open(const std::filesystem::path& path, std::string& reason) {
    Close();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    reason = Refusal(status);
    if (!reason.empty()) {
        return false;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        reason = std::strerror(errno);
        return false;
    }
    handle_ = descriptor;
    if (fstat(descriptor, &status) != 0) {
        reason = std::strerror(errno);
        Close();
        return false;
    }
    reason = Refusal(status);
    if (!reason.empty()) {
        Close();
        return false;
    }
    size_ = static_cast<uint64_t>(status.st_size);
    return true;
}

int64_t InputFile::ReadSome(uint64_t offset, uint8_t* out, size_t size) const {
    for (;;) {
        const ssize_t got = pread(static_cast<int>(handle_), out, size, static_cast<off_t>(offset));
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            error_ = std::strerror(errno);
            return -1;
        }
    }
}
