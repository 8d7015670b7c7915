#pragma once
// One stub run in a sandbox of its own, for the hardening runs: the stub copied into a
// directory of its own, a temporary folder, a current directory, a stand-in log kept
// elsewhere, and what the run changed in the sandbox. A run may write nothing but its
// working directory, so any other change is a finding. Test support only.
#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_run_win.h"

namespace hardening {

const wchar_t kReportCaption[] = L"Ostrel 更新器";
const wchar_t kSetupName[] = L"OstrelUpdaterSetup.exe";
const wchar_t kUpdaterName[] = L"OstrelUpdater.exe";

// The failure report's text for an error code given in hexadecimal.
std::wstring ReportText(const std::wstring& hex);

// A stub of e2e-bin by file name.
std::wstring BuiltStub(const std::wstring& fileName);

// Every file and directory below `root`, as full paths; empty when it does not exist.
std::set<std::wstring> TreeOf(const std::wstring& root);

struct StubOutcome {
    e2e::RunResult run;
    std::vector<e2e::StandinRecord> records;
    std::vector<std::wstring> added;   // full paths the run created in the sandbox
    std::vector<std::wstring> removed; // full paths the run deleted from it
    DWORD endTick = 0;                 // GetTickCount as soon as the program had ended
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::wstring& Root() const { return root_; }
    const std::wstring& AppDir() const { return appDir_; }
    const std::wstring& Temp() const { return temp_; }

    // Copies a file into the stub's directory under `name`; returns the copy's path.
    std::wstring Install(const std::wstring& source, const std::wstring& name);
    // A temporary folder elsewhere, such as on a special filesystem; it is watched too.
    void SetTemp(const std::wstring& temp);
    void Set(const std::wstring& name, const std::wstring& value);
    // Called right before the program starts, after the sandbox was surveyed.
    void BeforeLaunch(std::function<void()> hook);

    // Runs `program` with the exact `commandLine` and reports what changed.
    StubOutcome Run(const std::wstring& program, const std::wstring& commandLine,
                    DWORD timeoutMs = 120000);

  private:
    std::set<std::wstring> Snapshot() const;

    std::wstring root_;
    std::wstring appDir_;
    std::wstring temp_;
    std::wstring currentDir_;
    std::wstring logDir_;
    e2e::EnvironmentOverrides environment_;
    std::function<void()> beforeLaunch_;
};

// What a run must come to. Lines use "{DIR}" for the working directory.
struct Expected {
    uint32_t exitCode = 0;
    std::wstring boxHex;      // empty: no box
    std::wstring setupLine;   // empty: the setup program is not started
    std::wstring updaterLine; // empty: the updater program is not started
    bool keepsWorkDir = false;
    std::vector<std::wstring> payload;     // the files the setup program finds; empty: any
    std::vector<std::wstring> alsoCreated; // full paths the design itself may create
};

// Checks exit code, report, program starts with their lines and directories, and that
// nothing but the working directory (when kept) and `alsoCreated` changed in the sandbox.
void ExpectOutcome(const StubOutcome& outcome, const Expected& expected, const std::wstring& temp);

std::string Narrow(const std::wstring& text);

} // namespace hardening
