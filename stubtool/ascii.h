#pragma once
// Payload names compare regardless of ASCII letter case, as the packer and the inspector
// both require.
#include <string>
#include <string_view>

inline std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}
