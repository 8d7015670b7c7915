// Hostile installer tags, end to end: the longest tag whose install line still fits, one
// byte longer, every byte value the tag may hold, and a certificate table that points past
// the end of the stub's file. The tagged stubs are made at build time (hostile/tag-stub.sh).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/e2e/hardening_sandbox_win.h"

namespace {

using hardening::Expected;
using hardening::Sandbox;
using hardening::StubOutcome;

constexpr size_t kCommandLineLimit = 32767; // characters, with the terminating NUL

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

// 18 + 65516 characters: the install line fills the line buffer but for its NUL, and the
// stub starts the setup program with it. A process command line holds at most 32767
// characters, though: wine cuts the line there without an error. The trampoline line,
// longer by the working directory, does not fit the buffer: 13, reported after the setup.
TEST(Tags, LongestWhoseInstallLineFits) {
    Sandbox sandbox;
    const StubOutcome outcome = RunInteractive(sandbox, L"e2e_stub_longest_tag.exe");
    EXPECT_EQ(outcome.run.exitCode, 13u);
    ASSERT_EQ(outcome.run.boxes.size(), 1u);
    EXPECT_EQ(outcome.run.boxes[0].text, hardening::ReportText(L"d"));
    ASSERT_EQ(outcome.records.size(), 1u) << "the setup program only";
    const e2e::StandinRecord& setup = outcome.records[0];
    EXPECT_EQ(setup.program, hardening::kSetupName);
    EXPECT_EQ(setup.commandLine.size(), kCommandLineLimit - 1);
    const std::wstring line = TaggedInstallLine(Widened(RepeatedTag(65516)));
    const std::wstring received = setup.Arguments();
    EXPECT_EQ(line.compare(0, received.size(), received), 0) << "a beginning of the line";
    EXPECT_TRUE(outcome.added.empty());
    EXPECT_TRUE(outcome.removed.empty());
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

TEST(Tags, OneByteLongerIsRefusedBeforeTheSetupStarts) {
    Sandbox sandbox;
    const StubOutcome outcome = RunInteractive(sandbox, L"e2e_stub_too_long_tag.exe");
    Expected expected;
    expected.exitCode = 13;
    expected.boxHex = L"d";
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
