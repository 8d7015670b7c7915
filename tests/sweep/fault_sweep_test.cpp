// The fault sweep: whole runs of the stub in process (wWinMain on a real stub module, its
// real payload, a real working directory under a private temporary folder, the stand-in
// programs started by the shell), each with exactly one platform call failing: the Nth call
// of the run, for every N from 1 to the number of calls the fault-free run makes, once with
// the call's typical last-error value and once with none. The runs: silent and interactive
// installations that succeed, a rejected command line, and two that fail by design, so
// that the removal and the report are swept too. Second faults then reach the calls only an
// error path makes. After every run the invariants below must hold.
//
// STUB_SWEEP_STUB names the stub to run (signed and tagged, with the stand-ins as its
// payload), STUB_SWEEP_NO_UPDATER_STUB one whose payload lacks the updater program; each
// variable with _TAG appended gives that stub's installer tag (unset: untagged), and
// STUB_SWEEP_STANDINS the folder the stand-ins were packed from.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "tests/e2e/record_format.h"
#include "tests/sweep/fault_injection_win.h"

namespace {

namespace fs = std::filesystem;

// What the failure of one call must lead to.
enum class Outcome {
    AsFaultFree,        // exit code, report and working directory as in the fault-free run
    DirectoryStays,     // the same, but the working directory could not be removed
    CurrentDirToParent, // the same, but the process is left in the working directory's parent
    Fails,              // exit `code`; interactive: one report of it after the removal
    FailsUnreported,    // exit `code`, no report (E_FAIL, as a failed setup program)
    Cancelled,          // a cancelled setup start: the updater is called; 1223, reported only
                        // when the updater cannot be started
    NoBox,              // the report cannot be shown: exit `code`, no box
    PartStays,          // the directory could not be removed and holds part of the payload
};

// The programs a run starts, as the stand-ins log them: which, in what order, with which
// line and from which directory.
enum class Starts {
    AsFaultFree,     // the fault-free run's programs with the same lines
    None,            // nothing is started
    SetupOnly,       // the setup program alone, with its fault-free line
    UntaggedSetup,   // as fault-free, but the setup line composed without the tag
    UntaggedUpdater, // as fault-free, but the updater's line composed without the tag
    CallUpdater,     // the updater program, if there, told of the cancelled start
    UntaggedCall,    // the same, its line composed without the tag
};

constexpr uint32_t kInjected = 0xFFFFFFFF;      // the call's typical error
constexpr uint32_t kFaultFreeExit = 0xFFFFFFFE; // the fault-free run's exit code

struct Consequence {
    Outcome outcome;
    uint32_t code = 0;
    Starts starts = Starts::AsFaultFree;
};

constexpr Consequence kSame{Outcome::AsFaultFree};
constexpr Consequence kUntaggedSetup{Outcome::AsFaultFree, 0, Starts::UntaggedSetup};
constexpr Consequence kUntaggedUpdater{Outcome::AsFaultFree, 0, Starts::UntaggedUpdater};
constexpr Consequence kStays{Outcome::DirectoryStays};
constexpr Consequence kPartStays{Outcome::PartStays};
constexpr Consequence kUntaggedCall{Outcome::AsFaultFree, 0, Starts::UntaggedCall};
// A failure before anything is started.
constexpr Consequence Fails(uint32_t code) {
    return {Outcome::Fails, code, Starts::None};
}
// A failure once the setup program has been started.
constexpr Consequence FailsAfterSetup(uint32_t code) {
    return {Outcome::Fails, code, Starts::SetupOnly};
}

struct Rule {
    Stage stage;
    Call call;
    uint16_t occurrence; // 0: every occurrence
    Consequence withError;
    Consequence withoutError;
};

// The invariants' table: for each stage of a run and each call in it, what its failure
// must lead to, by the outcome table of the README. Every call has its own row, so that a
// call the stub makes anew has no rule until someone says what its failure must do; the
// first row that matches counts.
const Rule kRules[] = {
    // Restricting the DLL search: a failure leaves the fallback or less defence, never a
    // failed run; the fallback's loads are skipped when they fail.
    {Stage::DllSearch, Call::DllSearchGetModuleHandle, 0, kSame, kSame},
    {Stage::DllSearch, Call::DllSearchGetProcAddress, 0, kSame, kSame},
    {Stage::DllSearch, Call::SetDefaultDllDirectories, 0, kSame, kSame},
    {Stage::DllSearch, Call::DllSearchSetDllDirectory, 0, kSame, kSame},
    {Stage::DllSearch, Call::SystemGetSystemDirectory, 0, kSame, kSame},
    {Stage::DllSearch, Call::SystemLibraryLoad, 0, kSame, kSame},
    {Stage::Locate, Call::SelfPath, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Locate, Call::TempFolder, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // The name that does not fit is 161; the shell's own result stands in for a missing
    // last-error value; binding shell32 fails with the loader's error.
    {Stage::MakeDirectory, Call::Format, 0, Fails(kErrorBadPathname), Fails(kErrorBadPathname)},
    {Stage::MakeDirectory, Call::MakeWorkingDirectory, 0, Fails(kInjected), Fails(kInjected)},
    {Stage::MakeDirectory, Call::SystemGetSystemDirectory, 0, Fails(kInjected),
     Fails(kErrorUnidentified)},
    {Stage::MakeDirectory, Call::SystemLibraryLoad, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::MakeDirectory, Call::SystemGetProcAddress, 0, Fails(kInjected),
     Fails(kErrorUnidentified)},
    // The extraction. Setting the current directory back: the process moves to the parent
    // instead.
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     2,
     {Outcome::CurrentDirToParent},
     {Outcome::CurrentDirToParent}},
    {Stage::Extract, Call::ChangeCurrentDirectory, 1, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::SaveCurrentDirectory, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::ExtractionLoadLibrary, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::EnumerateRecords, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::FindRecord, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::SizeRecord, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::LoadRecord, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::LockRecord, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::CreateRecordFile, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    {Stage::Extract, Call::WriteRecordFile, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // Clean-up: a half-written file that cannot be deleted is taken by the directory's
    // removal, and the run ends as the failed write made it end.
    {Stage::Extract, Call::DeleteRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::CloseRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::FreeLibrary, 0, kSame, kSame},
    // The two program paths (161), then the install line (13). The installer tag is read
    // as well as it can be: without it the setup line is the untagged one.
    {Stage::ComposeSetup, Call::Format, 3, Fails(kErrorInvalidData), Fails(kErrorInvalidData)},
    {Stage::ComposeSetup, Call::Format, 0, Fails(kErrorBadPathname), Fails(kErrorBadPathname)},
    {Stage::ComposeSetup, Call::OpenTagFile, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::GetTagFileSize, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::CreateTagMapping, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::MapTagView, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::Allocate, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::ComposeSetup, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::ComposeSetup, Call::Free, 0, kSame, kSame},
    // The setup start: a start or exit code that fails without a reason counts as a setup
    // program that failed with E_FAIL; the shell's 1223 is a cancelled start; a failed
    // wait is a time-out.
    {Stage::SetupStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::SetupStart,
     Call::CreateOwnerWindow,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Starts::None}},
    {Stage::SetupStart,
     Call::StartProgram,
     0,
     {Outcome::Cancelled, kErrorCancelled, Starts::CallUpdater},
     {Outcome::FailsUnreported, kHresultFail, Starts::None}},
    // shell32's binding for the start fails as the start does.
    {Stage::SetupStart,
     Call::SystemGetSystemDirectory,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Starts::None}},
    {Stage::SetupStart,
     Call::SystemLibraryLoad,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Starts::None}},
    {Stage::SetupStart,
     Call::SystemGetProcAddress,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Starts::None}},
    {Stage::SetupStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::SetupStart, Call::WaitForProgram, 0, FailsAfterSetup(kErrorTimeout),
     FailsAfterSetup(kErrorTimeout)},
    {Stage::SetupStart,
     Call::GetExitCode,
     0,
     FailsAfterSetup(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Starts::SetupOnly}},
    {Stage::SetupStart, Call::CloseProgram, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::Format, 0, FailsAfterSetup(kErrorInvalidData),
     FailsAfterSetup(kErrorInvalidData)},
    {Stage::ComposeUpdater, Call::OpenTagFile, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::GetTagFileSize, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::CreateTagMapping, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::MapTagView, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::Allocate, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::Free, 0, kSame, kSame},
    // The hand-over: a wait that fails is taken as the updater still running.
    {Stage::UpdaterStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::CreateOwnerWindow, 0, FailsAfterSetup(kInjected),
     FailsAfterSetup(kErrorUnidentified)},
    {Stage::UpdaterStart, Call::StartProgram, 0, FailsAfterSetup(kInjected),
     FailsAfterSetup(kErrorUnidentified)},
    {Stage::UpdaterStart, Call::SystemGetSystemDirectory, 0, FailsAfterSetup(kInjected),
     FailsAfterSetup(kErrorUnidentified)},
    {Stage::UpdaterStart, Call::SystemLibraryLoad, 0, FailsAfterSetup(kInjected),
     FailsAfterSetup(kErrorUnidentified)},
    {Stage::UpdaterStart, Call::SystemGetProcAddress, 0, FailsAfterSetup(kInjected),
     FailsAfterSetup(kErrorUnidentified)},
    {Stage::UpdaterStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::WaitForProgram, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::CloseProgram, 0, kSame, kSame},
    // The removal, shell32's binding included: what cannot be removed stays, and nothing
    // else changes.
    {Stage::Removal, Call::RemoveWorkingDirectory, 0, kStays, kStays},
    {Stage::Removal, Call::SystemGetSystemDirectory, 0, kStays, kStays},
    {Stage::Removal, Call::SystemLibraryLoad, 0, kStays, kStays},
    {Stage::Removal, Call::SystemGetProcAddress, 0, kStays, kStays},
    // The report: without its strings the exit code is the loader's error; a message that
    // cannot be composed or shown leaves the exit code as it was.
    {Stage::Report,
     Call::LoadReportString,
     0,
     {Outcome::NoBox, kInjected},
     {Outcome::NoBox, kErrorUnidentified}},
    {Stage::Report,
     Call::Format,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
    {Stage::Report,
     Call::ShowBox,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
};

// Second faults reach the calls only an error path makes. Each path begins with a first
// fault (with its typical error); every later call of that run's own trace then fails as
// well, both ways, and its row says what it must lead to, counted from the first fault's
// outcome: "as fault-free" is here "as with the first fault alone".

// After a cancelled setup start: the call line (the tag read as well as it can be), the
// updater's start, the removal and the report. The run ends with 1223 whatever happens,
// reported unless the updater was called.
const Rule kAfterCancelledStart[] = {
    {Stage::SetupStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::SetupStart, Call::OpenTagFile, 0, kUntaggedCall, kUntaggedCall},
    {Stage::SetupStart, Call::GetTagFileSize, 0, kUntaggedCall, kUntaggedCall},
    {Stage::SetupStart, Call::CreateTagMapping, 0, kUntaggedCall, kUntaggedCall},
    {Stage::SetupStart, Call::MapTagView, 0, kUntaggedCall, kUntaggedCall},
    {Stage::SetupStart, Call::Allocate, 0, kUntaggedCall, kUntaggedCall},
    {Stage::SetupStart, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::SetupStart, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::SetupStart, Call::Free, 0, kSame, kSame},
    // The call line cannot be composed: nothing is sent in part.
    {Stage::SetupStart, Call::Format, 0, Fails(kErrorCancelled), Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::CreateOwnerWindow, 0, Fails(kErrorCancelled),
     Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::SystemGetSystemDirectory, 0, Fails(kErrorCancelled),
     Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::SystemLibraryLoad, 0, Fails(kErrorCancelled),
     Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::SystemGetProcAddress, 0, Fails(kErrorCancelled),
     Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::StartProgram, 0, Fails(kErrorCancelled), Fails(kErrorCancelled)},
    {Stage::UpdaterStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    // The updater was started but not seen to end: the start is reported.
    {Stage::UpdaterStart,
     Call::WaitForProgram,
     0,
     {Outcome::Fails, kErrorCancelled, Starts::CallUpdater},
     {Outcome::Fails, kErrorCancelled, Starts::CallUpdater}},
    {Stage::UpdaterStart, Call::CloseProgram, 0, kSame, kSame},
    {Stage::Removal, Call::RemoveWorkingDirectory, 0, kStays, kStays},
    {Stage::Removal, Call::SystemGetSystemDirectory, 0, kStays, kStays},
    {Stage::Removal, Call::SystemLibraryLoad, 0, kStays, kStays},
    {Stage::Removal, Call::SystemGetProcAddress, 0, kStays, kStays},
    {Stage::Report,
     Call::LoadReportString,
     0,
     {Outcome::NoBox, kInjected},
     {Outcome::NoBox, kErrorUnidentified}},
    {Stage::Report,
     Call::Format,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
    {Stage::Report,
     Call::ShowBox,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
};

// After a failed write: the half-written file's deletion, a clean-up call (what it leaves
// the removal takes, and the run ends as the write made it end), the way back, the
// removal, which leaves part of the payload when it fails, and the report.
const Rule kAfterFailedWrite[] = {
    {Stage::Extract, Call::CloseRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::DeleteRecordFile, 0, kSame, kSame},
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     2,
     {Outcome::CurrentDirToParent},
     {Outcome::CurrentDirToParent}},
    {Stage::Extract, Call::FreeLibrary, 0, kSame, kSame},
    {Stage::Removal, Call::RemoveWorkingDirectory, 0, kPartStays, kPartStays},
    {Stage::Removal, Call::SystemGetSystemDirectory, 0, kPartStays, kPartStays},
    {Stage::Removal, Call::SystemLibraryLoad, 0, kPartStays, kPartStays},
    {Stage::Removal, Call::SystemGetProcAddress, 0, kPartStays, kPartStays},
    {Stage::Report,
     Call::LoadReportString,
     0,
     {Outcome::NoBox, kInjected},
     {Outcome::NoBox, kErrorUnidentified}},
    {Stage::Report,
     Call::Format,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
    {Stage::Report,
     Call::ShowBox,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
};

// A table of rules, as the sweep and the guard's fixture give it.
struct Rules {
    const Rule* rows;
    size_t count;
    template <size_t N> Rules(const Rule (&table)[N]) : rows(table), count(N) {}
};

const Rule* FindRule(Rules rules, const FaultPoint& point) {
    for (const Rule* rule = rules.rows; rule != rules.rows + rules.count; ++rule) {
        if (rule->stage == point.stage && rule->call == point.call &&
            (rule->occurrence == 0 || rule->occurrence == point.occurrence)) {
            return rule;
        }
    }
    return nullptr;
}

std::string DescribeCall(const FaultPoint& point) {
    return std::string(CallName(point.call)) + " in " + StageName(point.stage);
}

// The calls among `points` that no row of `rules` covers, each named once: the sweep
// stops on them rather than guess what their failure must do.
std::set<std::string> Unruled(Rules rules, const FaultPoint* points, uint32_t count) {
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        if (FindRule(rules, points[i]) == nullptr) {
            names.insert(DescribeCall(points[i]));
        }
    }
    return names;
}

enum class DirState { Absent, Whole, Damaged };

const char* DirStateName(DirState state) {
    switch (state) {
    case DirState::Absent:
        return "absent";
    case DirState::Whole:
        return "whole";
    case DirState::Damaged:
        return "present but not whole";
    }
    return "?";
}

struct Scenario {
    const char* name;
    const wchar_t* stub; // the variable that names the stub
    const wchar_t* list; // the payload list it was built from
    const wchar_t* arguments;
    const wchar_t* setupExit; // the setup stand-in's exit code; null: 0
    bool interactive;         // a failure is reported
    bool updaterPresent;      // the payload holds the updater program
    // The fault-free run.
    uint32_t exitCode;
    DirState dir;
    uint32_t boxes;
    uint32_t childStarts;
};

// gtest names a parameter by its scenario.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

constexpr wchar_t kStub[] = L"STUB_SWEEP_STUB";
constexpr wchar_t kNoUpdaterStub[] = L"STUB_SWEEP_NO_UPDATER_STUB";
constexpr wchar_t kList[] = L"payload.list";
constexpr wchar_t kNoUpdaterList[] = L"payload-no-updater.list";

const Scenario kScenarios[] = {
    {"silent", kStub, kList, L"-au", nullptr, false, true, 0, DirState::Whole, 0, 1},
    {"interactive", kStub, kList, L"", nullptr, true, true, 0, DirState::Whole, 0, 2},
    {"rejected", kStub, kList, L"-aux", nullptr, true, true, kErrorInvalidParameter,
     DirState::Absent, 1, 0},
    // The setup program fails: the directory goes, no report.
    {"silent_setup_fails", kStub, kList, L"-au", L"0x80070005", false, true, 0x80070005,
     DirState::Absent, 0, 1},
    // The updater program cannot be started: the directory goes, then the report of 0x2.
    {"interactive_updater_missing", kNoUpdaterStub, kNoUpdaterList, L"", nullptr, true, false,
     ERROR_FILE_NOT_FOUND, DirState::Absent, 1, 1},
};

struct Expectation {
    uint32_t exitCode;
    DirState dir;
    uint32_t boxes;
    bool cwdIsParent;
    Starts starts;
};

Expectation FaultFree(const Scenario& scenario) {
    return {scenario.exitCode, scenario.dir, scenario.boxes, false, Starts::AsFaultFree};
}

// What a failure of `call` must lead to by `rule`, in a run that would otherwise end as
// `base` says: the fault-free run's, or for a second fault the first fault's.
Expectation Expect(const Scenario& scenario, const Expectation& base, const Rule& rule, Call call,
                   FaultKind kind) {
    const Consequence c = kind == FaultKind::WithError ? rule.withError : rule.withoutError;
    const Starts starts = c.starts == Starts::AsFaultFree ? base.starts : c.starts;
    uint32_t code = c.code;
    if (code == kInjected) {
        code = TypicalError(call);
    } else if (code == kFaultFreeExit) {
        code = base.exitCode;
    }
    switch (c.outcome) {
    case Outcome::AsFaultFree:
        return {base.exitCode, base.dir, base.boxes, base.cwdIsParent, starts};
    case Outcome::DirectoryStays:
        return {base.exitCode, DirState::Whole, base.boxes, base.cwdIsParent, starts};
    case Outcome::PartStays:
        return {base.exitCode, DirState::Damaged, base.boxes, base.cwdIsParent, starts};
    case Outcome::CurrentDirToParent:
        return {base.exitCode, base.dir, base.boxes, true, starts};
    case Outcome::Fails:
        return {code, DirState::Absent, scenario.interactive ? 1u : 0u, false, c.starts};
    case Outcome::FailsUnreported:
        return {code, DirState::Absent, 0, false, c.starts};
    case Outcome::Cancelled: {
        const bool reported = scenario.interactive && !scenario.updaterPresent;
        return {code, DirState::Absent, reported ? 1u : 0u, false, c.starts};
    }
    case Outcome::NoBox:
        return {code, base.dir, 0, base.cwdIsParent, starts};
    }
    return base;
}

std::wstring Environment(const wchar_t* name) {
    wchar_t value[32768] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return std::wstring(value, length < 32768 ? length : 0);
}

std::wstring CurrentDirectory() {
    wchar_t buffer[32768] = {};
    GetCurrentDirectoryW(32768, buffer);
    return buffer;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

std::string Narrow(const std::wstring& text) {
    return fs::path(text).string();
}

using Files = std::map<std::string, std::string>;

std::string FileContent(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload as the release engineer listed it: each name of the list (one a line, `#`
// comments) with the bytes of the file the packer found for it, the stand-ins' folder
// first, as the stub's build searches. The stub's own reading of its records is no
// witness of itself. A name found nowhere is in `missing`.
Files ListedPayload(const std::wstring& list, std::vector<std::string>* missing) {
    const fs::path listsDir = STUB_SWEEP_LISTS;
    const fs::path searchDirs[] = {Environment(L"STUB_SWEEP_STANDINS"), listsDir / L"payload"};
    std::ifstream in(listsDir / list);
    Files files;
    std::string name;
    while (std::getline(in, name)) {
        if (name.empty() || name[0] == '#') {
            continue;
        }
        bool found = false;
        for (const fs::path& dir : searchDirs) {
            std::error_code error;
            if (!found && fs::is_regular_file(dir / name, error)) {
                files[name] = FileContent(dir / name);
                found = true;
            }
        }
        if (!found) {
            missing->push_back(name);
        }
    }
    return files;
}

DirState InspectDirectory(const fs::path& dir, const Files& payload) {
    std::error_code error;
    if (!fs::exists(dir, error)) {
        return DirState::Absent;
    }
    Files found;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        found[entry.path().filename().string()] =
            entry.is_regular_file() ? FileContent(entry.path()) : "<directory>";
    }
    return found == payload ? DirState::Whole : DirState::Damaged;
}

DWORD HandleCount() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

struct RunResult {
    uint32_t exitCode = 0;
    RunTrace trace;
    DirState dir = DirState::Absent;
    std::wstring workDir;
    std::wstring cwd;
    std::vector<e2e::StandinRecord> started; // the stand-ins' log, in order
    std::string logError;                    // why the log could not be read
    DWORD handlesBefore = 0;
    DWORD handlesAfter = 0;
};

// A stub loaded as a module, as Windows loads the stub's own file, its payload and its tag.
struct Stub {
    HMODULE module = nullptr;
    Files payload;
    std::vector<std::string> missing; // listed names whose file was not found
    std::wstring tag;
};

// Sets the setup stand-in's exit code for the runs of one scenario, which the programs the
// stub starts inherit.
class SetupExit {
  public:
    explicit SetupExit(const wchar_t* code) { SetEnvironmentVariableW(kVariable, code); }
    ~SetupExit() { SetEnvironmentVariableW(kVariable, nullptr); }
    SetupExit(const SetupExit&) = delete;
    SetupExit& operator=(const SetupExit&) = delete;

  private:
    static constexpr wchar_t kVariable[] = L"STANDIN_SETUP_EXIT";
};

// The stubs, their payloads and the folders of the runs, for the whole program.
class SweepFixture {
  public:
    SweepFixture() {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        root_ = fs::path(temp) / (L"fault-sweep-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_ / L"temp");
        fs::create_directories(root_ / L"cwd");
        tempPath_ = (root_ / L"temp").wstring() + L"\\";
        // GetTempPathW reads TMP first, then TEMP; the stand-ins inherit both.
        SetEnvironmentVariableW(L"TMP", tempPath_.c_str());
        SetEnvironmentVariableW(L"TEMP", tempPath_.c_str());
        SetCurrentDirectoryW((root_ / L"cwd").c_str());
        cwd_ = CurrentDirectory();
        log_ = root_ / L"standins.log";
        SetEnvironmentVariableW(L"STANDIN_LOG", log_.c_str());
    }

    // The stub that `variable` names, loaded once; null module when it cannot be loaded.
    const Stub& StubOf(const wchar_t* variable, const wchar_t* list) {
        Stub& stub = stubs_[variable];
        if (stub.module == nullptr) {
            stub.module = LoadLibraryW(Environment(variable).c_str());
            stub.payload = ListedPayload(list, &stub.missing);
            stub.tag = Environment((std::wstring(variable) + L"_TAG").c_str());
        }
        return stub;
    }

    const std::wstring& cwd() const { return cwd_; }
    // The working directory's parent, where the process goes when it cannot go back.
    std::wstring parent() const { return tempPath_.substr(0, tempPath_.size() - 1); }

    RunResult Run(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
                  Fault first, Fault second = {}) {
        // A fresh name for every run, so that no run meets another's directory.
        const uint32_t tick = 0x5EE00000u + ++runs_;
        wchar_t name[16];
        std::swprintf(name, 16, L"stb%x", tick);
        const std::wstring workDir = tempPath_ + name;
        std::wstring arguments = scenario.arguments;

        RunResult result;
        result.workDir = workDir;
        std::error_code ignored;
        fs::remove(log_, ignored);
        result.handlesBefore = HandleCount();
        injection.BeginRun(first, second, tick, workDir.c_str());
        result.exitCode =
            static_cast<uint32_t>(wWinMain(stub.module, nullptr, arguments.data(), SW_SHOWDEFAULT));
        result.trace = injection.EndRun();
        result.handlesAfter = HandleCount();
        result.cwd = CurrentDirectory();
        result.dir = InspectDirectory(workDir, stub.payload);
        if (fs::exists(log_, ignored) &&
            !e2e::ParseStandinLog(FileContent(log_), &result.started, &result.logError)) {
            result.logError = "the stand-ins' log cannot be read: " + result.logError;
        }

        fs::remove_all(workDir, ignored);
        SetCurrentDirectoryW(cwd_.c_str());
        return result;
    }

  private:
    std::map<std::wstring, Stub> stubs_;
    fs::path root_;
    std::wstring tempPath_;
    std::wstring cwd_;
    fs::path log_;
    uint32_t runs_ = 0;
};

SweepFixture& Fixture() {
    static SweepFixture fixture;
    return fixture;
}

const char* KindName(FaultKind kind) {
    return kind == FaultKind::WithError ? "with its typical error" : "without a last-error value";
}

// A program start as the rules speak of it.
struct Start {
    std::wstring program;
    std::wstring line;
    std::wstring directory;
};

constexpr wchar_t kSetupProgram[] = L"OstrelUpdaterSetup.exe";
constexpr wchar_t kUpdaterProgram[] = L"OstrelUpdater.exe";

// The lines the programs are given, as the README gives them; an empty tag is none.
std::wstring InstallLine(const Scenario& scenario, const std::wstring& tag) {
    if (!scenario.interactive) {
        return L"-install -silent  ";
    }
    return tag.empty() ? L"-install " : L"-install -extra \"" + tag + L"\"";
}

std::wstring TrampolineLine(const std::wstring& workDir, const std::wstring& tag) {
    const std::wstring line = L"-trampoline -t \"" + workDir + L"\"";
    return tag.empty() ? line : line + L" -extra \"" + tag + L"\"";
}

std::wstring CallLine(const std::wstring& tag) {
    return tag.empty() ? L"-call -extra error=-2143158244"
                       : L"-call -extra \"error=-2143158244&" + tag + L"\"";
}

// The programs a run must start, by the rule's word and the scenario's fault-free run.
std::vector<Start> ExpectedStarts(const Scenario& scenario, Starts starts, const std::wstring& tag,
                                  const std::wstring& workDir) {
    std::vector<Start> expected;
    if (starts == Starts::None) {
        return expected;
    }
    if (starts == Starts::CallUpdater || starts == Starts::UntaggedCall) {
        if (scenario.updaterPresent) {
            const std::wstring callTag = starts == Starts::UntaggedCall ? L"" : tag;
            expected.push_back({kUpdaterProgram, CallLine(callTag), workDir});
        }
        return expected;
    }
    if (scenario.childStarts >= 1) {
        const std::wstring setupTag = starts == Starts::UntaggedSetup ? L"" : tag;
        expected.push_back({kSetupProgram, InstallLine(scenario, setupTag), workDir});
    }
    if (scenario.childStarts >= 2 && starts != Starts::SetupOnly) {
        const std::wstring updaterTag = starts == Starts::UntaggedUpdater ? L"" : tag;
        expected.push_back({kUpdaterProgram, TrampolineLine(workDir, updaterTag), workDir});
    }
    return expected;
}

std::string DescribeStart(const Start& start) {
    return Narrow(start.program) + " '" + e2e::ToUtf8(start.line) + "' in " +
           Narrow(start.directory);
}

// Every difference between the programs started and those expected, in order.
void CompareStarts(const std::vector<Start>& expected, const RunResult& run,
                   std::vector<std::string>* found) {
    if (!run.logError.empty()) {
        found->push_back(run.logError);
        return;
    }
    if (run.started.size() != run.trace.childStarts) {
        found->push_back("the shell started " + std::to_string(run.trace.childStarts) +
                         " programs, the stand-ins logged " + std::to_string(run.started.size()));
    }
    const size_t count = std::max(expected.size(), run.started.size());
    for (size_t i = 0; i < count; ++i) {
        const std::string which = "program " + std::to_string(i + 1) + ": ";
        if (i >= run.started.size()) {
            found->push_back(which + "not started, expected " + DescribeStart(expected[i]));
            continue;
        }
        const e2e::StandinRecord& record = run.started[i];
        const Start actual{record.program, record.Arguments(), record.currentDirectory};
        if (i >= expected.size()) {
            found->push_back(which + DescribeStart(actual) + " started, expected none");
        } else if (Lower(actual.program) != Lower(expected[i].program) ||
                   actual.line != expected[i].line ||
                   Lower(actual.directory) != Lower(expected[i].directory)) {
            found->push_back(which + DescribeStart(actual) + ", expected " +
                             DescribeStart(expected[i]));
        }
    }
}

std::string DescribePoint(const FaultPoint& point) {
    return std::string(CallName(point.call)) + " #" + std::to_string(point.occurrence) + " in " +
           StageName(point.stage);
}

// Every invariant of one run; an empty list when all hold.
std::vector<std::string> Violations(const Scenario& scenario, const Stub& stub,
                                    const Expectation& e, const RunResult& run) {
    std::vector<std::string> found;
    auto violated = [&found](const std::string& text) { found.push_back(text); };
    if (run.exitCode != e.exitCode) {
        violated("exit code " + Hex(run.exitCode) + ", expected " + Hex(e.exitCode));
    }
    if (e.exitCode != 0 && run.exitCode == 0) {
        violated("a failure ended with 0");
    }
    if (run.dir != e.dir) {
        violated(std::string("working directory ") + DirStateName(run.dir) + ", expected " +
                 DirStateName(e.dir));
    }
    const std::wstring expectedCwd = e.cwdIsParent ? Fixture().parent() : Fixture().cwd();
    if (Lower(run.cwd) != Lower(expectedCwd)) {
        violated("current directory " + Narrow(run.cwd) + ", expected " + Narrow(expectedCwd));
    }
    if (run.trace.resourcesHeld != 0) {
        violated(std::to_string(run.trace.resourcesHeld) +
                 " handles, views, modules or windows left open");
    }
    if (run.trace.heapBlocksHeld != 0) {
        violated(std::to_string(run.trace.heapBlocksHeld) + " heap blocks left allocated");
    }
    if (run.trace.strayFrees != 0) {
        violated(std::to_string(run.trace.strayFrees) +
                 " frees of blocks the run did not allocate or had freed");
    }
    // wine gives 0 for every process; on Windows this also counts handles that no call of
    // the tables hands out.
    if (run.handlesAfter != run.handlesBefore) {
        violated("process handle count " + std::to_string(run.handlesBefore) + " -> " +
                 std::to_string(run.handlesAfter));
    }
    CompareStarts(ExpectedStarts(scenario, e.starts, stub.tag, run.workDir), run, &found);
    if (run.trace.boxesShown != e.boxes) {
        violated(std::to_string(run.trace.boxesShown) + " boxes, expected " +
                 std::to_string(e.boxes) + (scenario.interactive ? "" : " (silent mode)"));
    }
    if (run.trace.boxesShown != 0) {
        const std::wstring text = run.trace.boxText;
        wchar_t code[16];
        std::swprintf(code, 16, L"= 0x%x\xFF09", run.exitCode);
        if (text.find(code) == std::wstring::npos) {
            violated("the box does not give the exit code " + Hex(run.exitCode));
        }
        if (e.dir == DirState::Absent && run.trace.workDirAtBox) {
            violated("the box came while the working directory was still there");
        }
    }
    return found;
}

// Fault points and runs of one order.
struct Tally {
    uint32_t points = 0;
    uint32_t runs = 0;
    uint32_t failedRuns = 0;
};

std::map<std::string, Tally>& Tallies() {
    static std::map<std::string, Tally> tallies;
    return tallies;
}

std::map<std::string, Tally>& SecondTallies() {
    static std::map<std::string, Tally> tallies;
    return tallies;
}

constexpr uint32_t kReportedRuns = 20;

// Records a run's violations; the first kReportedRuns runs that broke one are shown.
void Report(Tally& tally, const std::string& what, const std::vector<std::string>& found) {
    if (found.empty() || ++tally.failedRuns > kReportedRuns) {
        return;
    }
    std::string text = what + ":";
    for (const std::string& v : found) {
        text += "\n  " + v;
    }
    ADD_FAILURE() << text;
}

// A path only errors take: the first fault that opens it and the rules of the calls on it.
struct ErrorPath {
    const char* name;
    FaultPoint first;
    Rules rules;
    // With STUB_SWEEP_SAMPLE set (the PE32, where a run is slow), only the calls of this
    // stage are swept on the path; Stage::Count: all of them.
    Stage sampled = Stage::Count;
};

const ErrorPath kErrorPaths[] = {
    {"a cancelled setup start",
     {Call::StartProgram, Stage::SetupStart, 1},
     Rules(kAfterCancelledStart)},
    {"a failed write", {Call::WriteRecordFile, Stage::Extract, 1}, Rules(kAfterFailedWrite)},
    // Where SetDefaultDllDirectories cannot be found the fallback loads its libraries and
    // the run goes on as any other: the first-order rules hold.
    {"a system without SetDefaultDllDirectories",
     {Call::DllSearchGetProcAddress, Stage::DllSearch, 1},
     Rules(kRules),
     Stage::DllSearch},
};

bool Sampled(const ErrorPath& path, const FaultPoint& point) {
    static const bool sample = !Environment(L"STUB_SWEEP_SAMPLE").empty();
    return sample && path.sampled != Stage::Count && point.stage != path.sampled;
}

class FaultSweep : public testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailsOnce) {
    SweepFixture& fixture = Fixture();
    const Scenario& scenario = GetParam();
    const Stub& stub = fixture.StubOf(scenario.stub, scenario.list);
    ASSERT_NE(stub.module, nullptr) << "cannot load the stub that " << Narrow(scenario.stub)
                                    << " names: '" << Narrow(Environment(scenario.stub)) << "'";
    ASSERT_TRUE(stub.missing.empty()) << "a listed file was not found: " << stub.missing.front();
    ASSERT_FALSE(stub.payload.empty()) << "the payload list names no file";
    SetupExit setupExit(scenario.setupExit);
    FaultInjection injection;

    const RunResult faultFree = fixture.Run(injection, stub, scenario, {});
    const auto problems = Violations(scenario, stub, FaultFree(scenario), faultFree);
    ASSERT_TRUE(problems.empty()) << "the fault-free run: " << problems.front();
    ASSERT_EQ(faultFree.trace.childStarts, scenario.childStarts);
    ASSERT_LE(faultFree.trace.points, kMaxRunPoints);
    const uint32_t points = faultFree.trace.points;
    const std::set<std::string> unruled = Unruled(kRules, faultFree.trace.trace, points);
    ASSERT_TRUE(unruled.empty()) << "no rule says what a failure of "
                                 << testing::PrintToString(unruled) << " must lead to";

    Tally& tally = Tallies()[scenario.name];
    tally.points = points;
    tally.runs = 1;
    for (uint32_t n = 1; n <= points; ++n) {
        const FaultPoint& point = faultFree.trace.trace[n - 1];
        const Rule* rule = FindRule(kRules, point);
        for (const FaultKind kind : {FaultKind::WithError, FaultKind::WithoutError}) {
            const RunResult run = fixture.Run(injection, stub, scenario, {n, kind});
            ++tally.runs;
            const Expectation e = Expect(scenario, FaultFree(scenario), *rule, point.call, kind);
            std::vector<std::string> found;
            if (run.trace.injected != 1 || !(run.trace.trace[n - 1] == point)) {
                found.push_back("the run did not reach the same call as the fault-free run");
            } else {
                found = Violations(scenario, stub, e, run);
            }
            Report(tally,
                   "point " + std::to_string(n) + " of " + std::to_string(points) + ", " +
                       DescribePoint(point) + ", failing " + KindName(kind),
                   found);
        }
    }
    EXPECT_EQ(tally.failedRuns, 0u)
        << "runs that broke an invariant (the first " << kReportedRuns << " are shown)";
    std::printf("fault sweep, %s run: %u fault points, %u runs\n", scenario.name, tally.points,
                tally.runs);
}

// Sweeps the calls of one error path in the scenario's run that opens it: every call after
// the first fault, failing as well.
void SweepErrorPath(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
                    const RunTrace& faultFree, const ErrorPath& path, Tally& tally) {
    SweepFixture& fixture = Fixture();
    const uint32_t n = static_cast<uint32_t>(
        std::find(faultFree.trace, faultFree.trace + faultFree.points, path.first) -
        faultFree.trace + 1);
    if (n > faultFree.points) {
        return; // the scenario never gets there
    }
    const Rule* firstRule = FindRule(kRules, path.first);
    const Expectation base =
        Expect(scenario, FaultFree(scenario), *firstRule, path.first.call, FaultKind::WithError);
    const RunResult opened = fixture.Run(injection, stub, scenario, {n, FaultKind::WithError});
    ++tally.runs;
    ASSERT_LE(opened.trace.points, kMaxRunPoints);
    const std::set<std::string> unruled =
        Unruled(path.rules, opened.trace.trace + n, opened.trace.points - n);
    ASSERT_TRUE(unruled.empty()) << "after " << path.name << ", no rule says what a failure of "
                                 << testing::PrintToString(unruled) << " must lead to";
    for (uint32_t m = n + 1; m <= opened.trace.points; ++m) {
        const FaultPoint& point = opened.trace.trace[m - 1];
        if (Sampled(path, point)) {
            continue;
        }
        const Rule* rule = FindRule(path.rules, point);
        ++tally.points;
        for (const FaultKind kind : {FaultKind::WithError, FaultKind::WithoutError}) {
            const RunResult run =
                fixture.Run(injection, stub, scenario, {n, FaultKind::WithError}, {m, kind});
            ++tally.runs;
            std::vector<std::string> found;
            if (run.trace.injected != 2 || !(run.trace.trace[m - 1] == point)) {
                found.push_back("the run did not reach the same call as with the first fault");
            } else {
                found = Violations(scenario, stub, Expect(scenario, base, *rule, point.call, kind),
                                   run);
            }
            Report(tally,
                   std::string("after ") + path.name + " (point " + std::to_string(n) +
                       "), point " + std::to_string(m) + ", " + DescribePoint(point) +
                       ", failing " + KindName(kind),
                   found);
        }
    }
}

TEST_P(FaultSweep, ErrorPathsFailToo) {
    SweepFixture& fixture = Fixture();
    const Scenario& scenario = GetParam();
    const Stub& stub = fixture.StubOf(scenario.stub, scenario.list);
    ASSERT_NE(stub.module, nullptr)
        << "cannot load the stub that " << Narrow(scenario.stub) << " names";
    SetupExit setupExit(scenario.setupExit);
    FaultInjection injection;
    const RunResult faultFree = fixture.Run(injection, stub, scenario, {});
    ASSERT_LE(faultFree.trace.points, kMaxRunPoints);

    Tally& tally = SecondTallies()[scenario.name];
    tally.runs = 1;
    for (const ErrorPath& path : kErrorPaths) {
        SweepErrorPath(injection, stub, scenario, faultFree.trace, path, tally);
    }
    EXPECT_EQ(tally.failedRuns, 0u)
        << "runs that broke an invariant (the first " << kReportedRuns << " are shown)";
    std::printf("fault sweep, %s run: %u second fault points, %u runs\n", scenario.name,
                tally.points, tally.runs);
}

// The guard: a call that no row names is reported by its name, each once, whatever other
// calls of its stage have rules.
TEST(SweepRules, ACallWithoutARuleIsNamed) {
    const Rule rules[] = {{Stage::Extract, Call::WriteRecordFile, 0, kSame, kSame},
                          {Stage::ComposeSetup, Call::Format, 3, kSame, kSame}};
    const FaultPoint points[] = {
        {Call::WriteRecordFile, Stage::Extract, 1},     {Call::DeleteRecordFile, Stage::Extract, 1},
        {Call::WriteRecordFile, Stage::Extract, 2},     {Call::DeleteRecordFile, Stage::Extract, 2},
        {Call::Format, Stage::ComposeSetup, 3},         {Call::Format, Stage::ComposeSetup, 1},
        {Call::WriteRecordFile, Stage::ComposeSetup, 1}};
    EXPECT_EQ(Unruled(Rules(rules), points, 7),
              (std::set<std::string>{"extraction.deleteFile in extract",
                                     "extraction.writeFile in compose setup line",
                                     "formatter.formatMessage in compose setup line"}));
    EXPECT_TRUE(Unruled(Rules(rules), points, 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The figure for the README: every scenario's points and runs together.
class SweepFigure : public testing::Environment {
  public:
    void TearDown() override {
        Print("fault sweep", Tallies());
        Print("fault sweep, second faults", SecondTallies());
    }

  private:
    static void Print(const char* what, const std::map<std::string, Tally>& tallies) {
        uint32_t points = 0;
        uint32_t runs = 0;
        for (const auto& [name, tally] : tallies) {
            points += tally.points;
            runs += tally.runs;
        }
        std::printf("%s: %u fault points, %u runs\n", what, points, runs);
    }
};

const auto* const kFigure = testing::AddGlobalTestEnvironment(new SweepFigure);

} // namespace
