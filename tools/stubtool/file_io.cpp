/*
 * Reads and writes whole files through binary C streams and turns errno into text. A file that
 * cannot be opened leaves `bytes` alone; a later read error leaves the part read so far.
 */
#include "tools/stubtool/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
                   std::string& reason) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    reason = failed ? std::strerror(errno) : "";
    std::fclose(file);
    return !failed;
}

bool WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size,
                    std::string& reason) {
    FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(bytes, 1, size, file) == size;
    if (file != nullptr) {
        // fclose stands on the left so that it runs even after a failed write; its flush can be
        // the first to fail.
        written = std::fclose(file) == 0 && written;
    }
    if (!written) {
        reason = std::strerror(errno);
    }
    return written;
}
