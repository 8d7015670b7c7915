#include "stub/payload/extraction_win.h"

#include "stub/common/error_codes.h"
#include "stub/common/path_limits.h"
#include "stub/common/win32_util_win.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/record_plan.h"

ExtractionCalls extractionCalls = {
    LoadLibraryExW, GetCurrentDirectoryW, SetCurrentDirectoryW, EnumResourceNamesW,  CreateFileA,
    WriteFile,      FindResourceW,        SizeofResource,       LoadResource,        LockResource,
    CloseHandle,    DeleteFileA,          FreeLibrary,          GetSystemDirectoryW,
};

namespace {

int32_t HresultFromLastFailure() {
    return static_cast<int32_t>(HresultFromWin32(LastFailure()));
}

// One WriteFile straight from the resource's memory. 0, or the reason it fell short.
uint32_t WriteWholeData(HANDLE file, const uint8_t* data, uint32_t dataSize) {
    DWORD written = 0;
    ClearLastError();
    if (!extractionCalls.writeFile(file, data, dataSize, &written, nullptr)) {
        return LastFailure();
    }
    // Only a disk that filled up part-way leaves a file write short.
    return written == dataSize ? kErrorSuccess : kErrorDiskFull;
}

// 0, or the reason the record's file could not be written. A file whose write failed is
// deleted, so no half file is left behind.
uint32_t WriteRecordFile(const char* fileName, const uint8_t* data, uint32_t dataSize) {
    ClearLastError();
    ScopedHandle file(extractionCalls.createFile(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                      extractionCalls.closeHandle);
    if (!file.Valid()) {
        return LastFailure();
    }
    const uint32_t error = WriteWholeData(file.Get(), data, dataSize);
    if (error != kErrorSuccess) {
        file.Reset();
        extractionCalls.deleteFile(fileName);
    }
    return error;
}

// The bytes of a resource the enumeration listed, or null with the reason as the last-error
// value (0 when the failed call left none). A resource that is listed but cannot be reached
// is a failed call, not a resource to skip: every RT_RCDATA resource of a stub may be a
// payload file.
const uint8_t* ReachResource(HMODULE module, LPCWSTR type, LPCWSTR name, uint32_t& size) {
    ClearLastError();
    HRSRC found = extractionCalls.findResource(module, name, type);
    if (found == nullptr) {
        return nullptr;
    }
    ClearLastError();
    size = extractionCalls.sizeofResource(module, found);
    if (size == 0) {
        return nullptr;
    }
    ClearLastError();
    HGLOBAL loaded = extractionCalls.loadResource(module, found);
    if (loaded == nullptr) {
        return nullptr;
    }
    ClearLastError();
    return static_cast<const uint8_t*>(extractionCalls.lockResource(loaded));
}

// 0 when the resource was written or skipped (it is no record); otherwise the reason that
// stops the extraction.
uint32_t ExtractResource(HMODULE module, LPCWSTR type, LPCWSTR name) {
    uint32_t size = 0;
    const uint8_t* bytes = ReachResource(module, type, name, size);
    if (bytes == nullptr) {
        return LastFailure();
    }
    char fileName[kRecordNameCapacity];
    const RecordPlan plan = PlanRecord(bytes, size, fileName);
    switch (plan.step) {
    case RecordStep::Skip:
        return kErrorSuccess;
    case RecordStep::Stop:
        return plan.error;
    case RecordStep::Write:
        break;
    }
    return WriteRecordFile(fileName, plan.data, plan.dataSize);
}

// Called once per RT_RCDATA resource: TRUE goes on; FALSE stops the enumeration, with the
// reason in the uint32_t that the extra value points to.
BOOL CALLBACK ExtractRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR stopReason) {
    const uint32_t error = ExtractResource(module, type, name);
    if (error == kErrorSuccess) {
        return TRUE;
    }
    *reinterpret_cast<uint32_t*>(stopReason) = error;
    return FALSE;
}

int32_t ExtractRecords(HMODULE module) {
    uint32_t stopReason = kErrorSuccess;
    ClearLastError();
    if (extractionCalls.enumResourceNames(module, RT_RCDATA, ExtractRecord,
                                          reinterpret_cast<LONG_PTR>(&stopReason))) {
        return 0;
    }
    // A record that stopped the enumeration gave its reason; Windows has by then replaced
    // the last-error value with 15106 (ERROR_RESOURCE_ENUM_USER_STOP).
    if (stopReason != kErrorSuccess) {
        return static_cast<int32_t>(HresultFromWin32(stopReason));
    }
    return HresultFromLastFailure();
}

// Sets the current directory from before the extraction back. Where that cannot be done
// (too long for a process without long paths, or removed meanwhile), the current directory
// is still the working directory, and the process moves to its parent: Windows would not
// remove a directory that is some process's current one. Where the parent is refused as
// well (its access taken away meanwhile), the system directory, which every process may
// enter, is the last place to go.
void LeaveWorkingDirectory(const wchar_t* savedDirectory) {
    if (extractionCalls.setCurrentDirectory(savedDirectory) ||
        extractionCalls.setCurrentDirectory(L"..")) {
        return;
    }
    wchar_t systemDirectory[kPathCapacity] = {};
    const UINT length = extractionCalls.getSystemDirectory(systemDirectory, kPathCapacity);
    if (length > 0 && length < kPathCapacity) {
        extractionCalls.setCurrentDirectory(systemDirectory);
    }
}

// Relative record names resolve against the current directory, so it is the working
// directory for the time of the enumeration. The one it replaces is saved whatever its
// length: a process started from a deep folder (where long paths are enabled) has one of
// MAX_PATH characters or more. No Windows path is longer than the buffer; were one, the
// buffer would stay empty, which cannot be set back.
int32_t ExtractInWorkingDirectory(HMODULE module, const char16_t* workDir) {
    wchar_t savedDirectory[kLongPathCapacity] = {};
    ClearLastError();
    if (extractionCalls.getCurrentDirectory(kLongPathCapacity, savedDirectory) == 0) {
        return HresultFromLastFailure();
    }
    ClearLastError();
    if (!extractionCalls.setCurrentDirectory(AsWide(workDir))) {
        return HresultFromLastFailure();
    }
    const int32_t result = ExtractRecords(module);
    LeaveWorkingDirectory(savedDirectory);
    return result;
}

} // namespace

int32_t ExtractPayload(const char16_t* filePath, const char16_t* workDir) {
    ClearLastError();
    HMODULE module =
        extractionCalls.loadLibraryEx(AsWide(filePath), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return HresultFromLastFailure();
    }
    const int32_t result = ExtractInWorkingDirectory(module, workDir);
    extractionCalls.freeLibrary(module);
    return result;
}
