#pragma once
// Whole-file reads and writes for stubtool, natively and on Windows. Paths are
// std::filesystem paths: the tool makes them from its UTF-8 text with u8path and shows them
// with u8string, so names outside ASCII survive on both. A failure says why, as the system
// puts it.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "pe/outcome.h"

namespace stubtool {

// Through an OutputFile (platform/output_file.h): `path` is replaced in one step, keeping
// its permission bits, or refused when it is not a regular file.
pe::Status WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size);

// A time as a FILETIME: 100-nanosecond intervals since 1601-01-01 UTC (0 for earlier
// times), given in seconds and nanoseconds since 1970.
uint64_t FileTimeFromUnixTime(int64_t seconds, int64_t nanoseconds);

// The file's last-write time as a FILETIME.
pe::Status LastWriteFileTime(const std::filesystem::path& path, uint64_t& fileTime);

} // namespace stubtool
