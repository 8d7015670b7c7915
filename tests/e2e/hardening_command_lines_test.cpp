// A handful of random whole command lines, from a seeded generator, given to the real stub
// exactly as they are. What the stub must do with each is what the pure run-mode functions
// say (they are checked against a reference model in run_mode_random_test.cpp): a rejected
// line shows 0x57 and ends with 87 having touched nothing, an accepted silent line starts
// the setup program with "-install -silent  " and the tail, an empty argument text installs
// interactively. The lines go through GetCommandLineW, CharLowerW and the shell, which the
// native test cannot reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/driver/run_mode.h"
#include "tests/e2e/hardening_sandbox_win.h"

namespace {

using hardening::Expected;

enum class Kind { Interactive, Silent, Rejected };

class CommandLineGenerator {
  public:
    explicit CommandLineGenerator(uint32_t seed) : random_(seed) {}

    std::wstring Next() {
        static const wchar_t* const kNames[] = {L"boot.exe", L"\"C:\\a b\\boot.exe\"",
                                                L"\"C:\\Program Files\\x\\boot.exe\"",
                                                L"C:\\Program Files\\boot.exe", L""};
        static const wchar_t* const kBlanks[] = {L" ", L"\t", L" \t ", L"\r\n\x01", L""};
        static const wchar_t* const kSwitches[] = {
            L"-au", L"-AU",  L"-aU",     L"-Au",      L"-aux",     L"/au",
            L"-a",  L"--au", L"\"-au\"", L"-\x0430u", L"-\xff41u", L"",
        };
        static const wchar_t* const kFourth[] = {L"", L" ", L"  ", L"\t", L"\x00a0"};
        std::wstring line = OneOf(kNames);
        line += OneOf(kBlanks);
        line += OneOf(kSwitches);
        line += OneOf(kFourth);
        line += Tail();
        return line;
    }

  private:
    size_t Pick(size_t count) { return random_() % count; }

    template <size_t N> const wchar_t* OneOf(const wchar_t* const (&choices)[N]) {
        return choices[Pick(N)];
    }

    std::wstring Tail() {
        static const wchar_t kChars[] = L" \t\"%!&=\\/-xyzXYZ019\x00e9\x4e2d\x0001";
        std::wstring tail;
        for (size_t n = Pick(10); n > 0; --n) {
            tail += kChars[Pick(sizeof kChars / sizeof kChars[0] - 1)];
        }
        return tail;
    }

    std::mt19937 random_;
};

// What the run-mode functions make of a whole command line, and the silent tail.
Kind Classify(const std::wstring& line, std::wstring* tail) {
    const char16_t* argumentText = SkipProgramName(AsUtf16(line.c_str()));
    RunMode mode;
    if (ParseRunMode(argumentText, mode) != kErrorSuccess) {
        return Kind::Rejected;
    }
    *tail = reinterpret_cast<const wchar_t*>(mode.tail);
    return mode.silent ? Kind::Silent : Kind::Interactive;
}

Expected ExpectedFor(Kind kind, const std::wstring& tail) {
    Expected expected;
    switch (kind) {
    case Kind::Rejected:
        expected.exitCode = 87;
        expected.boxHex = L"57";
        break;
    case Kind::Silent:
        expected.setupLine = L"-install -silent  " + tail;
        expected.keepsWorkDir = true;
        break;
    case Kind::Interactive:
        expected.setupLine = L"-install ";
        expected.updaterLine = L"-trampoline -t \"{DIR}\"";
        expected.keepsWorkDir = true;
        break;
    }
    return expected;
}

std::string Describe(const std::wstring& line) {
    std::ostringstream out;
    out << std::hex;
    for (wchar_t c : line) {
        out << static_cast<uint32_t>(c) << ' ';
    }
    return out.str();
}

// The first lines of the sequence until each outcome has come up this often.
TEST(CommandLinesEndToEnd, RandomLinesDoWhatTheRunModeSays) {
    constexpr int kPerKind = 3;
    int wanted[] = {kPerKind - 1, kPerKind, kPerKind}; // interactive, silent, rejected
    CommandLineGenerator generator(20240607);
    for (int drawn = 0; drawn < 1000 && (wanted[0] > 0 || wanted[1] > 0 || wanted[2] > 0);
         ++drawn) {
        const std::wstring line = generator.Next();
        std::wstring tail;
        const Kind kind = Classify(line, &tail);
        if (wanted[static_cast<int>(kind)] <= 0) {
            continue;
        }
        --wanted[static_cast<int>(kind)];
        SCOPED_TRACE("line " + std::to_string(drawn) + ": " + hardening::Narrow(line) + " [" +
                     Describe(line) + "]");
        hardening::Sandbox sandbox;
        const std::wstring stub =
            sandbox.Install(hardening::BuiltStub(L"e2e_stub.exe"), L"e2e_stub.exe");
        const hardening::StubOutcome outcome = sandbox.Run(stub, line);
        hardening::ExpectOutcome(outcome, ExpectedFor(kind, tail), sandbox.Temp());
    }
    EXPECT_TRUE(wanted[0] <= 0 && wanted[1] <= 0 && wanted[2] <= 0)
        << "the generator no longer gives every outcome";
}

} // namespace
