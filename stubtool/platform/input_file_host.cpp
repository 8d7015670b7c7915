// The POSIX side of InputFile: what the path names is looked at before it is opened, and
// opened without waiting (a FIFO swapped in meanwhile is then refused, not waited on).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/input_file.h"

namespace stubtool {

namespace {

// Fine when `status` is a regular file's; else why it is refused.
pe::Status Admit(const struct stat& status) {
    const std::string refusal = DescribeRefusedTarget(KindOfMode(status.st_mode));
    return refusal.empty() ? pe::Status::Ok() : pe::Status::Fail(refusal);
}

pe::Status SystemFailure() {
    return pe::Status::Fail(std::strerror(errno));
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

pe::Status InputFile::Open(const std::filesystem::path& path) {
    Close();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return SystemFailure();
    }
    pe::Status admitted = Admit(status);
    if (!admitted) {
        return admitted;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return SystemFailure();
    }
    handle_ = descriptor;
    admitted = fstat(descriptor, &status) == 0 ? Admit(status) : SystemFailure();
    if (!admitted) {
        Close();
        return admitted;
    }
    size_ = static_cast<uint64_t>(status.st_size);
    return pe::Status::Ok();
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

} // namespace stubtool
