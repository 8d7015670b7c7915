// The POSIX side of file_io: paths are bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stubtool/platform/file_io.h"
#include "stubtool/platform/file_io_platform.h"
#include "stubtool/platform/file_kind.h"

namespace stubtool {

// Follows links, so the time is that of the file a link leads to.
pe::Status LastWriteFileTime(const std::filesystem::path& path, uint64_t& fileTime) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return pe::Status::Fail(std::strerror(errno));
    }
    fileTime = FileTimeFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    return pe::Status::Ok();
}

// Takes a mode rather than a path, so that InputFile::Open can put both its stat before opening
// and its fstat after it to the same test.
TargetKind KindOfMode(unsigned mode) {
    if (S_ISREG(mode)) {
        return TargetKind::Regular;
    }
    if (S_ISDIR(mode)) {
        return TargetKind::Directory;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return TargetKind::Device;
    }
    if (S_ISFIFO(mode)) {
        return TargetKind::Fifo;
    }
    // What no test above matched ends as Other, which is refused.
    return S_ISSOCK(mode) ? TargetKind::Socket : TargetKind::Other;
}

} // namespace stubtool
