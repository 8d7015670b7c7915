#include "tests/e2e/hardening_sandbox_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>

namespace hardening {
namespace {

std::vector<std::wstring> Difference(const std::set<std::wstring>& a,
                                     const std::set<std::wstring>& b) {
    std::vector<std::wstring> result;
    // set_difference needs sorted input, which the sets give, and its result is sorted too;
    // ExpectOutcome relies on that order.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}

std::wstring Expand(const std::wstring& pattern, const std::wstring& dir) {
    std::wstring text = pattern;
    // The search resumes behind the inserted path, so a "{DIR}" inside `dir` itself is not
    // expanded again and the loop ends. The 5 is the length of "{DIR}".
    for (size_t at = text.find(L"{DIR}"); at != std::wstring::npos;
         at = text.find(L"{DIR}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

// "<temp>\stb<lower-case hex>", the only name a working directory may have.
bool IsWorkingDirectoryOf(const std::wstring& path, const std::wstring& temp) {
    const std::wstring prefix = temp + L"\\stb";
    static const std::wregex kHex(L"[0-9a-f]{1,8}");
    // The prefix test comes first because substr throws when the path is shorter than the prefix.
    // The whole rest must match: "stb1f" passes, "stb1F" and "stb1f\x" do not.
    return path.compare(0, prefix.size(), prefix) == 0 &&
           std::regex_match(path.substr(prefix.size()), kHex);
}

void ExpectBoxes(const e2e::RunResult& run, const std::wstring& boxHex) {
    if (boxHex.empty()) {
        // The message is evaluated only when the check fails, so boxes[0] exists by then.
        EXPECT_TRUE(run.boxes.empty()) << "no report: " << Narrow(run.boxes[0].text);
        return;
    }
    // A failed ASSERT leaves only this function; ExpectOutcome still makes its other checks.
    ASSERT_EQ(run.boxes.size(), 1u) << "one report";
    EXPECT_EQ(run.boxes[0].caption, kReportCaption);
    EXPECT_EQ(run.boxes[0].text, ReportText(boxHex));
}

// The working directory and its files, as the setup program found them.
std::set<std::wstring> WorkingTree(const e2e::StandinRecord& setup) {
    std::set<std::wstring> tree{setup.currentDirectory};
    for (const std::wstring& file : setup.files) {
        tree.insert(setup.currentDirectory + L"\\" + file);
    }
    return tree;
}

} // namespace

std::wstring ReportText(const std::wstring& hex) {
    return L"安装无法继续进行（错误码 = 0x" + hex + L"）。您可以返回网站并重新尝试。";
}

std::wstring BuiltStub(const std::wstring& fileName) {
    return e2e::ToolPath(fileName);
}

std::set<std::wstring> TreeOf(const std::wstring& root) {
    std::set<std::wstring> tree;
    std::error_code error;
    // With the error_code overloads a missing root or a failed step does not throw: the iterator
    // becomes the end iterator and the listing stops there.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        tree.insert(it->path().wstring());
    }
    return tree;
}

std::string Narrow(const std::wstring& text) {
    return e2e::ToUtf8(text);
}

Sandbox::Sandbox()
    : root_(e2e::MakeFreshDirectory(L"hardening")),
      logDir_(e2e::MakeFreshDirectory(L"hardening-log")) {
    appDir_ = root_ + L"\\app";
    temp_ = root_ + L"\\temp";
    currentDir_ = root_ + L"\\current";
    for (const std::wstring& dir : {appDir_, temp_, currentDir_}) {
        CreateDirectoryW(dir.c_str(), nullptr);
    }
}

Sandbox::~Sandbox() {
    e2e::RemoveTree(root_);
    e2e::RemoveTree(logDir_);
}

std::wstring Sandbox::Install(const std::wstring& source, const std::wstring& name) {
    const std::wstring target = appDir_ + L"\\" + name;
    EXPECT_TRUE(CopyFileW(source.c_str(), target.c_str(), TRUE))
        << Narrow(source) << " error " << GetLastError();
    return target;
}

// Only the path is stored. The folder is not created, so a test can name a missing one.
void Sandbox::SetTemp(const std::wstring& temp) {
    temp_ = temp;
}

void Sandbox::Set(const std::wstring& name, const std::wstring& value) {
    environment_.emplace_back(name, value);
}

void Sandbox::BeforeLaunch(std::function<void()> hook) {
    beforeLaunch_ = std::move(hook);
}

std::set<std::wstring> Sandbox::Snapshot() const {
    std::set<std::wstring> tree = TreeOf(root_);
    // Comparing one character more than the root takes in the backslash: with root "C:\h1", the
    // folder "C:\h10\t" counts as outside and is listed separately.
    if (temp_.compare(0, root_.size() + 1, root_ + L"\\") != 0) {
        const std::set<std::wstring> outside = TreeOf(temp_);
        tree.insert(outside.begin(), outside.end());
    }
    return tree;
}

StubOutcome Sandbox::Run(const std::wstring& program, const std::wstring& commandLine,
                         DWORD timeoutMs) {
    e2e::RunRequest request;
    request.program = program;
    request.commandLine = commandLine;
    request.environment = environment_;
    e2e::AddTempDirectory(request.environment, temp_);
    const std::wstring log = logDir_ + L"\\standin.log";
    // Every run in a sandbox uses the same log name, so an earlier run's records must go first.
    DeleteFileW(log.c_str());
    request.environment.emplace_back(L"STANDIN_LOG", log);
    request.currentDirectory = currentDir_;
    request.timeoutMs = timeoutMs;
    request.awaitDescendants = true;

    const std::set<std::wstring> before = Snapshot();
    // The first listing is already taken, so whatever the hook creates or deletes and leaves that
    // way counts as the run's change.
    if (beforeLaunch_) {
        beforeLaunch_();
    }
    StubOutcome outcome;
    outcome.run = e2e::RunProgram(request);
    outcome.endTick = GetTickCount();
    const std::set<std::wstring> after = Snapshot();
    outcome.added = Difference(after, before);
    outcome.removed = Difference(before, after);
    std::string error;
    EXPECT_TRUE(e2e::ReadStandinLog(log, &outcome.records, &error)) << error;
    return outcome;
}

void ExpectOutcome(const StubOutcome& outcome, const Expected& expected, const std::wstring& temp) {
    ASSERT_EQ(outcome.run.startError, 0u);
    ASSERT_FALSE(outcome.run.timedOut);
    EXPECT_EQ(outcome.run.exitCode, expected.exitCode);
    ExpectBoxes(outcome.run, expected.boxHex);

    // Counts the records accounted for, setup before updater. A silent install expects one, so a
    // second program start fails the size check below.
    size_t next = 0;
    std::wstring workDir;
    std::set<std::wstring> kept(expected.alsoCreated.begin(), expected.alsoCreated.end());
    if (!expected.setupLine.empty()) {
        ASSERT_GT(outcome.records.size(), next) << "the setup program was started";
        const e2e::StandinRecord& setup = outcome.records[next++];
        EXPECT_EQ(setup.program, kSetupName);
        workDir = setup.currentDirectory;
        EXPECT_TRUE(IsWorkingDirectoryOf(workDir, temp)) << Narrow(workDir);
        EXPECT_EQ(setup.Arguments(), Expand(expected.setupLine, workDir));
        if (!expected.payload.empty()) {
            EXPECT_EQ(setup.files, expected.payload);
        }
        // When the directory should be gone, its tree is not added to `kept`, and any leftover
        // shows up as an unexpected addition.
        if (expected.keepsWorkDir) {
            const std::set<std::wstring> tree = WorkingTree(setup);
            kept.insert(tree.begin(), tree.end());
        }
    }
    // `workDir` is filled only in the setup branch, so an expected updater line needs a setup line
    // as well.
    if (!expected.updaterLine.empty()) {
        ASSERT_GT(outcome.records.size(), next) << "the updater program was started";
        const e2e::StandinRecord& updater = outcome.records[next++];
        EXPECT_EQ(updater.program, kUpdaterName);
        EXPECT_EQ(updater.Arguments(), Expand(expected.updaterLine, workDir));
        EXPECT_EQ(updater.currentDirectory, workDir);
    }
    EXPECT_EQ(outcome.records.size(), next) << "no further program starts";

    // Vectors compare element by element; going through the set gives this list the same sorted
    // order as `added`, without duplicates.
    const std::vector<std::wstring> keptList(kept.begin(), kept.end());
    EXPECT_EQ(outcome.added, keptList) << "what the run left in the sandbox";
    EXPECT_TRUE(outcome.removed.empty())
        << "the run deleted " << Narrow(outcome.removed.empty() ? L"" : outcome.removed[0]);
}

} // namespace hardening
