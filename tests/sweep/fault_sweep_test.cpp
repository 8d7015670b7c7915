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

#include "stub/common/error_codes.h"
#include "tests/e2e/record_format.h"
#include "tests/sweep/fault_injection_win.h"

namespace {

namespace fs = std::filesystem;

// What the failure of one call must lead to, from how the run would otherwise end.
enum class Outcome {
    AsBefore,           // exit code, report, working directory and programs as before
    Fallback,           // the same; the DLL search could not be restricted: the fallback
    CurrentDirSearched, // the same; the current directory stays in the DLL search
    DirectoryStays,     // the same; what the working directory held stays (removal failed)
    CwdToParent,        // the same; the process is left in the working directory's parent
    CwdToSystem,        // the same; the process is left in the system directory
    CwdInWorkDir,       // the same; the process is left in the working directory, which
                        // therefore cannot be removed
    Fails,              // exit `code`; interactive: one report of it after the removal
    FailsWhileRunning,  // the same, the setup program still running: its file stays
    FailsUnreported,    // exit `code`, no report (E_FAIL, as a failed setup program)
    Cancelled,          // a cancelled setup start: the updater is called; 1223, reported only
                        // when the updater cannot be started
    NoBox,              // the report cannot be shown: exit `code`, no box
};

// The programs a run starts, as the stand-ins log them: which, in what order, with which
// line and from which directory.
enum class Programs : uint8_t {
    Keep,        // as the run would otherwise start them
    FaultFree,   // the fault-free run's programs
    None,        // nothing is started
    SetupOnly,   // the setup program alone
    CallUpdater, // the updater program, if there, told of the cancelled start
};

// Lines composed without the installer tag, because reading it failed.
enum Untagged : uint8_t {
    kTagged = 0,
    kSetupUntagged = 1,   // the install line
    kUpdaterUntagged = 2, // the trampoline or call line
};

constexpr uint32_t kInjected = 0xFFFFFFFF;      // the call's typical error
constexpr uint32_t kFaultFreeExit = 0xFFFFFFFE; // the exit code the run would otherwise give

struct Consequence {
    Outcome outcome;
    uint32_t code = 0;
    Programs programs = Programs::Keep;
    uint8_t untagged = kTagged;
};

constexpr Consequence kSame{Outcome::AsBefore};
constexpr Consequence kFallback{Outcome::Fallback};
constexpr Consequence kUntaggedSetup{Outcome::AsBefore, 0, Programs::Keep, kSetupUntagged};
constexpr Consequence kUntaggedUpdater{Outcome::AsBefore, 0, Programs::Keep, kUpdaterUntagged};
constexpr Consequence kStays{Outcome::DirectoryStays};
// A failure before anything is started.
constexpr Consequence Fails(uint32_t code) {
    return {Outcome::Fails, code, Programs::None};
}
// A failure once the setup program has been started.
constexpr Consequence FailsAfterSetup(uint32_t code) {
    return {Outcome::Fails, code, Programs::SetupOnly};
}

struct Rule {
    Stage stage;
    Call call;
    uint16_t occurrence; // 0: every occurrence
    Consequence withError;
    Consequence withoutError;
};

// The invariants' tables: for each stage of a run and each call in it, what its failure
// must lead to, by the outcome table of docs/safety.md. Every call has its own row, so that a
// call the stub makes anew has no rule until someone says what its failure must do; the
// first row that matches counts. Which tables hold depends on the run's course (below).

// The calls of a run on its course: the steps of the installation.
const Rule kSteps[] = {
    // Restricting the DLL search: a failure leaves the fallback or less defence, never a
    // failed run; the fallback's loads are skipped when they fail.
    {Stage::DllSearch, Call::DllSearchGetModuleHandle, 0, kFallback, kFallback},
    {Stage::DllSearch, Call::DllSearchGetProcAddress, 0, kFallback, kFallback},
    {Stage::DllSearch, Call::SetDefaultDllDirectories, 0, kFallback, kFallback},
    {Stage::DllSearch,
     Call::DllSearchSetDllDirectory,
     0,
     {Outcome::CurrentDirSearched},
     {Outcome::CurrentDirSearched}},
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
    // The extraction.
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
    // The two program paths (161), then the install line (13). The installer tag is read
    // as well as it can be: without it the setup line is the untagged one.
    {Stage::ComposeSetup, Call::Format, 3, Fails(kErrorInvalidData), Fails(kErrorInvalidData)},
    {Stage::ComposeSetup, Call::Format, 0, Fails(kErrorBadPathname), Fails(kErrorBadPathname)},
    {Stage::ComposeSetup, Call::OpenTagFile, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::GetTagFileSize, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::CreateTagMapping, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::MapTagView, 0, kUntaggedSetup, kUntaggedSetup},
    {Stage::ComposeSetup, Call::Allocate, 0, kUntaggedSetup, kUntaggedSetup},
    // The setup start: a start or exit code that fails without a reason counts as a setup
    // program that failed with E_FAIL; the shell's 1223 is a cancelled start; a failed
    // wait is a time-out, and the program is never stopped: it runs on while the directory
    // is removed, and its file stays.
    {Stage::SetupStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::SetupStart,
     Call::CreateOwnerWindow,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Programs::None}},
    {Stage::SetupStart,
     Call::StartProgram,
     0,
     {Outcome::Cancelled, kErrorCancelled, Programs::CallUpdater},
     {Outcome::FailsUnreported, kHresultFail, Programs::None}},
    // shell32's binding for the start fails as the start does.
    {Stage::SetupStart,
     Call::SystemGetSystemDirectory,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Programs::None}},
    {Stage::SetupStart,
     Call::SystemLibraryLoad,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Programs::None}},
    {Stage::SetupStart,
     Call::SystemGetProcAddress,
     0,
     Fails(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Programs::None}},
    {Stage::SetupStart,
     Call::WaitForProgram,
     0,
     {Outcome::FailsWhileRunning, kErrorTimeout, Programs::SetupOnly},
     {Outcome::FailsWhileRunning, kErrorTimeout, Programs::SetupOnly}},
    {Stage::SetupStart,
     Call::GetExitCode,
     0,
     FailsAfterSetup(kInjected),
     {Outcome::FailsUnreported, kHresultFail, Programs::SetupOnly}},
    {Stage::ComposeUpdater, Call::Format, 0, FailsAfterSetup(kErrorInvalidData),
     FailsAfterSetup(kErrorInvalidData)},
    {Stage::ComposeUpdater, Call::OpenTagFile, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::GetTagFileSize, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::CreateTagMapping, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::MapTagView, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::ComposeUpdater, Call::Allocate, 0, kUntaggedUpdater, kUntaggedUpdater},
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
    {Stage::UpdaterStart, Call::WaitForProgram, 0, kSame, kSame},
};

// After a cancelled setup start: the call line (the tag read as well as it can be) and
// the updater's start. The run ends with 1223 whatever happens, reported unless the updater
// was called.
const Rule kCallSteps[] = {
    {Stage::SetupStart, Call::OpenTagFile, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::SetupStart, Call::GetTagFileSize, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::SetupStart, Call::CreateTagMapping, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::SetupStart, Call::MapTagView, 0, kUntaggedUpdater, kUntaggedUpdater},
    {Stage::SetupStart, Call::Allocate, 0, kUntaggedUpdater, kUntaggedUpdater},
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
    // The updater was started but not seen to end: the start is reported, and the updater
    // runs on from the working directory while it is removed.
    {Stage::UpdaterStart,
     Call::WaitForProgram,
     0,
     {Outcome::FailsWhileRunning, kErrorCancelled, Programs::CallUpdater},
     {Outcome::FailsWhileRunning, kErrorCancelled, Programs::CallUpdater}},
};

// Setting the current directory back after the extraction: where the saved directory is
// refused, the process moves to the parent, then to the system directory; where that too
// fails, it stays in the working directory, which then cannot be removed.
const Rule kWayBack[] = {
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     2,
     {Outcome::CwdToParent},
     {Outcome::CwdToParent}},
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     3,
     {Outcome::CwdToSystem},
     {Outcome::CwdToSystem}},
    {Stage::Extract,
     Call::ExtractionSystemDirectory,
     0,
     {Outcome::CwdInWorkDir},
     {Outcome::CwdInWorkDir}},
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     4,
     {Outcome::CwdInWorkDir},
     {Outcome::CwdInWorkDir}},
};

// Releasing what a step took: a failure changes nothing else. A half-written file that
// cannot be deleted is taken by the directory's removal, and the run ends as the failed
// write made it end.
const Rule kCleanUp[] = {
    {Stage::Extract, Call::CloseRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::DeleteRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::FreeLibrary, 0, kSame, kSame},
    {Stage::ComposeSetup, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::ComposeSetup, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::ComposeSetup, Call::Free, 0, kSame, kSame},
    {Stage::SetupStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::SetupStart, Call::CloseProgram, 0, kSame, kSame},
    {Stage::SetupStart, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::SetupStart, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::SetupStart, Call::Free, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::UnmapTagView, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::CloseTagHandle, 0, kSame, kSame},
    {Stage::ComposeUpdater, Call::Free, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::CloseProgram, 0, kSame, kSame},
};

// The removal, shell32's binding included: what cannot be removed stays, and nothing else
// changes. The report: without its strings the exit code is the loader's error; a message
// that cannot be composed or shown leaves the exit code as it was.
const Rule kRemovalAndReport[] = {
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

// One table of rules.
struct RuleTable {
    const Rule* rows;
    size_t count;
    template <size_t N> RuleTable(const Rule (&table)[N]) : rows(table), count(N) {}
};

using Rules = std::vector<RuleTable>;

// Where a run is after the faults so far: on its course (the steps), on the way out after
// a failure (what it took is released, the directory removed, the failure reported), or
// calling the updater after a cancelled setup start.
enum class Course { OnCourse, Failing, Cancelled };

Rules RulesFor(Course course) {
    switch (course) {
    case Course::OnCourse:
        return {kSteps, kWayBack, kCleanUp, kRemovalAndReport};
    case Course::Failing:
        return {kWayBack, kCleanUp, kRemovalAndReport};
    case Course::Cancelled:
        return {kCallSteps, kCleanUp, kRemovalAndReport};
    }
    return {};
}

const Rule* FindRule(const Rules& rules, const FaultPoint& point) {
    for (const RuleTable& table : rules) {
        for (const Rule* rule = table.rows; rule != table.rows + table.count; ++rule) {
            if (rule->stage == point.stage && rule->call == point.call &&
                (rule->occurrence == 0 || rule->occurrence == point.occurrence)) {
                return rule;
            }
        }
    }
    return nullptr;
}

std::string DescribeCall(const FaultPoint& point) {
    return std::string(CallName(point.call)) + " in " + StageName(point.stage);
}

// The calls among `points` that no row of `rules` covers, each named once: the sweep
// stops on them rather than guess what their failure must do.
std::set<std::string> Unruled(const Rules& rules, const FaultPoint* points, uint32_t count) {
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        if (FindRule(rules, points[i]) == nullptr) {
            names.insert(DescribeCall(points[i]));
        }
    }
    return names;
}

// The working directory after a run.
enum class DirState {
    Absent,
    Whole,   // every file of the payload list, byte for byte, and nothing else
    Part,    // some of those files, each byte for byte, and nothing else
    Damaged, // anything else: a file cut short or not of the payload
    // Expected only: Whole or Part, whatever a removal that stopped at a file it could not
    // delete had taken before it stopped.
    Remains,
};

const char* DirStateName(DirState state) {
    switch (state) {
    case DirState::Absent:
        return "absent";
    case DirState::Whole:
        return "whole";
    case DirState::Part:
        return "present with part of the payload";
    case DirState::Damaged:
        return "present and damaged";
    case DirState::Remains:
        return "present with all or part of the payload";
    }
    return "?";
}

bool DirMatches(DirState found, DirState expected) {
    if (expected == DirState::Remains) {
        return found == DirState::Whole || found == DirState::Part;
    }
    return found == expected;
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

// Where the process's current directory must be after a run.
enum class Cwd { Saved, Parent, System, WorkDir };

// How the DLL search must be defended after a run.
enum class Defence { System32Only, Fallback };

struct Expectation {
    uint32_t exitCode;
    DirState dir;
    uint32_t boxes;
    Cwd cwd;
    Programs programs;
    uint8_t untagged;
    Defence defence;
    bool currentDirDropped;
    Course course;
    DirState leftByRemoval; // what the working directory holds when its removal fails
};

Expectation FaultFree(const Scenario& scenario) {
    return {scenario.exitCode,   scenario.dir,   scenario.boxes,        Cwd::Saved,
            Programs::FaultFree, kTagged,        Defence::System32Only, true,
            Course::OnCourse,    DirState::Whole};
}

// The working directory when the removal cannot take it: what it held, unless the run keeps
// it anyway.
DirState Kept(const Expectation& e) {
    return e.dir == DirState::Whole ? DirState::Whole : e.leftByRemoval;
}

// What a failure of the call at `point` must lead to by `rule`, in a run that would
// otherwise end as `base` says: the fault-free run's, or that of the faults before it.
Expectation Expect(const Scenario& scenario, const Expectation& base, const Rule& rule,
                   const FaultPoint& point, FaultKind kind) {
    const Consequence c = kind == FaultKind::WithError ? rule.withError : rule.withoutError;
    uint32_t code = c.code;
    if (code == kInjected) {
        code = TypicalError(point.call);
    } else if (code == kFaultFreeExit) {
        code = base.exitCode;
    }
    Expectation e = base;
    if (c.programs != Programs::Keep) {
        e.programs = c.programs;
    }
    e.untagged = static_cast<uint8_t>(base.untagged | c.untagged);
    // A failure during the extraction leaves part of the payload; a later one all of it.
    const DirState heldAtFailure = point.stage == Stage::Extract ? DirState::Part : DirState::Whole;
    switch (c.outcome) {
    case Outcome::AsBefore:
        break;
    case Outcome::Fallback:
        e.defence = Defence::Fallback;
        break;
    case Outcome::CurrentDirSearched:
        e.currentDirDropped = false;
        break;
    case Outcome::DirectoryStays:
        e.dir = Kept(e);
        break;
    case Outcome::CwdToParent:
        e.cwd = Cwd::Parent;
        break;
    case Outcome::CwdToSystem:
        e.cwd = Cwd::System;
        break;
    case Outcome::CwdInWorkDir:
        // The removal takes the files, then stops at the directory.
        e.cwd = Cwd::WorkDir;
        if (e.dir != DirState::Whole) {
            e.dir = DirState::Remains;
        }
        break;
    case Outcome::Fails:
    case Outcome::FailsWhileRunning:
        e.exitCode = code;
        e.boxes = scenario.interactive ? 1u : 0u;
        e.course = Course::Failing;
        e.leftByRemoval = heldAtFailure;
        // The running program's file cannot be deleted: the removal stops there.
        e.dir = c.outcome == Outcome::FailsWhileRunning ? DirState::Remains : DirState::Absent;
        break;
    case Outcome::FailsUnreported:
        e.exitCode = code;
        e.boxes = 0;
        e.course = Course::Failing;
        e.leftByRemoval = heldAtFailure;
        e.dir = DirState::Absent;
        break;
    case Outcome::Cancelled:
        e.exitCode = code;
        e.boxes = scenario.interactive && !scenario.updaterPresent ? 1u : 0u;
        e.course = Course::Cancelled;
        e.leftByRemoval = DirState::Whole;
        e.dir = DirState::Absent;
        break;
    case Outcome::NoBox:
        e.exitCode = code;
        e.boxes = 0;
        break;
    }
    return e;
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
    if (found == payload) {
        return DirState::Whole;
    }
    for (const auto& [name, content] : found) {
        const auto listed = payload.find(name);
        if (listed == payload.end() || listed->second != content) {
            return DirState::Damaged;
        }
    }
    return DirState::Part;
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
    bool takenLeftAlone = false; // a run whose name was taken: that directory as it was
};

// What a directory of the run's name holds when something else made it first.
constexpr char kTakenMarker[] = "left by an earlier run";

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
    // Where the process must be after a run that left it at `cwd`.
    std::wstring CurrentDirectoryFor(Cwd cwd, const std::wstring& workDir) const {
        switch (cwd) {
        case Cwd::Saved:
            return cwd_;
        case Cwd::Parent:
            return tempPath_.substr(0, tempPath_.size() - 1);
        case Cwd::System: {
            wchar_t system[MAX_PATH] = {};
            GetSystemDirectoryW(system, MAX_PATH);
            return system;
        }
        case Cwd::WorkDir:
            return workDir;
        }
        return cwd_;
    }

    // With `nameTaken`, a directory of the run's name exists before it starts.
    RunResult Run(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
                  const Faults& faults, bool nameTaken = false) {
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
        const fs::path marker = fs::path(workDir) / "left-over.txt";
        if (nameTaken) {
            fs::create_directory(workDir, ignored);
            std::ofstream(marker, std::ios::binary) << kTakenMarker;
        }
        result.handlesBefore = HandleCount();
        injection.BeginRun(faults, tick, workDir.c_str());
        result.exitCode =
            static_cast<uint32_t>(wWinMain(stub.module, nullptr, arguments.data(), SW_SHOWDEFAULT));
        result.trace = injection.EndRun();
        result.handlesAfter = HandleCount();
        result.cwd = CurrentDirectory();
        result.dir = InspectDirectory(workDir, stub.payload);
        result.takenLeftAlone =
            nameTaken && FileContent(marker) == kTakenMarker &&
            std::distance(fs::directory_iterator(workDir, ignored), fs::directory_iterator()) == 1;
        if (fs::exists(log_, ignored) &&
            !e2e::ParseStandinLog(FileContent(log_), &result.started, &result.logError)) {
            result.logError = "the stand-ins' log cannot be read: " + result.logError;
        }

        SetCurrentDirectoryW(cwd_.c_str());
        fs::remove_all(workDir, ignored);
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

// The lines the programs are given, as docs/running.md gives them; an empty tag is none.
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
std::vector<Start> ExpectedStarts(const Scenario& scenario, const Expectation& e,
                                  const std::wstring& tag, const std::wstring& workDir) {
    std::vector<Start> expected;
    if (e.programs == Programs::None) {
        return expected;
    }
    const std::wstring setupTag = (e.untagged & kSetupUntagged) != 0 ? L"" : tag;
    const std::wstring updaterTag = (e.untagged & kUpdaterUntagged) != 0 ? L"" : tag;
    if (e.programs == Programs::CallUpdater) {
        if (scenario.updaterPresent) {
            expected.push_back({kUpdaterProgram, CallLine(updaterTag), workDir});
        }
        return expected;
    }
    if (scenario.childStarts >= 1) {
        expected.push_back({kSetupProgram, InstallLine(scenario, setupTag), workDir});
    }
    if (scenario.childStarts >= 2 && e.programs != Programs::SetupOnly) {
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

// The stub never stops a program it started: each ends by itself, with the exit code its
// stand-in was given.
void CheckProgramsEnded(const Scenario& scenario, const RunResult& run,
                        std::vector<std::string>* found) {
    const size_t count = std::min<size_t>(run.started.size(), kMaxPrograms);
    for (size_t i = 0; i < count; ++i) {
        const bool setup = Lower(run.started[i].program) == Lower(kSetupProgram);
        const uint32_t expected =
            setup && scenario.setupExit != nullptr
                ? static_cast<uint32_t>(std::wcstoul(scenario.setupExit, nullptr, 0))
                : 0;
        const uint32_t code = run.trace.programExits[i];
        if (code != expected) {
            found->push_back("program " + std::to_string(i + 1) + " ended with " + Hex(code) +
                             (code == kStillRunning ? " (still running)" : "") + ", expected " +
                             Hex(expected));
        }
    }
}

// The number of libraries the fallback loads at the start, as docs/safety.md lists them.
constexpr uint32_t kOnDemandLibraries = 11;

// The DLL search as the run left it, and every system library loaded by its System32 path
// in a way that no planted DLL can answer.
void CheckDllSearch(const Expectation& e, const RunTrace& trace, std::vector<std::string>* found) {
    const bool fallback = e.defence == Defence::Fallback;
    if (trace.searchSystem32Only == fallback) {
        found->push_back(fallback ? "the DLL search was restricted, expected the fallback"
                                  : "the DLL search was not restricted to System32");
    }
    const uint32_t preloads = fallback ? kOnDemandLibraries : 0;
    if (trace.preloads != preloads) {
        found->push_back(std::to_string(trace.preloads) + " libraries preloaded, expected " +
                         std::to_string(preloads));
    }
    if (trace.currentDirDropped != e.currentDirDropped) {
        found->push_back(e.currentDirDropped ? "the current directory stayed in the DLL search"
                                             : "the current directory left the DLL search");
    }
    if (trace.unsafeLoads != 0) {
        found->push_back(std::to_string(trace.unsafeLoads) +
                         " loads that a planted DLL could answer");
    }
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
    if (!DirMatches(run.dir, e.dir)) {
        violated(std::string("working directory ") + DirStateName(run.dir) + ", expected " +
                 DirStateName(e.dir));
    }
    const std::wstring expectedCwd = Fixture().CurrentDirectoryFor(e.cwd, run.workDir);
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
    CheckDllSearch(e, run.trace, &found);
    // wine gives 0 for every process; on Windows this also counts handles that no call of
    // the tables hands out.
    if (run.handlesAfter != run.handlesBefore) {
        violated("process handle count " + std::to_string(run.handlesBefore) + " -> " +
                 std::to_string(run.handlesAfter));
    }
    CompareStarts(ExpectedStarts(scenario, e, stub.tag, run.workDir), run, &found);
    CheckProgramsEnded(scenario, run, &found);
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

// Fault points and runs of one order (1: one call failing, 2: a second one on the path the
// first opened, 3: a third).
struct Tally {
    uint32_t points = 0;
    uint32_t runs = 0;
    uint32_t failedRuns = 0;
};

std::map<std::string, Tally>& Tallies(size_t order) {
    static std::map<std::string, Tally> tallies[kMaxFaults + 1];
    return tallies[order];
}

// The calls that failed in some run, and the scenarios' sweeps done, over the whole program.
std::set<Call>& FailedCalls() {
    static std::set<Call> calls;
    return calls;
}

uint32_t& SweepsDone() {
    static uint32_t done = 0;
    return done;
}

void NoteFailedCalls(const Faults& faults, const RunTrace& trace) {
    for (const Fault& fault : faults.at) {
        if (fault.at != 0 && fault.at <= trace.points && fault.at <= kMaxRunPoints) {
            FailedCalls().insert(trace.trace[fault.at - 1].call);
        }
    }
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

bool Sampling() {
    static const bool sample = !Environment(L"STUB_SWEEP_SAMPLE").empty();
    return sample;
}

// A path only errors take: the faults that open it, one after another, each with its
// typical error.
struct Opening {
    std::string name;
    std::vector<FaultPoint> faults;
    // With STUB_SWEEP_SAMPLE set (the PE32, where a run is slow), only the calls of this
    // stage are swept on the path; Stage::Count: all of them.
    Stage sampled = Stage::Count;
};

// The paths the PE32 sweeps as its sample; the twin sweeps the path after every call, and
// the deeper ones among these.
const Opening kNamedOpenings[] = {
    {"a cancelled setup start", {{Call::StartProgram, Stage::SetupStart, 1}}},
    {"a failed write", {{Call::WriteRecordFile, Stage::Extract, 1}}},
    {"a setup program still running when its wait failed",
     {{Call::WaitForProgram, Stage::SetupStart, 1}}},
    // Where SetDefaultDllDirectories cannot be found the fallback loads its libraries and
    // the run goes on as any other.
    {"a system without SetDefaultDllDirectories",
     {{Call::DllSearchGetProcAddress, Stage::DllSearch, 1}},
     Stage::DllSearch},
    {"a refused way back to the saved directory and to the parent",
     {{Call::ChangeCurrentDirectory, Stage::Extract, 2},
      {Call::ChangeCurrentDirectory, Stage::Extract, 3}}},
};

bool Sampled(const Opening& opening, const FaultPoint& point) {
    return Sampling() && opening.sampled != Stage::Count && point.stage != opening.sampled;
}

class FaultSweep : public testing::TestWithParam<Scenario> {};

// The stub of the scenario, its payload found, and its fault-free run as the scenario says.
const Stub* PrepareScenario(FaultInjection& injection, const Scenario& scenario,
                            RunResult* faultFree) {
    SweepFixture& fixture = Fixture();
    const Stub& stub = fixture.StubOf(scenario.stub, scenario.list);
    if (stub.module == nullptr) {
        ADD_FAILURE() << "cannot load the stub that " << Narrow(scenario.stub) << " names: '"
                      << Narrow(Environment(scenario.stub)) << "'";
        return nullptr;
    }
    if (!stub.missing.empty() || stub.payload.empty()) {
        ADD_FAILURE() << "a listed file was not found, or the list names none";
        return nullptr;
    }
    *faultFree = fixture.Run(injection, stub, scenario, {});
    const auto problems = Violations(scenario, stub, FaultFree(scenario), *faultFree);
    if (!problems.empty() || faultFree->trace.childStarts != scenario.childStarts ||
        faultFree->trace.points > kMaxRunPoints) {
        ADD_FAILURE() << "the fault-free run: "
                      << (problems.empty() ? "programs started or calls made" : problems.front());
        return nullptr;
    }
    const std::set<std::string> unruled =
        Unruled(RulesFor(Course::OnCourse), faultFree->trace.trace, faultFree->trace.points);
    if (!unruled.empty()) {
        ADD_FAILURE() << "no rule says what a failure of " << testing::PrintToString(unruled)
                      << " must lead to";
        return nullptr;
    }
    return &stub;
}

TEST_P(FaultSweep, EveryCallFailsOnce) {
    const Scenario& scenario = GetParam();
    SetupExit setupExit(scenario.setupExit);
    FaultInjection injection;
    RunResult faultFree;
    const Stub* stub = PrepareScenario(injection, scenario, &faultFree);
    ASSERT_NE(stub, nullptr);
    const uint32_t points = faultFree.trace.points;
    const Rules rules = RulesFor(Course::OnCourse);

    Tally& tally = Tallies(1)[scenario.name];
    tally.points = points;
    tally.runs = 1;
    for (uint32_t n = 1; n <= points; ++n) {
        const FaultPoint& point = faultFree.trace.trace[n - 1];
        const Rule* rule = FindRule(rules, point);
        for (const FaultKind kind : {FaultKind::WithError, FaultKind::WithoutError}) {
            const Faults faults{{{n, kind}}};
            const RunResult run = Fixture().Run(injection, *stub, scenario, faults);
            ++tally.runs;
            NoteFailedCalls(faults, run.trace);
            const Expectation e = Expect(scenario, FaultFree(scenario), *rule, point, kind);
            std::vector<std::string> found;
            if (run.trace.injected != 1 || !(run.trace.trace[n - 1] == point)) {
                found.push_back("the run did not reach the same call as the fault-free run");
            } else {
                found = Violations(scenario, *stub, e, run);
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
    ++SweepsDone();
}

// A run with the opening's faults, and what it must lead to; false when the scenario never
// gets there.
struct Opened {
    Faults faults;
    uint32_t count = 0; // faults set
    uint32_t last = 0;  // the last one's point
    Expectation base;
    RunResult run;
    std::string where;
};

bool Open(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
          const RunResult& faultFree, const Opening& opening, Opened* opened) {
    opened->base = FaultFree(scenario);
    opened->run = faultFree;
    opened->where = opening.name.empty() ? "" : opening.name + ": ";
    for (const FaultPoint& point : opening.faults) {
        const RunTrace& trace = opened->run.trace;
        const FaultPoint* end = trace.trace + std::min(trace.points, kMaxRunPoints);
        const FaultPoint* found = std::find(trace.trace + opened->last, end, point);
        const Rule* rule = FindRule(RulesFor(opened->base.course), point);
        if (found == end || rule == nullptr) {
            return false; // not on this scenario's path; a call without a rule was named before
        }
        opened->last = static_cast<uint32_t>(found - trace.trace) + 1;
        opened->base = Expect(scenario, opened->base, *rule, point, FaultKind::WithError);
        opened->faults.at[opened->count++] = {opened->last, FaultKind::WithError};
        opened->run = Fixture().Run(injection, stub, scenario, opened->faults);
        opened->where += std::string(opened->count == 1 ? "after " : ", then ") +
                         DescribePoint(point) + " (point " + std::to_string(opened->last) + ")";
    }
    return opened->run.trace.points <= kMaxRunPoints;
}

// Opens the path in the scenario's run and fails every later call of that run's own trace
// as well, both ways, against the rules of the course the run is then on: "as before" is
// here "as with the opening faults alone".
void SweepAfter(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
                const RunResult& faultFree, const Opening& opening) {
    Opened opened;
    if (!Open(injection, stub, scenario, faultFree, opening, &opened)) {
        return;
    }
    Tally& tally = Tallies(opened.count + 1)[scenario.name];
    ++tally.runs;
    NoteFailedCalls(opened.faults, opened.run.trace);
    const RunTrace& trace = opened.run.trace;
    const Rules rules = RulesFor(opened.base.course);
    const std::set<std::string> unruled =
        Unruled(rules, trace.trace + opened.last, trace.points - opened.last);
    if (!unruled.empty()) {
        ++tally.failedRuns;
        ADD_FAILURE() << opened.where << ", no rule says what a failure of "
                      << testing::PrintToString(unruled) << " must lead to";
        return;
    }
    for (uint32_t m = opened.last + 1; m <= trace.points; ++m) {
        const FaultPoint& point = trace.trace[m - 1];
        if (Sampled(opening, point)) {
            continue;
        }
        const Rule* rule = FindRule(rules, point);
        ++tally.points;
        for (const FaultKind kind : {FaultKind::WithError, FaultKind::WithoutError}) {
            Faults faults = opened.faults;
            faults.at[opened.count] = {m, kind};
            const RunResult run = Fixture().Run(injection, stub, scenario, faults);
            ++tally.runs;
            NoteFailedCalls(faults, run.trace);
            std::vector<std::string> found;
            if (run.trace.injected != opened.count + 1 || !(run.trace.trace[m - 1] == point)) {
                found.push_back("the run did not reach the same call as with the faults before");
            } else {
                found = Violations(scenario, stub,
                                   Expect(scenario, opened.base, *rule, point, kind), run);
            }
            Report(tally,
                   opened.where + ", point " + std::to_string(m) + ", " + DescribePoint(point) +
                       ", failing " + KindName(kind),
                   found);
        }
    }
}

// The paths swept after the fault-free run's calls: after every one of them on the twin,
// the named sample on the PE32; the deeper named paths on both.
std::vector<Opening> Openings(const RunTrace& faultFree) {
    std::vector<Opening> openings;
    for (const Opening& named : kNamedOpenings) {
        if (Sampling() || named.faults.size() > 1) {
            openings.push_back(named);
        }
    }
    if (!Sampling()) {
        for (uint32_t n = 0; n < faultFree.points; ++n) {
            openings.push_back({"", {faultFree.trace[n]}});
        }
    }
    return openings;
}

TEST_P(FaultSweep, LaterCallsFailToo) {
    const Scenario& scenario = GetParam();
    SetupExit setupExit(scenario.setupExit);
    FaultInjection injection;
    RunResult faultFree;
    const Stub* stub = PrepareScenario(injection, scenario, &faultFree);
    ASSERT_NE(stub, nullptr);
    for (const Opening& opening : Openings(faultFree.trace)) {
        SweepAfter(injection, *stub, scenario, faultFree, opening);
    }
    for (size_t order = 2; order <= kMaxFaults; ++order) {
        const Tally& tally = Tallies(order)[scenario.name];
        EXPECT_EQ(tally.failedRuns, 0u)
            << "runs with " << order << " faults that broke an invariant (the first "
            << kReportedRuns << " are shown)";
        std::printf("fault sweep, %s run, %zu faults: %u fault points, %u runs\n", scenario.name,
                    order, tally.points, tally.runs);
    }
    ++SweepsDone();
}

// The guard: a call that no row names is reported by its name, each once, whatever other
// calls of its stage have rules.
// The working directory is named after the tick count and tried once: a directory of that
// name, whatever made it, ends the run with ERROR_ALREADY_EXISTS before any program starts,
// and is left as it was; an interactive run reports the code. The tick comes through the
// stub's call table, so the name is certain however loaded the machine is.
TEST(WorkingDirectory, NameAlreadyTaken) {
    for (const Scenario& scenario : {kScenarios[0], kScenarios[1]}) {
        SCOPED_TRACE(scenario.name);
        SetupExit setupExit(scenario.setupExit);
        FaultInjection injection;
        RunResult faultFree;
        const Stub* stub = PrepareScenario(injection, scenario, &faultFree);
        ASSERT_NE(stub, nullptr);
        const RunResult run = Fixture().Run(injection, *stub, scenario, {}, true);
        EXPECT_EQ(run.exitCode, static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(run.started.empty()) << run.started.size() << " programs started";
        EXPECT_EQ(run.trace.childStarts, 0u);
        EXPECT_EQ(run.trace.boxesShown, scenario.interactive ? 1u : 0u);
        EXPECT_TRUE(run.takenLeftAlone);
        EXPECT_EQ(run.cwd, Fixture().cwd());
    }
}

TEST(SweepRules, ACallWithoutARuleIsNamed) {
    const Rule rules[] = {{Stage::Extract, Call::WriteRecordFile, 0, kSame, kSame},
                          {Stage::ComposeSetup, Call::Format, 3, kSame, kSame}};
    const FaultPoint points[] = {
        {Call::WriteRecordFile, Stage::Extract, 1},     {Call::DeleteRecordFile, Stage::Extract, 1},
        {Call::WriteRecordFile, Stage::Extract, 2},     {Call::DeleteRecordFile, Stage::Extract, 2},
        {Call::Format, Stage::ComposeSetup, 3},         {Call::Format, Stage::ComposeSetup, 1},
        {Call::WriteRecordFile, Stage::ComposeSetup, 1}};
    const Rules table{RuleTable(rules)};
    EXPECT_EQ(Unruled(table, points, 7),
              (std::set<std::string>{"extraction.deleteFile in extract",
                                     "extraction.writeFile in compose setup line",
                                     "formatter.formatMessage in compose setup line"}));
    EXPECT_TRUE(Unruled(table, points, 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The figures for docs/safety.md, every scenario's points and runs of each order together; and,
// once every scenario was swept, the calls that never failed, which no run may leave.
class SweepFigure : public testing::Environment {
  public:
    void TearDown() override {
        for (size_t order = 1; order <= kMaxFaults; ++order) {
            uint32_t points = 0;
            uint32_t runs = 0;
            for (const auto& [name, tally] : Tallies(order)) {
                points += tally.points;
                runs += tally.runs;
            }
            std::printf("fault sweep, %zu fault%s a run: %u fault points, %u runs\n", order,
                        order == 1 ? "" : "s", points, runs);
        }
        if (SweepsDone() != 2 * std::size(kScenarios)) {
            return;
        }
        std::set<std::string> never;
        for (size_t call = 0; call < static_cast<size_t>(Call::Count); ++call) {
            if (FailedCalls().count(static_cast<Call>(call)) == 0) {
                never.insert(CallName(static_cast<Call>(call)));
            }
        }
        EXPECT_TRUE(never.empty())
            << "calls that no run made fail: " << testing::PrintToString(never);
    }
};

const auto* const kFigure = testing::AddGlobalTestEnvironment(new SweepFigure);

} // namespace
