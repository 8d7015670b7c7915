// The fault sweep: whole runs of the stub in process (wWinMain on a real stub module, its
// real payload, a real working directory under a private temporary folder, the stand-in
// programs started by the shell), each with exactly one platform call failing: the Nth call
// of the run, for every N from 1 to the number of calls the fault-free run makes, once with
// the call's typical last-error value and once with none. The runs: silent and interactive
// installations that succeed, a rejected command line, and two that fail by design, so
// that the removal and the report are swept too. After every run the invariants below must
// hold.
//
// STUB_SWEEP_STUB names the stub to run (signed and tagged, with the stand-ins as its
// payload), STUB_SWEEP_NO_UPDATER_STUB one whose payload lacks the updater program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "payload/payload_record.h"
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
};

constexpr uint32_t kInjected = 0xFFFFFFFF;      // the call's typical error
constexpr uint32_t kFaultFreeExit = 0xFFFFFFFE; // the fault-free run's exit code
constexpr Call kAnyCall = Call::Count;

struct Consequence {
    Outcome outcome;
    uint32_t code = 0;
};

constexpr Consequence kSame{Outcome::AsFaultFree};
constexpr Consequence Fails(uint32_t code) {
    return {Outcome::Fails, code};
}

struct Rule {
    Stage stage;
    Call call;           // kAnyCall: every call of the stage
    uint16_t occurrence; // 0: every occurrence
    Consequence withError;
    Consequence withoutError;
};

// The invariants' table: for each stage of a run and each call in it, what its failure
// must lead to, by the outcome table of the README. The first row that matches counts.
const Rule kRules[] = {
    // Restricting the DLL search: a failure leaves the fallback or less defence, never a
    // failed run.
    {Stage::DllSearch, kAnyCall, 0, kSame, kSame},
    {Stage::Locate, kAnyCall, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // The name that does not fit is 161; the shell's own result stands in for a missing
    // last-error value; binding shell32 fails as any call.
    {Stage::MakeDirectory, Call::Format, 0, Fails(kErrorBadPathname), Fails(kErrorBadPathname)},
    {Stage::MakeDirectory, Call::MakeWorkingDirectory, 0, Fails(kInjected), Fails(kInjected)},
    {Stage::MakeDirectory, kAnyCall, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // Setting the current directory back: the process moves to the parent instead.
    {Stage::Extract,
     Call::ChangeCurrentDirectory,
     2,
     {Outcome::CurrentDirToParent},
     {Outcome::CurrentDirToParent}},
    {Stage::Extract, Call::CloseRecordFile, 0, kSame, kSame},
    {Stage::Extract, Call::FreeLibrary, 0, kSame, kSame},
    {Stage::Extract, kAnyCall, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // The two program paths (161), then the install line (13). The installer tag is read
    // as well as it can be: without it the run goes on untagged.
    {Stage::ComposeSetup, Call::Format, 3, Fails(kErrorInvalidData), Fails(kErrorInvalidData)},
    {Stage::ComposeSetup, Call::Format, 0, Fails(kErrorBadPathname), Fails(kErrorBadPathname)},
    {Stage::ComposeSetup, kAnyCall, 0, kSame, kSame},
    // The setup start: a start or exit code that fails without a reason counts as a setup
    // program that failed with E_FAIL; the shell's 1223 is a cancelled start; a failed
    // wait is a time-out.
    {Stage::SetupStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::SetupStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::SetupStart, Call::CloseProgram, 0, kSame, kSame},
    {Stage::SetupStart,
     Call::StartProgram,
     0,
     {Outcome::Cancelled, kErrorCancelled},
     {Outcome::FailsUnreported, kHresultFail}},
    {Stage::SetupStart, Call::WaitForProgram, 0, Fails(kErrorTimeout), Fails(kErrorTimeout)},
    {Stage::SetupStart, kAnyCall, 0, Fails(kInjected), {Outcome::FailsUnreported, kHresultFail}},
    {Stage::ComposeUpdater, Call::Format, 0, Fails(kErrorInvalidData), Fails(kErrorInvalidData)},
    {Stage::ComposeUpdater, kAnyCall, 0, kSame, kSame},
    // The hand-over: a wait that fails is taken as the updater still running.
    {Stage::UpdaterStart, Call::GetOwnModule, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::DestroyOwnerWindow, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::CloseProgram, 0, kSame, kSame},
    {Stage::UpdaterStart, Call::WaitForProgram, 0, kSame, kSame},
    {Stage::UpdaterStart, kAnyCall, 0, Fails(kInjected), Fails(kErrorUnidentified)},
    // The removal, shell32's binding included: what cannot be removed stays, and nothing
    // else changes.
    {Stage::Removal, kAnyCall, 0, {Outcome::DirectoryStays}, {Outcome::DirectoryStays}},
    // The report: without its strings the exit code is the loader's error; a message that
    // cannot be composed or shown leaves the exit code as it was.
    {Stage::Report,
     Call::LoadReportString,
     0,
     {Outcome::NoBox, kInjected},
     {Outcome::NoBox, kErrorUnidentified}},
    {Stage::Report,
     kAnyCall,
     0,
     {Outcome::NoBox, kFaultFreeExit},
     {Outcome::NoBox, kFaultFreeExit}},
};

const Rule* FindRule(const FaultPoint& point) {
    for (const Rule& rule : kRules) {
        if (rule.stage == point.stage && (rule.call == kAnyCall || rule.call == point.call) &&
            (rule.occurrence == 0 || rule.occurrence == point.occurrence)) {
            return &rule;
        }
    }
    return nullptr;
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

const Scenario kScenarios[] = {
    {"silent", kStub, L"-au", nullptr, false, true, 0, DirState::Whole, 0, 1},
    {"interactive", kStub, L"", nullptr, true, true, 0, DirState::Whole, 0, 2},
    {"rejected", kStub, L"-aux", nullptr, true, true, kErrorInvalidParameter, DirState::Absent, 1,
     0},
    // The setup program fails: the directory goes, no report.
    {"silent_setup_fails", kStub, L"-au", L"0x80070005", false, true, 0x80070005, DirState::Absent,
     0, 1},
    // The updater program cannot be started: the directory goes, then the report of 0x2.
    {"interactive_updater_missing", kNoUpdaterStub, L"", nullptr, true, false, ERROR_FILE_NOT_FOUND,
     DirState::Absent, 1, 1},
};

struct Expectation {
    uint32_t exitCode;
    DirState dir;
    uint32_t boxes;
    bool cwdIsParent;
    bool updaterCalled = false; // no setup program started; the updater once, if it is there
};

Expectation Expect(const Scenario& scenario, const Rule& rule, Call call, FaultKind kind) {
    const Expectation faultFree{scenario.exitCode, scenario.dir, scenario.boxes, false};
    const Consequence c = kind == FaultKind::WithError ? rule.withError : rule.withoutError;
    uint32_t code = c.code;
    if (code == kInjected) {
        code = TypicalError(call);
    } else if (code == kFaultFreeExit) {
        code = scenario.exitCode;
    }
    switch (c.outcome) {
    case Outcome::AsFaultFree:
        return faultFree;
    case Outcome::DirectoryStays:
        return {scenario.exitCode, DirState::Whole, scenario.boxes, false};
    case Outcome::CurrentDirToParent:
        return {scenario.exitCode, scenario.dir, scenario.boxes, true};
    case Outcome::Fails:
        return {code, DirState::Absent, scenario.interactive ? 1u : 0u, false};
    case Outcome::FailsUnreported:
        return {code, DirState::Absent, 0, false};
    case Outcome::Cancelled: {
        const bool reported = scenario.interactive && !scenario.updaterPresent;
        return {code, DirState::Absent, reported ? 1u : 0u, false, true};
    }
    case Outcome::NoBox:
        return {code, scenario.dir, 0, false};
    }
    return faultFree;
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

// The payload as the stub carries it: every RT_RCDATA record of the module.
BOOL CALLBACK CollectRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR files) {
    HRSRC found = FindResourceW(module, name, type);
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    const PayloadRecord record = ParsePayloadRecord(bytes, SizeofResource(module, found));
    if (record.kind == RecordKind::Record) {
        (*reinterpret_cast<Files*>(files))[std::string(record.name, record.nameLength)] =
            std::string(reinterpret_cast<const char*>(record.data), record.dataSize);
    }
    return TRUE;
}

Files PayloadOf(HMODULE module) {
    Files files;
    EnumResourceNamesW(module, RT_RCDATA, CollectRecord, reinterpret_cast<LONG_PTR>(&files));
    return files;
}

std::string FileContent(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    std::wstring cwd;
    DWORD handlesBefore = 0;
    DWORD handlesAfter = 0;
};

// A stub loaded as a module, as Windows loads the stub's own file, and its payload.
struct Stub {
    HMODULE module = nullptr;
    Files payload;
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
    }

    // The stub that `variable` names, loaded once; null module when it cannot be loaded.
    const Stub& StubOf(const wchar_t* variable) {
        Stub& stub = stubs_[variable];
        if (stub.module == nullptr) {
            stub.module = LoadLibraryW(Environment(variable).c_str());
            stub.payload = stub.module != nullptr ? PayloadOf(stub.module) : Files{};
        }
        return stub;
    }

    const std::wstring& cwd() const { return cwd_; }
    // The working directory's parent, where the process goes when it cannot go back.
    std::wstring parent() const { return tempPath_.substr(0, tempPath_.size() - 1); }

    RunResult Run(FaultInjection& injection, const Stub& stub, const Scenario& scenario,
                  uint32_t failAt, FaultKind kind) {
        // A fresh name for every run, so that no run meets another's directory.
        const uint32_t tick = 0x5EE00000u + ++runs_;
        wchar_t name[16];
        std::swprintf(name, 16, L"stb%x", tick);
        const std::wstring workDir = tempPath_ + name;
        std::wstring arguments = scenario.arguments;

        RunResult result;
        result.handlesBefore = HandleCount();
        injection.BeginRun(failAt, kind, tick, workDir.c_str());
        result.exitCode =
            static_cast<uint32_t>(wWinMain(stub.module, nullptr, arguments.data(), SW_SHOWDEFAULT));
        result.trace = injection.EndRun();
        result.handlesAfter = HandleCount();
        result.cwd = CurrentDirectory();
        result.dir = InspectDirectory(workDir, stub.payload);

        std::error_code ignored;
        fs::remove_all(workDir, ignored);
        SetCurrentDirectoryW(cwd_.c_str());
        return result;
    }

  private:
    std::map<std::wstring, Stub> stubs_;
    fs::path root_;
    std::wstring tempPath_;
    std::wstring cwd_;
    uint32_t runs_ = 0;
};

SweepFixture& Fixture() {
    static SweepFixture fixture;
    return fixture;
}

const char* KindName(FaultKind kind) {
    return kind == FaultKind::WithError ? "with its typical error" : "without a last-error value";
}

std::string DescribePoint(const FaultPoint& point) {
    return std::string(CallName(point.call)) + " #" + std::to_string(point.occurrence) + " in " +
           StageName(point.stage);
}

// Every invariant of one run; an empty list when all hold.
std::vector<std::string> Violations(const Scenario& scenario, const Expectation& e,
                                    const RunResult& run) {
    const uint32_t updaterStarts = scenario.updaterPresent ? 1 : 0;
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
    // wine gives 0 for every process; on Windows this also counts handles that no call of
    // the tables hands out.
    if (run.handlesAfter != run.handlesBefore) {
        violated("process handle count " + std::to_string(run.handlesBefore) + " -> " +
                 std::to_string(run.handlesAfter));
    }
    if (e.updaterCalled && run.trace.childStarts != updaterStarts) {
        violated("a cancelled setup start, but " + std::to_string(run.trace.childStarts) +
                 " programs started, expected " + std::to_string(updaterStarts));
    }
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

struct Tally {
    uint32_t points = 0;
    uint32_t runs = 0;
    uint32_t failedRuns = 0;
};

std::map<std::string, Tally>& Tallies() {
    static std::map<std::string, Tally> tallies;
    return tallies;
}

constexpr uint32_t kReportedRuns = 20;

class FaultSweep : public testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailsOnce) {
    SweepFixture& fixture = Fixture();
    const Scenario& scenario = GetParam();
    const Stub& stub = fixture.StubOf(scenario.stub);
    ASSERT_NE(stub.module, nullptr) << "cannot load the stub that " << Narrow(scenario.stub)
                                    << " names: '" << Narrow(Environment(scenario.stub)) << "'";
    ASSERT_FALSE(stub.payload.empty()) << "the stub carries no payload";
    SetupExit setupExit(scenario.setupExit);
    FaultInjection injection;

    const RunResult faultFree = fixture.Run(injection, stub, scenario, 0, FaultKind::WithError);
    const Expectation asPlanned{scenario.exitCode, scenario.dir, scenario.boxes, false};
    const auto problems = Violations(scenario, asPlanned, faultFree);
    ASSERT_TRUE(problems.empty()) << "the fault-free run: " << problems.front();
    ASSERT_EQ(faultFree.trace.childStarts, scenario.childStarts);
    ASSERT_LE(faultFree.trace.points, kMaxRunPoints);
    const uint32_t points = faultFree.trace.points;

    Tally& tally = Tallies()[scenario.name];
    tally.points = points;
    tally.runs = 1;
    for (uint32_t n = 1; n <= points; ++n) {
        const FaultPoint& point = faultFree.trace.trace[n - 1];
        const Rule* rule = FindRule(point);
        ASSERT_NE(rule, nullptr) << "no rule says what a failure of " << DescribePoint(point)
                                 << " must lead to";
        for (const FaultKind kind : {FaultKind::WithError, FaultKind::WithoutError}) {
            const RunResult run = fixture.Run(injection, stub, scenario, n, kind);
            ++tally.runs;
            const Expectation e = Expect(scenario, *rule, point.call, kind);
            std::vector<std::string> found;
            if (!run.trace.injected || !(run.trace.trace[n - 1] == point)) {
                found.push_back("the run did not reach the same call as the fault-free run");
            } else {
                found = Violations(scenario, e, run);
            }
            if (found.empty()) {
                continue;
            }
            if (++tally.failedRuns > kReportedRuns) {
                continue;
            }
            std::string text = "point " + std::to_string(n) + " of " + std::to_string(points) +
                               ", " + DescribePoint(point) + ", failing " + KindName(kind) + ":";
            for (const std::string& v : found) {
                text += "\n  " + v;
            }
            ADD_FAILURE() << text;
        }
    }
    EXPECT_EQ(tally.failedRuns, 0u)
        << "runs that broke an invariant (the first " << kReportedRuns << " are shown)";
    std::printf("fault sweep, %s run: %u fault points, %u runs\n", scenario.name, tally.points,
                tally.runs);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The figure for the README: every scenario's points and runs together.
class SweepFigure : public testing::Environment {
  public:
    void TearDown() override {
        uint32_t points = 0;
        uint32_t runs = 0;
        for (const auto& [name, tally] : Tallies()) {
            points += tally.points;
            runs += tally.runs;
        }
        std::printf("fault sweep: %u fault points, %u runs\n", points, runs);
    }
};

const auto* const kFigure = testing::AddGlobalTestEnvironment(new SweepFigure);

} // namespace
