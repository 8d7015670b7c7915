// Hostile installer tags, end to end: tags whose lines a process could not receive whole,
// the longest that the line buffer holds and one byte longer, every byte value the tag may
// hold, and a certificate table that points past the end of the stub's file. Tags that
// stubtool accepts are put in at build time (hostile/tag-stub.sh); longer ones, which it
// refuses, by the test itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "stubtool/tagging/tag_writer.h"
#include "tests/e2e/hardening_sandbox_win.h"

namespace {

using hardening::Expected;
using hardening::Sandbox;
using hardening::StubOutcome;

// The texts hostile/tag-stub.sh puts into the stubs.
std::string RepeatedTag(size_t length) {
    const std::string pattern = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    while (text.size() < length) {
        text += pattern;
    }
    text.resize(length);
    return text;
}

std::string EveryByteTag() {
    std::string text;
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        if (byte != ' ' && byte != '"') {
            text.push_back(static_cast<char>(byte));
        }
    }
    return text;
}

// The tag as the lines carry it: widened through the system's ANSI code page.
std::wstring Widened(const std::string& tag) {
    const int length =
        MultiByteToWideChar(CP_ACP, 0, tag.data(), static_cast<int>(tag.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, tag.data(), static_cast<int>(tag.size()), wide.data(), length);
    return wide;
}

std::wstring TaggedInstallLine(const std::wstring& tag) {
    return L"-install -extra \"" + tag + L"\"";
}

std::wstring TaggedTrampolineLine(const std::wstring& tag) {
    return L"-trampoline -t \"{DIR}\" -extra \"" + tag + L"\"";
}

StubOutcome RunInteractive(Sandbox& sandbox, const std::wstring& stubFile) {
    const std::wstring stub = sandbox.Install(hardening::BuiltStub(stubFile), stubFile);
    return sandbox.Run(stub, e2e::Quoted(stub));
}

// The signed stub with `tag` in place of its own, as a tool that ignores stubtool's limit
// would write it, run interactively.
StubOutcome RunRetagged(Sandbox& sandbox, const std::string& tag) {
    std::string bytes;
    EXPECT_TRUE(e2e::ReadFileBytes(hardening::BuiltStub(L"e2e_stub_tagged.exe"), &bytes));
    std::vector<uint8_t> image(bytes.begin(), bytes.end());
    EXPECT_TRUE(stubtool::PutTag(image, tag).ok());
    const std::wstring stub = sandbox.AppDir() + L"\\e2e_stub_retagged.exe";
    EXPECT_TRUE(e2e::WriteFileBytes(stub, std::string(image.begin(), image.end())));
    return sandbox.Run(stub, e2e::Quoted(stub));
}

// Windows starts no program whose command line (quoted path, space, line, NUL) passes 32767
// characters, and wine would cut the line: the stub starts none. Working directory W: the
// setup's command line is W + 45 + the tag, the trampoline's 2W + 49 + the tag. With a
// tick count of 1 to 8 digits, W is the temporary folder's length plus 5 to 12.
TEST(Tags, SetupGetsItsWholeLineAndTheTrampolineLineTooLongIsNotSent) {
    Sandbox sandbox;
    const size_t longestWorkDir = sandbox.Temp().size() + 12;
    const std::string tag = RepeatedTag(32767 - 45 - longestWorkDir);
    const StubOutcome outcome = RunRetagged(sandbox, tag);
    Expected expected;
    expected.exitCode = 13;
    expected.boxHex = L"d";
    expected.setupLine = TaggedInstallLine(Widened(tag));
    hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
}

// 18 + 65516 characters fill the line buffer but for its NUL, far beyond what a process
// receives; one byte more does not fit the buffer. Nothing starts either way.
TEST(Tags, LongerThanAProcessReceivesIsRefusedBeforeTheSetupStarts) {
    for (const size_t length : {65516u, 65517u}) {
        SCOPED_TRACE(length);
        Sandbox sandbox;
        const StubOutcome outcome = RunRetagged(sandbox, RepeatedTag(length));
        Expected expected;
        expected.exitCode = 13;
        expected.boxHex = L"d";
        hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
    }
}

// A tag of 32000 bytes leaves both lines, with the programs' paths, within a process
// command line: both programs receive it whole.
TEST(Tags, LongTagWithinTheCommandLineLimitArrivesWhole) {
    Sandbox sandbox;
    const StubOutcome outcome = RunInteractive(sandbox, L"e2e_stub_long_tag.exe");
    const std::wstring tag = Widened(RepeatedTag(32000));
    Expected expected;
    expected.setupLine = TaggedInstallLine(tag);
    expected.updaterLine = TaggedTrampolineLine(tag);
    expected.keepsWorkDir = true;
    hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
}

// Control characters, '%', '!', '\\', '&' and every byte above 0x7F reach both programs as
// the system's code page reads them; below 0x80 each byte is its own character.
TEST(Tags, EveryByteValueArrivesAsTheCodePageReadsIt) {
    Sandbox sandbox;
    const StubOutcome outcome = RunInteractive(sandbox, L"e2e_stub_every_byte_tag.exe");
    const std::string tag = EveryByteTag();
    const std::wstring wide = Widened(tag);
    Expected expected;
    expected.setupLine = TaggedInstallLine(wide);
    expected.updaterLine = TaggedTrampolineLine(wide);
    expected.keepsWorkDir = true;
    hardening::ExpectOutcome(outcome, expected, sandbox.Temp());

    ASSERT_FALSE(outcome.records.empty());
    const std::wstring line = outcome.records[0].Arguments();
    const size_t ascii = tag.find('\x80');
    ASSERT_GE(line.size(), 17 + ascii);
    for (size_t i = 0; i < ascii; ++i) {
        EXPECT_EQ(static_cast<uint32_t>(line[17 + i]), static_cast<uint8_t>(tag[i]))
            << "byte " << i;
    }
}

// The tagged stub with its certificate table moved past the end of the file: there is no
// tag, and both lines are the untagged ones.
TEST(Tags, CertificateTablePastTheEndMeansNoTag) {
    std::string image;
    ASSERT_TRUE(e2e::ReadFileBytes(hardening::BuiltStub(L"e2e_stub_tagged.exe"), &image));
    uint32_t peOffset = 0;
    std::memcpy(&peOffset, image.data() + 60, 4);
    uint16_t magic = 0;
    std::memcpy(&magic, image.data() + peOffset + 24, 2);
    ASSERT_EQ(magic, 0x20B) << "the 64-bit stub keeps the field at e_lfanew + 168";
    const size_t field = peOffset + 168;
    const uint32_t size = static_cast<uint32_t>(image.size());

    const struct {
        const char* name;
        uint32_t offset;
    } cases[] = {
        {"at the end of the file", size},
        {"its header the file's last bytes", size - 8},
        {"far beyond the end", size + 0x10000},
        {"at the top of the range", 0xFFFFFFF8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        std::string patched = image;
        std::memcpy(&patched[field], &c.offset, 4);
        const std::wstring stub = sandbox.AppDir() + L"\\e2e_stub_tagged.exe";
        ASSERT_TRUE(e2e::WriteFileBytes(stub, patched));
        const StubOutcome outcome = sandbox.Run(stub, e2e::Quoted(stub));
        Expected expected;
        expected.setupLine = L"-install ";
        expected.updaterLine = L"-trampoline -t \"{DIR}\"";
        expected.keepsWorkDir = true;
        hardening::ExpectOutcome(outcome, expected, sandbox.Temp());
    }
}

} // namespace
