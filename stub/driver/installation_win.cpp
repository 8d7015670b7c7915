/*
 * Connects the installation sequence to Windows and to the stub's other modules. RunInstallation
 * builds the steps on the stack and passes them to the sequence, which calls back through them
 * until it has an exit code. The two path calls go through a replaceable table, and the larger
 * steps are forwarded to free functions.
 */
#include "stub/driver/installation_win.h"

#include "stub/common/win32_util_win.h"
#include "stub/driver/failure_report_win.h"
#include "stub/driver/installation.h"
#include "stub/launch/launcher_win.h"
#include "stub/payload/extraction_win.h"
#include "stub/payload/working_directory_win.h"
#include "stub/tag/installer_tag_win.h"

InstallationCalls installationCalls = {GetModuleFileNameW, GetTempPathW};

namespace {

class WindowsInstallSteps final : public InstallSteps {
  public:
    explicit WindowsInstallSteps(HINSTANCE instance) : instance_(instance) {}

    uint32_t GetSelfPath(char16_t* buffer, uint32_t capacity) override {
        // The sequence asks for LastError after a length of 0, so no older value may remain.
        ClearLastError();
        return installationCalls.getModuleFileName(instance_, AsWide(buffer), capacity);
    }
    uint32_t GetTempFolder(char16_t* buffer, uint32_t capacity) override {
        ClearLastError();
        // GetTempPathW takes the capacity first. When the buffer is too small it returns the size
        // needed, which the sequence rejects as not below the capacity.
        return installationCalls.getTempPath(capacity, AsWide(buffer));
    }
    uint32_t LastError() override { return GetLastError(); }
    uint32_t CreateWorkingDirectory(const char16_t* tempPath, char16_t* workDir) override {
        // The leading :: picks the free function; without it the method would call itself without
        // end.
        return ::CreateWorkingDirectory(tempPath, workDir);
    }
    int32_t ExtractPayload(const char16_t* selfPath, const char16_t* workDir) override {
        return ::ExtractPayload(selfPath, workDir);
    }
    char* ReadInstallerTag(const char16_t* selfPath) override {
        return ::ReadInstallerTag(selfPath);
    }
    // Array delete requires that ReadInstallerTag allocates the tag with new[].
    void ReleaseTag(char* tag) override { delete[] tag; }
    uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters,
                           const char16_t* directory, int showCommand, uint32_t timeout,
                           uint32_t* exitCode) override {
        return ::LaunchAndWait(file, parameters, directory, showCommand, timeout, exitCode);
    }
    bool RemoveWorkingDirectory(const char16_t* workDir) override {
        return ::RemoveWorkingDirectory(workDir);
    }
    uint32_t FailureReport(uint32_t runError) override {
        return ::FailureReport(instance_, runError);
    }

  private:
    HINSTANCE instance_;
};

} // namespace

uint32_t RunInstallation(HINSTANCE instance, const RunMode& mode) {
    WindowsInstallSteps steps(instance);
    // Passing the steps object selects the overload that takes InstallSteps.
    return RunInstallation(steps, mode);
}
