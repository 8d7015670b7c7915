#pragma once
// Pieces of the HTTP field syntax that several readers share (RFC 9110, section 5.6).
// Tokens such as schemes, codings and range units compare without regard to ASCII case:
// EqualsNoCase (stub/common/ascii_case.h).
#include <string_view>

namespace serve {

// OWS: spaces and horizontal tabs.
inline bool IsOptionalWhitespace(char c) {
    return c == ' ' || c == '\t';
}

inline std::string_view TrimOptionalWhitespace(std::string_view text) {
    while (!text.empty() && IsOptionalWhitespace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsOptionalWhitespace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace serve
