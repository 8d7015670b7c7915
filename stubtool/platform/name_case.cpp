#include "stubtool/platform/name_case.h"

#include "stubtool/platform/name_case_platform.h"

namespace stubtool {

namespace {

// The number of continuation bytes a UTF-8 lead byte announces, or -1 for no lead byte.
int ContinuationCount(unsigned char lead) {
    if (lead < 0x80) {
        return 0;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 1;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 3;
    }
    return -1;
}

// The code point at `at`, which then moves past it; a byte that starts no whole, shortest
// sequence is taken alone, as its own value.
char32_t NextCodePoint(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const int count = ContinuationCount(lead);
    if (count <= 0 || at + static_cast<size_t>(count) >= text.size()) {
        ++at;
        return lead;
    }
    char32_t value = lead & (0x3F >> count);
    for (int i = 1; i <= count; ++i) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<size_t>(i)]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return lead;
        }
        value = value << 6 | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[count] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return lead;
    }
    at += static_cast<size_t>(count) + 1;
    return value;
}

} // namespace

std::u16string NtfsNameKey(std::string_view utf8) {
    std::u16string key;
    for (size_t at = 0; at < utf8.size();) {
        const char32_t c = NextCodePoint(utf8, at);
        if (c < 0x10000) {
            key += UpcaseNameUnit(static_cast<char16_t>(c));
            continue;
        }
        // NTFS upper-cases units, and a surrogate has no case.
        key += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        key += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    return key;
}

} // namespace stubtool
