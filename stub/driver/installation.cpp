#include "stub/driver/installation.h"

#include "stub/common/error_codes.h"
#include "stub/common/formatter.h"
#include "stub/driver/argument_lines.h"

namespace {

// Holds the installer tag for the composition of one line and releases it right after.
class BorrowedTag {
  public:
    BorrowedTag(InstallSteps& steps, const char16_t* selfPath)
        : steps_(steps), tag_(steps.ReadInstallerTag(selfPath)) {}
    ~BorrowedTag() {
        if (tag_ != nullptr) {
            steps_.ReleaseTag(tag_);
        }
    }
    BorrowedTag(const BorrowedTag&) = delete;
    BorrowedTag& operator=(const BorrowedTag&) = delete;

    const char* Get() const { return tag_; }

  private:
    InstallSteps& steps_;
    char* tag_;
};

// The state of one run; every buffer lives exactly as long as the call of RunInstallation.
class Installation {
  public:
    Installation(InstallSteps& steps, const RunMode& mode) : steps_(steps), mode_(mode) {}

    uint32_t Run() {
        uint32_t error = kErrorSuccess;
        if (!Locate(error)) {
            return EndEarly(error);
        }
        error = steps_.CreateWorkingDirectory(tempPath_, workDir_);
        if (error != kErrorSuccess) {
            return EndEarly(error);
        }
        return RunInWorkingDirectory();
    }

  private:
    bool Locate(uint32_t& error) {
        return AcceptPathLength(steps_.GetSelfPath(selfPath_, kPathCapacity), error) &&
               AcceptPathLength(steps_.GetTempFolder(tempPath_, kPathCapacity), error);
    }

    // 0 is a failed call, its reason read right after it; a length that fills the whole
    // buffer may be a path cut short, which is never used.
    bool AcceptPathLength(uint32_t length, uint32_t& error) {
        if (length == 0) {
            error = FailureCode(steps_.LastError());
            return false;
        }
        if (length >= kPathCapacity) {
            error = kErrorFilenameTooLong;
            return false;
        }
        return true;
    }

    uint32_t RunInWorkingDirectory() {
        const int32_t extracted = steps_.ExtractPayload(selfPath_, workDir_);
        if (extracted < 0) {
            return CleanUp(static_cast<uint32_t>(extracted) & 0xFFFF);
        }
        if (ComposeProgramPath(workDir_, kSetupProgramName, setupPath_) != kErrorSuccess ||
            ComposeProgramPath(workDir_, kUpdaterProgramName, updaterPath_) != kErrorSuccess) {
            return CleanUp(kErrorBadPathname);
        }
        if (Deliverable(ComposeSetupLine(), setupPath_) != kErrorSuccess) {
            return CleanUp(kErrorInvalidData);
        }
        return RunSetup();
    }

    uint32_t ComposeSetupLine() {
        if (mode_.silent) {
            return ComposeInstallLine(line_, mode_, nullptr);
        }
        BorrowedTag tag(steps_, selfPath_);
        return ComposeInstallLine(line_, mode_, tag.Get());
    }

    // A composed line that would not reach the program whole counts as one that cannot be
    // composed (13): nothing is started with it.
    uint32_t Deliverable(uint32_t composed, const char16_t* programPath) const {
        if (composed != kErrorSuccess || !FitsProcessCommandLine(programPath, line_)) {
            return kErrorInvalidData;
        }
        return kErrorSuccess;
    }

    uint32_t RunSetup() {
        uint32_t setupExitCode = kHresultFail;
        const uint32_t timeout = mode_.silent ? kSilentSetupTimeout : kInteractiveSetupTimeout;
        const uint32_t result =
            steps_.LaunchAndWait(setupPath_, line_, workDir_, kShowNormal, timeout, &setupExitCode);
        if (result == kErrorCancelled) {
            return CallUpdater();
        }
        // A start (or exit-code read) that failed without giving a reason filled no exit
        // code: the setup program counts as failed with the E_FAIL it was given.
        if (result != kErrorSuccess && result != kErrorUnidentified) {
            return CleanUp(result);
        }
        if (static_cast<int32_t>(setupExitCode) < 0) {
            suppressReport_ = true;
            return CleanUp(setupExitCode);
        }
        if (mode_.silent) {
            return kErrorSuccess;
        }
        return HandOverToUpdater();
    }

    uint32_t HandOverToUpdater() {
        uint32_t error;
        {
            BorrowedTag tag(steps_, selfPath_);
            error = ComposeTrampolineLine(line_, workDir_, tag.Get());
        }
        if (Deliverable(error, updaterPath_) != kErrorSuccess) {
            return CleanUp(kErrorInvalidData);
        }
        const uint32_t result = steps_.LaunchAndWait(updaterPath_, line_, workDir_, kShowNormal,
                                                     kTrampolineTimeout, nullptr);
        if (result == kErrorSuccess || result == kErrorTimeout) {
            return kErrorSuccess;
        }
        return CleanUp(result);
    }

    // After a cancelled setup start the updater program is told so; the run ends with
    // 1223 whatever happens. A call line that cannot be composed or delivered whole is never
    // sent in part.
    uint32_t CallUpdater() {
        uint32_t error;
        {
            BorrowedTag tag(steps_, selfPath_);
            error = ComposeCallLine(line_, tag.Get());
        }
        if (Deliverable(error, updaterPath_) == kErrorSuccess &&
            steps_.LaunchAndWait(updaterPath_, line_, workDir_, kShowNormal, kInfiniteTimeout,
                                 nullptr) == kErrorSuccess) {
            suppressReport_ = true;
        }
        return CleanUp(kErrorCancelled);
    }

    // The working directory goes before the report appears.
    uint32_t CleanUp(uint32_t runError) {
        steps_.RemoveWorkingDirectory(workDir_);
        if (suppressReport_) {
            return runError;
        }
        return EndEarly(runError);
    }

    uint32_t EndEarly(uint32_t runError) {
        if (mode_.silent) {
            return runError;
        }
        return steps_.FailureReport(runError);
    }

    InstallSteps& steps_;
    const RunMode& mode_;
    bool suppressReport_ = false;
    char16_t selfPath_[kPathCapacity] = {};
    char16_t tempPath_[kPathCapacity] = {};
    char16_t workDir_[kComposedPathCapacity] = {};
    char16_t setupPath_[kComposedPathCapacity] = {};
    char16_t updaterPath_[kComposedPathCapacity] = {};
    char16_t line_[kLineCapacity] = {};
};

} // namespace

uint32_t ComposeProgramPath(const char16_t* workDir, const char16_t* fileName, char16_t* path) {
    const FormatArg args[] = {WideArg(workDir), WideArg(fileName)};
    const uint32_t length = FormatText(path, kComposedPathCapacity, u"%1!s!\\%2!s!", args);
    if (length == 0 || length > kMaxPathLength) {
        return kErrorBadPathname;
    }
    return kErrorSuccess;
}

uint32_t RunInstallation(InstallSteps& steps, const RunMode& mode) {
    Installation installation(steps, mode);
    return installation.Run();
}
