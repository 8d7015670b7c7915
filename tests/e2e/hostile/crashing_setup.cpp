// A setup program that dies of an access violation, for the stub's crash run. Its own
// top-level filter lets the process end with the exception code at once, the way Windows
// ends a crashed program, instead of waiting for a debugger or an error window. Test tool.
#include <windows.h>

#include <cstdint>

namespace {

LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS*) {
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndWithExceptionCode);
    // An address the compiler cannot see, so the write is a real access violation.
    volatile uintptr_t unmapped = 16;
    *reinterpret_cast<volatile int*>(unmapped) = 1;
    return 0;
}
