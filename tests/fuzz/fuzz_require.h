#pragma once
// The fuzz targets' property check: a property that does not hold aborts, naming itself and
// its line, so that a finding explains itself.
#include <cstdio>
#include <cstdlib>

#define Require(condition) RequireAt(condition, #condition, __LINE__)

inline void RequireAt(bool condition, const char* what, int line) {
    if (!condition) {
        std::fprintf(stderr, "line %d: %s does not hold\n", line, what);
        std::abort();
    }
}
