// A global set at run time, which needs an initialiser list entry: in a program linked
// without the C run-time library nothing would run it. Built only for the link-map check.
#include <windows.h>

const DWORD startTicks = GetTickCount();

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return static_cast<int>(startTicks);
}
