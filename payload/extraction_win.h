#pragma once
// Writes every payload record of an executable file into the working directory.
#include <cstdint>

// Opens `filePath` as a data file and writes each RT_RCDATA record, in the order the
// resource directory lists them, as a file of the record's name in `workDir`; resources
// that are not records are skipped. The current directory is `workDir` meanwhile and is
// set back before the call returns. Returns 0 or HRESULT_FROM_WIN32 of the failure's
// last-error value: files written before a failure stay; a file whose write failed is
// deleted. A damaged record stops with 0x8007000D, a name with a directory part with
// 0x8007007B, and a file without RT_RCDATA gives 0x80070715.
int32_t ExtractPayload(const char16_t* filePath, const char16_t* workDir);
