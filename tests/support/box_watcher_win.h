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

// A visible box of the standard box class that belongs to process `processId` and is not
// in `skip` (boxes already pressed may linger a moment); null when there is none.
inline HWND FindBoxOfProcess(DWORD processId, const std::vector<HWND>& skip) {
    struct Search {
        DWORD processId;
        const std::vector<HWND>* skip;
        HWND found;
    } search{processId, &skip, nullptr};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            wchar_t className[16] = {};
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            GetClassNameW(window, className, 16);
            if (owner != s->processId || std::wstring(className) != L"#32770" ||
                !IsWindowVisible(window) ||
                std::find(s->skip->begin(), s->skip->end(), window) != s->skip->end()) {
                return TRUE;
            }
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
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
