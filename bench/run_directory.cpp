/*
 * Checks and clears the directories that benchmark runs leave behind. The functions list one
 * directory level through a shared helper and report failure as false plus a message in `error`,
 * which is left alone on success. Two depths of check are offered: SameFiles reads both sides'
 * contents in full, while TallyFiles only asks for file sizes and so costs far less.
 */
#include "bench/run_directory.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr size_t kCompareChunk = 1 << 20;

// Collects the paths before the caller acts on them, so EmptyDirectory does not delete entries
// under a live iterator. The order is whatever the file system yields.
std::vector<fs::path> Entries(const fs::path& directory, std::error_code& failure) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(directory, failure), end; !failure && it != end;
         it.increment(failure)) {
        entries.push_back(it->path());
    }
    return entries;
}

// A file that cannot be opened skips the loop without reaching end of file, so a missing one
// counts as different. Two empty files match: both first reads return 0 bytes and set eof.
bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> leftChunk(kCompareChunk);
    std::vector<char> rightChunk(kCompareChunk);
    while (left && right) {
        left.read(leftChunk.data(), kCompareChunk);
        right.read(rightChunk.data(), kCompareChunk);
        // The counts are compared first, so a shorter last chunk is caught before its stale tail
        // could be compared.
        if (left.gcount() != right.gcount() ||
            !std::equal(leftChunk.begin(), leftChunk.begin() + left.gcount(), rightChunk.begin())) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

} // namespace

bool EmptyDirectory(const fs::path& directory, std::string* error) {
    std::error_code failure;
    for (const fs::path& entry : Entries(directory, failure)) {
        fs::remove_all(entry, failure);
        if (failure) {
            *error = "cannot delete " + entry.string() + ": " + failure.message();
            return false;
        }
    }
    if (failure) {
        *error = "cannot list " + directory.string() + ": " + failure.message();
        return false;
    }
    return true;
}

bool FindOnlyDirectory(const fs::path& parent, fs::path* found, std::string* error) {
    std::error_code failure;
    const std::vector<fs::path> entries = Entries(parent, failure);
    // The size test has to come before entries[0], which does not exist when the run left nothing.
    if (failure || entries.size() != 1 || !fs::is_directory(entries[0], failure)) {
        *error = "the run left " + std::to_string(entries.size()) + " entries in " +
                 parent.string() + " where one new directory was expected";
        return false;
    }
    *found = entries[0];
    return true;
}

bool SameFiles(const fs::path& directory, const fs::path& reference, std::string* error) {
    std::error_code referenceFailure;
    std::error_code directoryFailure;
    const std::vector<fs::path> expected = Entries(reference, referenceFailure);
    const std::vector<fs::path> actual = Entries(directory, directoryFailure);
    // Equal counts, together with a match for each reference name below, rule out extra files:
    // with 3 expected and 4 present it stops here, before any contents are read.
    if (referenceFailure || directoryFailure || expected.size() != actual.size()) {
        *error = directory.string() + " holds " + std::to_string(actual.size()) +
                 " entries; the payload has " + std::to_string(expected.size());
        return false;
    }
    for (const fs::path& file : expected) {
        const fs::path extracted = directory / file.filename();
        if (!SameBytes(file, extracted)) {
            *error = extracted.string() + " is missing or differs from " + file.string();
            return false;
        }
    }
    return true;
}

// The tally restarts from zero on every call; after a failure it may hold a partial count, so use
// it only when the result is true.
bool TallyFiles(const fs::path& directory, FileTally* tally, std::string* error) {
    std::error_code failure;
    *tally = FileTally{};
    for (const fs::path& entry : Entries(directory, failure)) {
        const std::uintmax_t size = fs::file_size(entry, failure);
        if (failure) {
            break;
        }
        ++tally->files;
        tally->bytes += size;
    }
    if (failure) {
        *error = "cannot read " + directory.string() + ": " + failure.message();
        return false;
    }
    return true;
}

} // namespace bench
