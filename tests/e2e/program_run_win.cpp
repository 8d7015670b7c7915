/*
 * Starts one program in a job of its own, presses OK on the boxes it shows and gathers exit code,
 * boxes and timeouts into a result; helpers beside it prepare and inspect the files around a run.
 * RunProgram composes the environment, starts the program suspended, puts it in the job and then
 * resumes it. SuperviseProcess watches the program itself, and AwaitJob, when asked for, then
 * waits for what it started. Both stages share one scaled time limit, and the first one to pass it
 * sets timedOut.
 */
#include "tests/e2e/program_run_win.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/box_watcher_win.h"

namespace e2e {
namespace {

// The longest pause between two looks for a box. SuperviseProcess still notices the program's end
// at once, since it waits on the process; AwaitJob sleeps this long between counts.
constexpr DWORD kPollMs = 50;
// The exit code of whatever is ended by force here, in a time limit or by StopProcess, so that it
// stands out from a program's own code.
constexpr UINT kTerminatedExitCode = 0xE2E0DEAD;

// The name of one "NAME=VALUE" entry; names of the hidden "=C:" kind start with '='.
std::wstring EntryName(const std::wstring& entry) {
    // The search starts at 1 to pass over a leading '=': "=C:=C:\dir" gives "=C:", and "PATH=x"
    // gives "PATH".
    return entry.substr(0, entry.find(L'=', 1));
}

// Windows takes environment names without regard to case, so "Path" and "PATH" must match;
// otherwise an override would add a second entry beside the inherited one.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> CurrentEnvironment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of NUL-terminated strings closed by an empty one, so each step passes an
    // entry and its NUL.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// This process's environment with the overrides applied, as a CreateProcessW block.
std::wstring ComposeEnvironmentBlock(const EnvironmentOverrides& overrides) {
    std::vector<std::wstring> entries = CurrentEnvironment();
    // New entries join the list that is searched, so when two overrides carry the same name the
    // later one wins.
    for (const auto& [name, value] : overrides) {
        const std::wstring entry = name + L"=" + value;
        auto same = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
            return SameName(EntryName(e), name);
        });
        // The whole entry is replaced where it stands, so the name takes the override's spelling
        // and the order stays.
        if (same != entries.end()) {
            *same = entry;
        } else {
            entries.push_back(entry);
        }
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    // One more NUL ends the block: "A=1" and "B=2" become A=1, NUL, B=2, NUL, NUL. Without it
    // CreateProcessW would read on past the end.
    block.push_back(L'\0');
    return block;
}

// Presses OK on a new box of the process, if one is up, and records it.
void HandleBox(DWORD processId, const RunRequest& request, std::vector<HWND>& pressed,
               RunResult& result) {
    HWND box = FindBoxOfProcess(processId, pressed);
    if (box == nullptr) {
        return;
    }
    // Caption and text are read before OK is pressed, because the window may be gone afterwards.
    const SeenBox seen = ReadBox(box);
    const ObservedBox observed{seen.caption, seen.text};
    if (request.onBox) {
        request.onBox(observed);
    }
    // The delay runs inside the supervising loop, so it counts towards the run's time limit.
    Sleep(request.boxDelayMs);
    PressOk(box);
    // Remembered for the next lookups, so that a box still closing at the next poll is not
    // recorded twice.
    pressed.push_back(box);
    result.boxes.push_back(observed);
}

// "NAME (pid N)" for each process still in the job, so that a run that hangs says which
// program it waited for.
std::wstring DescribeJobProcesses(HANDLE job) {
    // Room for 64 ids: the list structure ends in an array of one, and the 63 further elements lie
    // directly behind it.
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids = {};
    ids.list.NumberOfAssignedProcesses = 64;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr)) {
        return L"(the job's processes cannot be listed)";
    }
    std::wstring text;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        // The "?" stays as the name when the process cannot be opened, for instance because it
        // ended after the list was made; its id is still reported.
        wchar_t path[MAX_PATH * 2] = L"?";
        DWORD size = static_cast<DWORD>(std::size(path));
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process != nullptr) {
            QueryFullProcessImageNameW(process, 0, path, &size);
            CloseHandle(process);
        }
        text += (text.empty() ? L"" : L", ") + std::filesystem::path(path).filename().wstring() +
                L" (pid " + std::to_wstring(id) + L")";
    }
    return text.empty() ? L"none" : text;
}

// Written to the test's output before the time limit ends the job's processes.
void ReportTimeLimit(HANDLE job, const wchar_t* what) {
    std::fwprintf(stderr, L"run: the time limit ended the run while %ls; still running: %ls\n",
                  what, DescribeJobProcesses(job).c_str());
    std::fflush(stderr);
}

// Waits for the process, watching for boxes meanwhile; terminates it at the time limit.
void SuperviseProcess(const PROCESS_INFORMATION& process, HANDLE job, const RunRequest& request,
                      DWORD timeoutMs, RunResult& result) {
    std::vector<HWND> pressed;
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_TIMEOUT) {
        HandleBox(process.dwProcessId, request, pressed, result);
        // The unsigned difference stays right when the tick count wraps to 0 during the run.
        if (GetTickCount() - start >= timeoutMs) {
            ReportTimeLimit(job, L"the program itself ran");
            TerminateProcess(process.hProcess, kTerminatedExitCode);
            // Termination completes asynchronously. Without this wait RunProgram could read
            // STILL_ACTIVE instead of the code set above.
            WaitForSingleObject(process.hProcess, INFINITE);
            result.timedOut = true;
            return;
        }
    }
}

DWORD ActiveProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof(accounting), nullptr)) {
        // A failed query counts as no process left, so AwaitJob returns instead of polling.
        return 0;
    }
    return accounting.ActiveProcesses;
}

// Waits until no process of the job is left; ends them all at the time limit.
void AwaitJob(HANDLE job, DWORD timeoutMs, RunResult& result) {
    const DWORD start = GetTickCount();
    while (ActiveProcesses(job) != 0) {
        // The count is taken before the time, so even a limit of 0 lets a job that is already
        // empty pass without a timeout.
        if (GetTickCount() - start >= timeoutMs) {
            ReportTimeLimit(job, L"the program had ended but programs it started ran");
            TerminateJobObject(job, kTerminatedExitCode);
            result.timedOut = true;
            return;
        }
        Sleep(kPollMs);
    }
}

// `ms` multiplied by %STUB_E2E_TIMEOUT_FACTOR% when that is set.
DWORD ScaledTimeout(DWORD ms) {
    wchar_t factor[16] = {};
    if (GetEnvironmentVariableW(L"STUB_E2E_TIMEOUT_FACTOR", factor, 16) == 0) {
        return ms;
    }
    // Text that does not start with a number gives 0, which leaves the limit unscaled, as does a
    // factor of 0 itself.
    const unsigned long scale = wcstoul(factor, nullptr, 10);
    // The product is formed in 64 bits and capped one below INFINITE: 600000 times 3 gives
    // 1800000, while 600000 times 10000 would not fit a DWORD and becomes 0xFFFFFFFE.
    return scale == 0 ? ms
                      : static_cast<DWORD>(std::min<unsigned long long>(
                            0xFFFFFFFEull, static_cast<unsigned long long>(ms) * scale));
}

std::wstring ModuleDirectory() {
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    return std::filesystem::path(path).parent_path().wstring();
}

} // namespace

// A program that cannot be started is reported through startError alone. A timeout in the first
// stage skips the wait for descendants.
RunResult RunProgram(const RunRequest& request) {
    RunResult result;
    std::wstring environment = ComposeEnvironmentBlock(request.environment);
    // A copy, because CreateProcessW may write into the command line buffer it is given.
    std::wstring commandLine = request.commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const wchar_t* directory =
        request.currentDirectory.empty() ? nullptr : request.currentDirectory.c_str();
    // In a job of its own, started suspended so that it is in the job before it can start
    // anything: the job counts every program it starts, and theirs.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    // Without CREATE_UNICODE_ENVIRONMENT the wide block would be read as ANSI text.
    if (!CreateProcessW(request.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                        directory, &startup, &process)) {
        result.startError = GetLastError();
        CloseHandle(job);
        return result;
    }
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    const DWORD timeoutMs = ScaledTimeout(request.timeoutMs);
    const DWORD start = GetTickCount();
    SuperviseProcess(process, job, request, timeoutMs, result);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    result.exitCode = exitCode;
    CloseHandle(process.hProcess);
    if (request.awaitDescendants && !result.timedOut) {
        // The second stage gets only what the first left over: with a limit of 600000 ms and a
        // program that ran 590000 ms, 10000 ms remain.
        const DWORD elapsed = GetTickCount() - start;
        AwaitJob(job, elapsed < timeoutMs ? timeoutMs - elapsed : 0, result);
    }
    // The job has no kill-on-close limit, so closing the handle leaves its remaining processes
    // running; StopProcess can end such a one.
    CloseHandle(job);
    return result;
}

void AddTempDirectory(EnvironmentOverrides& environment, const std::wstring& directory) {
    environment.emplace_back(L"TMP", directory);
    environment.emplace_back(L"TEMP", directory);
}

std::wstring ToolDirectory() {
    wchar_t fromEnvironment[MAX_PATH * 4] = {};
    if (GetEnvironmentVariableW(L"STUB_E2E_BIN", fromEnvironment,
                                static_cast<DWORD>(std::size(fromEnvironment))) > 0) {
        return fromEnvironment;
    }
    std::error_code error;
    // The walk goes up from this program's folder and ends before the root, which has no relative
    // path. From C:\b\tests it tries C:\b\tests\e2e-bin, then C:\b\e2e-bin.
    for (std::filesystem::path dir = ModuleDirectory(); dir.has_relative_path();
         dir = dir.parent_path()) {
        const std::filesystem::path candidate = dir / L"e2e-bin";
        if (std::filesystem::exists(candidate / L"runner.exe", error)) {
            return candidate.wstring();
        }
    }
    return L"";
}

std::wstring ToolPath(const std::wstring& fileName) {
    return ToolDirectory() + L"\\" + fileName;
}

std::wstring MakeFreshDirectory(const std::wstring& prefix) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // Names count up from the tick count in hexadecimal. CreateDirectoryW fails on a name that
    // exists, so two runs starting in the same tick get different folders.
    for (DWORD attempt = GetTickCount();; ++attempt) {
        wchar_t name[32];
        swprintf(name, 32, L"%lx", static_cast<unsigned long>(attempt));
        const std::wstring path = std::wstring(temp) + prefix + name;
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            return path;
        }
        // Another name helps only against a collision. Any other error, such as a missing parent
        // folder, would repeat forever, so it returns an empty path.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return L"";
        }
    }
}

void RemoveTree(const std::wstring& path) {
    std::error_code error;
    // The error code overload keeps a file still in use from throwing; what could not be removed
    // stays behind without notice.
    std::filesystem::remove_all(path, error);
}

bool DirectoryExists(const std::wstring& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::vector<std::wstring> ListDirectory(const std::wstring& directory) {
    std::vector<std::wstring> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        names.push_back(entry.path().filename().wstring());
    }
    // Directory order depends on the file system; sorting by character value lets tests compare
    // against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
    // Binary mode keeps CR LF pairs and 0x1A bytes as they are, which images and logs compared
    // byte by byte need.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool ReadStandinLog(const std::wstring& path, std::vector<StandinRecord>* records,
                    std::string* error) {
    std::string text;
    if (!ReadFileBytes(path, &text)) {
        records->clear();
        // Tells a log that was never written, which is a valid result without records, from one
        // that exists but cannot be opened.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        *error = "the log exists but cannot be read";
        return false;
    }
    return ParseStandinLog(text, records, error);
}

void StopProcess(uint32_t processId) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    // A process that has already gone cannot be opened, and then there is nothing to wait for.
    if (process == nullptr) {
        return;
    }
    TerminateProcess(process, kTerminatedExitCode);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

} // namespace e2e
