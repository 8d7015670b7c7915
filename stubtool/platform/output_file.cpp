/*
 * Builds the new file's name and runs OutputFile's open, write and commit for bytes already in
 * memory.
 */
#include "stubtool/platform/output_file.h"

#include <cstdio>

namespace stubtool {

std::string TemporaryFileName(uint64_t token) {
    // 10 characters, 16 hex digits, 4 more and the terminator take 31 bytes.
    char name[40];
    std::snprintf(name, sizeof(name), ".stubtool-%016llx-new",
                  static_cast<unsigned long long>(token));
    return name;
}

pe::Status ReplaceWholeFile(const std::filesystem::path& target,
                            const std::filesystem::path& modeSource, const void* bytes,
                            size_t size) {
    OutputFile file;
    pe::Status written = file.Open(target, modeSource);
    if (!written) {
        return written;
    }
    written = file.Write(bytes, size);
    if (!written) {
        // Without a Commit, the destructor of `file` removes the partial file.
        return written;
    }
    return file.Commit();
}

} // namespace stubtool
