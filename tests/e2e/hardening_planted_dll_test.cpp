// A DLL planted beside the stub, as in a Downloads folder, must not be loaded. The name is
// shcore.dll: the stub's process loads it for shell32, and wine, unlike for most of its
// system DLLs, prefers a copy in the program's directory to its own (found by listing what
// the stub's process loads with WINEDEBUG=+loaddll and planting a copy under each name).
// The stub runs as built, and as on a system without SetDefaultDllDirectories (Vista SP2
// and Windows 7 without KB2533623), with its fallback and, as the control, without it: the
// control must load the planted DLL, or the checks prove nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/hardening_sandbox_win.h"
#include "tests/e2e/planted/planted_dll.h"

namespace {

using hardening::Sandbox;

const wchar_t kPlantedName[] = L"shcore.dll";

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

    // Runs the built stub `name` silently from the sandbox's program folder.
    hardening::StubOutcome RunSilently(const wchar_t* name) {
        const std::wstring stub = sandbox_.Install(hardening::BuiltStub(name), name);
        return sandbox_.Run(stub, e2e::Quoted(stub) + L" -au");
    }

    void ExpectInstalledWithoutIt(const hardening::StubOutcome& outcome) {
        EXPECT_EQ(MarkerText(), "");
        hardening::Expected expected;
        expected.setupLine = L"-install -silent  ";
        expected.keepsWorkDir = true;
        hardening::ExpectOutcome(outcome, expected, sandbox_.Temp());
    }

    Sandbox sandbox_;
    std::wstring markerDir_;
};

TEST_F(PlantedDll, TheStubDoesNotLoadIt) {
    ExpectInstalledWithoutIt(RunSilently(L"e2e_stub.exe"));
}

TEST_F(PlantedDll, WithoutSetDefaultDllDirectoriesTheFallbackKeepsItOut) {
    ExpectInstalledWithoutIt(RunSilently(L"e2e_stub_without_default_dirs.exe"));
}

TEST_F(PlantedDll, WithoutTheFallbackTheStubLoadsIt) {
    const hardening::StubOutcome outcome = RunSilently(L"e2e_stub_without_dll_fallback.exe");
    EXPECT_EQ(MarkerText(),
              hardening::Narrow(sandbox_.AppDir() + L"\\e2e_stub_without_dll_fallback.exe") + "\n");
    EXPECT_EQ(outcome.run.exitCode, kPlantedDllExitCode);
}

} // namespace
