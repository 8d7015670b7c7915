/*
 * Starts a program, times it with the performance counter and, on request, samples its memory
 * while it runs. RunTimed fills one TimedRun: a failed start sets only startError, otherwise the
 * wait, the elapsed time and the exit code follow in that order.
 */
#include "bench/timed_run_win.h"

#include <psapi.h>

namespace bench {
namespace {

constexpr DWORD kMemoryPollMs = 1;

// Ticks divided by ticks per second: 25,000,000 ticks at 10,000,000 per second give 2.5.
double Seconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(end.QuadPart - start.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

// The peaks only grow, so the last reading before the end is the run's peak.
void ReadMemory(HANDLE process, TimedRun& run) {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    // A failed or zero reading returns early, so it cannot overwrite the last good one.
    if (!GetProcessMemoryInfo(process, &counters, sizeof(counters)) ||
        counters.PeakWorkingSetSize == 0) {
        return;
    }
    run.memoryRead = true;
    run.peakPrivateBytes = counters.PeakPagefileUsage;
    run.peakWorkingSetBytes = counters.PeakWorkingSetSize;
}

void WaitForEnd(HANDLE process, MemoryWatch watch, TimedRun& run) {
    if (watch == MemoryWatch::Off) {
        WaitForSingleObject(process, INFINITE);
        return;
    }
    // The timed wait also paces the polling; a process that ends within the first wait leaves
    // memoryRead false.
    while (WaitForSingleObject(process, kMemoryPollMs) == WAIT_TIMEOUT) {
        ReadMemory(process, run);
    }
}

} // namespace

TimedRun RunTimed(const std::wstring& program, const std::wstring& commandLine, MemoryWatch watch) {
    TimedRun run;
    // CreateProcessW may write to its command-line buffer, so it gets a private copy.
    std::wstring line = commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        run.startError = GetLastError();
        return run;
    }
    WaitForEnd(process.hProcess, watch, run);
    QueryPerformanceCounter(&end);
    run.seconds = Seconds(start, end);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

} // namespace bench
