#include "tests/sweep/fault_injection_win.h"

#include <cwchar>

#include "stub/common/dll_search_win.h"
#include "stub/common/formatter_win.h"
#include "stub/common/heap_win.h"
#include "stub/common/system_library_win.h"
#include "stub/driver/failure_report_win.h"
#include "stub/driver/installation_win.h"
#include "stub/launch/launcher_win.h"
#include "stub/payload/extraction_win.h"
#include "stub/payload/working_directory_win.h"
#include "stub/tag/mapped_file_win.h"

namespace {

struct CallInfo {
    const char* name;
    uint32_t typicalError;
};

// Indexed by Call. The errors are what each call gives where such a failure is met: a
// locked file (32), a full disk (112), a missing module (126) or function (127), memory
// (8), an invalid handle (6), a cancelled start (1223), ...
const CallInfo kCalls[] = {
    {"dllSearch.getModuleHandle", ERROR_MOD_NOT_FOUND},
    {"dllSearch.getProcAddress", ERROR_PROC_NOT_FOUND},
    {"SetDefaultDllDirectories", ERROR_INVALID_PARAMETER},
    {"dllSearch.setDllDirectory", ERROR_INVALID_PARAMETER},
    {"dllSearch.loadLibraryEx", ERROR_MOD_NOT_FOUND},
    {"systemLibrary.getSystemDirectory", ERROR_NOT_ENOUGH_MEMORY},
    {"systemLibrary.getProcAddress", ERROR_PROC_NOT_FOUND},
    {"installation.getModuleFileName", ERROR_NOT_ENOUGH_MEMORY},
    {"installation.getTempPath", ERROR_PATH_NOT_FOUND},
    {"formatter.formatMessage", ERROR_NOT_ENOUGH_MEMORY},
    {"workingDirectory.shCreateDirectoryEx", ERROR_ACCESS_DENIED},
    {"workingDirectory.shFileOperation", ERROR_ACCESS_DENIED},
    {"extraction.loadLibraryEx", ERROR_SHARING_VIOLATION},
    {"extraction.getCurrentDirectory", ERROR_NOT_ENOUGH_MEMORY},
    {"extraction.setCurrentDirectory", ERROR_FILE_NOT_FOUND},
    {"extraction.enumResourceNames", ERROR_RESOURCE_DATA_NOT_FOUND},
    {"extraction.findResource", ERROR_RESOURCE_NAME_NOT_FOUND},
    {"extraction.sizeofResource", ERROR_RESOURCE_DATA_NOT_FOUND},
    {"extraction.loadResource", ERROR_NOT_ENOUGH_MEMORY},
    {"extraction.lockResource", ERROR_NOT_ENOUGH_MEMORY},
    {"extraction.createFile", ERROR_ACCESS_DENIED},
    {"extraction.writeFile", ERROR_DISK_FULL},
    {"extraction.closeHandle", ERROR_INVALID_HANDLE},
    {"extraction.deleteFile", ERROR_ACCESS_DENIED},
    {"extraction.freeLibrary", ERROR_INVALID_HANDLE},
    {"extraction.getSystemDirectory", ERROR_NOT_ENOUGH_MEMORY},
    {"mappedFile.createFile", ERROR_SHARING_VIOLATION},
    {"mappedFile.createFileMapping", ERROR_NOT_ENOUGH_MEMORY},
    {"mappedFile.mapViewOfFile", ERROR_NOT_ENOUGH_MEMORY},
    {"mappedFile.getFileSizeEx", ERROR_INVALID_HANDLE},
    {"mappedFile.unmapViewOfFile", ERROR_INVALID_ADDRESS},
    {"mappedFile.closeHandle", ERROR_INVALID_HANDLE},
    {"heap.heapAlloc", ERROR_NOT_ENOUGH_MEMORY},
    {"heap.heapFree", ERROR_INVALID_PARAMETER},
    {"launcher.getModuleHandle", ERROR_MOD_NOT_FOUND},
    {"launcher.createWindowEx", ERROR_NO_MORE_USER_HANDLES},
    {"launcher.destroyWindow", ERROR_INVALID_WINDOW_HANDLE},
    {"launcher.shellExecuteEx", ERROR_CANCELLED},
    {"launcher.waitForSingleObjectEx", ERROR_INVALID_HANDLE},
    {"launcher.getExitCodeProcess", ERROR_INVALID_HANDLE},
    {"launcher.closeHandle", ERROR_INVALID_HANDLE},
    {"report.loadString", ERROR_RESOURCE_NAME_NOT_FOUND},
    {"report.messageBox", ERROR_NOT_ENOUGH_MEMORY},
};
static_assert(sizeof(kCalls) / sizeof(kCalls[0]) == static_cast<size_t>(Call::Count),
              "one entry per call");

const char* const kStageNames[] = {
    "DLL search",
    "locate",
    "create directory",
    "extract",
    "compose setup line",
    "setup start",
    "compose updater line",
    "updater start",
    "removal",
    "report",
};
static_assert(sizeof(kStageNames) / sizeof(kStageNames[0]) == static_cast<size_t>(Stage::Count),
              "one name per stage");

// The system's tables, as they were before the wrappers went in.
struct SystemCalls {
    DllSearchCalls dllSearch;
    SystemLibraryCalls systemLibrary;
    InstallationCalls installation;
    FormatterCalls formatter;
    WorkingDirectoryCalls workingDirectory;
    ExtractionCalls extraction;
    MappedFileCalls mappedFile;
    HeapCalls heap;
    LauncherCalls launcher;
    ReportCalls report;
};

// What the run's calls handed out and have not taken back, by address. No allocation: a
// ledger past its capacity still counts what it can no longer name.
template <uint32_t kCapacity> struct Ledger {
    const void* held[kCapacity] = {};
    uint32_t count = 0;

    void Add(const void* entry) {
        if (count < kCapacity) {
            held[count] = entry;
        }
        ++count;
    }

    // Whether `entry` was held; it is not any longer.
    bool Remove(const void* entry) {
        const uint32_t named = count < kCapacity ? count : kCapacity;
        for (uint32_t i = 0; i < named; ++i) {
            if (held[i] == entry) {
                held[i] = held[named - 1];
                --count;
                return true;
            }
        }
        return false;
    }
};

// The state of the run in progress. No allocation here or in any wrapper: every heap
// block of a run must be the stub's own.
struct Sweep {
    SystemCalls system;
    bool active = false;
    Faults faults;
    uint32_t tickCount = 0;
    const wchar_t* workDir = nullptr;
    Stage stage = Stage::DllSearch;
    uint32_t launches = 0;
    uint16_t occurrences[static_cast<size_t>(Stage::Count)][static_cast<size_t>(Call::Count)] = {};
    Ledger<64> resources;
    // Blocks alive at once; a run holds a few, the tag and the report's text among them.
    Ledger<256> heapBlocks;
    uint32_t strayFrees = 0;
    RunTrace trace;
    // The programs started, as handles of the sweep's own.
    HANDLE programs[kMaxPrograms] = {};
};

Sweep sweep;

// What the whole sweep shares: the events that hold the programs started (see
// STANDIN_HOLD in the stand-ins) and the system directory, where every system library must
// come from.
struct Shared {
    HANDLE held = nullptr;    // set by a program once it has logged its start
    HANDLE release = nullptr; // lets the held programs end
    wchar_t systemDirectory[MAX_PATH] = {};
};

Shared shared;

// Counts a fallible call and tells whether it is one to fail; if so, the last-error value
// is set as that fault's kind says.
bool Inject(Call call) {
    if (!sweep.active) {
        return false;
    }
    uint16_t& occurrence =
        sweep.occurrences[static_cast<size_t>(sweep.stage)][static_cast<size_t>(call)];
    ++occurrence;
    RunTrace& trace = sweep.trace;
    if (trace.points < kMaxRunPoints) {
        trace.trace[trace.points] = FaultPoint{call, sweep.stage, occurrence};
    }
    ++trace.points;
    for (const Fault& fault : sweep.faults.at) {
        if (fault.at == trace.points) {
            ++trace.injected;
            SetLastError(fault.kind == FaultKind::WithError ? TypicalError(call) : ERROR_SUCCESS);
            return true;
        }
    }
    return false;
}

void EnterStage(Stage stage) {
    if (sweep.active) {
        sweep.stage = stage;
    }
}

// The ledger of what the run's calls hand out and take back.
void Hold(const void* resource) {
    if (sweep.active && resource != nullptr) {
        sweep.resources.Add(resource);
    }
}

void Release(const void* resource) {
    if (sweep.active) {
        sweep.resources.Remove(resource);
    }
}

// A release that fails has still released: a close that reports failure leaves nothing
// the caller could close again. So the wrappers of releasing calls release first and then
// report the failure.
BOOL ReleaseResult(Call call, BOOL released) {
    return Inject(call) ? FALSE : released;
}

// The DLL search restriction.

HMODULE WINAPI DllSearchGetModuleHandle(LPCWSTR name) {
    EnterStage(Stage::DllSearch);
    if (Inject(Call::DllSearchGetModuleHandle)) {
        return nullptr;
    }
    return sweep.system.dllSearch.getModuleHandle(name);
}

// The process-wide settings of the DLL search are played, not made: once made, the
// default directories cannot be put back (Windows has no call for it), and a run after one
// that made them could not show what a failure to make them leaves. The run's trace keeps
// them, and every system library's load is judged by them.
BOOL WINAPI SetDefaultDllDirectoriesWrapper(DWORD flags) {
    if (Inject(Call::SetDefaultDllDirectories)) {
        return FALSE;
    }
    sweep.trace.searchSystem32Only = flags == LOAD_LIBRARY_SEARCH_SYSTEM32;
    return TRUE;
}

// The function the restriction looks up is called through the address it gets here, so
// that call is swept too.
FARPROC WINAPI DllSearchGetProcAddress(HMODULE module, LPCSTR name) {
    if (Inject(Call::DllSearchGetProcAddress)) {
        return nullptr;
    }
    const FARPROC found = sweep.system.dllSearch.getProcAddress(module, name);
    if (found == nullptr || lstrcmpA(name, "SetDefaultDllDirectories") != 0) {
        return found;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(SetDefaultDllDirectoriesWrapper));
}

BOOL WINAPI DllSearchSetDllDirectory(LPCWSTR path) {
    if (Inject(Call::DllSearchSetDllDirectory)) {
        return FALSE;
    }
    sweep.trace.currentDirDropped = path != nullptr && path[0] == L'\0';
    return TRUE;
}

// Whether `path` names a file directly in the system directory.
bool InSystemDirectory(LPCWSTR path) {
    const int length = lstrlenW(shared.systemDirectory);
    return length > 0 && _wcsnicmp(path, shared.systemDirectory, length) == 0 &&
           path[length] == L'\\' && wcschr(path + length + 1, L'\\') == nullptr;
}

HMODULE WINAPI SystemLibraryLoad(LPCWSTR path, HANDLE file, DWORD flags) {
    if (sweep.active) {
        const bool altered = (flags & LOAD_WITH_ALTERED_SEARCH_PATH) != 0;
        if (!InSystemDirectory(path) || !(sweep.trace.searchSystem32Only || altered)) {
            ++sweep.trace.unsafeLoads;
        }
    }
    if (Inject(Call::SystemLibraryLoad)) {
        return nullptr;
    }
    return sweep.system.dllSearch.loadLibraryEx(path, file, flags);
}

// Every system library's load begins here: while the search is being restricted, those are
// the fallback's preloads.
UINT WINAPI SystemGetSystemDirectory(LPWSTR buffer, UINT capacity) {
    if (sweep.active && sweep.stage == Stage::DllSearch) {
        ++sweep.trace.preloads;
    }
    if (Inject(Call::SystemGetSystemDirectory)) {
        return 0;
    }
    return sweep.system.systemLibrary.getSystemDirectory(buffer, capacity);
}

FARPROC WINAPI SystemGetProcAddress(HMODULE module, LPCSTR name) {
    if (Inject(Call::SystemGetProcAddress)) {
        return nullptr;
    }
    return sweep.system.systemLibrary.getProcAddress(module, name);
}

// The sequence and the formatter.

DWORD WINAPI GetModuleFileNameWrapper(HMODULE module, LPWSTR buffer, DWORD capacity) {
    EnterStage(Stage::Locate);
    if (Inject(Call::SelfPath)) {
        return 0;
    }
    return sweep.system.installation.getModuleFileName(module, buffer, capacity);
}

DWORD WINAPI GetTempPathWrapper(DWORD capacity, LPWSTR buffer) {
    if (Inject(Call::TempFolder)) {
        return 0;
    }
    return sweep.system.installation.getTempPath(capacity, buffer);
}

DWORD WINAPI FormatMessageWrapper(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                                  LPWSTR buffer, DWORD capacity, va_list* args) {
    if (Inject(Call::Format)) {
        return 0;
    }
    return sweep.system.formatter.formatMessage(flags, source, id, language, buffer, capacity,
                                                args);
}

// The working directory. GetTickCount cannot fail: it names the run's directory.

DWORD WINAPI GetTickCountWrapper() {
    EnterStage(Stage::MakeDirectory);
    return sweep.active ? sweep.tickCount : sweep.system.workingDirectory.getTickCount();
}

int WINAPI CreateDirectoryWrapper(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
    if (Inject(Call::MakeWorkingDirectory)) {
        return static_cast<int>(TypicalError(Call::MakeWorkingDirectory));
    }
    return sweep.system.workingDirectory.shCreateDirectoryEx(window, path, security);
}

// A running program's file cannot be deleted, nor a process's current directory removed:
// wine refuses both as Windows does, so the removal is the system's own.
int WINAPI RemoveDirectoryWrapper(SHFILEOPSTRUCTW* operation) {
    EnterStage(Stage::Removal);
    if (Inject(Call::RemoveWorkingDirectory)) {
        return static_cast<int>(TypicalError(Call::RemoveWorkingDirectory));
    }
    return sweep.system.workingDirectory.shFileOperation(operation);
}

// The extraction.

HMODULE WINAPI ExtractionLoadLibrary(LPCWSTR path, HANDLE file, DWORD flags) {
    EnterStage(Stage::Extract);
    if (Inject(Call::ExtractionLoadLibrary)) {
        return nullptr;
    }
    const HMODULE module = sweep.system.extraction.loadLibraryEx(path, file, flags);
    Hold(module);
    return module;
}

DWORD WINAPI GetCurrentDirectoryWrapper(DWORD capacity, LPWSTR buffer) {
    if (Inject(Call::SaveCurrentDirectory)) {
        return 0;
    }
    return sweep.system.extraction.getCurrentDirectory(capacity, buffer);
}

BOOL WINAPI SetCurrentDirectoryWrapper(LPCWSTR path) {
    if (Inject(Call::ChangeCurrentDirectory)) {
        return FALSE;
    }
    return sweep.system.extraction.setCurrentDirectory(path);
}

BOOL WINAPI EnumResourceNamesWrapper(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback,
                                     LONG_PTR extra) {
    if (Inject(Call::EnumerateRecords)) {
        return FALSE;
    }
    return sweep.system.extraction.enumResourceNames(module, type, callback, extra);
}

HRSRC WINAPI FindResourceWrapper(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (Inject(Call::FindRecord)) {
        return nullptr;
    }
    return sweep.system.extraction.findResource(module, name, type);
}

DWORD WINAPI SizeofResourceWrapper(HMODULE module, HRSRC resource) {
    if (Inject(Call::SizeRecord)) {
        return 0;
    }
    return sweep.system.extraction.sizeofResource(module, resource);
}

HGLOBAL WINAPI LoadResourceWrapper(HMODULE module, HRSRC resource) {
    if (Inject(Call::LoadRecord)) {
        return nullptr;
    }
    return sweep.system.extraction.loadResource(module, resource);
}

LPVOID WINAPI LockResourceWrapper(HGLOBAL loaded) {
    if (Inject(Call::LockRecord)) {
        return nullptr;
    }
    return sweep.system.extraction.lockResource(loaded);
}

HANDLE WINAPI CreateRecordFile(LPCSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE model) {
    if (Inject(Call::CreateRecordFile)) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = sweep.system.extraction.createFile(name, access, share, security,
                                                           disposition, flags, model);
    if (file != INVALID_HANDLE_VALUE) {
        Hold(file);
    }
    return file;
}

BOOL WINAPI WriteRecordFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
    if (Inject(Call::WriteRecordFile)) {
        *written = 0;
        return FALSE;
    }
    return sweep.system.extraction.writeFile(file, data, size, written, overlapped);
}

BOOL WINAPI CloseRecordFile(HANDLE file) {
    const BOOL closed = sweep.system.extraction.closeHandle(file);
    Release(file);
    return ReleaseResult(Call::CloseRecordFile, closed);
}

// A file that cannot be deleted stays; the directory's removal takes it.
BOOL WINAPI DeleteRecordFile(LPCSTR name) {
    if (Inject(Call::DeleteRecordFile)) {
        return FALSE;
    }
    return sweep.system.extraction.deleteFile(name);
}

UINT WINAPI ExtractionSystemDirectory(LPWSTR buffer, UINT capacity) {
    if (Inject(Call::ExtractionSystemDirectory)) {
        return 0;
    }
    return sweep.system.extraction.getSystemDirectory(buffer, capacity);
}

BOOL WINAPI FreeLibraryWrapper(HMODULE module) {
    const BOOL freed = sweep.system.extraction.freeLibrary(module);
    Release(module);
    const BOOL result = ReleaseResult(Call::FreeLibrary, freed);
    EnterStage(Stage::ComposeSetup);
    return result;
}

// The installer tag.

HANDLE WINAPI OpenTagFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
    if (Inject(Call::OpenTagFile)) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = sweep.system.mappedFile.createFile(path, access, share, security,
                                                           disposition, flags, model);
    if (file != INVALID_HANDLE_VALUE) {
        Hold(file);
    }
    return file;
}

HANDLE WINAPI CreateTagMapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection,
                               DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
    if (Inject(Call::CreateTagMapping)) {
        return nullptr;
    }
    const HANDLE mapping = sweep.system.mappedFile.createFileMapping(file, security, protection,
                                                                     sizeHigh, sizeLow, name);
    Hold(mapping);
    return mapping;
}

LPVOID WINAPI MapTagView(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                         SIZE_T size) {
    if (Inject(Call::MapTagView)) {
        return nullptr;
    }
    const LPVOID view =
        sweep.system.mappedFile.mapViewOfFile(mapping, access, offsetHigh, offsetLow, size);
    Hold(view);
    return view;
}

BOOL WINAPI GetTagFileSize(HANDLE file, PLARGE_INTEGER size) {
    if (Inject(Call::GetTagFileSize)) {
        return FALSE;
    }
    return sweep.system.mappedFile.getFileSizeEx(file, size);
}

BOOL WINAPI UnmapTagView(LPCVOID view) {
    const BOOL unmapped = sweep.system.mappedFile.unmapViewOfFile(view);
    Release(view);
    return ReleaseResult(Call::UnmapTagView, unmapped);
}

BOOL WINAPI CloseTagHandle(HANDLE handle) {
    const BOOL closed = sweep.system.mappedFile.closeHandle(handle);
    Release(handle);
    return ReleaseResult(Call::CloseTagHandle, closed);
}

// The heap.

// A block freed that the run did not hand out, or twice, is counted on its own: set off
// against the count of blocks it would hide a leak.
void ReleaseBlock(const void* block) {
    if (sweep.active && block != nullptr && !sweep.heapBlocks.Remove(block)) {
        ++sweep.strayFrees;
    }
}

LPVOID WINAPI HeapAllocWrapper(HANDLE heap, DWORD flags, SIZE_T size) {
    if (Inject(Call::Allocate)) {
        return nullptr;
    }
    const LPVOID block = sweep.system.heap.heapAlloc(heap, flags, size);
    if (sweep.active && block != nullptr) {
        sweep.heapBlocks.Add(block);
    }
    return block;
}

BOOL WINAPI HeapFreeWrapper(HANDLE heap, DWORD flags, LPVOID block) {
    ReleaseBlock(block);
    const BOOL freed = sweep.system.heap.heapFree(heap, flags, block);
    return ReleaseResult(Call::Free, freed);
}

// The launcher. Each start begins with the module handle for the owner window.

HMODULE WINAPI LauncherGetModuleHandle(LPCWSTR name) {
    EnterStage(sweep.launches++ == 0 ? Stage::SetupStart : Stage::UpdaterStart);
    if (Inject(Call::GetOwnModule)) {
        return nullptr;
    }
    return sweep.system.launcher.getModuleHandle(name);
}

HWND WINAPI CreateOwnerWindow(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x,
                              int y, int width, int height, HWND parent, HMENU menu,
                              HINSTANCE instance, LPVOID parameter) {
    if (Inject(Call::CreateOwnerWindow)) {
        return nullptr;
    }
    const HWND window = sweep.system.launcher.createWindowEx(
        exStyle, className, title, style, x, y, width, height, parent, menu, instance, parameter);
    Hold(window);
    return window;
}

BOOL WINAPI DestroyOwnerWindow(HWND window) {
    const BOOL destroyed = sweep.system.launcher.destroyWindow(window);
    Release(window);
    return ReleaseResult(Call::DestroyOwnerWindow, destroyed);
}

// Keeps a handle of the sweep's own to a program started, so that after the run the sweep
// can see how it ended.
void KeepProgram(const SHELLEXECUTEINFOW& record) {
    const uint32_t index = sweep.trace.childStarts - 1;
    if (index >= kMaxPrograms || record.hProcess == nullptr) {
        return;
    }
    DuplicateHandle(GetCurrentProcess(), record.hProcess, GetCurrentProcess(),
                    &sweep.programs[index], SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    0);
}

BOOL WINAPI ShellExecuteWrapper(SHELLEXECUTEINFOW* record) {
    if (Inject(Call::StartProgram)) {
        return FALSE;
    }
    ResetEvent(shared.held);
    ResetEvent(shared.release);
    const BOOL started = sweep.system.launcher.shellExecuteEx(record);
    if (started && sweep.active) {
        ++sweep.trace.childStarts;
        Hold(record->hProcess);
        KeepProgram(*record);
    }
    return started;
}

// A failed wait is given while the program still runs (held once it has logged its start),
// as a real time-out leaves it; otherwise the program is let go and waited for.
DWORD WINAPI WaitForProgram(HANDLE process, DWORD timeout, BOOL alertable) {
    if (Inject(Call::WaitForProgram)) {
        WaitForSingleObject(shared.held, 30000);
        return WAIT_FAILED;
    }
    SetEvent(shared.release);
    return sweep.system.launcher.waitForSingleObjectEx(process, timeout, alertable);
}

BOOL WINAPI GetExitCodeWrapper(HANDLE process, LPDWORD code) {
    if (Inject(Call::GetExitCode)) {
        return FALSE;
    }
    return sweep.system.launcher.getExitCodeProcess(process, code);
}

BOOL WINAPI CloseProgram(HANDLE process) {
    const BOOL closed = sweep.system.launcher.closeHandle(process);
    Release(process);
    const BOOL result = ReleaseResult(Call::CloseProgram, closed);
    if (sweep.active && sweep.stage == Stage::SetupStart) {
        sweep.stage = Stage::ComposeUpdater;
    }
    return result;
}

// The report. The box is recorded, never shown.

int WINAPI LoadStringWrapper(HINSTANCE instance, UINT id, LPWSTR buffer, int capacity) {
    EnterStage(Stage::Report);
    if (Inject(Call::LoadReportString)) {
        return 0;
    }
    return sweep.system.report.loadString(instance, id, buffer, capacity);
}

int WINAPI RecordedMessageBox(HWND, LPCWSTR text, LPCWSTR, UINT) {
    if (Inject(Call::ShowBox)) {
        return 0;
    }
    RunTrace& trace = sweep.trace;
    ++trace.boxesShown;
    lstrcpynW(trace.boxText, text, kBoxTextCapacity);
    trace.workDirAtBox =
        sweep.workDir != nullptr && GetFileAttributesW(sweep.workDir) != INVALID_FILE_ATTRIBUTES;
    return IDOK;
}

void InstallWrappers() {
    dllSearchCalls = {DllSearchGetModuleHandle, DllSearchGetProcAddress, DllSearchSetDllDirectory,
                      SystemLibraryLoad};
    systemLibraryCalls = {SystemGetSystemDirectory, SystemGetProcAddress};
    installationCalls = {GetModuleFileNameWrapper, GetTempPathWrapper};
    formatterCalls = {FormatMessageWrapper};
    workingDirectoryCalls = {GetTickCountWrapper, CreateDirectoryWrapper, RemoveDirectoryWrapper};
    extractionCalls = {
        ExtractionLoadLibrary,
        GetCurrentDirectoryWrapper,
        SetCurrentDirectoryWrapper,
        EnumResourceNamesWrapper,
        CreateRecordFile,
        WriteRecordFile,
        FindResourceWrapper,
        SizeofResourceWrapper,
        LoadResourceWrapper,
        LockResourceWrapper,
        CloseRecordFile,
        DeleteRecordFile,
        FreeLibraryWrapper,
        ExtractionSystemDirectory,
    };
    mappedFileCalls = {OpenTagFile,    CreateTagMapping, MapTagView,
                       GetTagFileSize, UnmapTagView,     CloseTagHandle};
    heapCalls = {HeapAllocWrapper, HeapFreeWrapper};
    launcherCalls = {
        LauncherGetModuleHandle, CreateOwnerWindow,  DestroyOwnerWindow, ShellExecuteWrapper,
        WaitForProgram,          GetExitCodeWrapper, CloseProgram};
    reportCalls = {LoadStringWrapper, RecordedMessageBox};
}

} // namespace

const char* CallName(Call call) {
    return kCalls[static_cast<size_t>(call)].name;
}

const char* StageName(Stage stage) {
    return kStageNames[static_cast<size_t>(stage)];
}

uint32_t TypicalError(Call call) {
    return kCalls[static_cast<size_t>(call)].typicalError;
}

bool operator==(const FaultPoint& a, const FaultPoint& b) {
    return a.call == b.call && a.stage == b.stage && a.occurrence == b.occurrence;
}

FaultInjection::FaultInjection() {
    wchar_t name[64];
    wsprintfW(name, L"fault-sweep-hold-%lu", GetCurrentProcessId());
    wchar_t event[80];
    wsprintfW(event, L"%s.held", name);
    shared.held = CreateEventW(nullptr, FALSE, FALSE, event);
    wsprintfW(event, L"%s.release", name);
    shared.release = CreateEventW(nullptr, TRUE, FALSE, event);
    SetEnvironmentVariableW(L"STANDIN_HOLD", name);
    GetSystemDirectoryW(shared.systemDirectory, MAX_PATH);
    sweep.system = {dllSearchCalls,        systemLibraryCalls, installationCalls, formatterCalls,
                    workingDirectoryCalls, extractionCalls,    mappedFileCalls,   heapCalls,
                    launcherCalls,         reportCalls};
    InstallWrappers();
}

FaultInjection::~FaultInjection() {
    const SystemCalls& system = sweep.system;
    dllSearchCalls = system.dllSearch;
    systemLibraryCalls = system.systemLibrary;
    installationCalls = system.installation;
    formatterCalls = system.formatter;
    workingDirectoryCalls = system.workingDirectory;
    extractionCalls = system.extraction;
    mappedFileCalls = system.mappedFile;
    heapCalls = system.heap;
    launcherCalls = system.launcher;
    reportCalls = system.report;
    SetEnvironmentVariableW(L"STANDIN_HOLD", nullptr);
    CloseHandle(shared.held);
    CloseHandle(shared.release);
}

void FaultInjection::BeginRun(const Faults& faults, uint32_t tickCount, const wchar_t* workDir) {
    const SystemCalls system = sweep.system;
    sweep = Sweep{};
    sweep.system = system;
    sweep.faults = faults;
    sweep.tickCount = tickCount;
    sweep.workDir = workDir;
    sweep.active = true;
}

// Lets the programs the run started go, and notes how each ended. A program that does not
// end within a minute is noted as still running.
void SeeProgramsEnd() {
    SetEvent(shared.release);
    for (uint32_t i = 0; i < kMaxPrograms; ++i) {
        if (sweep.programs[i] == nullptr) {
            continue;
        }
        DWORD code = kStillRunning;
        if (WaitForSingleObject(sweep.programs[i], 60000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(sweep.programs[i], &code)) {
            code = kStillRunning;
        }
        sweep.trace.programExits[i] = code;
        CloseHandle(sweep.programs[i]);
        sweep.programs[i] = nullptr;
    }
}

const RunTrace& FaultInjection::EndRun() {
    sweep.active = false;
    SeeProgramsEnd();
    sweep.trace.resourcesHeld = sweep.resources.count;
    sweep.trace.heapBlocksHeld = sweep.heapBlocks.count;
    sweep.trace.strayFrees = sweep.strayFrees;
    return sweep.trace;
}
