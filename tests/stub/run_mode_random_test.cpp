// Random whole command lines from a seeded generator, through SkipProgramName and
// ParseRunMode, against a reference model written here from the rules alone and in another
// shape: a blank ends the program name when an even number of quotes stands before it, and
// the switch is matched character by character against its two letter cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/driver/run_mode.h"

namespace {

// Both sides are reduced to these three outcomes so that one comparison settles a line. Rejected
// stands for any error here, and AgreesWithModel checks the exact code separately.
enum class Kind { Interactive, Silent, Rejected };

// The start is an index in 16-bit units, not a pointer, so the model can work on any copy of the
// line.
struct Verdict {
    size_t argumentStart = 0;
    Kind kind = Kind::Interactive;
};

// NUL is left out because it ends a line. U+00A0 and U+3000 lie above the range and therefore
// count as ordinary text.
bool IsBlank(char16_t c) {
    return c >= 0x0001 && c <= 0x0020;
}

// Counts quotes from the left, and parity alone says whether a blank is inside a quoted stretch.
// In "C:\a b\boot.exe"-au the first blank follows one quote and is kept. After the second quote no
// blank comes, so -au still belongs to the name and the result is 20, the line's length.
size_t ModelArgumentStart(const std::u16string& line) {
    size_t quotes = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        if (IsBlank(line[i]) && quotes % 2 == 0) {
            break;
        }
        quotes += line[i] == u'"';
    }
    // Quotes no longer matter here. If the line starts with a blank, the loop above stops at index
    // 0 and the name is empty, so " -au" yields 1.
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    return i;
}

// No character at or above U+0080 lower-cases to '-', 'a' or 'u', so only these match.
Kind ModelRunMode(const std::u16string& arguments) {
    if (arguments.empty()) {
        return Kind::Interactive;
    }
    // The length is tested first, so a text of one or two units is refused before indexes 1 and 2
    // are used.
    const bool switchMatches = arguments.size() >= 3 && arguments[0] == u'-' &&
                               (arguments[1] == u'a' || arguments[1] == u'A') &&
                               (arguments[2] == u'u' || arguments[2] == u'U');
    if (!switchMatches) {
        return Kind::Rejected;
    }
    // Only U+0020 may follow the switch. A tab ends the program name but not the switch, so "-au"
    // with a tab behind it is rejected.
    return arguments.size() == 3 || arguments[3] == u' ' ? Kind::Silent : Kind::Rejected;
}

Verdict Model(const std::u16string& line) {
    Verdict verdict;
    verdict.argumentStart = ModelArgumentStart(line);
    // When the name fills the whole line the start equals the size, for which substr gives an
    // empty string instead of throwing. That leads to Interactive.
    verdict.kind = ModelRunMode(line.substr(verdict.argumentStart));
    return verdict;
}

// Lines built from the pieces where the rules have their edges, with some units drawn from
// the whole 16-bit range. No line holds a NUL: that ends a command line.
class LineGenerator {
  public:
    // The standard fixes the sequence of std::mt19937 for a given seed, so the seed and line
    // number in a failure message are enough to produce the same line again.
    explicit LineGenerator(uint32_t seed) : random_(seed) {}

    std::u16string Next() {
        // About one line in eight is pure noise of 0 to 11 units. The rest are put together in
        // command-line order, because noise alone would hardly ever contain the switch.
        if (Pick(8) == 0) {
            return Units(Pick(12));
        }
        std::u16string line = ProgramName();
        line += Blanks();
        line += Switch();
        line += Fourth();
        line += Tail();
        return line;
    }

  private:
    // Returns 0 to count - 1, so count must not be 0. A plain remainder keeps the results the same
    // across standard libraries, which a standard distribution would not promise.
    size_t Pick(size_t count) { return random_() % count; }

    template <size_t N> const char16_t* OneOf(const char16_t* const (&choices)[N]) {
        return choices[Pick(N)];
    }

    // Pick yields 0 to 0xFFFE, and adding 1 turns that into 1 to 0xFFFF: NUL is excluded, while
    // lone surrogates can occur.
    char16_t AnyUnit() { return static_cast<char16_t>(1 + Pick(0xFFFF)); }

    std::u16string Units(size_t count) {
        std::u16string text;
        for (size_t i = 0; i < count; ++i) {
            text += AnyUnit();
        }
        return text;
    }

    char16_t TextChar() {
        static const char16_t kChars[] = u" \t\"\\%!&=-aAuUx/.:\u00a0\u00e9\u0130\u212a\u3000中";
        // The - 1 keeps the literal's closing NUL out of the choice, since a NUL inside a line
        // would cut it short for the product but not for the model.
        return Pick(6) == 0 ? AnyUnit() : kChars[Pick(sizeof kChars / sizeof kChars[0] - 1)];
    }

    std::u16string Text(size_t count) {
        std::u16string text;
        for (size_t i = 0; i < count; ++i) {
            text += TextChar();
        }
        return text;
    }

    std::u16string ProgramName() {
        static const char16_t* const kNames[] = {
            u"boot.exe",
            u"\"C:\\Program Files\\x\\boot.exe\"",
            u"\"C:\\a b\\boot.exe\"",
            u"bo\"ot .e\"xe",
            u"\"unterminated ",
            u"C:\\Program Files\\boot.exe",
            u"",
            u"\"\"",
            u"\u4e2d\u6587.exe",
        };
        // One name in four is free text. The fixed ones include an unclosed quote, which swallows
        // the rest of the line until another quote comes.
        return Pick(4) == 0 ? Text(Pick(10)) : OneOf(kNames);
    }

    std::u16string Blanks() {
        static const char16_t kBlanks[] = u" \t\r\n\x01\x0b\x1f";
        std::u16string blanks;
        // Gives 0 to 3 blanks. With none, the switch is glued to the name, so boot.exe-au is a
        // program name without arguments.
        for (size_t n = Pick(4); n > 0; --n) {
            blanks += kBlanks[Pick(sizeof kBlanks / sizeof kBlanks[0] - 1)];
        }
        return blanks;
    }

    // Besides the four accepted spellings this offers near misses: look-alike letters and hyphens,
    // a quoted switch, and switches that are too short or too long.
    std::u16string Switch() {
        static const char16_t* const kSwitches[] = {
            u"-au",      u"-AU",      u"-aU",      u"-Au",     u"-a",       u"-",
            u"--au",     u"/au",      u"-auu",     u"\"-au\"", u"-\u0430u", u"-\uff41u",
            u"-a\u016b", u"\u2010au", u"-\u212au", u"",
        };
        return Pick(5) == 0 ? Text(Pick(4)) : OneOf(kSwitches);
    }

    // Supplies what stands right behind the switch, where Silent and Rejected part. An empty piece
    // leaves that decision to the tail.
    std::u16string Fourth() {
        static const char16_t* const kFourth[] = {u"",  u" ",      u"\t", u"\u00a0", u"\"",
                                                  u"x", u"\u3000", u"\r", u"  "};
        return OneOf(kFourth);
    }

    std::u16string Tail() { return Pick(2) == 0 ? std::u16string() : Text(Pick(12)); }

    std::mt19937 random_;
};

// Prints code units in hex because lines may hold control characters and unpaired surrogates that
// a log could not show.
std::string Describe(const std::u16string& line) {
    std::ostringstream out;
    out << std::hex;
    for (char16_t c : line) {
        out << static_cast<uint32_t>(c) << ' ';
    }
    return out.str();
}

// The product's verdict on one line; false with a message when it differs from the model.
testing::AssertionResult AgreesWithModel(const std::u16string& line) {
    const Verdict expected = Model(line);
    const char16_t* argumentText = SkipProgramName(line.c_str());
    // Addresses are compared, not contents, so the product has to return a pointer into the line
    // it was given.
    if (argumentText != line.c_str() + expected.argumentStart) {
        return testing::AssertionFailure() << "argument text at " << (argumentText - line.c_str())
                                           << ", model " << expected.argumentStart;
    }
    RunMode mode;
    const uint32_t error = ParseRunMode(argumentText, mode);
    // The mode is looked at only after success, so nothing is assumed about its fields when
    // parsing fails.
    const Kind kind = error != kErrorSuccess ? Kind::Rejected
                      : mode.silent          ? Kind::Silent
                                             : Kind::Interactive;
    if (kind != expected.kind) {
        return testing::AssertionFailure() << "outcome " << static_cast<int>(kind) << ", model "
                                           << static_cast<int>(expected.kind);
    }
    if (kind == Kind::Rejected && error != kErrorInvalidParameter) {
        return testing::AssertionFailure() << "rejected with " << error;
    }
    // Three units are the length of the switch, so the tail starts at the space or the end that
    // follows it.
    if (kind == Kind::Silent && mode.tail != argumentText + 3) {
        return testing::AssertionFailure() << "the tail is not the text from its fourth unit";
    }
    return testing::AssertionSuccess();
}

TEST(RunModeRandom, AgreesWithTheModel) {
    constexpr int kLinesPerSeed = 100000;
    for (uint32_t seed : {1u, 20240607u, 0xC0FFEEu}) {
        LineGenerator generator(seed);
        int failures = 0;
        // Each seed stops after five disagreements, so that one broken rule does not flood the
        // log.
        for (int i = 0; i < kLinesPerSeed && failures < 5; ++i) {
            const std::u16string line = generator.Next();
            const testing::AssertionResult agrees = AgreesWithModel(line);
            EXPECT_TRUE(agrees) << "seed " << seed << ", line " << i << ": " << Describe(line);
            failures += agrees ? 0 : 1;
        }
    }
}

// The model itself, on the rows of the command-line table that decide it.
TEST(RunModeRandom, ModelKnowsTheTable) {
    // Guards against a mistake in the model that the product might share. In the fourth row the
    // unquoted path breaks at its blank, index 10, so the arguments start at 11 with Files and are
    // rejected.
    const struct {
        const char16_t* line;
        size_t argumentStart;
        Kind kind;
    } rows[] = {
        {u"\"C:\\a b\\boot.exe\"-au", 20, Kind::Interactive},
        {u"boot.exe -au  /x y", 9, Kind::Silent},
        {u"boot.exe -au\tx", 9, Kind::Rejected},
        {u"C:\\Program Files\\boot.exe -au", 11, Kind::Rejected},
        {u" -au", 1, Kind::Silent},
        {u"boot.exe -a", 9, Kind::Rejected},
    };
    for (const auto& row : rows) {
        const Verdict verdict = Model(row.line);
        EXPECT_EQ(verdict.argumentStart, row.argumentStart) << Describe(row.line);
        EXPECT_EQ(verdict.kind, row.kind) << Describe(row.line);
    }
}

} // namespace
