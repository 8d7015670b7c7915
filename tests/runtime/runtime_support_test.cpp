// The stub's run-time support, in a program linked as the stub is (no C run-time library):
// the memory functions of stub/common/runtime_support_win.cpp, which the compiler calls on its
// own, and libgcc's 64-bit division, which i686 code calls for every 64-bit quotient. Built
// with -fno-builtin, so every memory call here reaches the function under test. The exit
// code is the number of failed cases, each named on standard output.
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// Runs groups of checks one after another from wWinMain, each comparing results with values worked
// out by hand or by plain loops. Every check goes through Expect, which adds to the shared failure
// count and lets the run go on, so one run reports all mismatches. The memset and memcpy tests
// share a set of spans and a guard pattern: they fill a buffer with guards, call the function,
// then have HoldsOnly check the bytes inside and outside the span.
int failures = 0;

void Expect(bool passed, const char* what) {
    if (passed) {
        return;
    }
    ++failures;
    DWORD written = 0;
    // Text goes out through Win32 calls, with lstrlenA for the length, because no C run-time
    // library is there to supply printf or strlen.
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), what, static_cast<DWORD>(lstrlenA(what)), &written,
              nullptr);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "\n", 1, &written, nullptr);
}

constexpr size_t kBufferSize = 48;
constexpr uint8_t kGuard = 0xEE;

struct Span {
    size_t offset;
    size_t count;
};

// Offset plus count must stay within kBufferSize. The set runs from an empty span to the whole
// buffer; {5, 31} covers bytes 5 to 35, starting and ending off a word boundary.
constexpr Span kSpans[] = {{0, 0}, {0, 1}, {1, 3}, {3, 8}, {5, 31}, {0, kBufferSize}};

// The span of `buffer` holds `inside(i)` for its i-th byte, every other byte the guard.
template <typename Inside> bool HoldsOnly(const uint8_t* buffer, Span span, Inside inside) {
    for (size_t i = 0; i < kBufferSize; ++i) {
        const bool within = i >= span.offset && i < span.offset + span.count;
        // The index given to `inside` counts from the start of the span: for {3, 8}, buffer[3] is
        // checked against inside(0) and buffer[11] must still be the guard.
        if (buffer[i] != (within ? inside(i - span.offset) : kGuard)) {
            return false;
        }
    }
    return true;
}

// Must run before the function under test, since HoldsOnly takes any non-guard byte outside the
// span as a stray write.
void FillGuard(uint8_t* buffer) {
    for (size_t i = 0; i < kBufferSize; ++i) {
        buffer[i] = kGuard;
    }
}

void TestMemset() {
    for (const Span& span : kSpans) {
        uint8_t buffer[kBufferSize];
        FillGuard(buffer);
        // Only the low byte of the value is stored.
        void* result = memset(buffer + span.offset, 0x1A5, span.count);
        Expect(result == buffer + span.offset, "memset: returns the destination");
        Expect(HoldsOnly(buffer, span, [](size_t) { return 0xA5; }),
               "memset: fills exactly the span");
    }
}

void TestMemcpy() {
    for (const Span& span : kSpans) {
        uint8_t source[kBufferSize];
        uint8_t buffer[kBufferSize];
        FillGuard(buffer);
        for (size_t i = 0; i < kBufferSize; ++i) {
            source[i] = static_cast<uint8_t>(i * 5 + 3);
        }
        void* result = memcpy(buffer + span.offset, source, span.count);
        Expect(result == buffer + span.offset, "memcpy: returns the destination");
        Expect(HoldsOnly(buffer, span, [&](size_t i) { return source[i]; }),
               "memcpy: copies exactly the span, in order");
    }
}

// Source and destination in one buffer, `distance` bytes apart either way.
void TestMemmove() {
    const int distances[] = {5, -5, 1, -1, 0, 24, -24};
    for (int distance : distances) {
        uint8_t buffer[kBufferSize];
        uint8_t expected[kBufferSize];
        for (size_t i = 0; i < kBufferSize; ++i) {
            buffer[i] = static_cast<uint8_t>(i * 7 + 1);
            expected[i] = buffer[i];
        }
        const size_t from = distance < 0 ? 24 : 0;
        // A negative distance wraps as size_t and the addition wraps back: 24 with -5 gives 19.
        // With 20 bytes moved, the highest index touched is 43, inside the buffer.
        const size_t to = from + static_cast<size_t>(distance);
        const size_t count = 20;
        for (size_t i = 0; i < count; ++i) {
            // Computed from the fill formula, not read from a buffer. For distance 5, expected[10]
            // is 5 * 7 + 1 = 36; a plain forward copy would already have overwritten byte 5 and
            // put 1 there.
            expected[to + i] = static_cast<uint8_t>((from + i) * 7 + 1);
        }
        void* result = memmove(buffer + to, buffer + from, count);
        Expect(result == buffer + to, "memmove: returns the destination");
        bool same = true;
        for (size_t i = 0; i < kBufferSize; ++i) {
            same = same && buffer[i] == expected[i];
        }
        Expect(same, distance > 0 ? "memmove: upwards" : "memmove: downwards or in place");
    }
}

void TestMemcmp() {
    struct Case {
        const char* first;
        const char* second;
        size_t count;
        int sign;
        const char* what;
    };
    const Case cases[] = {
        {"abc", "abc", 3, 0, "memcmp: equal texts"},
        {"abc", "abd", 3, -1, "memcmp: a lower last byte"},
        {"abd", "abc", 3, 1, "memcmp: a higher last byte"},
        {"\x80", "\x01", 1, 1, "memcmp: bytes compare unsigned"},
        {"abX", "abY", 2, 0, "memcmp: stops after count bytes"},
        {"a", "b", 0, 0, "memcmp: count 0"},
    };
    for (const Case& c : cases) {
        const int result = memcmp(c.first, c.second, c.count);
        // Reduced to -1, 0 or 1 first, as memcmp promises only the sign of its result.
        Expect((result > 0) - (result < 0) == c.sign, c.what);
    }
}

void TestDivision() {
    struct Unsigned {
        uint64_t numerator, denominator, quotient, remainder;
    };
    const Unsigned unsignedCases[] = {
        {UINT64_MAX, 3, 0x5555555555555555u, 0},
        {UINT64_MAX, 0x100000000u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x123456789ABCDEF0u, 0x0FEDCBA9u, 0x12492492Eu, 0x48D1592u},
        {10000000000u, 7, 1428571428u, 4},
    };
    for (const Unsigned& c : unsignedCases) {
        // volatile makes the operands unknown at compile time, so the division is done at run time
        // instead of being folded into a constant.
        volatile uint64_t numerator = c.numerator;
        volatile uint64_t denominator = c.denominator;
        Expect(numerator / denominator == c.quotient, "unsigned 64-bit quotient");
        Expect(numerator % denominator == c.remainder, "unsigned 64-bit remainder");
    }
    struct Signed {
        int64_t numerator, denominator, quotient, remainder;
    };
    // Quotients truncate toward zero and remainders take the numerator's sign: -10000000000 / 7
    // leaves -4, 10000000000 / -7 leaves 4. INT64_MIN is there because its magnitude does not fit
    // in int64_t.
    const Signed signedCases[] = {
        {INT64_MIN, 3, -3074457345618258602, -2},
        {-10000000000, 7, -1428571428, -4},
        {10000000000, -7, -1428571428, 4},
        {-(INT64_C(1) << 62) - 5, -(INT64_C(1) << 33), 536870912, -5},
    };
    for (const Signed& c : signedCases) {
        volatile int64_t numerator = c.numerator;
        volatile int64_t denominator = c.denominator;
        Expect(numerator / denominator == c.quotient, "signed 64-bit quotient");
        Expect(numerator % denominator == c.remainder, "signed 64-bit remainder");
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    TestMemset();
    TestMemcpy();
    TestMemmove();
    TestMemcmp();
    TestDivision();
    return failures;
}
