// The DLL search restriction's calls, alone in their file: a test program that defines its
// own table links in place of this one.
#include "stub/common/dll_search_win.h"

DllSearchCalls dllSearchCalls = {GetModuleHandleW, GetProcAddress, SetDllDirectoryW,
                                 LoadLibraryExW};
