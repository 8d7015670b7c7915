// The packer, called in-process over small directory trees in a private temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "stub/payload/payload_record.h"
#include "stubtool/commands/commands.h"
#include "stubtool/packing/pack.h"
#include "stubtool/packing/payload_names.h"

namespace stubtool {
namespace fs = std::filesystem;

namespace {

// FILETIME of 2021-01-01 00:00:00 UTC and the same as seconds since 1970.
constexpr int64_t kJan2021Seconds = 1609459200;
// FILETIME counts 100 ns steps from 1601, which lies 11644473600 seconds before 1970: (1609459200
// + 11644473600) * 10000000 = 132539328000000000.
constexpr uint64_t kJan2021FileTime = 132539328000000000u;

// Reads in binary mode so that line breaks and record bytes arrive unchanged. A file that cannot
// be opened yields an empty string, so a missing output shows up as a failed comparison and not as
// an exception.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, so tests can name files in "first" or "second" without
// preparing either directory.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // packer sees the whole text as soon as the helper returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper: the calling
// test is marked as failed but runs on.
void SetModified(const fs::path& path, int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Holds its own copies of name and data, so it stays valid after the byte buffer local to
// ReadRecordFile is gone.
struct ReadRecord {
    std::string name;
    uint64_t fileTime;
    std::string data;
};

// Parses a packed record with the stub's own parser, so the tests check that packer and stub agree
// on the layout. The checks are EXPECT because ASSERT works only in functions that return void.
ReadRecord ReadRecordFile(const fs::path& path) {
    const std::string bytes = ReadText(path);
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    const PayloadRecord record = ParsePayloadRecord(raw, bytes.size());
    EXPECT_EQ(record.kind, RecordKind::Record) << path;
    // The record must end right after its data, with no padding: 24 bytes, then name, then data.
    // "readme.txt" holding "hello" takes 24 + 10 + 5 = 39 bytes.
    EXPECT_EQ(bytes.size(), 24 + record.nameLength + record.dataSize) << path;
    uint64_t fileTime = 0;
    // The time is stored with its lowest byte first. Going from byte 7 down to byte 0 and shifting
    // each time rebuilds it whatever the host's byte order or the field's alignment.
    for (int i = 7; i >= 0; --i) {
        fileTime = fileTime << 8 | raw[kFileTimeOffset + i];
    }
    return {std::string(record.name, record.nameLength), fileTime,
            std::string(reinterpret_cast<const char*>(record.data), record.dataSize)};
}

// Gives each test its own root directory and options that point into it. Tests write input files,
// adjust options_ where needed, then call Pack and inspect the output directory or error_.
class PackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process ID and test name together keep tests apart when several test processes run at
        // the same time.
        root_ = fs::temp_directory_path() /
                ("payload_pack_test_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left a directory of the same name, since
        // process IDs are reused; its files must not leak into this test.
        fs::remove_all(root_);
        fs::create_directories(root_);
        options_.list.listPath = root_ / "payload.txt";
        // The order matters: a name present in both directories is taken from "first". Neither
        // directory exists until a test writes into it.
        options_.list.searchDirs = {root_ / "first", root_ / "second"};
        // Only named here, not created, so a test can tell from its existence whether the packer
        // wrote anything.
        options_.outDir = root_ / "out";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the list, packs with the current options_ and keeps the status sentence in error_ for
    // the caller's checks and failure messages. It can be called repeatedly in one test; the list
    // is replaced each time, the output directory is left as it is.
    bool Pack(const std::string& list) {
        WriteText(options_.list.listPath, list);
        const pe::Status packed = PackPayload(options_);
        error_ = packed.sentence();
        return packed.ok();
    }

    fs::path root_;
    PackOptions options_;
    std::string error_;
};

TEST_F(PackTest, PacksListedFilesInListOrder) {
    WriteText(root_ / "first" / "setup.exe", "MZ setup");
    // Differs from the first directory's file in content, so taking the wrong one fails the data
    // check below.
    WriteText(root_ / "second" / "setup.exe", "shadowed by the first directory");
    WriteText(root_ / "second" / "readme.txt", "hello");
    WriteText(root_ / "first" / "empty.dat", "");
    // The times are set after all files are written, because writing would change them again. The
    // shadowed setup.exe is left out and keeps its current time.
    for (const char* name : {"setup.exe", "readme.txt", "empty.dat"}) {
        const fs::path dir = root_ / (std::string(name) == "readme.txt" ? "second" : "first");
        SetModified(dir / name, kJan2021Seconds, 123456789);
    }
    // Covers what the list reader must pass over: comments, indented ones too, an empty line,
    // blanks and tabs around a name, CRLF line ends and a last line without any. The order differs
    // from both the order of creation and the alphabet, so only list order gives the expected IDs.
    ASSERT_TRUE(Pack("# the product's files\n"
                     "\n"
                     "  readme.txt \t\r\n"
                     "setup.exe\r\n"
                     "   # indented comment\n"
                     "empty.dat")) // no line break at the end
        << error_;

    // The script must name the records by absolute paths with forward slashes, so it does not
    // depend on the directory the resource compiler runs in.
    const std::string out = fs::absolute(options_.outDir).lexically_normal().generic_string();
    EXPECT_EQ(ReadText(options_.outDir / "payload.rc"), "LANGUAGE 0, 0\n"
                                                        "1000 RCDATA \"" +
                                                            out +
                                                            "/1000.rec\"\n"
                                                            "1001 RCDATA \"" +
                                                            out +
                                                            "/1001.rec\"\n"
                                                            "1002 RCDATA \"" +
                                                            out + "/1002.rec\"\n");
    // IDs follow the list, so readme.txt is 1000 although it was written third. The empty file
    // still gets a record, 24 + 9 + 0 = 33 bytes long.
    const struct {
        const char* file;
        const char* name;
        const char* data;
    } expected[] = {{"1000.rec", "readme.txt", "hello"},
                    {"1001.rec", "setup.exe", "MZ setup"},
                    {"1002.rec", "empty.dat", ""}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const ReadRecord record = ReadRecordFile(options_.outDir / e.file);
        EXPECT_EQ(record.name, e.name);
        EXPECT_EQ(record.data, e.data);
        // The last-write time, to the 100 ns the FILETIME counts in.
        EXPECT_EQ(record.fileTime, kJan2021FileTime + 1234567);
    }
}

// The build repacks when the list or any packed file changes, so the depfile names the
// files actually found (the first search directory that holds each), blanks escaped.
TEST_F(PackTest, DepfileNamesTheListAndEveryPackedFile) {
    WriteText(root_ / "first" / "a b.txt", "1");
    // Must not appear in the depfile: the comparison below covers the whole text, so an extra path
    // would fail it.
    WriteText(root_ / "second" / "a b.txt", "shadowed");
    WriteText(root_ / "second" / "c.txt", "2");
    options_.depfile = root_ / "payload.d";
    ASSERT_TRUE(Pack("a b.txt\nc.txt\n")) << error_;
    const auto path = [](const fs::path& p) {
        std::string text;
        for (char c : fs::absolute(p).lexically_normal().generic_string()) {
            text += c == ' ' ? std::string("\\ ") : std::string(1, c);
        }
        return text;
    };
    // The script is the target; the list comes first among its prerequisites, then the packed
    // files in list order, each on a continued line.
    EXPECT_EQ(ReadText(options_.depfile), path(options_.outDir / "payload.rc") + ": \\\n  " +
                                              path(options_.list.listPath) + " \\\n  " +
                                              path(root_ / "first" / "a b.txt") + " \\\n  " +
                                              path(root_ / "second" / "c.txt") + "\n");
}

// Packs the same content twice with different file times and expects identical bytes, both in the
// record and in the script.
TEST_F(PackTest, SourceDateEpochMakesTheOutputIndependentOfFileTimes) {
    WriteText(root_ / "first" / "a.txt", "abc");
    options_.list.sourceDateEpoch = kJan2021Seconds;
    ASSERT_TRUE(Pack("a.txt\n")) << error_;
    const std::string firstRecord = ReadText(options_.outDir / "1000.rec");
    const std::string firstScript = ReadText(options_.outDir / "payload.rc");
    // The file was written just now, so this exact time can only come from sourceDateEpoch.
    EXPECT_EQ(ReadRecordFile(options_.outDir / "1000.rec").fileTime, kJan2021FileTime);

    // Moves the file's own time to 2001 between the two runs; a packer that still read it would
    // produce a different record.
    SetModified(root_ / "first" / "a.txt", 1000000000, 0);
    ASSERT_TRUE(Pack("a.txt\n")) << error_;
    EXPECT_EQ(ReadText(options_.outDir / "1000.rec"), firstRecord);
    EXPECT_EQ(ReadText(options_.outDir / "payload.rc"), firstScript);
}

TEST_F(PackTest, RefusesFaultyEntriesNamingLineAndFile) {
    // One byte more than the 259 that a payload file name may have.
    const std::string longName(260, 'n');
    const struct {
        const char* name;
        std::string list;
        std::string message; // after "<list>:"
    } cases[] = {
        {"missing file", "a.txt\nnope.txt\n",
         "2: \"nope.txt\" was not found in the search directories"},
        {"directory part", "a.txt\n\nsub/a.txt\n", "3: \"sub/a.txt\" is not a plain file name"},
        {"backslash", "..\\a.txt\n", "1: \"..\\a.txt\" is not a plain file name"},
        {"dot dot", "..\n", "1: \"..\" is not a plain file name"},
        {"control character", "a\x01.txt\n", "1: \"a\\x01.txt\" is not a plain file name"},
        {"name too long", longName + "\n",
         "1: \"" + longName + "\" is 260 bytes long; a payload file name holds at most 259"},
        {"same name in another case", "a.txt\n# x\nA.TXT\n",
         "3: \"A.TXT\" has the same name as \"a.txt\" on line 1"},
        {"device name with an extension", "a.txt\nNul.txt\n",
         "2: \"Nul.txt\" is not a plain file name: Windows reserves it for a device"},
        {"numbered port", "com7\n", "1: \"com7\" is not a plain file name: Windows reserves it"},
        {"console input", "CONIN$\n", "1: \"CONIN$\" is not a plain file name: Windows reserves"},
        {"a character Windows refuses", "a.txt\nwhat?.txt\n",
         "2: \"what?.txt\" is not a plain file name: it must not hold '\\', '/', ':', '<', '>'"},
        {"a pipe", "a|b.txt\n", "1: \"a|b.txt\" is not a plain file name"},
        {"a byte above 0x7F", "\xe8\xaf\xb4\xe6\x98\x8e.txt\n",
         "1: \"\xe8\xaf\xb4\xe6\x98\x8e.txt\" is not a plain file name: it holds bytes above "
         "0x7F; the stub gives a name's bytes to Windows, which reads them in the ANSI code "
         "page of the system it runs on"},
        {"trailing dot", "a.txt.\n",
         "1: \"a.txt.\" is not a plain file name: Windows drops trailing dots and spaces"},
        // On Windows "a.txt." is "a.txt": the same name, refused for its trailing dot before
        // the two are ever compared.
        {"same name but for a trailing dot", "a.txt\na.txt.\n",
         "2: \"a.txt.\" is not a plain file name: Windows drops trailing dots and spaces"},
        {"directory in place of a file", "folder\n",
         "1: cannot read \"" + (root_ / "first" / "folder").string() +
             "\": it is a directory, not a regular file"},
        {"file beyond 4 GiB", "a.txt\nhuge.bin\n",
         "2: \"" + (root_ / "second" / "huge.bin").string() +
             "\" has 4294967296 bytes; a payload record holds at most 4294967295"},
    };
    WriteText(root_ / "first" / "a.txt", "abc");
    fs::create_directories(root_ / "first" / "folder");
    {
        // Sparse: the packer must refuse it by its size, before reading it.
        WriteText(root_ / "second" / "huge.bin", "");
        // 0x100000000 is 4294967296, one more than the largest size a 32-bit field can hold.
        fs::resize_file(root_ / "second" / "huge.bin", 0x100000000ull);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without output, so a case that wrongly writes files does not make the
        // following ones fail as well.
        fs::remove_all(options_.outDir);
        EXPECT_FALSE(Pack(c.list));
        // rfind with position 0 can match only at the start, so this tests for a prefix: the
        // list's path, a colon, then the line number and message.
        EXPECT_EQ(error_.rfind(options_.list.listPath.string() + ":" + c.message, 0), 0u) << error_;
        // Nothing is written unless every entry is sound.
        EXPECT_FALSE(fs::exists(options_.outDir));
    }
}

// A payload made for one code page: the list's UTF-8 names, looked up as they are, stored
// in that code page's bytes, which must then keep the stub's rule too.
TEST_F(PackTest, NamesForOneCodePage) {
    const std::string readme = "\xe8\xaf\xb4\xe6\x98\x8e.txt"; // U+8BF4 U+660E .txt
    // The character is harmless as UTF-8, but its second byte in code page 936, 0x7C, is '|'. The
    // name must therefore be checked again after conversion.
    const std::string trailPipe = "\xe4\xba\x85.txt";          // U+4E85: 0x81 0x7C in 936
    const std::string superscriptOne = "COM\xc2\xb9.txt";      // COM, U+00B9 .txt
    for (const std::string& name : {readme, trailPipe, superscriptOne}) {
        WriteText(root_ / "first" / name, "text");
    }
    // recordName also selects the expected outcome: filled means packed under these bytes, empty
    // means refused. The six UTF-8 bytes of the two Chinese characters become four in code page
    // 936.
    const struct {
        const char* name;
        unsigned codePage;
        std::string list;
        std::string recordName; // empty: refused with `message`
        std::string message;    // after "<list>:"
    } cases[] = {
        {"Chinese name in code page 936", 936, readme + "\n", "\xcb\xb5\xc3\xf7.txt", ""},
        {"a character code page 1252 lacks", 1252, readme + "\n", "",
         "1: \"" + readme + "\" is not UTF-8 text that code page 1252 can hold"},
        {"no UTF-8", 936, "\xff.txt\n", "", "1: \"\xff.txt\" is not UTF-8 text that code page"},
        {"a trail byte that is '|'", 936, trailPipe + "\n", "",
         "1: \"" + trailPipe + "\" is not a plain file name (as its bytes in code page 936): \"" +
             trailPipe.substr(0, 3) +
             "\" is 0x81 0x7C in code page 936, and its second byte is that of '\\' or '|'"},
        {"superscript one in code page 1252", 1252, superscriptOne + "\n", "",
         "1: \"" + superscriptOne +
             "\" is not a plain file name (as its bytes in code page "
             "1252): Windows reserves it for a device"},
        {"superscript one in code page 949", 949, superscriptOne + "\n", "",
         "1: \"" + superscriptOne +
             "\" is not a plain file name (as its bytes in code page "
             "949): Windows reserves it for a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(options_.outDir);
        options_.list.nameCodePage = c.codePage;
        const bool packed = Pack(c.list);
        // Not an ASSERT, so the remaining cases still run; the branch below follows what really
        // happened, so a record is read only if packing succeeded.
        EXPECT_EQ(packed, !c.recordName.empty());
        if (packed) {
            EXPECT_EQ(ReadRecordFile(options_.outDir / "1000.rec").name, c.recordName);
        } else {
            EXPECT_EQ(error_.rfind(options_.list.listPath.string() + ":" + c.message, 0), 0u)
                << error_;
        }
    }
}

TEST_F(PackTest, MissingListIsRefused) {
    // Calls the packer directly, because Pack would first create the very list that has to be
    // missing.
    const pe::Status packed = PackPayload(options_);
    EXPECT_FALSE(packed);
    EXPECT_NE(packed.sentence().find("cannot read payload list"), std::string::npos)
        << packed.sentence();
}

TEST_F(PackTest, UnwritableDepfileIsRefusedByName) {
    WriteText(root_ / "first" / "a.txt", "1");
    // The packer is expected to report the missing directory, not to create it. The reason after
    // the colon comes from the system, so only the text before it is compared.
    options_.depfile = root_ / "no-such-dir" / "payload.d";
    EXPECT_FALSE(Pack("a.txt\n"));
    EXPECT_EQ(error_.rfind("cannot write \"" + options_.depfile.string() + "\": ", 0), 0u)
        << error_;
}

// The name rule on a list's text alone: IDs count up from 1000, and the entry that would
// need an ID past 65535 is refused at its line, however sound its name.
TEST(PayloadNameRule, RefusesTheEntryPastTheLastId) {
    PayloadListOptions options;
    options.listPath = "payload.list";
    std::string text;
    for (int i = kFirstPayloadId; i <= kLastPayloadId + 1; ++i) {
        text += "f" + std::to_string(i) + "\n";
    }
    std::vector<ListEntry> entries = SplitPayloadList(text);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kLastPayloadId - kFirstPayloadId + 2));
    PayloadNameRule rule(options);
    // Stops before the last entry, which is admitted separately below. ASSERT ends the test at the
    // first fault instead of reporting tens of thousands.
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        int id = 0;
        const pe::Status admitted = rule.Admit(entries[i], id);
        ASSERT_TRUE(admitted) << admitted.sentence();
        ASSERT_EQ(id, kFirstPayloadId + static_cast<int>(i));
    }
    int id = 0;
    const pe::Status refused = rule.Admit(entries.back(), id);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.sentence(),
              "payload.list:64537: the list has more entries than RT_RCDATA IDs 1000 to "
              "65535 can hold");
}

struct NameRuleResult {
    std::string error; // empty when every entry was admitted
    std::vector<std::string> recordNames;
    std::vector<std::string> warnings;
};

// Runs the name rule over a list's text without touching any file. It stops at the first refused
// entry, so recordNames then holds just the entries before it.
NameRuleResult AdmitAll(const std::string& text, std::optional<unsigned> codePage) {
    NameRuleResult result;
    PayloadListOptions options;
    options.listPath = "payload.list";
    options.nameCodePage = codePage;
    // The callback writes into the local result, which outlives the rule's last call to it, since
    // both stay within this function.
    options.warn = [&result](const std::string& warning) { result.warnings.push_back(warning); };
    PayloadNameRule rule(options);
    for (ListEntry& entry : SplitPayloadList(text)) {
        int id = 0;
        const pe::Status admitted = rule.Admit(entry, id);
        if (!admitted) {
            result.error = admitted.sentence();
            return result;
        }
        // Read only after Admit, which fills it in: splitting the text knows nothing of the code
        // page the name is stored in.
        result.recordNames.push_back(entry.recordName);
    }
    return result;
}

// Names one NTFS volume takes for one file: two that differ only in the case of a letter
// (compared as NTFS does, unit by unit by the simple mapping, which leaves 'ß' alone), and a
// name of the form of another's 8.3 alias. And names Windows reads back otherwise than the
// list gives them: code page 1258 keeps a letter and its combining mark as two characters.
TEST(PayloadNameRule, NamesWindowsTakesForAnother) {
    const std::string sameName = "has the same name as";
    const std::string shortForm = "has the form of an 8.3 short name";
    const std::string notHeld = "is not UTF-8 text that code page 1258 can hold";
    // The short-name check goes by form alone: "setup~12" is refused although no listed name would
    // get that alias. The form needs a base of at most eight characters, so "OSTREL~1" (8) is
    // refused and "OSTRELU~1" (9) admitted. The sharp s literal is split in two because the
    // following 'e' would otherwise be read as another hex digit.
    const struct {
        const char* name;
        std::optional<unsigned> codePage;
        std::string list;
        std::string error; // found in the message at line 2 (line 1 for one name); empty: admitted
    } cases[] = {
        {"Latin capital and small E acute", 1252, "\xc3\x89.txt\n\xc3\xa9.txt\n", sameName},
        {"Cyrillic in two cases", 1251,
         "\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb.txt\n\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt\n", sameName},
        {"full-width a and A", 932, "\xef\xbd\x81.txt\n\xef\xbc\xa1.txt\n", sameName},
        {"ASCII letters in two cases", std::nullopt, "Setup.exe\nSETUP.EXE\n", sameName},
        {"e acute and e grave differ", 1252, "\xc3\xa9.txt\n\xc3\xa8.txt\n", ""},
        {"sharp s is no SS", 1252,
         "stra\xc3\x9f"
         "e.txt\nSTRASSE.txt\n",
         ""},
        {"alias of the setup program", std::nullopt, "OstrelUpdaterSetup.exe\nOSTREL~1.EXE\n",
         shortForm},
        {"alias in lower case, no extension", std::nullopt, "a.txt\nsetup~12\n", shortForm},
        {"alias of a hashed name", std::nullopt, "a.txt\nOS1A2B~1.EXE\n", shortForm},
        {"seven characters before '~'", std::nullopt, "a.txt\nOSTRELU~1.EXE\n", ""},
        {"base of nine", std::nullopt, "a.txt\nOSTR~12345.EXE\n", ""},
        {"extension of four", std::nullopt, "a.txt\nOSTREL~1.EXEC\n", ""},
        {"no number after '~'", std::nullopt, "a.txt\nOSTREL~A.EXE\n", ""},
        {"two dots", std::nullopt, "a.txt\nOS~1.A.B\n", ""},
        {"1258: a composed letter", 1258, "\xe1\xba\xbf.txt\n", notHeld},
        {"1258: the letter and its mark", 1258, "\xc3\xaa\xcc\x81.txt\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NameRuleResult result = AdmitAll(c.list, c.codePage);
        if (c.error.empty()) {
            EXPECT_EQ(result.error, "");
            continue;
        }
        // True when the first line break is also the last character, so the list has a single
        // line. "\xe1\xba\xbf.txt\n" has its break at index 7 and a size of 8. With two names the
        // second is the one to be refused.
        const bool oneName = c.list.find('\n') + 1 == c.list.size();
        EXPECT_EQ(result.error.rfind(oneName ? "payload.list:1: " : "payload.list:2: ", 0), 0u)
            << result.error;
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
    // What 1258 stores is what Windows reads as the list's text.
    EXPECT_EQ(AdmitAll("\xc3\xaa\xcc\x81.txt\n", 1258).recordNames,
              std::vector<std::string>{"\xea\xec.txt"});
}

// A name is admitted with a warning once it passes what fits beside the stub's working
// directory under a typical temporary folder (C:\Users\Owner\AppData\Local\Temp\stb and
// eight hex digits: 45 characters, a backslash, then the name, in 259); characters count,
// not bytes.
TEST(PayloadNameRule, WarnsOfNamesTooLongForATypicalWorkingDirectory) {
    const std::string kana = "\xe3\x81\x82"; // U+3042: one character, two bytes in 932
    std::string longKana;
    // 129 characters of two bytes each make 258 bytes: within the 259-byte limit, and well past
    // 213 if bytes were counted by mistake.
    for (int i = 0; i < 129; ++i) {
        longKana += kana;
    }
    // 45 + 1 + 213 = 259 characters just fit; one more makes 260 and brings the warning. The name
    // is admitted either way.
    const struct {
        const char* name;
        std::optional<unsigned> codePage;
        std::string list;
        bool warned;
    } cases[] = {
        {"213 characters", std::nullopt, std::string(213, 'a') + "\n", false},
        {"214 characters", std::nullopt, std::string(214, 'a') + "\n", true},
        {"258 bytes in 129 characters", 932, longKana + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NameRuleResult result = AdmitAll(c.list, c.codePage);
        EXPECT_EQ(result.error, "");
        // ASSERT, because the checks below index the first warning and need it to exist.
        ASSERT_EQ(result.warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(result.warnings[0].rfind("payload.list:1: \"aaaa", 0), 0u);
            EXPECT_NE(result.warnings[0].find("is 214 characters long; the stub creates it in "
                                              "%TEMP%\\stb<ticks>, 45 characters"),
                      std::string::npos)
                << result.warnings[0];
        }
    }
}

// The limit follows from FILETIME: 1833029933770 + 11644473600 = 1844674407370 seconds, or
// 18446744073700000000 steps of 100 ns, just below 2^64. One second more passes it. Signs, blanks
// and trailing letters are refused, as is empty text.
TEST(SourceDateEpoch, DecimalSecondsThatFitAFileTime) {
    const struct {
        const char* text;
        bool valid;
        uint64_t seconds;
    } cases[] = {
        {"0", true, 0},
        {"1609459200", true, 1609459200},
        // The last second whose FILETIME still fits 64 bits, and the first that does not.
        {"1833029933770", true, 1833029933770},
        {"1833029933771", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"12a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No valid case expects 7, so a parser that reports success without storing a value is
        // caught.
        uint64_t seconds = 7;
        EXPECT_EQ(ParseSourceDateEpoch(c.text, seconds), c.valid);
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

// The command line of `stubtool pack`, run in-process.
class PackCommandTest : public PackTest {
  protected:
    // Takes the arguments by value because argv needs writable strings that live until the call
    // returns. No program or command name is put in front: the first element is already an option.
    int Run(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        return RunPackCommand(static_cast<int>(argv.size()), argv.data());
    }
    // The environment belongs to the whole process, so a value left by the last case would change
    // the file times in later tests.
    void TearDown() override {
        unsetenv("SOURCE_DATE_EPOCH");
        PackTest::TearDown();
    }
};

// Pins down the exit codes that build scripts rely on: 0 for success, 1 when packing fails or
// SOURCE_DATE_EPOCH is malformed, 2 for a faulty command line.
TEST_F(PackCommandTest, ExitCodes) {
    WriteText(root_ / "first" / "a.txt", "abc");
    WriteText(options_.list.listPath, "a.txt\n");
    const std::string list = options_.list.listPath.string();
    const std::string first = (root_ / "first").string();
    const std::string out = options_.outDir.string();
    // A search directory that does not exist is passed over as long as another one holds the file.
    // In "file not found" the search directory is the output directory, which is removed before
    // each case.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* sourceDateEpoch;
        int exitCode;
    } cases[] = {
        {"packs",
         {"--list", list, "--search", "/nonexistent", "--search", first, "--out", out},
         nullptr,
         0},
        {"with SOURCE_DATE_EPOCH", {"--list", list, "--search", first, "--out", out}, "1", 0},
        {"bad SOURCE_DATE_EPOCH", {"--list", list, "--search", first, "--out", out}, "soon", 1},
        {"file not found", {"--list", list, "--search", out, "--out", out}, nullptr, 1},
        {"no search directory", {"--list", list, "--out", out}, nullptr, 2},
        {"no output directory", {"--list", list, "--search", first}, nullptr, 2},
        {"option without value", {"--list", list, "--search", first, "--out"}, nullptr, 2},
        {"for one code page",
         {"--list", list, "--search", first, "--out", out, "--name-code-page", "936"},
         nullptr,
         0},
        {"a code page that is no ANSI one",
         {"--list", list, "--search", first, "--out", out, "--name-code-page", "65001"},
         nullptr,
         2},
        {"a code page that is no number",
         {"--list", list, "--search", first, "--out", out, "--name-code-page", "gbk"},
         nullptr,
         2},
        {"unknown option",
         {"--list", list, "--search", first, "--out", out, "--x", "y"},
         nullptr,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(options_.outDir);
        // Set or cleared in every case, since a value from the case before, or from the shell that
        // started the tests, would otherwise stay in force.
        if (c.sourceDateEpoch != nullptr) {
            setenv("SOURCE_DATE_EPOCH", c.sourceDateEpoch, 1);
        } else {
            unsetenv("SOURCE_DATE_EPOCH");
        }
        EXPECT_EQ(Run(c.arguments), c.exitCode);
        // The script must exist exactly when the command reports success, so a failed run leaves
        // nothing for the build to pick up.
        EXPECT_EQ(fs::exists(options_.outDir / "payload.rc"), c.exitCode == 0);
        if (c.exitCode == 0 && c.sourceDateEpoch != nullptr) {
            // An epoch of 1 gives 116444736000000000, the FILETIME of 1970, plus 10000000 steps of
            // 100 ns.
            EXPECT_EQ(ReadRecordFile(options_.outDir / "1000.rec").fileTime,
                      116444736010000000u); // one second after 1970
        }
    }
}

} // namespace

} // namespace stubtool
