#include "stub/common/char_case.h"
#include "stub/common/win32_util_win.h"

char16_t LowerCaseChar(char16_t c) {
    // CharLowerW treats a pointer whose upper bits are zero as a single character.
    auto result = reinterpret_cast<ULONG_PTR>(
        CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(c))));
    return static_cast<char16_t>(result & 0xFFFF);
}
