#pragma once
// Fault injection over the stub's call tables: while installed, every platform call a run
// makes goes through a wrapper here that counts it, notes the stage of the run it belongs
// to, keeps a ledger of what it hands out and takes back (handles, views, modules, windows,
// heap blocks), and fails it when it is the one call of the run chosen to fail. The message
// box is recorded, never shown. Single-threaded, as the stub is. Test support.
#include <windows.h>

#include <cstdint>

// Every fallible call a run of the stub makes, named by its table and entry.
enum class Call : uint8_t {
    DllSearchGetModuleHandle,
    DllSearchGetProcAddress,
    SetDefaultDllDirectories, // reached through the address DllSearchGetProcAddress gives
    DllSearchSetDllDirectory,
    SystemLibraryLoad,
    SystemGetSystemDirectory,
    SystemGetProcAddress,
    SelfPath,
    TempFolder,
    Format,
    MakeWorkingDirectory,
    RemoveWorkingDirectory,
    ExtractionLoadLibrary,
    SaveCurrentDirectory,
    ChangeCurrentDirectory,
    EnumerateRecords,
    FindRecord,
    SizeRecord,
    LoadRecord,
    LockRecord,
    CreateRecordFile,
    WriteRecordFile,
    CloseRecordFile,
    DeleteRecordFile,
    FreeLibrary,
    // Reached only when the saved directory and the parent were both refused.
    ExtractionSystemDirectory,
    OpenTagFile,
    CreateTagMapping,
    MapTagView,
    GetTagFileSize,
    UnmapTagView,
    CloseTagHandle,
    Allocate,
    Free,
    GetOwnModule,
    CreateOwnerWindow,
    DestroyOwnerWindow,
    StartProgram,
    WaitForProgram,
    GetExitCode,
    CloseProgram,
    LoadReportString,
    ShowBox,
    Count
};

// Where in a run a call is made, in the order of the run.
enum class Stage : uint8_t {
    DllSearch,      // restricting the DLL search, before anything else
    Locate,         // the stub's own path and the temporary folder
    MakeDirectory,  // naming and creating the working directory
    Extract,        // the payload
    ComposeSetup,   // the program paths, the installer tag and the install line
    SetupStart,     // starting and waiting for the setup program
    ComposeUpdater, // the installer tag and the updater program's line
    UpdaterStart,   // starting and waiting for the updater program
    Removal,        // removing the working directory
    Report,         // the failure report
    Count
};

enum class FaultKind : uint8_t {
    WithError,    // the call fails with its typical last-error value
    WithoutError, // the call fails and leaves the last-error value 0
};

const char* CallName(Call call);
const char* StageName(Stage stage);
// The last-error value a failure of the call typically gives; for the shell's directory
// calls also their result.
uint32_t TypicalError(Call call);

// One fallible call of a run: which call, in which stage, and the how-manieth call of its
// kind in that stage (from 1).
struct FaultPoint {
    Call call = Call::Count;
    Stage stage = Stage::Count;
    uint16_t occurrence = 0;
};

bool operator==(const FaultPoint& a, const FaultPoint& b);

// A call of a run chosen to fail: the `at`th fallible call (from 1; 0: none), as `kind` says.
struct Fault {
    uint32_t at = 0;
    FaultKind kind = FaultKind::WithError;
};

// The calls of one run chosen to fail: a first fault, and up to two more on the path it
// opens.
constexpr uint32_t kMaxFaults = 3;
struct Faults {
    Fault at[kMaxFaults];
};

constexpr uint32_t kMaxRunPoints = 512;
constexpr uint32_t kBoxTextCapacity = 1024;
constexpr uint32_t kMaxPrograms = 4;

// What one run did, as the wrappers saw it.
struct RunTrace {
    uint32_t points = 0; // fallible calls made, the injected one included
    FaultPoint trace[kMaxRunPoints];
    uint32_t injected = 0;   // chosen calls that were reached and failed
    uint32_t boxesShown = 0; // message boxes that would have appeared
    wchar_t boxText[kBoxTextCapacity] = {};
    bool workDirAtBox = false;   // whether the working directory existed when the box came
    uint32_t resourcesHeld = 0;  // handles, views, data-file modules and windows not released
    uint32_t heapBlocksHeld = 0; // heap blocks not freed
    uint32_t strayFrees = 0;     // frees of blocks the run did not allocate, or freed twice
    uint32_t childStarts = 0;    // programs the shell started
    // How each program started ended, after the run: its exit code, or kStillRunning.
    uint32_t programExits[kMaxPrograms] = {};
    // The DLL search as the run left it. The sweep keeps the process's own search as it was
    // and plays these process-wide settings per run, so that every run starts from a process
    // that nothing has restricted yet.
    bool searchSystem32Only = false; // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)
    bool currentDirDropped = false;  // SetDllDirectoryW(L"")
    uint32_t preloads = 0;           // loads of system libraries while restricting the search
    // Loads of a library by anything but its System32 path, or, while the search is not
    // System32 alone, without LOAD_WITH_ALTERED_SEARCH_PATH: a planted DLL could answer them.
    uint32_t unsafeLoads = 0;
};

constexpr uint32_t kStillRunning = STILL_ACTIVE;

// Installs the wrappers into every call table for its lifetime and puts the system's
// functions back afterwards. Every program the shell starts (a stand-in) is held once it has
// logged its start, until the stub waits for it: a failed wait is given while the program
// still runs, as a real time-out would leave it.
class FaultInjection {
  public:
    FaultInjection();
    ~FaultInjection();
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

    // Begins a run in which the calls `faults` names fail. GetTickCount gives `tickCount`,
    // which names the working directory `workDir` (checked for when the box comes).
    void BeginRun(const Faults& faults, uint32_t tickCount, const wchar_t* workDir);
    // Ends the run: the programs it started and that still run are let go and waited for,
    // and the wrappers go back to counting nothing.
    const RunTrace& EndRun();
};
