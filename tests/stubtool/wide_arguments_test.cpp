// stubtool.exe started with exact UTF-16 command lines, as Windows hands them over: names
// beyond the Basic Multilingual Plane work, and an argument with an unpaired surrogate,
// which has no UTF-8 form, is refused rather than altered.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/program_run_win.h"

namespace {

// The runs' exit codes: 0 done, 1 refused or no tag, 2 bad arguments.
uint32_t RunStubtool(const std::wstring& arguments) {
    e2e::RunRequest request;
    request.program = STUBTOOL_EXE;
    request.commandLine = L"stubtool.exe " + arguments;
    request.timeoutMs = 60000;
    const e2e::RunResult result = e2e::RunProgram(request);
    EXPECT_EQ(result.startError, 0u) << "cannot start " << STUBTOOL_EXE;
    EXPECT_FALSE(result.timedOut);
    return result.exitCode;
}

class WideArgumentsTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = e2e::MakeFreshDirectory(L"stubtool-wide");
        ASSERT_FALSE(root_.empty());
        // U+1F600 (a surrogate pair) and Chinese: outside any ANSI code page at once.
        stub_ = root_ + L"\\\xD83D\xDE00 \x5B89\x88C5.exe";
        ASSERT_TRUE(CopyFileW(e2e::ToolPath(L"e2e_stub_tagged.exe").c_str(), stub_.c_str(), TRUE));
    }
    void TearDown() override { e2e::RemoveTree(root_); }

    std::wstring root_;
    std::wstring stub_;
};

TEST_F(WideArgumentsTest, PathsBeyondTheBasicPlaneReachTheFile) {
    const std::wstring copy = root_ + L"\\\xD83D\xDE00 \x526F\x672C.exe";
    EXPECT_EQ(RunStubtool(L"tag show " + e2e::Quoted(stub_)), 0u);
    EXPECT_EQ(RunStubtool(L"inspect " + e2e::Quoted(stub_) + L" --json"), 0u);
    EXPECT_EQ(RunStubtool(L"tag remove " + e2e::Quoted(stub_) + L" -o " + e2e::Quoted(copy)), 0u);
    EXPECT_EQ(RunStubtool(L"tag show " + e2e::Quoted(copy)), 1u) << "the tag was not removed";
    EXPECT_EQ(RunStubtool(L"tag set " + e2e::Quoted(copy) + L" \xD83D\xDE00 --in-place"), 0u);
    EXPECT_EQ(RunStubtool(L"tag show " + e2e::Quoted(copy)), 0u);
    EXPECT_EQ(e2e::ListDirectory(root_).size(), 2u) << "a file was left beside the copy";
}

TEST_F(WideArgumentsTest, AnUnpairedSurrogateIsRefused) {
    const std::wstring lone[] = {L"\xD83D", L"\xDE00", L"a\xD83Dz"};
    for (const std::wstring& text : lone) {
        EXPECT_EQ(RunStubtool(L"tag set " + e2e::Quoted(stub_) + L" " + text + L" --in-place"), 2u);
        EXPECT_EQ(RunStubtool(L"inspect " + e2e::Quoted(root_ + L"\\" + text + L".exe")), 2u);
    }
    EXPECT_EQ(RunStubtool(L"tag show " + e2e::Quoted(stub_)), 0u) << "the stub was changed";
}

} // namespace
