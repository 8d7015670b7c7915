// The POSIX side of file_io: paths are bytes, a rename replaces its target atomically.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/stubtool/platform/file_io.h"
#include "tools/stubtool/platform/file_io_platform.h"

// On failure the result is null and errno holds the reason, which callers read at once. Write mode
// empties an existing file.
FILE* OpenFile(const std::filesystem::path& path, OpenMode mode) {
    return std::fopen(path.c_str(), mode == OpenMode::Read ? "rb" : "wb");
}

bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to,
              std::string& reason) {
    struct stat status {};
    // The target must exist, since its permission bits are given to the new file. That happens
    // before the rename, so the target's path never shows the new content with other permissions.
    // The mask drops the file type bits.
    if (stat(to.c_str(), &status) != 0 || chmod(from.c_str(), status.st_mode & 07777) != 0 ||
        std::rename(from.c_str(), to.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool LastWriteFileTime(const std::filesystem::path& path, uint64_t& fileTime, std::string& reason) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    fileTime = FileTimeFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    return true;
}
