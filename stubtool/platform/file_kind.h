#pragma once
// What stands at a path stubtool reads or writes: only regular files are read or replaced.
#include <filesystem>
#include <string>

namespace stubtool {

enum class TargetKind { Missing, Regular, Directory, Device, Fifo, Socket, Other };

// Why a file of this kind is refused, as the end of a sentence ("it is a FIFO, not a
// regular file"); empty for Missing and Regular.
std::string DescribeRefusedTarget(TargetKind kind);

// What stands at `path`, links followed; Missing also when it cannot be looked at.
TargetKind KindAt(const std::filesystem::path& path);

#ifdef _WIN32
// What an open handle is: a disk file or directory, a character device, a pipe.
TargetKind KindOfHandle(void* handle);
#else
// What a stat mode says.
TargetKind KindOfMode(unsigned mode);
#endif

} // namespace stubtool
