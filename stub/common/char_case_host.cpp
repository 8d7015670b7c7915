#include "stub/common/char_case.h"

namespace {

struct CaseRange {
    char16_t first;
    char16_t last;
    char16_t offset;
};

// Upper-case blocks that lower by a fixed offset: Latin-1, Greek, Cyrillic, full-width Latin.
constexpr CaseRange kRanges[] = {
    {0x00C0, 0x00D6, 0x20}, {0x00D8, 0x00DE, 0x20}, {0x0391, 0x03A1, 0x20}, {0x03A3, 0x03AB, 0x20},
    {0x0400, 0x040F, 0x50}, {0x0410, 0x042F, 0x20}, {0xFF21, 0xFF3A, 0x20},
};

} // namespace

char16_t LowerCaseChar(char16_t c) {
    for (const auto& range : kRanges) {
        if (c >= range.first && c <= range.last) {
            return static_cast<char16_t>(c + range.offset);
        }
    }
    // Latin Extended-A pairs its cases as even upper, odd lower.
    if (c >= 0x0100 && c <= 0x0137 && (c & 1) == 0) {
        return static_cast<char16_t>(c + 1);
    }
    return c;
}
