// A DLL planted beside the stub, as in a Downloads folder, must not be loaded. The name is
// shcore.dll: the stub's process loads it for shell32, and wine, unlike for most of its
// system DLLs, prefers a copy in the program's directory to its own (found by listing what
// the stub's process loads with WINEDEBUG=+loaddll and planting a copy under each name). The
// control is the same stub with its SetDefaultDllDirectories lookup made to fail, as on a
// system that lacks the function: it must load the planted DLL, or the check proves nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/hardening_sandbox_win.h"
#include "tests/e2e/planted/planted_dll.h"

namespace {

using hardening::Sandbox;

const wchar_t kPlantedName[] = L"shcore.dll";
const char kDefenceFunction[] = "SetDefaultDllDirectories";

// A copy of the stub whose one mention of the function's name is spelt differently, so
// that GetProcAddress finds nothing and the DLL search keeps the program's directory.
std::wstring InstallWithoutDefence(Sandbox& sandbox, const std::wstring& stub) {
    std::string bytes;
    EXPECT_TRUE(e2e::ReadFileBytes(stub, &bytes));
    const size_t at = bytes.find(kDefenceFunction);
    EXPECT_NE(at, std::string::npos) << "the stub looks the function up by name";
    EXPECT_EQ(bytes.find(kDefenceFunction, at + 1), std::string::npos) << "only once";
    if (at != std::string::npos) {
        bytes[at + sizeof kDefenceFunction - 2] = 'X';
    }
    const std::wstring copy = sandbox.AppDir() + L"\\e2e_stub.exe";
    EXPECT_TRUE(e2e::WriteFileBytes(copy, bytes));
    return copy;
}

class PlantedDll : public testing::Test {
  protected:
    PlantedDll() : markerDir_(e2e::MakeFreshDirectory(L"planted-marker")) {
        sandbox_.Install(hardening::BuiltStub(L"planted.dll"), kPlantedName);
        sandbox_.Set(kPlantedDllMarkerVariable, Marker());
    }
    ~PlantedDll() override { e2e::RemoveTree(markerDir_); }

    std::wstring Marker() const { return markerDir_ + L"\\marker.txt"; }

    // The programs that loaded the planted DLL, one line each.
    std::string MarkerText() const {
        std::string text;
        e2e::ReadFileBytes(Marker(), &text);
        return text;
    }

    Sandbox sandbox_;
    std::wstring markerDir_;
};

TEST_F(PlantedDll, TheStubDoesNotLoadIt) {
    const std::wstring stub =
        sandbox_.Install(hardening::BuiltStub(L"e2e_stub.exe"), L"e2e_stub.exe");
    const hardening::StubOutcome outcome = sandbox_.Run(stub, e2e::Quoted(stub) + L" -au");
    EXPECT_EQ(MarkerText(), "");
    hardening::Expected expected;
    expected.setupLine = L"-install -silent  ";
    expected.keepsWorkDir = true;
    hardening::ExpectOutcome(outcome, expected, sandbox_.Temp());
}

TEST_F(PlantedDll, TheStubWithoutItsDefenceLoadsIt) {
    const std::wstring control =
        InstallWithoutDefence(sandbox_, hardening::BuiltStub(L"e2e_stub.exe"));
    const hardening::StubOutcome outcome = sandbox_.Run(control, e2e::Quoted(control) + L" -au");
    EXPECT_EQ(MarkerText(), hardening::Narrow(control) + "\n");
    EXPECT_EQ(outcome.run.exitCode, kPlantedDllExitCode);
}

} // namespace
