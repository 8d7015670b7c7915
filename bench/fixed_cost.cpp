// Where the stub's fixed cost goes: the steps of a stub run that do not depend on the
// payload, one more per stage, in a program linked as the stub is. Every run makes an empty
// directory in the temporary folder, where the stub would extract; then, by the stage its
// argument text names (each stage does what the one before it does, and one thing more):
//   start        restricts the DLL search to System32, as the stub does first
//   user32       loads user32, as the stub's import of it does at start
//   shell32      loads shell32, as the stub's first shell call does
//   window       makes and destroys the stub's invisible owner window
//   launch       with that window as owner, starts the setup program through
//                ShellExecuteExW from the directory and waits for it, as the stub does
//   createprocess  the same as launch with CreateProcessW instead of ShellExecuteExW
// Everything past kernel32 is bound at run time, so a stage loads only what it uses.
//
//   bench_fixed_cost.exe STAGE SETUP-PROGRAM
//
// The exit code is 0, 87 for an unknown stage, or the last-error value of the step that
// failed. Benchmark tool.
#include <windows.h>

#include <shellapi.h>

namespace {

enum class Stage { Start, User32, Shell32, Window, Launch, CreateProcess };

struct StageName {
    const wchar_t* name;
    Stage stage;
};

constexpr StageName kStages[] = {
    {L"start", Stage::Start},     {L"user32", Stage::User32},
    {L"shell32", Stage::Shell32}, {L"window", Stage::Window},
    {L"launch", Stage::Launch},   {L"createprocess", Stage::CreateProcess},
};

constexpr wchar_t kSetupArguments[] = L"-install -silent ";

// Splits "STAGE PROGRAM" at the first space: `text` keeps the stage, the result is the rest.
wchar_t* SplitAtSpace(wchar_t* text) {
    for (; *text != L'\0'; ++text) {
        if (*text == L' ') {
            *text = L'\0';
            return text + 1;
        }
    }
    return text;
}

bool FindStage(const wchar_t* name, Stage& stage) {
    for (const StageName& entry : kStages) {
        if (lstrcmpW(entry.name, name) == 0) {
            stage = entry.stage;
            return true;
        }
    }
    return false;
}

DWORD MakeDirectory(wchar_t* directory) {
    if (GetTempPathW(MAX_PATH - 16, directory) == 0) {
        return GetLastError();
    }
    lstrcatW(directory, L"fixed-cost");
    return CreateDirectoryW(directory, nullptr) ? ERROR_SUCCESS : GetLastError();
}

template <typename Function> Function Bind(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

DWORD WaitAndClose(HANDLE process) {
    const DWORD result = WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    return result == WAIT_OBJECT_0 ? ERROR_SUCCESS : GetLastError();
}

DWORD ShellLaunch(HMODULE shell32, HWND owner, const wchar_t* program, const wchar_t* directory) {
    auto shellExecute = Bind<decltype(&ShellExecuteExW)>(shell32, "ShellExecuteExW");
    SHELLEXECUTEINFOW record = {};
    record.cbSize = sizeof(record);
    record.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    record.hwnd = owner;
    record.lpVerb = L"open";
    record.lpFile = program;
    record.lpParameters = kSetupArguments;
    record.lpDirectory = directory;
    record.nShow = SW_SHOWNORMAL;
    if (shellExecute == nullptr || !shellExecute(&record)) {
        return GetLastError();
    }
    return WaitAndClose(record.hProcess);
}

DWORD CreateLaunch(const wchar_t* program, const wchar_t* directory) {
    wchar_t line[2 * MAX_PATH] = L"\"";
    lstrcatW(line, program);
    lstrcatW(line, L"\" ");
    lstrcatW(line, kSetupArguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, line, nullptr, nullptr, FALSE, 0, nullptr, directory, &startup,
                        &process)) {
        return GetLastError();
    }
    CloseHandle(process.hThread);
    return WaitAndClose(process.hProcess);
}

// The window, the launch and the window's end, in the stub's order.
DWORD WindowAndLaunch(HMODULE user32, HMODULE shell32, Stage stage, const wchar_t* program,
                      const wchar_t* directory) {
    auto createWindow = Bind<decltype(&CreateWindowExW)>(user32, "CreateWindowExW");
    auto destroyWindow = Bind<decltype(&DestroyWindow)>(user32, "DestroyWindow");
    if (createWindow == nullptr || destroyWindow == nullptr) {
        return GetLastError();
    }
    HWND owner = createWindow(0, L"STATIC", nullptr, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (owner == nullptr) {
        return GetLastError();
    }
    DWORD result = ERROR_SUCCESS;
    if (stage == Stage::Launch) {
        result = ShellLaunch(shell32, owner, program, directory);
    } else if (stage == Stage::CreateProcess) {
        result = CreateLaunch(program, directory);
    }
    destroyWindow(owner);
    return result;
}

// As the stub's first step: every DLL it loads later is looked for in System32 alone.
void RestrictDllSearch() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    auto setDefault = Bind<SetDefaultDllDirectoriesFn>(GetModuleHandleW(L"kernel32.dll"),
                                                       "SetDefaultDllDirectories");
    if (setDefault != nullptr) {
        setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    SetDllDirectoryW(L"");
}

DWORD RunStage(Stage stage, const wchar_t* program) {
    RestrictDllSearch();
    wchar_t directory[MAX_PATH] = {};
    const DWORD made = MakeDirectory(directory);
    if (made != ERROR_SUCCESS || stage == Stage::Start) {
        return made;
    }
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (user32 == nullptr || stage == Stage::User32) {
        return user32 == nullptr ? GetLastError() : ERROR_SUCCESS;
    }
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (shell32 == nullptr || stage == Stage::Shell32) {
        return shell32 == nullptr ? GetLastError() : ERROR_SUCCESS;
    }
    return WindowAndLaunch(user32, shell32, stage, program, directory);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR argumentText, int) {
    const wchar_t* program = SplitAtSpace(argumentText);
    Stage stage = Stage::Start;
    if (!FindStage(argumentText, stage)) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<int>(RunStage(stage, program));
}
