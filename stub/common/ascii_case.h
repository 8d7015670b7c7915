#pragma once
// ASCII letter case, the one rule by which the stub, stubtool and the server compare names,
// switches and tokens regardless of case: 'A'..'Z' lower to 'a'..'z' and every other unit,
// the bytes above 0x7F among them, stays as it is (a code page's letters are not ASCII).
// Header-only and without the standard library, so the stub's own build can use it.
#include <cstddef>

template <typename Char> constexpr Char LowerAscii(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// The `length` units at `text` and the NUL-terminated `word` are the same once both are
// lower-cased: as many units, each equal.
template <typename Char>
constexpr bool EqualsNoCase(const Char* text, size_t length, const Char* word) {
    size_t i = 0;
    for (; i < length && word[i] != Char(0); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(word[i])) {
            return false;
        }
    }
    return i == length && word[i] == Char(0);
}

// The same for any text with data() and size(), such as std::string_view.
template <typename Text, typename Char>
constexpr bool EqualsNoCase(const Text& text, const Char* word) {
    return EqualsNoCase(text.data(), text.size(), word);
}
