// The installation sequence over a scripted set of steps: for each outcome, the calls made
// (with their arguments, in order), the exit code and whether the report appears.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/driver/installation.h"

namespace {

const char16_t kSelf[] = u"C:\\Dl\\boot.exe";
const char16_t kTemp[] = u"C:\\Temp\\";
const char16_t kWorkDir[] = u"C:\\Temp\\stb1f2e3d";

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; *text != u'\0'; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

// What the setup launch does. The launcher's own result is kept apart from the program's exit
// code, because a launch can return 0 and still deliver a failing exit code.
struct Launch {
    uint32_t result = 0;
    // When false, a launch that returns 0 leaves the caller's exit code as it was, which reveals
    // the value the sequence put there beforehand: E_FAIL.
    bool fillsExitCode = true;
    uint32_t exitCode = 0;
};

// One scripted run. The defaults describe an untagged installer whose steps all succeed, so a case
// states only what differs. The lengths 14 and 8 are those of kSelf and kTemp.
struct Script {
    uint32_t selfLength = 14; // 0: GetModuleFileNameW fails
    uint32_t tempLength = 8;  // 0: GetTempPathW fails
    uint32_t lastError = 5;
    uint32_t createResult = 0;
    int32_t extractResult = 0;
    // Null means that the installer has no tag. Only the pointer is kept, so the text must outlive
    // the run.
    const char* tag = nullptr;
    Launch setup;
    uint32_t updaterResult = 0;
    uint32_t reportLoaderError = 0; // nonzero: the report's strings cannot be loaded
    const char16_t* workDir = kWorkDir;
};

// Answers each step from the script and logs it as one line of text, so a whole run can be
// compared as a vector of strings. LastError is not logged, so the expected lists say nothing
// about when or how often it is asked.
class ScriptedSteps final : public InstallSteps {
  public:
    explicit ScriptedSteps(const Script& script) : script_(script) {}

    std::vector<std::string> calls;
    int tagsOutstanding = 0;

    uint32_t GetSelfPath(char16_t* buffer, uint32_t capacity) override {
        calls.push_back("self " + std::to_string(capacity));
        // The whole path is written even when the script reports a failure or a path cut short, so
        // the sequence has to judge by the returned length and not by the buffer.
        std::memcpy(buffer, kSelf, sizeof kSelf);
        return script_.selfLength;
    }
    uint32_t GetTempFolder(char16_t* buffer, uint32_t capacity) override {
        calls.push_back("temp " + std::to_string(capacity));
        std::memcpy(buffer, kTemp, sizeof kTemp);
        return script_.tempLength;
    }
    uint32_t LastError() override { return script_.lastError; }
    uint32_t CreateWorkingDirectory(const char16_t* tempPath, char16_t* workDir) override {
        calls.push_back("create " + Narrow(tempPath));
        // The directory name is handed over only on success. After a failure there is no directory
        // to remove, and the cases where creation fails expect no remove call.
        if (script_.createResult == 0) {
            std::u16string dir(script_.workDir);
            std::copy(dir.begin(), dir.end(), workDir);
        }
        return script_.createResult;
    }
    int32_t ExtractPayload(const char16_t* selfPath, const char16_t* workDir) override {
        calls.push_back("extract " + Narrow(selfPath) + " " + Narrow(workDir));
        return script_.extractResult;
    }
    // Hands out a heap copy that the caller owns until ReleaseTag. The counter goes up here and
    // down there, so it ends at 0 only if the releases match the reads that found a tag. A missing
    // tag gives null, is not counted and has no release in the expected lists.
    char* ReadInstallerTag(const char16_t* selfPath) override {
        calls.push_back("tag " + Narrow(selfPath));
        if (script_.tag == nullptr) {
            return nullptr;
        }
        ++tagsOutstanding;
        char* copy = new char[std::strlen(script_.tag) + 1];
        std::strcpy(copy, script_.tag);
        return copy;
    }
    void ReleaseTag(char* tag) override {
        calls.push_back("release");
        --tagsOutstanding;
        delete[] tag;
    }
    // Tells the two programs apart by file name: the setup follows the script's Launch, and any
    // other program returns updaterResult.
    uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters,
                           const char16_t* directory, int showCommand, uint32_t timeout,
                           uint32_t* exitCode) override {
        const std::string program = Narrow(file);
        const bool isSetup = program.find("OstrelUpdaterSetup.exe") != std::string::npos;
        std::string parametersText = Narrow(parameters);
        // Lines are cut to 60 characters and dots, so cases with tags of many thousand characters
        // stay readable. Such a case therefore checks the start of the line, not its length.
        if (parametersText.size() > 60) {
            parametersText = parametersText.substr(0, 60) + "...";
        }
        calls.push_back("launch " + program + " [" + parametersText + "] " + Narrow(directory) +
                        " " + std::to_string(showCommand) + " " + std::to_string(timeout) +
                        (exitCode != nullptr ? " code" : ""));
        if (!isSetup) {
            return script_.updaterResult;
        }
        // An exit code is delivered only if the launch itself returned 0. With any other result
        // the caller's value stays untouched, which is how a setup launch that gives
        // kErrorUnidentified ends in E_FAIL.
        if (exitCode != nullptr && script_.setup.fillsExitCode && script_.setup.result == 0) {
            *exitCode = script_.setup.exitCode;
        }
        return script_.setup.result;
    }
    bool RemoveWorkingDirectory(const char16_t* workDir) override {
        calls.push_back("remove " + Narrow(workDir));
        return true;
    }
    // Follows the contract of ShowFailureReport: the code comes back unless the strings cannot be
    // loaded, and then the loader's error does. The log shows the code in hex, so 0x5b4 is 1460.
    uint32_t FailureReport(uint32_t runError) override {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", runError);
        calls.push_back(std::string("report 0x") + hex);
        return script_.reportLoaderError != 0 ? script_.reportLoaderError : runError;
    }

  private:
    Script script_;
};

RunMode Mode(bool silent, const char16_t* tail = u"") {
    RunMode mode;
    mode.silent = silent;
    mode.tail = silent ? tail : u"";
    return mode;
}

// The calls every run makes up to a created working directory.
const std::vector<std::string> kPrefix = {"self 260", "temp 260", "create C:\\Temp\\"};
const std::string kExtract = "extract C:\\Dl\\boot.exe C:\\Temp\\stb1f2e3d";
const std::string kTag = "tag C:\\Dl\\boot.exe";
const std::string kSetupPath = "C:\\Temp\\stb1f2e3d\\OstrelUpdaterSetup.exe";
const std::string kUpdaterPath = "C:\\Temp\\stb1f2e3d\\OstrelUpdater.exe";
const std::string kDirShow = " C:\\Temp\\stb1f2e3d 1 ";
const std::string kRemove = "remove C:\\Temp\\stb1f2e3d";

// The silent setup gets 1200000 ms, or 20 minutes, and the interactive one 2400000 ms, or 40
// minutes.
std::string SetupLaunch(const std::string& line, bool silent) {
    return "launch " + kSetupPath + " [" + line + "]" + kDirShow +
           (silent ? "1200000" : "2400000") + " code";
}
// The start after a successful setup waits at most 60000 ms. A timeout there counts as success,
// because the updater is then still running.
std::string TrampolineLaunch(const std::string& line) {
    return "launch " + kUpdaterPath + " [" + line + "]" + kDirShow + "60000";
}
// 4294967295 is 0xFFFFFFFF, the Windows value for waiting without limit. The working directory is
// removed right after this call, so the updater inside it has to be finished first.
std::string CallLaunch(const std::string& line) {
    return "launch " + kUpdaterPath + " [" + line + "]" + kDirShow + "4294967295";
}

std::vector<std::string> Calls(std::vector<std::string> tail, bool withPrefix = true) {
    std::vector<std::string> all = withPrefix ? kPrefix : std::vector<std::string>{};
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

struct SequenceCase {
    const char* name;
    RunMode mode;
    Script script;
    uint32_t exitCode;
    std::vector<std::string> calls;
};

// Takes a plain function pointer, so the lambdas given to it cannot capture anything. The long
// tags are therefore static locals inside them: they need no capture, and the pointer stored in
// the script stays valid after the lambda has returned.
Script With(void (*adjust)(Script&)) {
    Script script;
    adjust(script);
    return script;
}

const std::string kInteractiveInstall = "-install ";
// The two spaces at the end are part of the expected line. A tail brings its own leading space, so
// -x ends up after three.
const std::string kSilentInstall = "-install -silent  ";
const std::string kTrampoline = "-trampoline -t \"C:\\Temp\\stb1f2e3d\"";
// The number is 0x8042001C read as signed. Without a tag the value stands bare; with one, the two
// are joined by an ampersand inside quotes.
const std::string kCall = "-call -extra error=-2143158244";

// Rules that run through the table: a silent run never reports, and in an interactive one the
// report is the last call, after any removal. Once created, the working directory stays after
// success and is removed on failure. A cancelled setup also removes it, but tries the updater's
// call line first. A setup exit code with the top bit set is returned without a report, while 1
// counts as success. An extract result of 0x80070005 comes out as 5, its low 16 bits.
std::vector<SequenceCase> Cases() {
    return {
        {"self path fails, silent",
         Mode(true),
         With([](Script& s) { s.selfLength = 0; }),
         5,
         {"self 260"}},
        {"self path fails, interactive",
         Mode(false),
         With([](Script& s) { s.selfLength = 0; }),
         5,
         {"self 260", "report 0x5"}},
        {"self path cut short",
         Mode(true),
         With([](Script& s) { s.selfLength = 260; }),
         kErrorFilenameTooLong,
         {"self 260"}},
        {"temp path fails, silent",
         Mode(true),
         With([](Script& s) { s.tempLength = 0, s.lastError = 3; }),
         3,
         {"self 260", "temp 260"}},
        {"temp path fails, interactive",
         Mode(false),
         With([](Script& s) { s.tempLength = 0, s.lastError = 3; }),
         3,
         {"self 260", "temp 260", "report 0x3"}},
        {"temp path does not fit",
         Mode(false),
         With([](Script& s) { s.tempLength = 300; }),
         kErrorFilenameTooLong,
         {"self 260", "temp 260", "report 0xce"}},
        {"failure that left no last error is no success",
         Mode(true),
         With([](Script& s) { s.tempLength = 0, s.lastError = 0; }),
         kErrorUnidentified,
         {"self 260", "temp 260"}},
        {"self path fails without a last error, interactive",
         Mode(false),
         With([](Script& s) { s.selfLength = 0, s.lastError = 0; }),
         kErrorUnidentified,
         {"self 260", "report 0x507"}},
        {"create fails, silent", Mode(true), With([](Script& s) { s.createResult = 183; }), 183,
         kPrefix},
        {"create fails, interactive", Mode(false), With([](Script& s) { s.createResult = 161; }),
         161, Calls({"report 0xa1"})},
        {"extract fails, silent", Mode(true),
         With([](Script& s) { s.extractResult = static_cast<int32_t>(0x80070005); }), 5,
         Calls({kExtract, kRemove})},
        {"extract fails, interactive", Mode(false),
         With([](Script& s) { s.extractResult = static_cast<int32_t>(0x80070070); }), 0x70,
         Calls({kExtract, kRemove, "report 0x70"})},
        {"positive extract result goes on", Mode(true),
         With([](Script& s) { s.extractResult = 1; }), 0,
         Calls({kExtract, SetupLaunch(kSilentInstall, true)})},
        {"install line too long, interactive", Mode(false), With([](Script& s) {
             // With this tag the setup's command line would have 62 + 65517 = 65579 characters,
             // far over 32767, so the run ends before any launch. The tag is still released before
             // the directory goes.
             static const std::string tag(65517, 't');
             s.tag = tag.c_str();
         }),
         kErrorInvalidData, Calls({kExtract, kTag, "release", kRemove, "report 0xd"})},
        {"setup exits negative, silent", Mode(true),
         With([](Script& s) { s.setup.exitCode = 0x80070005; }), 0x80070005,
         Calls({kExtract, SetupLaunch(kSilentInstall, true), kRemove})},
        {"setup exits negative, interactive: no report", Mode(false),
         With([](Script& s) { s.setup.exitCode = 0x80070005; }), 0x80070005,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove})},
        {"launch 0 without exit code leaves E_FAIL", Mode(false),
         With([](Script& s) { s.setup.fillsExitCode = false; }), kHresultFail,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove})},
        // The launcher gives 1287 for a start or exit-code read that failed without a
        // reason; the setup program's exit code then stays E_FAIL.
        {"setup launch fails without a reason, interactive: E_FAIL, no report", Mode(false),
         With([](Script& s) { s.setup.result = kErrorUnidentified; }), kHresultFail,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove})},
        {"setup launch fails without a reason, silent: E_FAIL", Mode(true),
         With([](Script& s) { s.setup.result = kErrorUnidentified; }), kHresultFail,
         Calls({kExtract, SetupLaunch(kSilentInstall, true), kRemove})},
        {"updater start fails without a reason: no success", Mode(false),
         With([](Script& s) { s.updaterResult = kErrorUnidentified; }), kErrorUnidentified,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag,
                TrampolineLaunch(kTrampoline), kRemove, "report 0x507"})},
        {"silent success with a tail", Mode(true, u" -x"), Script{}, 0,
         Calls({kExtract, SetupLaunch("-install -silent   -x", true)})},
        {"silent success, exit code 1", Mode(true), With([](Script& s) { s.setup.exitCode = 1; }),
         0, Calls({kExtract, SetupLaunch(kSilentInstall, true)})},
        {"interactive success, untagged", Mode(false), Script{}, 0,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag,
                TrampolineLaunch(kTrampoline)})},
        {"interactive success, tagged, exit code 1", Mode(false), With([](Script& s) {
             // The tag is read and released twice, once for the setup's line and once for the
             // updater's, so no copy is held while either program runs.
             s.tag = "abc";
             s.setup.exitCode = 1;
         }),
         0,
         Calls({kExtract, kTag, "release", SetupLaunch("-install -extra \"abc\"", false), kTag,
                "release", TrampolineLaunch(kTrampoline + " -extra \"abc\"")})},
        {"updater still running after a minute", Mode(false),
         With([](Script& s) { s.updaterResult = kErrorTimeout; }), 0,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag,
                TrampolineLaunch(kTrampoline)})},
        {"updater cannot start", Mode(false), With([](Script& s) { s.updaterResult = 2; }), 2,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag,
                TrampolineLaunch(kTrampoline), kRemove, "report 0x2"})},
        // The updater's command line: 1 + 35 + 1 + 1 + (27 + 17 + tag) + 1 characters. The
        // setup's, 1 + 40 + 1 + 1 + (18 + tag) + 1, still fits.
        {"trampoline command line at the limit", Mode(false), With([](Script& s) {
             static const std::string tag(32767 - 83, 't');
             s.tag = tag.c_str();
         }),
         0,
         Calls({kExtract, kTag, "release",
                SetupLaunch("-install -extra \"" + std::string(43, 't') + "...", false), kTag,
                "release",
                TrampolineLaunch(kTrampoline + " -extra \"" + std::string(17, 't') + "...")})},
        {"trampoline command line one over: the setup ran", Mode(false), With([](Script& s) {
             // 83 + 32685 = 32768, so the updater is not started. The setup has already run by
             // then, yet the run ends in kErrorInvalidData and the directory is removed.
             static const std::string tag(32767 - 83 + 1, 't');
             s.tag = tag.c_str();
         }),
         kErrorInvalidData,
         Calls({kExtract, kTag, "release",
                SetupLaunch("-install -extra \"" + std::string(43, 't') + "...", false), kTag,
                "release", kRemove, "report 0xd"})},
        {"cancelled, interactive, updater runs", Mode(false),
         With([](Script& s) { s.setup.result = kErrorCancelled; }), kErrorCancelled,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag, CallLaunch(kCall),
                kRemove})},
        {"cancelled, interactive, updater fails", Mode(false), With([](Script& s) {
             // The updater's own error, 2, does not surface: exit code and report both carry the
             // cancellation, 0x4c7. The failed call only decides that there is a report, since the
             // case above, where it works, has none.
             s.setup.result = kErrorCancelled;
             s.updaterResult = 2;
         }),
         kErrorCancelled,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kTag, CallLaunch(kCall),
                kRemove, "report 0x4c7"})},
        {"cancelled, silent, tagged, updater runs", Mode(true), With([](Script& s) {
             s.setup.result = kErrorCancelled;
             s.tag = "abc";
         }),
         kErrorCancelled,
         Calls({kExtract, SetupLaunch(kSilentInstall, true), kTag, "release",
                CallLaunch("-call -extra \"error=-2143158244&abc\""), kRemove})},
        {"cancelled, silent, updater fails", Mode(true), With([](Script& s) {
             s.setup.result = kErrorCancelled;
             s.updaterResult = 1460;
         }),
         kErrorCancelled,
         Calls({kExtract, SetupLaunch(kSilentInstall, true), kTag, CallLaunch(kCall), kRemove})},
        // 1 + 35 + 1 + 1 + (33 + tag) + 1 characters: the call would not arrive whole.
        {"cancelled, call command line one over: no start, report", Mode(false),
         With([](Script& s) {
             // 72 + 32696 = 32768 is one over, while the setup's command line with the same tag
             // has 62 + 32696 = 32758 characters and still goes out.
             static const std::string tag(32767 - 72 + 1, 't');
             s.setup.result = kErrorCancelled;
             s.tag = tag.c_str();
         }),
         kErrorCancelled,
         Calls({kExtract, kTag, "release",
                SetupLaunch("-install -extra \"" + std::string(43, 't') + "...", false), kTag,
                "release", kRemove, "report 0x4c7"})},
        {"setup times out, silent", Mode(true),
         With([](Script& s) { s.setup.result = kErrorTimeout; }), kErrorTimeout,
         Calls({kExtract, SetupLaunch(kSilentInstall, true), kRemove})},
        {"setup times out, interactive", Mode(false),
         With([](Script& s) { s.setup.result = kErrorTimeout; }), kErrorTimeout,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove, "report 0x5b4"})},
        {"setup launch fails, interactive", Mode(false),
         With([](Script& s) { s.setup.result = 2; }), 2,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove, "report 0x2"})},
        {"report strings missing after clean-up", Mode(false), With([](Script& s) {
             s.setup.result = kErrorTimeout;
             // The report's return value becomes the exit code, so 1814 replaces the timeout's
             // 1460 although the report was asked to show 0x5b4.
             s.reportLoaderError = 1814;
         }),
         1814,
         Calls({kExtract, kTag, SetupLaunch(kInteractiveInstall, false), kRemove, "report 0x5b4"})},
    };
}

// The updater path has 237 + 1 + 17 = 255 units, but the setup path's 260 pass the limit of 259.
// Extraction has already run when this shows; no tag is read and nothing is launched.
TEST(Installation, ProgramPathThatDoesNotFitRemovesTheDirectory) {
    // 237 units: the updater path fits, the setup path would have 260 units.
    static const std::u16string dir = u"C:\\Temp\\stb" + std::u16string(226, u'd');
    const std::string narrowDir = Narrow(dir.c_str());
    for (bool silent : {true, false}) {
        Script script;
        script.workDir = dir.c_str();
        ScriptedSteps steps(script);
        EXPECT_EQ(RunInstallation(steps, Mode(silent)), kErrorBadPathname);
        std::vector<std::string> expected =
            Calls({"extract C:\\Dl\\boot.exe " + narrowDir, "remove " + narrowDir});
        if (!silent) {
            expected.push_back("report 0xa1");
        }
        EXPECT_EQ(steps.calls, expected);
    }
}

// The second length gives 62 + 32706 = 32768. Both lines are refused before any launch, and the
// expected calls hold no tag read, since a silent run takes its line from the tail.
TEST(Installation, SilentLineTooLongRemovesTheDirectory) {
    // Too long for the line buffer; one character too long for the setup's command line,
    // 1 + 40 + 1 + 1 + (18 + tail) + 1 characters.
    for (size_t tailLength : {65517u, 32767u - 62u + 1u}) {
        SCOPED_TRACE(tailLength);
        const std::u16string tail = u" " + std::u16string(tailLength - 1, u'x');
        ScriptedSteps steps(Script{});
        EXPECT_EQ(RunInstallation(steps, Mode(true, tail.c_str())), kErrorInvalidData);
        EXPECT_EQ(steps.calls, Calls({kExtract, kRemove}));
    }
}

TEST(Installation, OutcomeTable) {
    for (auto c : Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedSteps steps(c.script);
        EXPECT_EQ(RunInstallation(steps, c.mode), c.exitCode);
        EXPECT_EQ(steps.calls, c.calls);
        // Holds for the failing paths too, such as a line that is too long to launch.
        EXPECT_EQ(steps.tagsOutstanding, 0);
    }
}

TEST(ComposeProgramPath, Limits) {
    char16_t path[261] = {};
    const std::u16string longest(259 - 1 - 17, u'd'); // 241 units: the updater path is 259
    EXPECT_EQ(ComposeProgramPath(longest.c_str(), kUpdaterProgramName, path), kErrorSuccess);
    EXPECT_EQ(std::u16string(path).size(), 259u);
    EXPECT_EQ(ComposeProgramPath((longest + u"d").c_str(), kUpdaterProgramName, path),
              kErrorBadPathname);
    // 236 + 1 + 22 = 259. The setup's name is five units longer than the updater's, so the setup
    // path decides how long a working directory may be.
    const std::u16string setupLongest(259 - 1 - 22, u'd'); // 236 units
    EXPECT_EQ(ComposeProgramPath(setupLongest.c_str(), kSetupProgramName, path), kErrorSuccess);
    EXPECT_EQ(ComposeProgramPath((setupLongest + u"d").c_str(), kSetupProgramName, path),
              kErrorBadPathname);
    EXPECT_EQ(ComposeProgramPath(u"C:\\T\\stb0", kSetupProgramName, path), kErrorSuccess);
    EXPECT_EQ(std::u16string(path), u"C:\\T\\stb0\\OstrelUpdaterSetup.exe");
}

} // namespace
