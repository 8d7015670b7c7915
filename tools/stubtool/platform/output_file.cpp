/*
 * Words the refusal of an output target by its kind, names temporary files, and replaces a file's
 * content through an OutputFile.
 */
#include "tools/stubtool/platform/output_file.h"

#include <cstdio>

// An empty string means that the kind is no reason to refuse.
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

std::string TemporaryFileName(uint64_t token) {
    char name[40];
    // Sixteen padded digits give names of one length: token 42 becomes
    // .stubtool-000000000000002a-new, 30 characters.
    std::snprintf(name, sizeof(name), ".stubtool-%016llx-new",
                  static_cast<unsigned long long>(token));
    return name;
}

bool ReplaceWholeFile(const std::filesystem::path& target, const std::filesystem::path& modeSource,
                      const void* bytes, size_t size, std::string& error) {
    OutputFile file;
    // Each step runs only if the one before succeeded, so a failed write is never committed and
    // error comes from the step that failed.
    return file.Open(target, modeSource, error) && file.Write(bytes, size, error) &&
           file.Commit(error);
}
