/*
 * Reads exact ranges of an open file by repeating the system's partial reads, and builds the
 * whole-file read on that; Open must come first, as it sets the size that bounds each read.
 */
#include "stubtool/platform/input_file.h"

#include <vector>

namespace stubtool {

bool InputFile::Read(uint64_t offset, uint8_t* out, size_t size) const {
    // Subtracting avoids an overflowing sum: with 100 bytes, 20 at offset 90 fail since 20 > 10.
    if (offset > size_ || size > size_ - offset) {
        error_ = "a read past the end of the file";
        return false;
    }
    while (size != 0) {
        const int64_t got = ReadSome(offset, out, size);
        if (got < 0) {
            return false;
        }
        // The range was inside the size taken at Open, so an early end means the file shrank.
        if (got == 0) {
            error_ = "the file changed while it was read";
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
    return true;
}

pe::Status ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    InputFile file;
    pe::Status opened = file.Open(path);
    if (!opened) {
        return opened;
    }
    if (file.Size() > SIZE_MAX) {
        return pe::Status::Fail("it is too large to be read into memory");
    }
    bytes.resize(static_cast<size_t>(file.Size()));
    if (!file.Read(0, bytes.data(), bytes.size())) {
        return pe::Status::Fail(pe::Fault::Unreadable, file.ReadError());
    }
    return pe::Status::Ok();
}

} // namespace stubtool
