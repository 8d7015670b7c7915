/*
 * Sorts what stands at a path into a TargetKind, words the refusal of a kind, and turns Unix times
 * into FILETIME counts. The platform sides sort a stat mode or an open handle into the same kinds,
 * so one set of refusal texts serves them too. Whole-file writes are passed on to
 * ReplaceWholeFile.
 */
#include "stubtool/platform/file_io.h"

#include <cerrno>
#include <cstring>

#include "stubtool/platform/file_io_platform.h"
#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/output_file.h"

namespace stubtool {

namespace {

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

} // namespace

// The error_code overload keeps a failed lookup from throwing; its result then has the type none,
// which counts as Missing.
TargetKind KindAt(const std::filesystem::path& path) {
    std::error_code ignored;
    switch (std::filesystem::status(path, ignored).type()) {
    case std::filesystem::file_type::regular:
        return TargetKind::Regular;
    case std::filesystem::file_type::directory:
        return TargetKind::Directory;
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
        return TargetKind::Device;
    case std::filesystem::file_type::fifo:
        return TargetKind::Fifo;
    case std::filesystem::file_type::socket:
        return TargetKind::Socket;
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
        return TargetKind::Missing;
    default:
        return TargetKind::Other;
    }
}

// An empty text means the kind is accepted, and InputFile::Open goes by that, so a new kind to be
// refused needs a text.
std::string DescribeRefusedTarget(TargetKind kind) {
    switch (kind) {
    case TargetKind::Missing:
    case TargetKind::Regular:
        return "";
    case TargetKind::Directory:
        return "it is a directory, not a regular file";
    case TargetKind::Device:
        return "it is a device, not a regular file";
    case TargetKind::Fifo:
        return "it is a FIFO, not a regular file";
    case TargetKind::Socket:
        return "it is a socket, not a regular file";
    case TargetKind::Other:
        break;
    }
    return "it is not a regular file";
}

pe::Status WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size) {
    return ReplaceWholeFile(path, {}, bytes, size);
}

// Rounds down to whole 100 ns units: 0 s and 250 ns give 116444736000000000 + 2. `nanoseconds` is
// the part within the second, not negative.
uint64_t FileTimeFromUnixTime(int64_t seconds, int64_t nanoseconds) {
    const int64_t since1601 = seconds + kEpochDifferenceSeconds;
    // Tested before the cast, which would turn a negative count into a huge time.
    if (since1601 < 0) {
        return 0;
    }
    return static_cast<uint64_t>(since1601) * kFileTimeUnitsPerSecond +
           static_cast<uint64_t>(nanoseconds / 100);
}

} // namespace stubtool
