#pragma once
// Where the sample product lives for the current user, and its log.
#include <cstdint>

#include "stub/common/formatter.h"

// Every path of the sample programs fits MAX_PATH units, NUL included.
constexpr uint32_t kSamplePathCapacity = 260;

// The product folder, %LOCALAPPDATA%\OstrelSample, and its log file in it.
constexpr const char16_t* kProductFolderName = u"OstrelSample";
constexpr const char16_t* kLogFileName = u"OstrelSample.log";

// "%LOCALAPPDATA%\OstrelSample" into `folder` (kSamplePathCapacity units). Returns a Win32
// error: 203 (ERROR_ENVVAR_NOT_FOUND) without LOCALAPPDATA, 161 when the path is too long.
uint32_t GetProductFolder(char16_t* folder);

// As GetProductFolder, and creates the folder when it is missing.
uint32_t CreateProductFolder(char16_t* folder);

// "`folder`\`name`" into `path` (kSamplePathCapacity units); 0, or 161 when it does not fit.
uint32_t ComposePathIn(char16_t* path, const char16_t* folder, const char16_t* name);

// The log the sample programs share: each Write appends one UTF-8 line to
// OstrelSample.log in the product folder, creating the folder when needed. A line that
// cannot be written goes to the debugger output instead; logging never fails a program.
class SampleLog {
  public:
    explicit SampleLog(const char16_t* program) : program_(program) {}

    void Write(const char16_t* format, const FormatArg* args);
    void Write(const char16_t* text);

    // Logs "`what`: error N; exit code 0x..." and returns FailureExitCode(error).
    int32_t Fail(const char16_t* what, uint32_t error);

  private:
    const char16_t* program_;
};

// A negative exit code that carries a Win32 error: its HRESULT, or E_FAIL for 0.
int32_t FailureExitCode(uint32_t error);
