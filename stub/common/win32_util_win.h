#pragma once
// Small helpers at the Windows boundary: UTF-16 casts, a scoped handle and a
// last-error keeper. Only Windows files include this.
#include <windows.h>

#include "stub/common/error_codes.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

inline const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* AsWide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline const char16_t* AsUtf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* AsUtf16(wchar_t* text) {
    return reinterpret_cast<char16_t*>(text);
}

// Clears the thread's last-error value before a call whose failure may leave none, so that
// such a failure reads as 0 and not as the reason of an earlier call. This and LastFailure
// stay out of line: at the stub's many call sites a call is smaller than their bodies.
__attribute__((noinline)) inline void ClearLastError() {
    SetLastError(ERROR_SUCCESS);
}

// The reason for the failure of the call just made: its last-error value, or 1287
// (ERROR_UNIDENTIFIED_ERROR) when it left none.
__attribute__((noinline)) inline uint32_t LastFailure() {
    return FailureCode(GetLastError());
}

// LastFailure, also left as the last-error value for the caller to read.
inline uint32_t KeepLastFailure() {
    const uint32_t reason = LastFailure();
    SetLastError(reason);
    return reason;
}

// Owns a kernel handle; closes it on every way out, with `close` (the stub passes its call
// table's entry, so that tests see and fail the close too). Close failures are not reported.
class ScopedHandle {
  public:
    using CloseFunction = BOOL(WINAPI*)(HANDLE);
    explicit ScopedHandle(HANDLE handle = nullptr, CloseFunction close = CloseHandle)
        : handle_(handle), close_(close) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle = nullptr) {
        if (Valid()) {
            close_(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_;
    CloseFunction close_;
};

// Restores the thread's last-error value when it goes out of scope, so clean-up calls
// cannot overwrite the value a caller is about to read.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : value_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(value_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    DWORD value_;
};
