#pragma once
// Writes every payload record of an executable file into the working directory.
#include <windows.h>

#include <cstdint>

// Opens `filePath` as a data file and writes each RT_RCDATA record, in the order the
// resource directory lists them, as a file of the record's name in `workDir`; resources
// that are not records are skipped. The current directory is `workDir` meanwhile and is
// set back before the call returns, whatever its length; where it cannot be set back, the
// current directory becomes `workDir`'s parent, or where that is refused too the system
// directory, so that it does not stay `workDir`, which could then not be removed. Returns 0 or
// HRESULT_FROM_WIN32 of the failure's reason: files written before a failure stay; a file whose
// write failed is deleted. A damaged record stops with 0x8007000D, a name that is no plain file
// name (a directory part, a device, trailing dots) with 0x8007007B, a write that falls short with
// 0x80070070, a file without RT_RCDATA gives 0x80070715, and a failed call that left no reason
// 0x80070507. A listed resource that cannot be found, sized, loaded or locked stops the
// extraction too: skipping it would leave a payload file out of a run that reports success.
int32_t ExtractPayload(const char16_t* filePath, const char16_t* workDir);

// The system calls the extraction makes. Tests swap entries to make them behave as Windows
// does where wine differs, and to fail where a real system does not on demand. Where wine
// and Windows differ, or may, the stub relies on this:
struct ExtractionCalls {
    // Not known to differ; a failure that leaves no last-error value is 1287.
    decltype(&LoadLibraryExW) loadLibraryEx;
    // Not known to differ: a current directory may have MAX_PATH characters or more where
    // long paths are enabled. A failure that leaves no last-error value is 1287.
    decltype(&GetCurrentDirectoryW) getCurrentDirectory;
    // Not known to differ: also sets the directory back, and Windows refuses a path of
    // MAX_PATH or more where long paths are not enabled for the process. A failure that
    // leaves no last-error value is 1287.
    decltype(&SetCurrentDirectoryW) setCurrentDirectory;
    // Windows sets 15106 when the callback stops it, wine keeps the callback's value: a
    // record's reason comes back through the extra value, never through the last-error value.
    decltype(&EnumResourceNamesW) enumResourceNames;
    // Windows opens a device for NUL.txt and drops trailing dots, as wine 8 does too: such
    // names never reach this call. A failure that leaves no last-error value is 1287.
    decltype(&CreateFileA) createFile;
    // Windows fails a write that runs out of space, wine reports it as a short success: a
    // count below the size is a failure too, 112 (ERROR_DISK_FULL); no last-error value, 1287.
    decltype(&WriteFile) writeFile;
    // Not known to differ. Each failure stops the extraction with the last-error value, 1287
    // when it left none (LockResource never sets one). A size of 0 is such a failure as well:
    // no record is that short, and a failed SizeofResource cannot be told from it.
    decltype(&FindResourceW) findResource;
    decltype(&SizeofResource) sizeofResource;
    decltype(&LoadResource) loadResource;
    decltype(&LockResource) lockResource;
    // Not known to differ; the extraction's result does not depend on them.
    decltype(&CloseHandle) closeHandle;
    decltype(&DeleteFileA) deleteFile;
    decltype(&FreeLibrary) freeLibrary;
    // Not known to differ. The last resort for leaving the working directory; where it fails,
    // the process stays there and the directory is left behind.
    decltype(&GetSystemDirectoryW) getSystemDirectory;
};

extern ExtractionCalls extractionCalls;
