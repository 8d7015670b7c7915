#include "payload/extraction_win.h"

#include <windows.h>

#include "common/error_codes.h"
#include "common/win32_util_win.h"
#include "payload/payload_record.h"
#include "payload/record_plan.h"

namespace {

int32_t HresultFromLastError() {
    return static_cast<int32_t>(HresultFromWin32(GetLastError()));
}

// One WriteFile straight from the resource's memory; only its own result counts.
// A failed write leaves no half file behind.
BOOL WriteRecordFile(const char* fileName, const uint8_t* data, uint32_t dataSize) {
    ScopedHandle file(CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        return FALSE;
    }
    DWORD written = 0;
    if (WriteFile(file.Get(), data, dataSize, &written, nullptr)) {
        return TRUE;
    }
    LastErrorKeeper keepWriteError;
    file.Reset();
    DeleteFileA(fileName);
    return FALSE;
}

// Called once per RT_RCDATA resource: TRUE goes on, FALSE stops the enumeration with the
// reason in the thread's last-error value. A resource that cannot be reached is skipped.
BOOL CALLBACK ExtractRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) {
        return TRUE;
    }
    HGLOBAL loaded = LoadResource(module, found);
    if (loaded == nullptr) {
        return TRUE;
    }
    const void* bytes = LockResource(loaded);
    if (bytes == nullptr) {
        return TRUE;
    }
    char fileName[kRecordNameCapacity];
    const RecordPlan plan =
        PlanRecord(static_cast<const uint8_t*>(bytes), SizeofResource(module, found), fileName);
    switch (plan.step) {
    case RecordStep::Skip:
        return TRUE;
    case RecordStep::Stop:
        SetLastError(plan.error);
        return FALSE;
    case RecordStep::Write:
        break;
    }
    return WriteRecordFile(fileName, plan.data, plan.dataSize);
}

int32_t ExtractRecords(HMODULE module) {
    if (EnumResourceNamesW(module, RT_RCDATA, ExtractRecord, 0)) {
        return 0;
    }
    return HresultFromLastError();
}

// Relative record names resolve against the current directory, so it is the working
// directory for the time of the enumeration.
int32_t ExtractInWorkingDirectory(HMODULE module, const char16_t* workDir) {
    wchar_t savedDirectory[MAX_PATH] = {};
    if (GetCurrentDirectoryW(MAX_PATH, savedDirectory) == 0) {
        return HresultFromLastError();
    }
    if (!SetCurrentDirectoryW(AsWide(workDir))) {
        return HresultFromLastError();
    }
    const int32_t result = ExtractRecords(module);
    SetCurrentDirectoryW(savedDirectory);
    return result;
}

} // namespace

int32_t ExtractPayload(const char16_t* filePath, const char16_t* workDir) {
    HMODULE module = LoadLibraryExW(AsWide(filePath), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return HresultFromLastError();
    }
    const int32_t result = ExtractInWorkingDirectory(module, workDir);
    FreeLibrary(module);
    return result;
}
