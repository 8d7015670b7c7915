// The stub against a hostile system: a temporary folder it cannot write, one that is
// missing, one under a Chinese user name with blanks, a working-directory name already
// taken, its own file renamed to a non-ASCII name; payload programs that crash, that are no
// programs, or that are missing; a payload record named for a device. Every run must end
// with a clear exit code, show the report in interactive mode where a failure is reported,
// and change nothing in its sandbox but the working directory that a successful run keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/hardening_sandbox_win.h"

namespace {

using hardening::Expected;
using hardening::Sandbox;
using hardening::StubOutcome;

const std::vector<std::wstring> kPayload = {L"OstrelUpdater.exe", L"OstrelUpdaterSetup.exe",
                                            L"bytes.bin", L"empty.dat", L"readme.txt"};
const wchar_t kTag[] = L"brand=E2E&ap=x64%1!s!"; // what e2e_stub_tagged.exe carries

enum class Mode { Silent, Interactive };

const char* ModeName(Mode mode) {
    return mode == Mode::Silent ? "silent" : "interactive";
}

std::wstring Arguments(Mode mode) {
    return mode == Mode::Silent ? L" -au" : L"";
}

// A stub of e2e-bin, copied into the sandbox under its own name, run in `mode`.
StubOutcome RunBuiltStub(Sandbox& sandbox, const std::wstring& fileName, Mode mode) {
    const std::wstring stub = sandbox.Install(hardening::BuiltStub(fileName), fileName);
    return sandbox.Run(stub, e2e::Quoted(stub) + Arguments(mode));
}

// What a failure before the setup start comes to: its code, shown only in interactive mode.
Expected EarlyFailure(Mode mode, uint32_t code, const wchar_t* hex) {
    Expected expected;
    expected.exitCode = code;
    if (mode == Mode::Interactive) {
        expected.boxHex = hex;
    }
    return expected;
}

// The successful install of e2e_stub.exe.
Expected Installed(Mode mode) {
    Expected expected;
    expected.setupLine = mode == Mode::Silent ? L"-install -silent  " : L"-install ";
    if (mode == Mode::Interactive) {
        expected.updaterLine = L"-trampoline -t \"{DIR}\"";
    }
    expected.keepsWorkDir = true;
    expected.payload = kPayload;
    return expected;
}

// A Linux mount point as wine sees it.
std::wstring WinePathOf(const char* unixPath) {
    std::wstring path = L"Z:";
    for (const char* p = unixPath; *p != '\0'; ++p) {
        path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    }
    return path;
}

// An empty filesystem mounted read-only: creating the working directory is denied.
TEST(TemporaryFolder, ReadOnly) {
    const char* readOnlyFs = std::getenv("STUB_E2E_READ_ONLY_FS");
    ASSERT_NE(readOnlyFs, nullptr) << "STUB_E2E_READ_ONLY_FS names the read-only filesystem";
    for (Mode mode : {Mode::Silent, Mode::Interactive}) {
        SCOPED_TRACE(ModeName(mode));
        Sandbox sandbox;
        sandbox.SetTemp(WinePathOf(readOnlyFs));
        const StubOutcome outcome = RunBuiltStub(sandbox, L"e2e_stub.exe", mode);
        hardening::ExpectOutcome(outcome, EarlyFailure(mode, 5, L"5"), sandbox.Temp());
    }
}

// GetTempPathW names a folder that does not exist. The working directory is created with
// every missing parent, so the run installs; after a failure the folder stays, empty.
TEST(TemporaryFolder, Missing) {
    for (Mode mode : {Mode::Silent, Mode::Interactive}) {
        for (bool setupFails : {false, true}) {
            SCOPED_TRACE(std::string(ModeName(mode)) + (setupFails ? ", setup fails" : ""));
            Sandbox sandbox;
            const std::wstring parent = sandbox.Root() + L"\\missing";
            sandbox.SetTemp(parent + L"\\Temp");
            Expected expected = Installed(mode);
            if (setupFails) {
                sandbox.Set(L"STANDIN_SETUP_EXIT", L"-5");
                expected.exitCode = 0xFFFFFFFB;
                expected.updaterLine.clear();
                expected.keepsWorkDir = false;
            }
            expected.alsoCreated = {parent, parent + L"\\Temp"};
            const StubOutcome outcome = RunBuiltStub(sandbox, L"e2e_stub.exe", mode);
            hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
        }
    }
}

TEST(TemporaryFolder, ChineseUserNameWithBlanks) {
    struct Case {
        const char* name;
        Mode mode;
        const wchar_t* setupExit;
        Expected expected;
    };
    Expected failed;
    failed.exitCode = 0x80070005;
    failed.setupLine = L"-install ";
    const Case cases[] = {
        {"silent install", Mode::Silent, L"0", Installed(Mode::Silent)},
        {"interactive install", Mode::Interactive, L"0", Installed(Mode::Interactive)},
        {"setup fails: the directory goes", Mode::Interactive, L"0x80070005", failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        std::wstring temp = sandbox.Root();
        for (const wchar_t* part :
             {L"\\Users", L"\\张伟 Wang", L"\\AppData", L"\\Local", L"\\Temp"}) {
            temp += part;
            ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
        }
        sandbox.SetTemp(temp);
        sandbox.Set(L"STANDIN_SETUP_EXIT", c.setupExit);
        const StubOutcome outcome = RunBuiltStub(sandbox, L"e2e_stub.exe", c.mode);
        hardening::ExpectOutcome(outcome, c.expected, sandbox.Temp());
    }
}

// A browser's " (1)" and a Chinese name: the payload is read and the tag found through the
// stub's own path all the same.
TEST(OwnFile, RenamedToNonAscii) {
    for (Mode mode : {Mode::Silent, Mode::Interactive}) {
        SCOPED_TRACE(ModeName(mode));
        Sandbox sandbox;
        const std::wstring stub = sandbox.Install(hardening::BuiltStub(L"e2e_stub_tagged.exe"),
                                                  L"Ostrel 安装程序 (1).exe");
        Expected expected = Installed(mode);
        if (mode == Mode::Interactive) {
            expected.setupLine = std::wstring(L"-install -extra \"") + kTag + L"\"";
            expected.updaterLine =
                std::wstring(L"-trampoline -t \"{DIR}\" -extra \"") + kTag + L"\"";
        }
        const StubOutcome outcome = sandbox.Run(stub, e2e::Quoted(stub) + Arguments(mode));
        hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
    }
}

// A crashed setup program's exception code is a negative exit code: passed through, no
// report. A setup program that is no program, or is missing, fails its start: reported.
TEST(PayloadPrograms, CrashingInvalidOrMissing) {
    struct Case {
        const wchar_t* stub;
        uint32_t exitCode;
        const wchar_t* boxHex; // in interactive mode; null: no report
    };
    const Case cases[] = {
        {L"e2e_stub_crashing_setup.exe", 0xC0000005, nullptr},
        {L"e2e_stub_text_setup.exe", 193, L"c1"},
        {L"e2e_stub_no_setup.exe", 2, L"2"},
    };
    for (const Case& c : cases) {
        for (Mode mode : {Mode::Silent, Mode::Interactive}) {
            SCOPED_TRACE(hardening::Narrow(c.stub) + ", " + ModeName(mode));
            Sandbox sandbox;
            Expected expected;
            expected.exitCode = c.exitCode;
            if (mode == Mode::Interactive && c.boxHex != nullptr) {
                expected.boxHex = c.boxHex;
            }
            const StubOutcome outcome = RunBuiltStub(sandbox, c.stub, mode);
            hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
        }
    }
}

// A record named NUL.txt, ahead of the others: Windows would open the NUL device for it and
// the run would go on as if the file were written. One named what?.txt: Windows would
// refuse it only after the records before it were written. The stub stops with 123 before
// it writes any file, and removes the working directory.
TEST(PayloadNames, UnsafeNameStopsTheRunBeforeAnythingIsWritten) {
    const struct {
        const wchar_t* stub;
        Mode mode;
    } cases[] = {
        {L"e2e_stub_reserved_name.exe", Mode::Silent},
        {L"e2e_stub_reserved_name.exe", Mode::Interactive},
        {L"e2e_stub_refused_character.exe", Mode::Interactive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hardening::Narrow(c.stub) + ", " + ModeName(c.mode));
        Sandbox sandbox;
        const StubOutcome outcome = RunBuiltStub(sandbox, c.stub, c.mode);
        hardening::ExpectOutcome(outcome, EarlyFailure(c.mode, 123, L"7b"), sandbox.Temp());
    }
}

// A payload made for code page 1252 (NAME_CODE_PAGE 1252), run where that is the ANSI code
// page, as it is in wine's default locale: the name that is not ASCII lands as listed.
TEST(PayloadNames, MadeForTheRunningCodePageLandsAsListed) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page here is " << GetACP() << ", not 1252";
    }
    Sandbox sandbox;
    const StubOutcome outcome = RunBuiltStub(sandbox, L"e2e_stub_code_page.exe", Mode::Silent);
    Expected expected = Installed(Mode::Silent);
    expected.payload = {L"OstrelUpdater.exe", L"OstrelUpdaterSetup.exe",
                        L"bytes.bin",         L"caf\u00e9.txt",
                        L"empty.dat",         L"readme.txt"};
    hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
}

} // namespace
