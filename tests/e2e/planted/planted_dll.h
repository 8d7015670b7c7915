#pragma once
// What the planted DLL does when a process loads it: it appends the loading program's path
// to the file that %PLANTED_DLL_MARKER% names, then ends the process with
// kPlantedDllExitCode, so that a run shows the load by its marker and its exit code alike.
// Test support only.
#include <cstdint>

constexpr wchar_t kPlantedDllMarkerVariable[] = L"PLANTED_DLL_MARKER";
constexpr uint32_t kPlantedDllExitCode = 0xE2E0D11D;
