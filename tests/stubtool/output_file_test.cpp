// stubtool's files on the disk, in a private temporary folder. OutputFile: the targets it
// refuses, when it replaces a target, the mode it gives, symbolic links, and a run ended by a
// signal or a file-size limit. InputFile and MappedInput: the inputs they refuse without
// waiting on them, and a file that shrinks while it is read or mapped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"
#include "stubtool/platform/output_file.h"

namespace stubtool {
namespace fs = std::filesystem;

namespace {

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process ID and the test's name keep runs that go on at the same time out of each
        // other's folders. A folder left by an earlier run with the same ID is emptied first.
        dir_ = fs::temp_directory_path() /
               ("output_file_test-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Make(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const fs::path path = dir_ / name;
        // The stream is a temporary, so the file is written and closed when this statement ends.
        // The mode is set afterwards because the umask filters the mode of a new file, and because
        // writing to a file can clear its set-user-ID bit.
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // New files that were left behind, anywhere under the folder.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            // The length is tested first, since size() - 4 would wrap around for a shorter name.
            // The search goes into subfolders because a new file may be made beside the end of a
            // symbolic link.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "-new") == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    fs::path dir_;
};

// A character device like /dev/null (minor 3) or /dev/full (7), made in the test's folder
// so that a fault replaces this node and never the system's; empty where only root may.
fs::path Device(const fs::path& dir, const char* name, unsigned minor) {
    const fs::path path = dir / name;
    // Major number 1 holds Linux's memory devices. A refused mknod gives an empty path, which
    // callers take as a sign to skip the case.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0 ? path : fs::path();
}

std::string Text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    // lstat looks at the link itself, so a symbolic link is reported as S_IFLNK and not as what it
    // leads to. The zeroed structure makes a failed call return 0.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// An empty modeSource means that there is no file to take the mode from.
pe::Status Replace(const fs::path& target, const fs::path& modeSource, const std::string& text) {
    return ReplaceWholeFile(target, modeSource, text.data(), text.size());
}

// What gtest reports of a Status: its sentence when it failed.
testing::AssertionResult Succeeded(const pe::Status& status) {
    if (status) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << status.sentence();
}

TEST_F(OutputFileTest, RefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make; // in the folder; returns the target
        const char* reason;
        mode_t kind; // what the target still is afterwards
    };
    const Case cases[] = {
        {"a directory",
         [](const fs::path& dir) {
             fs::create_directory(dir / "out.exe");
             return dir / "out.exe";
         },
         "it is a directory, not a regular file", S_IFDIR},
        {"a FIFO",
         [](const fs::path& dir) {
             mkfifo((dir / "out.exe").c_str(), 0644);
             return dir / "out.exe";
         },
         "it is a FIFO, not a regular file", S_IFIFO},
        {"a node of /dev/null", [](const fs::path& dir) { return Device(dir, "out.exe", 3); },
         "it is a device, not a regular file", S_IFCHR},
        {"a node of /dev/full", [](const fs::path& dir) { return Device(dir, "out.exe", 7); },
         "it is a device, not a regular file", S_IFCHR},
        {"a link to a FIFO",
         [](const fs::path& dir) {
             mkfifo((dir / "fifo").c_str(), 0644);
             // The link's text is relative and is resolved from the folder that holds the link.
             // Its target is a FIFO, so the expected reason names the FIFO, while the kind checked
             // afterwards is still the link.
             fs::create_symlink("fifo", dir / "out.exe");
             return dir / "out.exe";
         },
         "it is a FIFO, not a regular file", S_IFLNK},
        {"a link to a node of /dev/null",
         [](const fs::path& dir) {
             // The link is made before its target, so it dangles until Device succeeds. If it
             // fails, the empty path makes the loop skip the case, and the next round or TearDown
             // removes the link.
             fs::create_symlink("null", dir / "out.exe");
             return Device(dir, "null", 3).empty() ? fs::path() : dir / "out.exe";
         },
         "it is a device, not a regular file", S_IFLNK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous target can be a directory, a node or a link. remove_all handles each, and
        // removes a link without touching what it leads to.
        fs::remove_all(dir_ / "out.exe");
        const fs::path target = c.make(dir_);
        if (target.empty()) {
            std::printf("skipped %s: no right to make device nodes\n", c.what);
            continue;
        }
        const pe::Status replaced = Replace(target, {}, "MZ");
        EXPECT_FALSE(replaced);
        EXPECT_EQ(replaced.sentence(), c.reason);
        // Shows that the refusal left the target in place with its type unchanged.
        EXPECT_EQ(ModeOf(target) & S_IFMT, c.kind);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(OutputFileTest, ReplacesTheTargetOnlyWhenCommitted) {
    const fs::path target = Make("out.exe", "old");
    {
        OutputFile file;
        ASSERT_TRUE(Succeeded(file.Open(target, {})));
        ASSERT_TRUE(Succeeded(file.Write("new bytes", 9)));
        // Writes at a given offset without moving the end: "new bytes" becomes "New bytes", and
        // the "!" that follows is appended as the tenth character.
        ASSERT_TRUE(Succeeded(file.WriteAt(0, "N", 1)));
        ASSERT_TRUE(Succeeded(file.Write("!", 1))); // still at the end
        EXPECT_EQ(Text(target), "old");
        // Until the commit, the bytes are in a separate file whose name ends in -new; the target
        // keeps its old contents.
        EXPECT_EQ(Leftovers().size(), 1u);
        ASSERT_TRUE(Succeeded(file.Commit()));
    }
    EXPECT_EQ(Text(target), "New bytes!");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, AFileNotCommittedIsRemovedAndTheTargetKept) {
    const fs::path target = Make("out.exe", "old");
    {
        // The scope ends without a Commit, so removing the new file is left to the destructor.
        OutputFile file;
        ASSERT_TRUE(Succeeded(file.Open(target, {})));
        ASSERT_TRUE(Succeeded(file.Write("half", 4)));
    }
    EXPECT_EQ(Text(target), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // The folder itself is missing, so no new file can be made in it, and the sentence is the
    // system's text for that error.
    const pe::Status replaced = Replace(dir_ / "missing" / "out.exe", {}, "MZ");
    EXPECT_FALSE(replaced);
    EXPECT_EQ(replaced.sentence(), "No such file or directory");
}

TEST_F(OutputFileTest, GivesTheModeOfTheSourceElseOfTheTargetElseTheDefault) {
    struct Case {
        const char* what;
        int sourceMode; // -1: no source
        int targetMode; // -1: no target yet
        mode_t umask;
        mode_t expected;
    };
    // With neither source nor target, the mode is 0666 less the umask: 0666 & ~027 = 0640. The
    // case with umask 077 shows that a copied mode is not filtered, since 0640 would otherwise
    // shrink to 0600.
    const Case cases[] = {
        {"a 0755 template over a 0600 file", 0755, 0600, 022, 0755},
        {"a 0600 input", 0600, -1, 022, 0600},
        {"a 0640 input, whatever the umask", 0640, 0644, 077, 0640},
        {"no source: the target's 0600", -1, 0600, 022, 0600},
        {"no source, no target: the umask's default", -1, -1, 027, 0640},
        {"the set-user-ID bit is not handed on", 04755, -1, 022, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "out.exe");
        const fs::path source =
            c.sourceMode < 0 ? fs::path() : Make("in.exe", "in", static_cast<mode_t>(c.sourceMode));
        if (c.targetMode >= 0) {
            Make("out.exe", "old", static_cast<mode_t>(c.targetMode));
        }
        // The umask belongs to the whole process, so it is changed after the files are made and
        // put back right after the call. The check between is an EXPECT because an ASSERT would
        // leave the function before the old value is restored.
        const mode_t previous = umask(c.umask);
        EXPECT_TRUE(Succeeded(Replace(dir_ / "out.exe", source, "MZ")));
        umask(previous);
        // The mask 07777 includes the set-user-ID bit, so a bit handed on from the source would
        // show.
        EXPECT_EQ(ModeOf(dir_ / "out.exe") & 07777, c.expected);
    }
}

TEST_F(OutputFileTest, WritesThroughSymbolicLinksToTheirEnd) {
    fs::create_directory(dir_ / "sub");
    const fs::path end = Make("sub/real.exe", "old", 0700);
    // The chain runs from first to second to sub/real.exe. Replacing a link by its own name would
    // turn it into a regular file and leave the real one old, so the contents, the 0700 mode and
    // both links are checked.
    fs::create_symlink("sub/real.exe", dir_ / "second");
    fs::create_symlink("second", dir_ / "first");
    ASSERT_TRUE(Succeeded(Replace(dir_ / "first", {}, "new")));
    EXPECT_EQ(Text(end), "new");
    EXPECT_EQ(ModeOf(end) & 07777, 0700u);
    EXPECT_TRUE(fs::is_symlink(dir_ / "first"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "second"));

    // A link whose end is missing: the end is made.
    fs::create_symlink("sub/made.exe", dir_ / "dangling");
    ASSERT_TRUE(Succeeded(Replace(dir_ / "dangling", {}, "made")));
    EXPECT_EQ(Text(dir_ / "sub" / "made.exe"), "made");
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));

    // The link leads to itself, so following it must end with an error and not go on for ever.
    fs::create_symlink("loop", dir_ / "loop");
    const pe::Status looped = Replace(dir_ / "loop", {}, "x");
    EXPECT_FALSE(looped);
    EXPECT_EQ(looped.sentence(), "Too many levels of symbolic links");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A child process opens an output, writes to it and is ended by the signal.
TEST_F(OutputFileTest, ARunEndedBySignalLeavesNoNewFile) {
    const fs::path target = Make("out.exe", "old");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it runs neither gtest's closing steps nor TearDown,
        // which would delete the folder under the parent.
        if (child == 0) {
            OutputFile file;
            if (file.Open(target, {}) && file.Write("half", 4)) {
                // The signal comes while the new file exists, with its bytes written but not
                // committed. If opening or writing fails, the child exits normally and the
                // parent's check for a signal fails.
                kill(getpid(), signal);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The process must die of the signal itself and not exit with a code, so that whoever
        // started it sees the true cause. WTERMSIG has a meaning only in that case, hence the
        // condition below.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signal);
        EXPECT_EQ(Text(target), "old");
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// A file-size limit reached while the output is written ends the run as the signals do.
TEST_F(OutputFileTest, ARunPastItsFileSizeLimitLeavesNoNewFile) {
    const fs::path target = Make("out.exe", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{4096, 4096};
        // Set in the child, so the test process and its own files are not limited. The 8192 bytes
        // are twice the limit, so the write cannot finish below it.
        setrlimit(RLIMIT_FSIZE, &limit);
        OutputFile file;
        const std::vector<char> bytes(8192, 'x');
        // The write past the limit ends the run; what the calls return is never seen.
        if (file.Open(target, {})) {
            (void)file.Write(bytes.data(), bytes.size());
            (void)file.Commit();
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGXFSZ);
    EXPECT_EQ(Text(target), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

using InputFileTest = OutputFileTest;

// Each input kind is refused at once: a FIFO with no writer would block an open for reading,
// and /dev/zero never ends.
TEST_F(InputFileTest, ReadsOnlyRegularFilesAndWaitsOnNothing) {
    const fs::path fifo = dir_ / "fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const fs::path directory = dir_ / "directory.exe";
    fs::create_directory(directory);
    const fs::path link = dir_ / "link.exe";
    // The link must be refused for what it leads to, so opening cannot be made non-blocking by
    // looking at the link alone.
    fs::create_symlink(fifo.filename(), link);
    const fs::path zero = Device(dir_, "zero.exe", 5);
    const fs::path regular = Make("regular.exe", "MZ bytes");
    const struct {
        fs::path path;
        const char* reason; // nullptr: read
    } cases[] = {
        {fifo, "it is a FIFO, not a regular file"},
        {directory, "it is a directory, not a regular file"},
        {link, "it is a FIFO, not a regular file"},
        {zero, "it is a device, not a regular file"},
        {dir_ / "missing.exe", "No such file or directory"},
        {regular, nullptr},
    };
    for (const auto& c : cases) {
        if (c.path.empty()) {
            continue; // no right to make device nodes
        }
        SCOPED_TRACE(c.path.filename().string());
        InputFile file;
        const pe::Status opened = file.Open(c.path);
        ASSERT_EQ(opened.ok(), c.reason == nullptr) << opened.sentence();
        if (c.reason != nullptr) {
            EXPECT_EQ(opened.sentence(), c.reason);
            // The mapped reader must give the same reason as the plain one for the same path.
            MappedInput mapped;
            const pe::Status mappedOpen = mapped.Open(c.path);
            EXPECT_FALSE(mappedOpen);
            EXPECT_EQ(mappedOpen.sentence(), c.reason);
            continue;
        }
        std::vector<uint8_t> bytes;
        // ReadWholeFile opens the path itself, so the contents are read independently of the
        // InputFile opened above.
        ASSERT_TRUE(Succeeded(ReadWholeFile(c.path, bytes)));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "MZ bytes");
    }
}

TEST_F(InputFileTest, AFileThatShrinksIsAReadErrorNotAFault) {
    const fs::path path = Make("shrinks.exe", std::string(10000, 'x'));
    InputFile file;
    ASSERT_TRUE(Succeeded(file.Open(path)));
    // The open file now has 100 bytes, although it had 10,000 when it was opened. Reading exactly
    // 100 still succeeds; asking for 200 runs into the new end and must be reported as a change,
    // not as a short success.
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    uint8_t bytes[200];
    EXPECT_TRUE(file.Read(0, bytes, 100));
    EXPECT_FALSE(file.Read(0, bytes, sizeof bytes));
    EXPECT_EQ(file.ReadError(), "the file changed while it was read");
}

// cp rewriting a stub in place while it is mapped: a read of the lost pages ends the run
// with a message and exit code 1, and an output being written is removed.
TEST_F(InputFileTest, AMappedFileThatShrinksEndsTheRunWithAMessage) {
    const fs::path path = Make("mapped.exe", std::string(1 << 20, 'x'));
    const fs::path target = Make("out.exe", "old");
    const fs::path messages = dir_ / "messages.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child's error output goes to a file, where the parent can compare the whole message
        // after the child has ended.
        dup2(err, STDERR_FILENO);
        MappedInput input;
        OutputFile file;
        // The input is mapped at its full size and the output is half written before the file is
        // emptied, so cleanup has something to remove. Any failed step skips the read and leads to
        // exit code 0, which the parent rejects.
        if (input.Open(path) && file.Open(target, {}) && file.Write("half", 4) &&
            truncate(path.c_str(), 0) == 0) {
            // The view keeps the size from the time of mapping, so this address lies in a page the
            // file no longer backs, and touching it raises SIGBUS. The volatile variable keeps the
            // compiler from dropping a read whose value is not used.
            volatile uint8_t last = input.View().data[input.View().size - 1];
            (void)last;
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Here the run must end by a normal exit, unlike the signal tests above; a plain crash on the
    // lost page would fail this check and name the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Text(messages),
              "stubtool: cannot read " + path.string() + ": the file changed while it was read\n");
    EXPECT_EQ(Text(target), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

} // namespace

} // namespace stubtool
