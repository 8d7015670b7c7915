#pragma once
// Finds the message box another thread or process shows, reads its caption and text and
// presses OK. Test support only.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

struct SeenBox {
    bool found = false;
    std::wstring caption;
    std::wstring text;
};

// The caption and the message text of a standard message box.
inline SeenBox ReadBox(HWND box) {
    SeenBox seen;
    wchar_t buffer[2048] = {};
    GetWindowTextW(box, buffer, 2048);
    seen.caption = buffer;
    buffer[0] = L'\0';
    GetDlgItemTextW(box, 0xFFFF, buffer, 2048);
    seen.text = buffer;
    seen.found = true;
    return seen;
}

inline void PressOk(HWND box) {
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

struct BoxSearch {
    DWORD processId;
    const std::vector<HWND>* skip;
    HWND found;
};

inline BOOL CALLBACK MatchBoxOfProcess(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<BoxSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    const bool skipped =
        std::find(search->skip->begin(), search->skip->end(), window) != search->skip->end();
    if (owner != search->processId || std::wstring(className) != L"#32770" ||
        !IsWindowVisible(window) || skipped) {
        return TRUE;
    }
    search->found = window;
    return FALSE;
}

// A visible box of the standard box class that belongs to process `processId` and is not
// in `skip` (boxes already pressed may linger a moment); null when there is none.
inline HWND FindBoxOfProcess(DWORD processId, const std::vector<HWND>& skip) {
    BoxSearch search{processId, &skip, nullptr};
    EnumWindows(MatchBoxOfProcess, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Polls for a dialog of the standard box class for up to `timeoutMs`; presses OK on it.
inline SeenBox WatchForBox(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        HWND box = FindWindowW(L"#32770", nullptr);
        if (box != nullptr && IsWindowVisible(box)) {
            SeenBox seen = ReadBox(box);
            PressOk(box);
            return seen;
        }
        Sleep(50);
    }
    return SeenBox();
}
