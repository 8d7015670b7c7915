#pragma once
// Pieces of the HTTP field syntax that several readers share (RFC 9110, section 5.6).
#include <cstddef>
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

// Tokens such as schemes and codings compare without regard to ASCII case.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace serve
