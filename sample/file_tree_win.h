#pragma once
// File operations of the sample setup and updater programs.
#include <cstdint>

// Copies every file that lies directly in `source` into `target`, replacing files of the
// same name. Returns a Win32 error; on failure `failedName` (kSamplePathCapacity units)
// names the file that could not be copied. `copied` counts the files copied.
uint32_t CopyFolderFiles(const char16_t* source, const char16_t* target, uint32_t& copied,
                         char16_t* failedName);

// Deletes `directory` with everything in it. Returns a Win32 error; a directory that does
// not exist gives ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
uint32_t RemoveTree(const char16_t* directory);

// RemoveTree, tried again every quarter second while a file is still in use, for up to
// `timeoutMs`. A directory that is already gone counts as removed.
uint32_t RemoveTreePatiently(const char16_t* directory, uint32_t timeoutMs);

// True when both paths name the same existing directory: compares the file system's
// identity of the two, so short and long spellings of one path match.
bool IsSameDirectory(const char16_t* first, const char16_t* second);

// The directory of the running program's file into `directory` (kSamplePathCapacity units),
// and its full path into `program`. Returns a Win32 error.
uint32_t GetProgramLocation(char16_t* program, char16_t* directory);
