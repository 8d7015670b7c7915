// Arbitrary bytes as a whole file, through the tag parser in both header layouts and
// through the tag writer. Whatever the input, nothing is read outside it, the two-call
// protocol keeps its rules and a tag the writer puts in reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stub/tag/tag_parser.h"
#include "stubtool/tagging/tag_writer.h"

namespace stubtool {
namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckCopy(ImageView view, CertificateField field, int32_t needed) {
    constexpr char kUntouched = 'Z';
    std::vector<char> buffer(static_cast<size_t>(needed) + 4, kUntouched);
    int32_t capacity = needed - 1;
    Require(!GetTagData(view, field, buffer.data(), &capacity));
    capacity = needed;
    Require(GetTagData(view, field, buffer.data(), &capacity));
    Require(capacity == needed);
    Require(buffer[needed - 1] == '\0');
    for (size_t i = static_cast<size_t>(needed); i < buffer.size(); ++i) {
        Require(buffer[i] == kUntouched);
    }
}

void CheckReader(ImageView view, CertificateField field) {
    int32_t needed = 0;
    const bool found = GetTagData(view, field, nullptr, &needed);
    if (found) {
        Require(needed >= 1 && needed <= 0x10000);
        CheckCopy(view, field, needed);
    }
    std::unique_ptr<char[]> text(ReadTagText(view, field));
    if (!text) {
        return;
    }
    Require(found && needed < 0x10000);
    const size_t length = std::strlen(text.get());
    Require(length < static_cast<size_t>(needed));
    for (size_t i = 0; i < length; ++i) {
        Require(!IsForbiddenTagChar(text[i]));
    }
}

void CheckWriter(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    const std::string tag = "brand=FUZZ&x=%1";
    if (!SetTag(image, tag)) {
        return;
    }
    std::string read;
    Require(ReadTag(image, read) && read == tag);
    Require(RemoveTag(image).ok());
    Require(!ReadTag(image, read));
}

int TestOneInput(const uint8_t* data, size_t size) {
    const ImageView view{data, size};
    CheckReader(view, CertificateField::Pe32);
    CheckReader(view, CertificateField::Pe32Plus);
    CheckWriter(data, size);
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
