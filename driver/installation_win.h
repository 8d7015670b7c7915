#pragma once
#include <windows.h>

#include <cstdint>

#include "driver/run_mode.h"

// The installation sequence over the real steps of the stub's own module.
uint32_t RunInstallation(HINSTANCE instance, const RunMode& mode);
