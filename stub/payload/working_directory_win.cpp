#include "stub/payload/working_directory_win.h"

#include "stub/common/error_codes.h"
#include "stub/common/shell32_win.h"
#include "stub/common/win32_util_win.h"
#include "stub/payload/working_directory.h"

WorkingDirectoryCalls workingDirectoryCalls = {GetTickCount, BoundSHCreateDirectoryExW,
                                               BoundSHFileOperationW};

uint32_t CreateWorkingDirectory(const char16_t* tempPath, char16_t* workDir) {
    return CreateWorkingDirectoryAt(tempPath, workingDirectoryCalls.getTickCount(), workDir);
}

uint32_t CreateWorkingDirectoryAt(const char16_t* tempPath, uint32_t tickCount, char16_t* workDir) {
    const uint32_t composed = ComposeWorkingDirectoryName(tempPath, tickCount, workDir);
    if (composed != kErrorSuccess) {
        return composed;
    }
    ClearLastError();
    const int created =
        workingDirectoryCalls.shCreateDirectoryEx(nullptr, AsWide(workDir), nullptr);
    if (created == ERROR_SUCCESS) {
        return kErrorSuccess;
    }
    // The thread's last-error value is the error; Microsoft documents only the shell's own
    // result, though, so that stands in when the shell left no last-error value.
    const DWORD lastError = GetLastError();
    return lastError != ERROR_SUCCESS ? lastError : static_cast<uint32_t>(created);
}

bool RemoveWorkingDirectory(const char16_t* workDir) {
    char16_t list[kComposedPathCapacity] = {};
    if (!BuildDeleteList(workDir, list)) {
        return false;
    }
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = AsWide(list);
    // No FOF_ALLOWUNDO: deleted for good, not moved to the Recycle Bin.
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    return workingDirectoryCalls.shFileOperation(&operation) == 0;
}
