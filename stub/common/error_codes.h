#pragma once
// The Win32 error codes and HRESULTs the stub produces or tests for, usable without
// windows.h so portable code and its tests share them.
#include <cstdint>

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorFilenameTooLong = 206; // ERROR_FILENAME_EXCED_RANGE
constexpr uint32_t kErrorCancelled = 1223;
// ERROR_UNIDENTIFIED_ERROR: "Insufficient information exists to identify the cause of
// failure". The stub's code for a failed call that left no reason.
constexpr uint32_t kErrorUnidentified = 1287;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kHresultFail = 0x80004005; // E_FAIL

// Every code above is one a run can end with: the exit code table of docs/running.md gives
// each a row, and a test holds the two together. A run may also end with the setup
// program's own negative code or any other code the system gives a failed step.
constexpr uint32_t kRunExitCodes[] = {
    kErrorSuccess,      kErrorInvalidData, kErrorInvalidParameter, kErrorDiskFull,
    kErrorInvalidName,  kErrorBadPathname, kErrorFilenameTooLong,  kErrorCancelled,
    kErrorUnidentified, kErrorTimeout,     kHresultFail,
};

// The code of a failure: the reason the system gave, or kErrorUnidentified when it gave
// none, so that a failure never ends a run as a success.
constexpr uint32_t FailureCode(uint32_t reason) {
    return reason != kErrorSuccess ? reason : kErrorUnidentified;
}

// HRESULT_FROM_WIN32: positive codes gain the Win32 facility and keep their low 16 bits;
// zero and values that already read as negative pass unchanged.
constexpr uint32_t HresultFromWin32(uint32_t code) {
    return static_cast<int32_t>(code) > 0 ? (0x80070000u | (code & 0xFFFFu)) : code;
}
