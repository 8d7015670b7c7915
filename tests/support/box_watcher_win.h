#pragma once
// Finds the message box another thread or process shows, reads its caption and text and
// presses OK. Test support only.
#include <windows.h>

#include <string>

struct SeenBox {
    bool found = false;
    std::wstring caption;
    std::wstring text;
};

// Polls for a dialog of the standard box class for up to `timeoutMs`; presses OK on it.
inline SeenBox WatchForBox(DWORD timeoutMs) {
    SeenBox seen;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        HWND box = FindWindowW(L"#32770", nullptr);
        if (box != nullptr && IsWindowVisible(box)) {
            wchar_t buffer[2048] = {};
            GetWindowTextW(box, buffer, 2048);
            seen.caption = buffer;
            buffer[0] = L'\0';
            GetDlgItemTextW(box, 0xFFFF, buffer, 2048);
            seen.text = buffer;
            seen.found = true;
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return seen;
        }
        Sleep(50);
    }
    return seen;
}
