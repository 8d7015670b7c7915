#pragma once
#include <windows.h>

#include <cstdint>

#include "stub/driver/run_mode.h"

// The installation sequence over the real steps of the stub's own module.
uint32_t RunInstallation(HINSTANCE instance, const RunMode& mode);

// The system calls the sequence makes itself; the steps' calls are in their own tables.
// Tests swap entries to make them fail. Where wine and Windows differ, or may, the stub
// relies on this:
struct InstallationCalls {
    // Not known to differ; a failure that leaves no last-error value is 1287.
    decltype(&GetModuleFileNameW) getModuleFileName;
    // Not known to differ; a failure that leaves no last-error value is 1287.
    decltype(&GetTempPathW) getTempPath;
};

extern InstallationCalls installationCalls;
