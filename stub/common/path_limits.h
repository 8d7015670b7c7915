#pragma once
// The path buffers every part of the stub shares.
#include <cstdint>

// MAX_PATH: the stub's own path and the temporary folder, NUL included.
constexpr uint32_t kPathCapacity = 260;
// The longest path the stub composes or accepts.
constexpr uint32_t kMaxPathLength = 259;
// Composed paths (working directory, program paths, the delete list): room for a 260th
// unit that marks an overlong result, and for a list's second NUL.
constexpr uint32_t kComposedPathCapacity = 261;
// The longest path Windows has (32,767 characters where long paths are enabled) and its
// NUL: a current directory of any length fits.
constexpr uint32_t kLongPathCapacity = 32768;
