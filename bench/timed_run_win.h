#pragma once
// One measured run of a program. Benchmark tool.
#include <windows.h>

#include <cstdint>
#include <string>

namespace bench {

struct TimedRun {
    DWORD startError = 0; // CreateProcessW's last-error value; 0 when the program ran
    DWORD exitCode = 0;
    double seconds = 0;
    // Only when memory was watched. wine fills PeakPagefileUsage (the process's peak
    // private bytes) and PeakWorkingSetSize but not PrivateUsage, and reads nothing once
    // the process has ended, so the watcher keeps the last reading taken while it lived.
    bool memoryRead = false;
    uint64_t peakPrivateBytes = 0;
    uint64_t peakWorkingSetBytes = 0;
};

enum class MemoryWatch { Off, Poll };

// Starts `program` with `commandLine` (handed over as it is) in this process's
// environment and waits for its end. The time runs from just before CreateProcessW to the
// return of the wait. Polling the memory costs time, so a timed run does not watch it.
TimedRun RunTimed(const std::wstring& program, const std::wstring& commandLine, MemoryWatch watch);

} // namespace bench
