#pragma once
// What a run leaves in the benchmark's temporary folder, checked and cleared between
// runs. Benchmark tool.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// Deletes everything inside `directory` and keeps the directory.
bool EmptyDirectory(const std::filesystem::path& directory, std::string* error);

// The one entry a run left in `parent`, which must be a directory.
bool FindOnlyDirectory(const std::filesystem::path& parent, std::filesystem::path* found,
                       std::string* error);

// True when `directory` holds exactly the files of `reference`, byte for byte.
bool SameFiles(const std::filesystem::path& directory, const std::filesystem::path& reference,
               std::string* error);

struct FileTally {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// The plain files directly in `directory`: how many, and their bytes.
bool TallyFiles(const std::filesystem::path& directory, FileTally* tally, std::string* error);

} // namespace bench
