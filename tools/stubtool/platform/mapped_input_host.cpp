// The POSIX side of MappedInput: mmap of the whole file, private and read-only.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/stubtool/platform/file_io_platform.h"
#include "tools/stubtool/platform/mapped_input.h"

namespace {

bool MapDescriptor(int descriptor, ImageView& view, std::string& reason) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    if (static_cast<uintmax_t>(status.st_size) > SIZE_MAX) {
        reason = std::strerror(EFBIG);
        return false;
    }
    const auto size = static_cast<size_t>(status.st_size);
    if (size == 0) {
        return true;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        reason = std::strerror(errno);
        return false;
    }
    view = ImageView{static_cast<const uint8_t*>(mapped), size};
    return true;
}

} // namespace

MappedInput::~MappedInput() {
    if (view_.data != nullptr) {
        munmap(const_cast<uint8_t*>(view_.data), view_.size);
    }
}

// Opened as ReadWholeFile opens a file, so that a file that cannot be read gives the same
// reason; the mapping outlives the descriptor.
bool MappedInput::Open(const std::filesystem::path& path, std::string& reason) {
    FILE* file = OpenFile(path, OpenMode::Read);
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    const bool mapped = MapDescriptor(fileno(file), view_, reason);
    std::fclose(file);
    return mapped;
}
