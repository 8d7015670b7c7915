// Arbitrary bytes through the code-page conversions of --name-code-page: the first byte
// chooses a code page (one Windows uses as a system's ANSI code page, or one it does not),
// the rest is the text, taken as UTF-8 and as bytes of that code page; the same bytes are
// also read as the option's value. Whatever the input, what is accepted converts back to
// the very input, output stays within a few bytes a character, ASCII passes unchanged, and
// code pages outside the list accept nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stubtool/platform/code_page.h"
#include "tests/fuzz/fuzz_require.h"

namespace stubtool {
namespace {

constexpr unsigned kCodePages[] = {874,  932,  936,  949, 950, 1250, 1251, 1252, 1253,  1254, 1255,
                                   1256, 1257, 1258, 0,   437, 1200, 1249, 1259, 20127, 65001};
constexpr size_t kCodePageCount = sizeof(kCodePages) / sizeof(kCodePages[0]);

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void CheckFromUtf8(unsigned codePage, std::string_view text) {
    std::string bytes;
    if (!Utf8ToCodePage(codePage, text, bytes)) {
        Require(!IsAnsiCodePage(codePage) || !IsAscii(text));
        return;
    }
    Require(IsAnsiCodePage(codePage));
    // A character takes no fewer bytes in UTF-8 than in an ANSI code page.
    Require(bytes.size() <= text.size());
    Require(!IsAscii(text) || bytes == text);
    std::string back;
    Require(CodePageToUtf8(codePage, bytes, back) && back == text);
}

void CheckToUtf8(unsigned codePage, std::string_view bytes) {
    std::string text;
    if (!CodePageToUtf8(codePage, bytes, text)) {
        Require(!IsAnsiCodePage(codePage) || !IsAscii(bytes));
        return;
    }
    Require(IsAnsiCodePage(codePage));
    // One byte of a code page is at most one character of three bytes in UTF-8.
    Require(text.size() <= 3 * bytes.size());
    std::string back;
    Require(Utf8ToCodePage(codePage, text, back) && back == bytes);
}

void CheckOptionValue(std::string_view bytes) {
    const std::string value(bytes.substr(0, std::min<size_t>(bytes.find('\0'), bytes.size())));
    unsigned codePage = 0;
    if (ParseAnsiCodePage(value.c_str(), codePage)) {
        Require(IsAnsiCodePage(codePage));
        Require(value.find_first_not_of("0123456789") == std::string::npos);
    }
}

int TestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned codePage = kCodePages[data[0] % kCodePageCount];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    CheckFromUtf8(codePage, text);
    CheckToUtf8(codePage, text);
    CheckOptionValue(text);
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
