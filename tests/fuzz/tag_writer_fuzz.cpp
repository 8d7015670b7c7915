// Arbitrary bytes through the tag writer and what `tag show` reads: the first byte gives the
// length of a tag text taken from the input, the rest is the file. Whatever the input, the
// writer refuses or leaves a file whose tag reads back as written; setting again changes
// nothing, and removing a tag set gives what removing gives on the file as it came.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stubtool/tagging/tag_writer.h"
#include "tests/fuzz/fuzz_require.h"

namespace stubtool {
namespace {

void CheckSet(const std::vector<uint8_t>& file, const std::string& text) {
    std::vector<uint8_t> tagged = file;
    if (!SetTag(tagged, text)) {
        Require(tagged == file); // a refusal leaves the file as it was
        return;
    }
    std::string read;
    Require(ReadTag(tagged, read) && read == text);

    std::vector<uint8_t> again = tagged;
    Require(SetTag(again, text).ok() && again == tagged);

    std::vector<uint8_t> removed = tagged;
    Require(RemoveTag(removed).ok());
    Require(!ReadTag(removed, read));
    std::vector<uint8_t> removedFromFile = file;
    Require(RemoveTag(removedFromFile).ok());
    Require(removed == removedFromFile);
}

int TestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t textLength = std::min<size_t>(data[0], size - 1);
    const std::string text(reinterpret_cast<const char*>(data + 1), textLength);
    const std::vector<uint8_t> file(data + 1 + textLength, data + size);
    std::string shown;
    ReadTag(file, shown); // `tag show`
    CheckSet(file, text);
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
