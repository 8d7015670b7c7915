#pragma once
// Lower-casing of one UTF-16 unit at or above U+0080: CharLowerW on Windows, a simple
// one-to-one mapping elsewhere. No such character lowers to '-', 'a' or 'u'.
char16_t LowerCaseChar(char16_t c);
