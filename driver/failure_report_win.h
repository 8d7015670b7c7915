#pragma once
#include <windows.h>

#include <cstdint>

// The failure report over the real string table, FormatMessageW and MessageBoxW.
uint32_t FailureReport(HINSTANCE instance, uint32_t errorCode);
