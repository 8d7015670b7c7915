#pragma once
// The text formats the end-to-end tools share: the stand-in payload programs' log and the
// runner's result file. Both are UTF-8 with one "key=value" per line. A value escapes '%',
// the control characters and DEL as %XX, so that every value sits on one line and reads
// back exactly, trailing blanks included. Test support only.
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Exit codes with which a stand-in reports a fault of the test set-up rather than a verdict.
constexpr uint32_t kStandinSettingInvalid = 0xE2E00001; // an exit or sleep value is no number
constexpr uint32_t kStandinLogFailed = 0xE2E00002;      // the record could not be appended
constexpr uint32_t kStandinNotReleased = 0xE2E00003;    // held, and not released in time

// UTF-16 <-> UTF-8. A lone surrogate travels as its own three-byte sequence so that any
// text round-trips; FromUtf8 fails on bytes that are no such sequence.
std::string ToUtf8(const std::wstring& text);
bool FromUtf8(const std::string& bytes, std::wstring* text);

std::string EscapeValue(const std::wstring& value);
bool UnescapeValue(const std::string& escaped, std::wstring* value);

// What a stand-in saw when it started; one record per start.
struct StandinRecord {
    std::wstring program;            // its own file name
    uint32_t processId = 0;          // so that a test can end a stand-in left running
    std::wstring commandLine;        // GetCommandLineW, raw
    std::wstring currentDirectory;   // GetCurrentDirectoryW
    std::wstring tempPath;           // GetTempPathW, as the process's environment decides it
    std::vector<std::wstring> files; // the names in its current directory, sorted

    // The command line without the program name and the blanks after it, split the way a
    // program's start-up code splits it.
    std::wstring Arguments() const;
};

// One record: "[record]", the fields (one "file=" line per name), "[end]".
std::string FormatStandinRecord(const StandinRecord& record);
// Every record of a log, in order. Fails on an unfinished record, an unknown or repeated
// key, a missing field or a bad escape; `error` then says which line.
bool ParseStandinLog(const std::string& text, std::vector<StandinRecord>* records,
                     std::string* error);

struct ObservedBox {
    std::wstring caption;
    std::wstring text;
};

// What one run of a program came to, as the runner reports it.
struct RunResult {
    uint32_t startError = 0; // CreateProcessW's last error; 0 when the program started
    bool timedOut = false;   // it outlived its time limit and was terminated
    uint32_t exitCode = 0;   // GetExitCodeProcess, all 32 bits
    std::vector<ObservedBox> boxes;
};

// "exitCode=0x%08x" and "exitCodeSigned=" (decimal) carry the same value twice, once for
// tools and once for people; each box is a "box.caption=" line followed by "box.text=".
std::string FormatRunResult(const RunResult& result);
bool ParseRunResult(const std::string& text, RunResult* result, std::string* error);

} // namespace e2e
