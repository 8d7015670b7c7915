// The end-to-end tools themselves: the log and result formats, the stand-in payload
// programs run through RunProgram, and the runner program.
#include <gtest/gtest.h>

#include "tests/e2e/program_run_win.h"

namespace {

using e2e::ObservedBox;
using e2e::RunRequest;
using e2e::RunResult;
using e2e::StandinRecord;

// Each value is escaped, checked to hold no line break or tab, then unescaped and compared with
// the original. The percent case matters because a raw %41 would be decoded to "A" on the way
// back. The lone surrogate has no valid UTF-8 form, so it survives only if the escaping carries it
// separately instead of replacing it.
TEST(RecordFormat, ValuesRoundTripOnOneLine) {
    const std::wstring values[] = {
        L"",
        L"-install -silent  ",   // trailing blanks
        L"100% %1!s! %41",       // percent signs stay literal
        L"tab\tcr\rlf\nend\x7F", // control characters cannot break a line
        L"安装无法继续进行（错误码 = 0x57）",
        L"pair \xD83D\xDE00 lone \xD800!", // a surrogate pair, and a lone surrogate
    };
    for (const std::wstring& value : values) {
        const std::string escaped = e2e::EscapeValue(value);
        EXPECT_EQ(escaped.find_first_of("\r\n\t"), std::string::npos) << escaped;
        std::wstring back;
        ASSERT_TRUE(e2e::UnescapeValue(escaped, &back)) << escaped;
        EXPECT_EQ(back, value) << escaped;
    }
}

// The two records are joined without a separator, as starts appended to one log would be, so the
// parser has to split them by their own markers. The first record has quotes, backslashes and a
// trailing blank in its command line; the second lists no files, which must parse as an empty
// list.
TEST(RecordFormat, StandinLogRoundTrips) {
    const StandinRecord first{L"OstrelUpdaterSetup.exe",
                              4242,
                              L"\"C:\\w\\OstrelUpdaterSetup.exe\" -x ",
                              L"C:\\w",
                              L"C:\\t\\",
                              {L"a.txt", L"empty.bin"}};
    const StandinRecord second{L"OstrelUpdater.exe", 7, L"u", L"C:\\w", L"C:\\t\\", {}};
    std::vector<StandinRecord> records;
    std::string error;
    ASSERT_TRUE(e2e::ParseStandinLog(
        e2e::FormatStandinRecord(first) + e2e::FormatStandinRecord(second), &records, &error))
        << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].processId, 4242u);
    EXPECT_EQ(records[0].commandLine, first.commandLine);
    EXPECT_EQ(records[0].files, first.files);
    EXPECT_EQ(records[1].program, second.program);
    EXPECT_TRUE(records[1].files.empty());
}

TEST(RecordFormat, MalformedLogsAreRejected) {
    // These are the five keys a record must have. The file key is optional and may repeat, so it
    // is left out here and added by the cases that need it.
    const std::string fields =
        "program=p\nprocessId=1\ncommandLine=c\ncurrentDirectory=d\ntempPath=t\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"unfinished record", "[record]\n" + fields},
        {"missing field",
         "[record]\nprogram=p\nprocessId=1\ncommandLine=c\ncurrentDirectory=d\n[end]\n"},
        {"process id no number", "[record]\nprogram=p\nprocessId=-1\ncommandLine="
                                 "c\ncurrentDirectory=d\ntempPath=t\n[end]\n"},
        {"unknown key", "[record]\n" + fields + "colour=red\n[end]\n"},
        {"repeated key", "[record]\n" + fields + "program=q\n[end]\n"},
        {"escape cut short", "[record]\n" + fields + "file=%4\n[end]\n"},
        {"escape not hex", "[record]\n" + fields + "file=%G0\n[end]\n"},
        {"text outside a record", "[record]\n" + fields + "[end]\nstray\n"},
    };
    // A rejection counts only if it also fills in the error text, so that a broken log can be
    // diagnosed.
    for (const auto& c : cases) {
        std::vector<StandinRecord> records;
        std::string error;
        EXPECT_FALSE(e2e::ParseStandinLog(c.text, &records, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// The exit code is written twice, as hex and as a signed number. 0x80070005 is 2147942405, and
// less 2^32 that gives -2147024891. Losing the top bit or clamping to the signed range would break
// one of the two lines.
TEST(RecordFormat, RunResultKeepsAllThirtyTwoBits) {
    const RunResult result{0, false, 0x80070005, {ObservedBox{L"Ostrel 更新器", L"0x57"}}};
    const std::string text = e2e::FormatRunResult(result);
    EXPECT_NE(text.find("exitCode=0x80070005\n"), std::string::npos) << text;
    EXPECT_NE(text.find("exitCodeSigned=-2147024891\n"), std::string::npos) << text;
    RunResult back;
    std::string error;
    ASSERT_TRUE(e2e::ParseRunResult(text, &back, &error)) << error;
    EXPECT_EQ(back.exitCode, 0x80070005u);
    ASSERT_EQ(back.boxes.size(), 1u);
    EXPECT_EQ(back.boxes[0].caption, L"Ostrel 更新器");
    EXPECT_EQ(back.boxes[0].text, L"0x57");

    // The signed form of 0x00000005 is 5, while -5 would be 0xFFFFFFFB. A result whose two forms
    // disagree is refused instead of one of them being picked.
    const std::string disagreeing = "startError=0\ntimedOut=0\nexitCode=0x00000005\n"
                                    "exitCodeSigned=-5\n";
    EXPECT_FALSE(e2e::ParseRunResult(disagreeing, &back, &error));
}

// A scratch area per test: a working directory with a few files, a temporary folder for
// the child and a log path.
class ToolsTest : public testing::Test {
  protected:
    // The asserts stop the set-up at the first failure, and googletest then skips the test body,
    // so no test runs on half a scratch area.
    void SetUp() override {
        root_ = e2e::MakeFreshDirectory(L"e2etools");
        ASSERT_FALSE(root_.empty());
        ASSERT_FALSE(e2e::ToolDirectory().empty()) << "e2e-bin not found";
        work_ = root_ + L"\\work dir";
        temp_ = root_ + L"\\temp";
        log_ = root_ + L"\\standin.log";
        ASSERT_TRUE(CreateDirectoryW(work_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr));
        ASSERT_TRUE(e2e::WriteFileBytes(work_ + L"\\a.txt", "a"));
        ASSERT_TRUE(e2e::WriteFileBytes(work_ + L"\\B.dat", "b"));
        ASSERT_TRUE(e2e::WriteFileBytes(work_ + L"\\empty.bin", ""));
    }
    void TearDown() override { e2e::RemoveTree(root_); }

    // The arguments are appended as they stand after one blank, so trailing and doubled blanks
    // reach the child and can be compared later. Callers may add more variables or change the
    // limit before they run the request.
    RunRequest StandinRequest(const std::wstring& program, const std::wstring& arguments) const {
        RunRequest request;
        request.program = e2e::ToolPath(program);
        request.commandLine = e2e::Quoted(request.program) + L" " + arguments;
        request.currentDirectory = work_;
        request.environment.emplace_back(L"STANDIN_LOG", log_);
        e2e::AddTempDirectory(request.environment, temp_);
        request.timeoutMs = 60000;
        return request;
    }

    // This parses the whole log again on each call, so the result covers all starts so far in the
    // current test. A failed read marks the test as failed but still returns.
    std::vector<StandinRecord> ReadLog() const {
        std::vector<StandinRecord> records;
        std::string error;
        EXPECT_TRUE(e2e::ReadStandinLog(log_, &records, &error)) << error;
        return records;
    }

    std::wstring root_;
    std::wstring work_;
    std::wstring temp_;
    std::wstring log_;
};

TEST_F(ToolsTest, StandinsRecordWhatTheyGetAndExitAsTold) {
    const struct {
        const wchar_t* program;
        const wchar_t* exitVariable;
        const wchar_t* exitSetting; // null: not set
        const wchar_t* arguments;
        uint32_t exitCode;
    } cases[] = {
        {L"OstrelUpdaterSetup.exe", L"STANDIN_SETUP_EXIT", L"-5", L"-install -silent   -x",
         0xFFFFFFFB},
        {L"OstrelUpdater.exe", L"STANDIN_UPDATER_EXIT", L"0x80070005",
         L"-trampoline -t \"C:\\a b\\stb1f\" -extra \"%1!s!\"", 0x80070005},
        {L"OstrelUpdaterSetup.exe", L"STANDIN_SETUP_EXIT", nullptr, L"-install ", 0},
        {L"OstrelUpdater.exe", L"STANDIN_UPDATER_EXIT", L"12abc", L"-call",
         e2e::kStandinSettingInvalid},
    };
    // The cases share one log, so the count grows from 1 to 3 over the first three. The faulty
    // setting comes last and leaves the count as it is.
    size_t expectedRecords = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        RunRequest request = StandinRequest(c.program, c.arguments);
        if (c.exitSetting != nullptr) {
            request.environment.emplace_back(c.exitVariable, c.exitSetting);
        }
        const RunResult result = e2e::RunProgram(request);
        EXPECT_EQ(result.startError, 0u);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.boxes.empty());
        if (c.exitCode == e2e::kStandinSettingInvalid) {
            continue; // a faulty setting stops the stand-in before it logs
        }
        const std::vector<StandinRecord> records = ReadLog();
        ASSERT_EQ(records.size(), ++expectedRecords) << "each start appends one record";
        const StandinRecord& record = records.back();
        EXPECT_EQ(record.program, c.program);
        EXPECT_EQ(record.commandLine, request.commandLine);
        EXPECT_EQ(record.Arguments(), c.arguments);
        EXPECT_EQ(record.currentDirectory, work_);
        EXPECT_EQ(record.tempPath, temp_ + L"\\");
        // The order is by character code, not alphabetical: "B" is 0x42 and "a" is 0x61, so B.dat
        // comes first.
        EXPECT_EQ(record.files, (std::vector<std::wstring>{L"B.dat", L"a.txt", L"empty.bin"}));
    }
}

TEST_F(ToolsTest, BoxIsReadWhileUpAndThenClosed) {
    RunRequest request = StandinRequest(L"OstrelUpdaterSetup.exe", L"-install ");
    request.environment.emplace_back(L"STANDIN_SETUP_BOX", L"安装无法继续进行（错误码 = 0x57）");
    request.environment.emplace_back(L"STANDIN_SETUP_EXIT", L"9");
    request.boxDelayMs = 300;
    bool logWrittenBeforeBox = false;
    request.onBox = [&](const ObservedBox&) { logWrittenBeforeBox = ReadLog().size() == 1; };
    const RunResult result = e2e::RunProgram(request);
    ASSERT_EQ(result.boxes.size(), 1u) << "no box seen; is DISPLAY set to a running X server?";
    EXPECT_EQ(result.boxes[0].caption, L"OstrelUpdaterSetup.exe");
    EXPECT_EQ(result.boxes[0].text, L"安装无法继续进行（错误码 = 0x57）");
    EXPECT_TRUE(logWrittenBeforeBox);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 9u);
}

TEST_F(ToolsTest, ProgramOutlivingItsLimitIsTerminated) {
    RunRequest request = StandinRequest(L"OstrelUpdater.exe", L"-call");
    request.environment.emplace_back(L"STANDIN_UPDATER_SLEEP_MS", L"60000");
    request.timeoutMs = 1500;
    const RunResult result = e2e::RunProgram(request);
    EXPECT_TRUE(result.timedOut);
}

TEST_F(ToolsTest, StandinLeftRunningCanBeStoppedByItsRecord) {
    // A program that outlives the run it belongs to, as the updater does after a stub
    // that has stopped waiting for it.
    const RunRequest request = StandinRequest(L"OstrelUpdater.exe", L"-trampoline");
    // CreateProcessW may write to the command line buffer, so it gets a copy that can be changed.
    std::wstring commandLine = request.commandLine;
    // The child is started with a null environment and so inherits this process's variables; those
    // in the request are not used here. They have to be set before the start.
    SetEnvironmentVariableW(L"STANDIN_LOG", log_.c_str());
    SetEnvironmentVariableW(L"STANDIN_UPDATER_SLEEP_MS", L"60000");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const BOOL started =
        CreateProcessW(request.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                       nullptr, work_.c_str(), &startup, &process);
    // The variables are cleared before the assert, which would leave the test at once, so that
    // later children do not inherit the log path or the long sleep.
    SetEnvironmentVariableW(L"STANDIN_LOG", nullptr);
    SetEnvironmentVariableW(L"STANDIN_UPDATER_SLEEP_MS", nullptr);
    ASSERT_TRUE(started);
    CloseHandle(process.hThread);

    std::vector<StandinRecord> records;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The wait gives up after 20 seconds.
    for (DWORD start = GetTickCount(); records.empty() && GetTickCount() - start < 20000;) {
        Sleep(50);
        records = ReadLog();
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].processId, process.dwProcessId);
    e2e::StopProcess(records[0].processId);
    // A wait of zero succeeds only if the process has already ended, so StopProcess must not
    // return earlier. The handle kept open since the start also prevents the process id from being
    // reused meanwhile.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_OBJECT_0);
    // This matters only when the check above failed: a child still sleeping would keep the working
    // directory in use while TearDown removes it.
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hProcess);
}

TEST_F(ToolsTest, MissingProgramGivesItsStartError) {
    RunRequest request = StandinRequest(L"NoSuchProgram.exe", L"");
    EXPECT_EQ(e2e::RunProgram(request).startError, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ToolsTest, RunnerPassesTheExactLineAndReportsTheFullCode) {
    const std::wstring standin = e2e::ToolPath(L"OstrelUpdaterSetup.exe");
    const std::wstring line = e2e::Quoted(standin) + L" -install -silent  ";
    const std::wstring lineFile = root_ + L"\\line.txt";
    const std::wstring resultFile = root_ + L"\\result.txt";
    // The line goes through a file because its inner quotes and two trailing blanks would not
    // survive being split into arguments on the runner's own command line.
    ASSERT_TRUE(e2e::WriteFileBytes(lineFile, e2e::ToUtf8(line)));

    RunRequest request;
    request.program = e2e::ToolPath(L"runner.exe");
    request.commandLine = L"runner.exe --program " + e2e::Quoted(standin) + L" --cmdline-file " +
                          e2e::Quoted(lineFile) + L" --result-file " + e2e::Quoted(resultFile) +
                          L" --temp " + e2e::Quoted(temp_) + L" --directory " + e2e::Quoted(work_) +
                          L" --env " + e2e::Quoted(L"STANDIN_LOG=" + log_) +
                          L" --env STANDIN_SETUP_EXIT=0x80070005 --env STANDIN_SETUP_BOX=boxed";
    request.timeoutMs = 60000;
    const RunResult runnerRun = e2e::RunProgram(request);
    // The runner exits with 0 although its child exits with 0x80070005; the child's code is found
    // only in the result file.
    ASSERT_EQ(runnerRun.exitCode, 0u);

    std::string text;
    ASSERT_TRUE(e2e::ReadFileBytes(resultFile, &text));
    RunResult reported;
    std::string error;
    ASSERT_TRUE(e2e::ParseRunResult(text, &reported, &error)) << error << "\n" << text;
    EXPECT_EQ(reported.startError, 0u);
    EXPECT_EQ(reported.exitCode, 0x80070005u);
    ASSERT_EQ(reported.boxes.size(), 1u);
    EXPECT_EQ(reported.boxes[0].text, L"boxed");

    const std::vector<StandinRecord> records = ReadLog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].commandLine, line);
    EXPECT_EQ(records[0].currentDirectory, work_);
    EXPECT_EQ(records[0].tempPath, temp_ + L"\\");
}

} // namespace
