// The built stub, run as a user would: an exact command line, a temporary folder of its
// own, stand-ins in place of the setup and updater programs. Checks what the user and the
// payload programs see: lines, current directory, files, the working directory left
// behind or not, the message box and the full exit code.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/program_run_win.h"

namespace {

using e2e::EnvironmentOverrides;
using e2e::RunResult;
using e2e::StandinRecord;

// The tag the tagged stub carries: no blank or quote, but every other sign the lines and
// the formatter might trip over.
const wchar_t kTag[] = L"brand=E2E&ap=x64%1!s!";
const wchar_t kReportCaption[] = L"Ostrel 更新器";

std::wstring ReportText(const wchar_t* hex) {
    return std::wstring(L"安装无法继续进行（错误码 = 0x") + hex + L"）。您可以返回网站并重新尝试。";
}

enum class Stub { Plain, Tagged, NoUpdater };

std::wstring StubPath(Stub stub) {
    switch (stub) {
    case Stub::Plain:
        return e2e::ToolPath(L"e2e_stub.exe");
    case Stub::Tagged:
        return e2e::ToolPath(L"e2e_stub_tagged.exe");
    case Stub::NoUpdater:
        return e2e::ToolPath(L"e2e_stub_no_updater.exe");
    }
    return L"";
}

enum class WorkDir { NotCreated, Removed, Stays };

struct Outcome {
    RunResult run;
    std::vector<StandinRecord> records;
    std::vector<std::wstring> tempEntries; // what the temporary folder holds afterwards
};

// One run of a stub in a fresh temporary folder, with its own stand-in log.
class StubRun {
  public:
    StubRun()
        : temp_(e2e::MakeFreshDirectory(L"e2e-tmp")), logDir_(e2e::MakeFreshDirectory(L"e2e-log")) {
    }
    ~StubRun() {
        e2e::RemoveTree(temp_);
        e2e::RemoveTree(logDir_);
    }

    const std::wstring& Temp() const { return temp_; }
    void SetTemp(const std::wstring& temp) { tempOverride_ = temp; }
    void Set(const wchar_t* name, const wchar_t* value) { environment_.emplace_back(name, value); }

    // Unless `awaitDescendants` is false, the run lasts until the programs the stub started
    // have ended too, so that their records are complete.
    Outcome Run(Stub stub, const std::wstring& arguments, DWORD timeoutMs = 120000,
                bool awaitDescendants = true) {
        e2e::RunRequest request;
        request.program = StubPath(stub);
        request.commandLine = e2e::Quoted(request.program) + arguments;
        request.environment = environment_;
        e2e::AddTempDirectory(request.environment, tempOverride_.empty() ? temp_ : tempOverride_);
        request.environment.emplace_back(L"STANDIN_LOG", logDir_ + L"\\standin.log");
        request.timeoutMs = timeoutMs;
        request.awaitDescendants = awaitDescendants;
        Outcome outcome;
        outcome.run = e2e::RunProgram(request);
        std::string error;
        EXPECT_TRUE(e2e::ReadStandinLog(logDir_ + L"\\standin.log", &outcome.records, &error))
            << error;
        outcome.tempEntries = e2e::ListDirectory(temp_);
        return outcome;
    }

  private:
    std::wstring temp_;
    std::wstring logDir_;
    std::wstring tempOverride_;
    EnvironmentOverrides environment_;
};

std::string Narrow(const std::wstring& text) {
    return e2e::ToUtf8(text);
}

// The working directory a setup stand-in ran in: "<temp>\stb<lower-case hex>".
void ExpectWorkingDirectory(const StandinRecord& setup, const std::wstring& temp) {
    const std::wstring prefix = temp + L"\\stb";
    ASSERT_EQ(setup.currentDirectory.compare(0, prefix.size(), prefix), 0)
        << Narrow(setup.currentDirectory);
    static const std::wregex kHex(L"[0-9a-f]{1,8}");
    EXPECT_TRUE(std::regex_match(setup.currentDirectory.substr(prefix.size()), kHex))
        << Narrow(setup.currentDirectory);
}

struct Scenario {
    const char* name;
    Stub stub;
    const wchar_t* arguments; // what follows the quoted program path
    std::vector<std::pair<const wchar_t*, const wchar_t*>> environment;
    uint32_t exitCode;
    const wchar_t* boxHex;      // null: no box
    const wchar_t* setupLine;   // null: the setup program is not started
    const wchar_t* updaterLine; // null: not started; "{DIR}" stands for the working directory
    WorkDir workDir;
};

std::wstring Expand(const wchar_t* pattern, const std::wstring& dir) {
    std::wstring text(pattern);
    const size_t at = text.find(L"{DIR}");
    if (at != std::wstring::npos) {
        text.replace(at, 5, dir);
    }
    return text;
}

void CheckScenario(const Scenario& s) {
    SCOPED_TRACE(s.name);
    StubRun run;
    for (const auto& [name, value] : s.environment) {
        run.Set(name, value);
    }
    const Outcome outcome = run.Run(s.stub, s.arguments);
    ASSERT_EQ(outcome.run.startError, 0u);
    ASSERT_FALSE(outcome.run.timedOut);
    EXPECT_EQ(outcome.run.exitCode, s.exitCode);

    if (s.boxHex == nullptr) {
        EXPECT_TRUE(outcome.run.boxes.empty());
    } else {
        ASSERT_EQ(outcome.run.boxes.size(), 1u);
        EXPECT_EQ(outcome.run.boxes[0].caption, kReportCaption);
        EXPECT_EQ(outcome.run.boxes[0].text, ReportText(s.boxHex));
    }

    size_t next = 0;
    std::wstring workDir;
    if (s.setupLine != nullptr) {
        ASSERT_GT(outcome.records.size(), next);
        const StandinRecord& setup = outcome.records[next++];
        EXPECT_EQ(setup.program, L"OstrelUpdaterSetup.exe");
        EXPECT_EQ(setup.Arguments(), s.setupLine);
        ExpectWorkingDirectory(setup, run.Temp());
        workDir = setup.currentDirectory;
        EXPECT_EQ(setup.files,
                  (std::vector<std::wstring>{L"OstrelUpdater.exe", L"OstrelUpdaterSetup.exe",
                                             L"bytes.bin", L"empty.dat", L"readme.txt"}))
            << "files extracted";
    }
    if (s.updaterLine != nullptr) {
        ASSERT_GT(outcome.records.size(), next);
        const StandinRecord& updater = outcome.records[next++];
        EXPECT_EQ(updater.program, L"OstrelUpdater.exe");
        EXPECT_EQ(updater.Arguments(), Expand(s.updaterLine, workDir));
        EXPECT_EQ(updater.currentDirectory, workDir);
    }
    EXPECT_EQ(outcome.records.size(), next) << "no further program starts";

    switch (s.workDir) {
    case WorkDir::NotCreated:
    case WorkDir::Removed:
        EXPECT_TRUE(outcome.tempEntries.empty()) << "the temporary folder is left as it was";
        break;
    case WorkDir::Stays:
        ASSERT_EQ(outcome.tempEntries.size(), 1u);
        EXPECT_EQ(run.Temp() + L"\\" + outcome.tempEntries[0], workDir);
        break;
    }
}

// Named so that a run can pick scenarios: the PE32 stage runs a few of them.
const Scenario kScenarios[] = {
    {"silent, empty tail",
     Stub::Plain,
     L" -au",
     {},
     0,
     nullptr,
     L"-install -silent  ",
     nullptr,
     WorkDir::Stays},
    {"silent, tail",
     Stub::Plain,
     L" -AU -x",
     {},
     0,
     nullptr,
     L"-install -silent   -x",
     nullptr,
     WorkDir::Stays},
    {"silent, tagged stub: the tag is not read",
     Stub::Tagged,
     L" -au",
     {},
     0,
     nullptr,
     L"-install -silent  ",
     nullptr,
     WorkDir::Stays},
    {"interactive, untagged",
     Stub::Plain,
     L"",
     {},
     0,
     nullptr,
     L"-install ",
     L"-trampoline -t \"{DIR}\"",
     WorkDir::Stays},
    {"interactive, tagged",
     Stub::Tagged,
     L"",
     {},
     0,
     nullptr,
     L"-install -extra \"brand=E2E&ap=x64%1!s!\"",
     L"-trampoline -t \"{DIR}\" -extra \"brand=E2E&ap=x64%1!s!\"",
     WorkDir::Stays},
    {"interactive, setup exits 1",
     Stub::Plain,
     L"",
     {{L"STANDIN_SETUP_EXIT", L"1"}},
     0,
     nullptr,
     L"-install ",
     L"-trampoline -t \"{DIR}\"",
     WorkDir::Stays},
    {"interactive, setup exits 0x80070005",
     Stub::Plain,
     L"",
     {{L"STANDIN_SETUP_EXIT", L"0x80070005"}},
     0x80070005,
     nullptr,
     L"-install ",
     nullptr,
     WorkDir::Removed},
    {"silent, setup exits -5",
     Stub::Plain,
     L" -au",
     {{L"STANDIN_SETUP_EXIT", L"-5"}},
     0xFFFFFFFB,
     nullptr,
     L"-install -silent  ",
     nullptr,
     WorkDir::Removed},
    {"interactive, updater exits 7: its code does not matter",
     Stub::Plain,
     L"",
     {{L"STANDIN_UPDATER_EXIT", L"7"}},
     0,
     nullptr,
     L"-install ",
     L"-trampoline -t \"{DIR}\"",
     WorkDir::Stays},
    {"rejected: -aux", Stub::Plain, L" -aux", {}, 87, L"57", nullptr, nullptr, WorkDir::NotCreated},
    {"rejected: -au and a tab",
     Stub::Plain,
     L" -au\tx",
     {},
     87,
     L"57",
     nullptr,
     nullptr,
     WorkDir::NotCreated},
    {"rejected: /au", Stub::Plain, L" /au", {}, 87, L"57", nullptr, nullptr, WorkDir::NotCreated},
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// "silent, empty tail" -> "silent_empty_tail"
std::string ScenarioName(const testing::TestParamInfo<Scenario>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        const bool word = std::isalnum(static_cast<unsigned char>(*c)) != 0;
        if (word) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

class Installation : public testing::TestWithParam<Scenario> {};

TEST_P(Installation, EndsAsExpected) {
    CheckScenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(StubEndToEnd, Installation, testing::ValuesIn(kScenarios), ScenarioName);

// A payload without the updater program: the setup program runs and succeeds, the
// hand-over fails with the shell's "file not found", and the directory goes.
TEST(StubEndToEnd, MissingUpdaterIsReportedAfterTheSetupRan) {
    StubRun run;
    const Outcome outcome = run.Run(Stub::NoUpdater, L"");
    ASSERT_EQ(outcome.run.boxes.size(), 1u);
    EXPECT_EQ(outcome.run.boxes[0].text, ReportText(L"2"));
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].Arguments(), L"-install ");
    EXPECT_EQ(outcome.records[0].files,
              (std::vector<std::wstring>{L"OstrelUpdaterSetup.exe", L"readme.txt"}));
    EXPECT_EQ(outcome.run.exitCode, 2u);
    EXPECT_TRUE(outcome.tempEntries.empty());
}

TEST(StubEndToEnd, TemporaryFolderTooLongForTheWorkingDirectory) {
    for (bool silent : {true, false}) {
        StubRun run;
        // 256 units with the backslash GetTempPathW adds: "stb" and even one hex digit
        // make the name 260 units long, whatever the tick count.
        std::wstring deep = run.Temp();
        while (deep.size() < 255) {
            deep += L"\\d";
        }
        deep.resize(255);
        if (deep.back() == L'\\') {
            deep.back() = L'x';
        }
        run.SetTemp(deep);
        const Outcome outcome = run.Run(Stub::Plain, silent ? L" -au" : L"");
        EXPECT_EQ(outcome.run.exitCode, 161u);
        EXPECT_TRUE(outcome.records.empty());
        for (const auto& entry : e2e::ListDirectory(deep)) {
            EXPECT_NE(entry.compare(0, 3, L"stb"), 0) << "no working directory is created";
        }
        if (silent) {
            EXPECT_TRUE(outcome.run.boxes.empty());
        } else {
            ASSERT_EQ(outcome.run.boxes.size(), 1u);
            EXPECT_EQ(outcome.run.boxes[0].text, ReportText(L"a1"));
        }
    }
}

// The working directory on a filesystem with one free page: the first small file takes
// it, the next write fails, the directory goes and the report shows ERROR_DISK_FULL.
TEST(StubEndToEnd, DiskFullDuringExtraction) {
    const char* tinyFs = std::getenv("STUB_E2E_TINY_FS");
    ASSERT_NE(tinyFs, nullptr) << "STUB_E2E_TINY_FS names the mounted tiny filesystem";
    std::wstring temp = L"Z:";
    for (const char* p = tinyFs; *p != '\0'; ++p) {
        temp += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    }
    StubRun run;
    run.SetTemp(temp);
    const auto before = e2e::ListDirectory(temp);
    const Outcome outcome = run.Run(Stub::Plain, L"");
    EXPECT_EQ(outcome.run.exitCode, 112u);
    ASSERT_EQ(outcome.run.boxes.size(), 1u);
    EXPECT_EQ(outcome.run.boxes[0].text, ReportText(L"70"));
    EXPECT_TRUE(outcome.records.empty());
    EXPECT_EQ(e2e::ListDirectory(temp), before) << "the working directory is removed";
}

// The updater program still runs when its minute is up: the stub ends with 0 and leaves
// the working directory to it.
TEST(StubEndToEndSlow, UpdaterStillRunningAfterSixtySeconds) {
    StubRun run;
    run.Set(L"STANDIN_UPDATER_SLEEP_MS", L"68000");
    const DWORD start = GetTickCount();
    const Outcome outcome = run.Run(Stub::Plain, L"", 180000, false);
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(outcome.run.exitCode, 0u);
    EXPECT_TRUE(outcome.run.boxes.empty());
    EXPECT_GE(elapsed, 59000u);
    EXPECT_LT(elapsed, 67000u) << "the stub did not wait for the updater program's end";
    ASSERT_EQ(outcome.records.size(), 2u);
    EXPECT_EQ(outcome.tempEntries.size(), 1u);
    // Let the updater program end before its directory is cleaned away.
    Sleep(10000);
}

} // namespace
