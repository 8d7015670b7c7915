// Code page conversions with Windows' own tables, through UTF-16. Invalid input fails
// (MB_ERR_INVALID_CHARS) and so does a character that would need a default or a best-fit
// replacement.
#include <windows.h>

#include <string>

#include "stubtool/platform/code_page_platform.h"

namespace stubtool {

namespace {

bool ToUtf16(UINT codePage, std::string_view in, std::wstring& wide) {
    if (in.empty()) {
        wide.clear();
        return true;
    }
    const int inLength = static_cast<int>(in.size());
    const int length =
        MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), inLength, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.assign(static_cast<size_t>(length), L'\0');
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), inLength, wide.data(),
                               length) == length;
}

bool FromUtf16(UINT codePage, const std::wstring& wide, std::string& out) {
    if (wide.empty()) {
        out.clear();
        return true;
    }
    // UTF-8 takes no default-character argument; it fails on an unpaired surrogate instead.
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    const int wideLength = static_cast<int>(wide.size());
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultPlace = utf8 ? nullptr : &usedDefault;
    const int length = WideCharToMultiByte(codePage, flags, wide.data(), wideLength, nullptr, 0,
                                           nullptr, usedDefaultPlace);
    if (length <= 0 || usedDefault) {
        return false;
    }
    out.assign(static_cast<size_t>(length), '\0');
    return WideCharToMultiByte(codePage, flags, wide.data(), wideLength, out.data(), length,
                               nullptr, usedDefaultPlace) == length &&
           !usedDefault;
}

} // namespace

bool ConvertText(unsigned codePage, Direction direction, std::string_view in, std::string& out) {
    const UINT from = direction == Direction::FromUtf8 ? CP_UTF8 : codePage;
    const UINT to = direction == Direction::FromUtf8 ? codePage : CP_UTF8;
    std::wstring wide;
    return ToUtf16(from, in, wide) && FromUtf16(to, wide, out);
}

} // namespace stubtool
