/*
 * Turns the argument text into a run mode: no text gives the default mode, -au in any letter case,
 * alone or before a space, gives silent mode, and other text is refused with the mode unchanged.
 */
#include "stub/driver/run_mode.h"

#include "stub/common/ascii_case.h"
#include "stub/common/char_case.h"
#include "stub/common/error_codes.h"

namespace {

constexpr char16_t kSpace = u' ';

char16_t FoldChar(char16_t c) {
    if (c < 0x80) {
        return LowerAscii(c);
    }
    return LowerCaseChar(c);
}

} // namespace

// Stops at the first difference, at a NUL or after count units, so a shorter text is not read past
// its end.
int CompareCharsNoCase(const char16_t* first, const char16_t* second, unsigned count, bool fold) {
    if (count == 0) {
        return 0;
    }
    char16_t c1;
    char16_t c2;
    do {
        c1 = *first++;
        c2 = *second++;
        if (fold) {
            c1 = FoldChar(c1);
            c2 = FoldChar(c2);
        }
    } while (--count != 0 && c1 != u'\0' && c1 == c2);
    return static_cast<int>(c1) - static_cast<int>(c2);
}

uint32_t ParseRunMode(const char16_t* argumentText, RunMode& mode) {
    if (argumentText == nullptr || argumentText[0] == u'\0') {
        mode = RunMode{};
        return kErrorSuccess;
    }
    if (CompareCharsNoCase(argumentText, u"-au", 3, true) != 0) {
        return kErrorInvalidParameter;
    }
    // The match above proves that the first three units are not NUL, so index 3 can be read.
    const char16_t fourth = argumentText[3];
    if (fourth != u'\0' && fourth != kSpace) {
        return kErrorInvalidParameter;
    }
    mode.silent = true;
    // Points into argumentText, which must outlive the mode; "-au x" gives the tail " x", its
    // space included.
    mode.tail = argumentText + 3;
    return kErrorSuccess;
}
