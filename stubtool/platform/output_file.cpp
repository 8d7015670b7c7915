#include "stubtool/platform/output_file.h"

#include <cstdio>

std::string TemporaryFileName(uint64_t token) {
    char name[40];
    std::snprintf(name, sizeof(name), ".stubtool-%016llx-new",
                  static_cast<unsigned long long>(token));
    return name;
}

bool ReplaceWholeFile(const std::filesystem::path& target, const std::filesystem::path& modeSource,
                      const void* bytes, size_t size, std::string& error) {
    OutputFile file;
    return file.Open(target, modeSource, error) && file.Write(bytes, size, error) &&
           file.Commit(error);
}
