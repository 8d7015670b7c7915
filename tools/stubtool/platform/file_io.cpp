/*
 * Reads and writes whole files and turns Unix times into FILETIME counts. Writing is left to
 * ReplaceWholeFile with an empty mode source.
 */
#include "tools/stubtool/platform/file_io.h"

#include <cerrno>
#include <cstring>

#include "tools/stubtool/platform/file_io_platform.h"
#include "tools/stubtool/platform/output_file.h"

namespace {

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

} // namespace

bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
                   std::string& reason) {
    FILE* file = OpenFile(path, OpenMode::Read);
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    // fread returns 0 both at the end and on an error, so only ferror afterwards tells them apart.
    // On an error bytes keeps what was read so far.
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    // errno is read before fclose, which may change it.
    reason = failed ? std::strerror(errno) : "";
    std::fclose(file);
    return !failed;
}

bool WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size,
                    std::string& reason) {
    return ReplaceWholeFile(path, {}, bytes, size, reason);
}

uint64_t FileTimeFromUnixTime(int64_t seconds, int64_t nanoseconds) {
    // Second 0 with 250 nanoseconds gives 116444736000000000 + 2 units of 100 ns. A time before
    // 1601 becomes 0.
    const int64_t since1601 = seconds + kEpochDifferenceSeconds;
    if (since1601 < 0) {
        return 0;
    }
    return static_cast<uint64_t>(since1601) * kFileTimeUnitsPerSecond +
           static_cast<uint64_t>(nanoseconds / 100);
}
