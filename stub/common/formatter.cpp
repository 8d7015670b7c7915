/*
 * Composes text from a format and an argument array in a single pass. Plain units go straight to
 * the output; at a percent sign the insert is parsed, its argument is written, and the pass
 * resumes behind it. An insert that does not parse ends the call at once with 0 and no NUL
 * written, whereas a lack of room is only remembered and reported at the end.
 */
#include "stub/common/formatter.h"

namespace {

enum class InsertType { Wide, Narrow, Signed, Hex };

struct Insert {
    unsigned number;
    InsertType type;
    const char16_t* next; // first format character after the insert
};

// A text that ends early differs at its own NUL, so nothing past it is read.
bool MatchesAscii(const char16_t* text, const char* ascii) {
    for (; *ascii != '\0'; ++text, ++ascii) {
        if (*text != static_cast<char16_t>(*ascii)) {
            return false;
        }
    }
    return true;
}

// Parses "%n!t!" starting at the percent sign; false for anything else.
bool ParseInsert(const char16_t* at, Insert& insert) {
    const char16_t* p = at + 1;
    unsigned number = 0;
    int digits = 0;
    // Two digits at most: in "%123!s!" the 3 stands where the '!' must be, so it is refused, as
    // are "%0!s!" and "%%".
    while (*p >= u'0' && *p <= u'9' && digits < 2) {
        number = number * 10 + static_cast<unsigned>(*p - u'0');
        ++p;
        ++digits;
    }
    if (number == 0 || *p != u'!') {
        return false;
    }
    ++p;
    // Each spelling includes the closing '!', so "%1!sx!" matches none and the skip by its length
    // lands just past the insert.
    static const struct {
        const char* spelling;
        InsertType type;
    } kTypes[] = {{"s!", InsertType::Wide},
                  {"hs!", InsertType::Narrow},
                  {"d!", InsertType::Signed},
                  {"x!", InsertType::Hex}};
    for (const auto& candidate : kTypes) {
        if (MatchesAscii(p, candidate.spelling)) {
            unsigned length = 0;
            while (candidate.spelling[length] != '\0') {
                ++length;
            }
            insert = {number, candidate.type, p + length};
            return true;
        }
    }
    return false;
}

class Output {
  public:
    Output(char16_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // With a capacity of 4, three units fit and a fourth sets the flag.
    void Put(char16_t c) {
        // One unit stays free for the NUL.
        if (length_ + 1 >= capacity_) {
            overflow_ = true;
            return;
        }
        buffer_[length_++] = c;
    }

    void PutNumber(uint32_t value, uint32_t base) {
        // Ten digits hold the largest value, 4294967295. They are found lowest first and written
        // in reverse; zero still yields one digit.
        char16_t digits[10];
        int count = 0;
        do {
            digits[count++] = u"0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0) {
            Put(digits[--count]);
        }
    }

    uint32_t Finish() {
        // An empty format never sets the flag, so capacity 0 needs its own test before the NUL is
        // written.
        if (overflow_ || capacity_ == 0) {
            return 0;
        }
        buffer_[length_] = u'\0';
        return length_;
    }

  private:
    char16_t* buffer_;
    uint32_t capacity_;
    uint32_t length_ = 0;
    bool overflow_ = false;
};

void PutInsert(Output& out, InsertType type, FormatArg arg) {
    switch (type) {
    case InsertType::Wide:
        for (auto text = reinterpret_cast<const char16_t*>(arg); *text != u'\0'; ++text) {
            out.Put(*text);
        }
        return;
    case InsertType::Narrow:
        // Bytes map one to one onto code units: exact below 0x80, Latin-1 above.
        for (auto text = reinterpret_cast<const unsigned char*>(arg); *text != 0; ++text) {
            out.Put(static_cast<char16_t>(*text));
        }
        return;
    case InsertType::Signed: {
        const auto value = static_cast<uint32_t>(arg);
        // Negating as unsigned avoids overflow: 0xFFFFFFFB gives "-5" and 0x80000000 gives
        // "-2147483648".
        if ((value & 0x80000000u) != 0) {
            out.Put(u'-');
            out.PutNumber(0u - value, 10);
            return;
        }
        out.PutNumber(value, 10);
        return;
    }
    case InsertType::Hex:
        out.PutNumber(static_cast<uint32_t>(arg), 16);
        return;
    }
}

} // namespace

uint32_t FormatInserts(char16_t* buffer, uint32_t capacity, const char16_t* format,
                       const FormatArg* args) {
    Output out(buffer, capacity);
    const char16_t* p = format;
    while (*p != u'\0') {
        if (*p != u'%') {
            out.Put(*p++);
            continue;
        }
        Insert insert;
        if (!ParseInsert(p, insert)) {
            return 0;
        }
        // No count comes with the array: the caller must supply an element for the highest number
        // used.
        PutInsert(out, insert.type, args[insert.number - 1]);
        p = insert.next;
    }
    return out.Finish();
}
