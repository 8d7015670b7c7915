#include "server/store/file_source.h"

#include <unistd.h>

#include <cerrno>

namespace serve {

bool FileSource::Read(uint64_t offset, uint8_t* out, size_t size) const {
    if (offset > size_ || size > size_ - offset) {
        return false;
    }
    while (size != 0) {
        const ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) { // an error, or a file that shrank since it was measured
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace serve
