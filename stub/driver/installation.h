#pragma once
// The installation sequence: from the accepted command line to the exit code. Every step
// it takes reaches it through InstallSteps, so each outcome can be driven by a test double.
#include <cstdint>

#include "stub/common/path_limits.h"
#include "stub/driver/run_mode.h"

class InstallSteps {
  public:
    virtual ~InstallSteps() = default;
    // GetModuleFileNameW / GetTempPathW: the length written, 0 on failure.
    virtual uint32_t GetSelfPath(char16_t* buffer, uint32_t capacity) = 0;
    virtual uint32_t GetTempFolder(char16_t* buffer, uint32_t capacity) = 0;
    // The thread's last-error value, read right after a failed call; 0 when it left none,
    // which the sequence reports as 1287 (ERROR_UNIDENTIFIED_ERROR).
    virtual uint32_t LastError() = 0;
    // 0 and the path in `workDir` (261 units), or a Win32 error code.
    virtual uint32_t CreateWorkingDirectory(const char16_t* tempPath, char16_t* workDir) = 0;
    // An HRESULT; negative is a failure.
    virtual int32_t ExtractPayload(const char16_t* selfPath, const char16_t* workDir) = 0;
    // The installer tag of `selfPath`, or null; the sequence hands it back to ReleaseTag.
    virtual char* ReadInstallerTag(const char16_t* selfPath) = 0;
    virtual void ReleaseTag(char* tag) = 0;
    virtual uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters,
                                   const char16_t* directory, int showCommand, uint32_t timeout,
                                   uint32_t* exitCode) = 0;
    virtual bool RemoveWorkingDirectory(const char16_t* workDir) = 0;
    // Shows the report; returns the exit code (runError, or the string loader's error).
    virtual uint32_t FailureReport(uint32_t runError) = 0;
};

constexpr char16_t kSetupProgramName[] = u"OstrelUpdaterSetup.exe";
constexpr char16_t kUpdaterProgramName[] = u"OstrelUpdater.exe";
constexpr int kShowNormal = 1; // SW_SHOWNORMAL
constexpr uint32_t kSilentSetupTimeout = 1200000;
constexpr uint32_t kInteractiveSetupTimeout = 2400000;
constexpr uint32_t kTrampolineTimeout = 60000;
constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFF;

// "%1!s!\%2!s!" into `path` (261 units): 0, or 161 when the result is empty or 260+ units.
uint32_t ComposeProgramPath(const char16_t* workDir, const char16_t* fileName, char16_t* path);

// Runs the whole installation; the result is the process exit code.
uint32_t RunInstallation(InstallSteps& steps, const RunMode& mode);
