/*
 * Checks the command lines composed for installing, for the trampoline and for the call, and
 * whether a line fits when a program is started with it. A table row picks the composing function,
 * which writes into a buffer made for that row; the result is read back up to its NUL and compared
 * unit by unit. Two limits apply in turn: a composed line may have 65534 units, but a process
 * takes far fewer, so a line that was composed successfully can still fail the second check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/driver/argument_lines.h"

namespace {

// 17 units long, which the trampoline limits below subtract.
const char16_t kWorkDir[] = u"C:\\Temp\\stb1f2e3d";

class LineBuffer {
  public:
    // The composing functions receive a bare pointer and no size, so the buffer must have the full
    // capacity they count on.
    LineBuffer() : units_(kLineCapacity, u'\0') {}
    char16_t* data() { return units_.data(); }
    // Stops at the first NUL, so anything left behind it goes unseen.
    std::u16string text() const { return std::u16string(units_.data()); }

  private:
    std::vector<char16_t> units_;
};

RunMode Silent(const char16_t* tail) {
    RunMode mode;
    mode.silent = true;
    mode.tail = tail;
    return mode;
}

enum class Line { Install, Trampoline, Call };

struct LineCase {
    const char* name;
    Line line;
    // Read for install lines only; the other rows pass a default mode, which is the interactive
    // one.
    RunMode mode;
    // Null is no tag and leaves out the tag's part, while an empty tag still yields an empty
    // quoted value.
    const char* tag;
    const char16_t* expected;
};

TEST(ArgumentLines, SampleLines) {
    // A silent install line leaves the tag out and appends the tail as it is: two blanks end the
    // fixed part and the tail " -x" brings its own, hence three. Texts such as %1!s! look like
    // FormatMessage inserts and must come through unchanged, so neither tag nor tail may be used
    // as a format. The call line quotes its value only when there is a tag to join to the error.
    const LineCase cases[] = {
        {"silent, empty tail", Line::Install, Silent(u""), "abc", u"-install -silent  "},
        {"silent, tail", Line::Install, Silent(u" -x"), nullptr, u"-install -silent   -x"},
        {"silent, tail with inserts", Line::Install, Silent(u" %1!s!"), nullptr,
         u"-install -silent   %1!s!"},
        {"interactive, tag", Line::Install, RunMode{}, "abc", u"-install -extra \"abc\""},
        {"interactive, no tag", Line::Install, RunMode{}, nullptr, u"-install "},
        {"interactive, empty tag", Line::Install, RunMode{}, "", u"-install -extra \"\""},
        {"interactive, tag with inserts", Line::Install, RunMode{}, "a%2!hs!b!",
         u"-install -extra \"a%2!hs!b!\""},
        {"trampoline, tag", Line::Trampoline, RunMode{}, "abc",
         u"-trampoline -t \"C:\\Temp\\stb1f2e3d\" -extra \"abc\""},
        {"trampoline, no tag", Line::Trampoline, RunMode{}, nullptr,
         u"-trampoline -t \"C:\\Temp\\stb1f2e3d\""},
        {"trampoline, empty tag", Line::Trampoline, RunMode{}, "",
         u"-trampoline -t \"C:\\Temp\\stb1f2e3d\" -extra \"\""},
        {"call, tag", Line::Call, RunMode{}, "abc", u"-call -extra \"error=-2143158244&abc\""},
        {"call, no tag", Line::Call, RunMode{}, nullptr, u"-call -extra error=-2143158244"},
        {"call, empty tag", Line::Call, RunMode{}, "", u"-call -extra \"error=-2143158244&\""},
        {"call, tag with percent", Line::Call, RunMode{}, "x=%1!d!&y",
         u"-call -extra \"error=-2143158244&x=%1!d!&y\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineBuffer buffer;
        uint32_t error = 0;
        switch (c.line) {
        case Line::Install:
            error = ComposeInstallLine(buffer.data(), c.mode, c.tag);
            break;
        case Line::Trampoline:
            error = ComposeTrampolineLine(buffer.data(), kWorkDir, c.tag);
            break;
        case Line::Call:
            error = ComposeCallLine(buffer.data(), c.tag);
            break;
        }
        EXPECT_EQ(error, kErrorSuccess);
        EXPECT_EQ(buffer.text(), std::u16string(c.expected));
    }
}

// Fixed parts: install 18, trampoline 27 plus the directory, call 33, as the constants
// that the tag limits are computed from say. An accepted line is at most 65534 units long.
TEST(ArgumentLines, LengthLimits) {
    const std::u16string workDir(kWorkDir);
    // 65534 - 27 - 17 = 65490 units are left for the tag.
    const size_t trampolineFit = 65534 - 27 - workDir.size();
    const struct {
        const char* name;
        Line line;
        // The last case goes past 65535: a length kept in 16 bits would wrap from 70000 to 4464
        // and seem to fit.
        size_t tagLength;
        uint32_t error;
    } cases[] = {
        {"install fits", Line::Install, 65516, kErrorSuccess},
        {"install too long", Line::Install, 65517, kErrorInvalidData},
        {"trampoline fits", Line::Trampoline, trampolineFit, kErrorSuccess},
        {"trampoline too long", Line::Trampoline, trampolineFit + 1, kErrorInvalidData},
        {"call fits", Line::Call, 65501, kErrorSuccess},
        {"call too long", Line::Call, 65502, kErrorInvalidData},
        {"call far too long", Line::Call, 70000, kErrorInvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag(c.tagLength, 't');
        LineBuffer buffer;
        uint32_t error = 0;
        // Taken from the constants rather than from the numbers in the table, so a constant that
        // no longer matches its line's text fails the size check below.
        size_t fixed = 0;
        switch (c.line) {
        case Line::Install:
            error = ComposeInstallLine(buffer.data(), RunMode{}, tag.c_str());
            fixed = kTaggedInstallLineFixed;
            break;
        case Line::Trampoline:
            error = ComposeTrampolineLine(buffer.data(), kWorkDir, tag.c_str());
            fixed = kTaggedTrampolineLineFixed + workDir.size();
            break;
        case Line::Call:
            error = ComposeCallLine(buffer.data(), tag.c_str());
            fixed = kTaggedCallLineFixed;
            break;
        }
        EXPECT_EQ(error, c.error);
        if (c.error == kErrorSuccess) {
            EXPECT_EQ(buffer.text().size(), fixed + c.tagLength);
        }
    }
}

// A program receives at most 32767 characters: the quoted path, a space, the line, a NUL.
TEST(ArgumentLines, ProcessCommandLineLimit) {
    const std::u16string setupPath = u"C:\\T\\stb1\\OstrelUpdaterSetup.exe"; // 32 units
    // The longest path within MAX_PATH, which counts the NUL as its 260th character.
    const std::u16string longestPath(259, u'p');
    const struct {
        const char* name;
        std::u16string path;
        // The 4 stands for two quotes, the space and the NUL: with the 32-unit path, 32767 - 4 -
        // 32 = 32731 units remain. An empty path still pays for its quotes, so 32763 is the most
        // it allows.
        size_t lineLength;
        bool fits;
    } cases[] = {
        {"short line", setupPath, 9, true},
        {"at the limit", setupPath, 32767 - 4 - 32, true},
        {"one over", setupPath, 32767 - 4 - 32 + 1, false},
        {"longest path, at the limit", longestPath, 32767 - 4 - 259, true},
        {"longest path, one over", longestPath, 32767 - 4 - 259 + 1, false},
        {"no path, at the limit", u"", 32763, true},
        {"no path, one over", u"", 32764, false},
        {"the longest line the buffer holds", setupPath, 65534, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string line(c.lineLength, u'l');
        EXPECT_EQ(FitsProcessCommandLine(c.path.c_str(), line.c_str()), c.fits);
    }
}

TEST(ArgumentLines, UntaggedTrampolineWithLongestDirectoryFits) {
    const std::u16string workDir(259, u'd');
    LineBuffer buffer;
    EXPECT_EQ(ComposeTrampolineLine(buffer.data(), workDir.c_str(), nullptr), kErrorSuccess);
    // Without a tag the fixed part is 17 rather than 27, as the blank, -extra, the second blank
    // and two quotes fall away.
    EXPECT_EQ(buffer.text().size(), 17u + 259u);
}

TEST(ArgumentLines, SilentLineWithHugeTailIsRejected) {
    // The silent line's fixed part is 18 units and this tail has 65517, which makes 65535, one too
    // many.
    const std::u16string tail = u" " + std::u16string(65535 - 19, u'x');
    LineBuffer buffer;
    EXPECT_EQ(ComposeInstallLine(buffer.data(), Silent(tail.c_str()), nullptr), kErrorInvalidData);
    // One unit less gives exactly 65534, the longest line accepted.
    const std::u16string shorter = tail.substr(1);
    EXPECT_EQ(ComposeInstallLine(buffer.data(), Silent(shorter.c_str()), nullptr), kErrorSuccess);
}

} // namespace
