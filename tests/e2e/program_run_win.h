#pragma once
// What the Windows end-to-end tests need around a program run: start it with an exact
// command line and extra environment, read and close any message box it shows, collect
// its full exit code; and the files and directories the runs leave behind. The runner
// program does the same from the command line. Test support only.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/record_format.h"

namespace e2e {

using EnvironmentOverrides = std::vector<std::pair<std::wstring, std::wstring>>;

struct RunRequest {
    std::wstring program;             // full path; CreateProcessW's application name
    std::wstring commandLine;         // handed over exactly as it is
    EnvironmentOverrides environment; // set on top of this process's environment
    std::wstring currentDirectory;    // empty: this process's
    DWORD boxDelayMs = 0;             // how long a box stays up before OK is pressed
    DWORD timeoutMs = 600000;         // then the program is terminated and timedOut is set
    // Also wait, within the same time limit, until every program it started has ended:
    // under emulation a child can still be starting when its parent ends.
    bool awaitDescendants = false;
    // Called while a box is still on screen, before OK is pressed.
    std::function<void(const ObservedBox&)> onBox;
};

// Runs the program to its end, pressing OK on every box it shows. Every time limit is
// multiplied by %STUB_E2E_TIMEOUT_FACTOR% when that is set (emulated programs start slowly).
RunResult RunProgram(const RunRequest& request);

// TMP and TEMP both name `directory`: GetTempPathW reads TMP first, then TEMP, and wine
// presets TEMP, so only the pair reliably moves a program's temporary folder.
void AddTempDirectory(EnvironmentOverrides& environment, const std::wstring& directory);

// The directory with the stand-in payload programs and the runner: %STUB_E2E_BIN% when
// set, else the first "e2e-bin" found beside this program or above it.
std::wstring ToolDirectory();
std::wstring ToolPath(const std::wstring& fileName);

// A new, empty directory under the temporary folder, its name starting with `prefix`.
std::wstring MakeFreshDirectory(const std::wstring& prefix);
void RemoveTree(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);
// The names in `directory`, sorted; empty when it does not exist.
std::vector<std::wstring> ListDirectory(const std::wstring& directory);

bool ReadFileBytes(const std::wstring& path, std::string* bytes);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
// A log the stand-ins wrote; a missing log reads as no records.
bool ReadStandinLog(const std::wstring& path, std::vector<StandinRecord>* records,
                    std::string* error);

// Ends a process that a run left behind, such as an updater stand-in still running after
// the stub ended, and waits until it is gone.
void StopProcess(uint32_t processId);

// `text` in double quotes, as a command line takes a path with blanks.
std::wstring Quoted(const std::wstring& text);

} // namespace e2e
