// OstrelUpdater.exe, the sample updater program. After a successful setup it is started
// from inside the stub's working directory with the trampoline line: it copies itself
// into the product folder and starts that copy with the same line, so the copy, running
// from outside, can remove the working directory once this process has let go of its
// file. After a cancelled setup start it is given the call line and records the error
// and the installer tag.
#include <new>

#include "sample/file_tree_win.h"
#include "sample/product_win.h"
#include "sample/sample_args.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr const char16_t* kProgramName = u"OstrelUpdater.exe";

// The stub has ended shortly after the hand-over; until then its working directory may
// still be in use.
constexpr uint32_t kRemovalTimeoutMs = 30000;

// A command line holds at most 32767 units; a path and quotes go in front of the text.
constexpr uint32_t kCommandLineCapacity = 0x8000 + kSamplePathCapacity + 4;

int32_t RecordCall(SampleLog& log, const UpdaterArgs& args) {
    const uint32_t error = static_cast<uint32_t>(args.error);
    if (!args.hasTag) {
        const FormatArg callArgs[] = {NumberArg(error), NumberArg(error)};
        log.Write(u"recorded a cancelled setup start: error %1!d! (0x%2!x!), no installer tag",
                  callArgs);
        return 0;
    }
    const ViewCopy tag(args.tag);
    const FormatArg callArgs[] = {NumberArg(error), NumberArg(error), WideArg(tag.Get())};
    log.Write(u"recorded a cancelled setup start: error %1!d! (0x%2!x!), installer tag [%3!s!]",
              callArgs);
    return 0;
}

// Starts `program` with `argumentText` and the product folder as its current directory.
uint32_t StartCopy(const char16_t* program, const char16_t* argumentText, const char16_t* folder,
                   uint32_t& processId) {
    char16_t* commandLine = new (std::nothrow) char16_t[kCommandLineCapacity];
    if (commandLine == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const FormatArg args[] = {WideArg(program), WideArg(argumentText)};
    uint32_t error = 0;
    if (FormatText(commandLine, kCommandLineCapacity, u"\"%1!s!\" %2!s!", args) == 0) {
        error = ERROR_INVALID_DATA;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (error == 0 && !CreateProcessW(AsWide(program), AsWide(commandLine), nullptr, nullptr, FALSE,
                                      0, nullptr, AsWide(folder), &startup, &process)) {
        error = GetLastError();
    }
    if (error == 0) {
        processId = process.dwProcessId;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    delete[] commandLine;
    return error;
}

int32_t HandOver(SampleLog& log, const char16_t* self, const char16_t* argumentText) {
    char16_t folder[kSamplePathCapacity] = {};
    char16_t copy[kSamplePathCapacity] = {};
    uint32_t error = CreateProductFolder(folder);
    if (error == 0) {
        error = ComposePathIn(copy, folder, kProgramName);
    }
    if (error != 0) {
        return log.Fail(u"could not prepare the product folder for the hand-over", error);
    }
    if (!CopyFileW(AsWide(self), AsWide(copy), FALSE)) {
        return log.Fail(u"could not copy this program into the product folder", GetLastError());
    }
    uint32_t processId = 0;
    error = StartCopy(copy, argumentText, folder, processId);
    if (error != 0) {
        return log.Fail(u"could not start the copy in the product folder", error);
    }
    const FormatArg args[] = {WideArg(copy), NumberArg(processId)};
    log.Write(u"running inside the working directory: handed over to %1!s! (process %2!d!)", args);
    return 0;
}

int32_t TakeOver(SampleLog& log, const char16_t* workDir, const UpdaterArgs& args) {
    const ViewCopy tag(args.tag);
    const FormatArg takeArgs[] = {WideArg(workDir), WideArg(tag.Get())};
    log.Write(args.hasTag ? u"took over from %1!s! with the installer tag [%2!s!]"
                          : u"took over from %1!s! without an installer tag",
              takeArgs);
    if (GetFileAttributesW(AsWide(workDir)) == INVALID_FILE_ATTRIBUTES) {
        log.Write(u"the working directory %1!s! is already gone", takeArgs);
        return 0;
    }
    const uint32_t error = RemoveTreePatiently(workDir, kRemovalTimeoutMs);
    if (error != 0) {
        return log.Fail(u"could not remove the working directory", error);
    }
    log.Write(u"removed the working directory %1!s!", takeArgs);
    return 0;
}

int32_t Trampoline(SampleLog& log, const UpdaterArgs& args, const char16_t* argumentText) {
    const ViewCopy workDir(args.workDir);
    if (!NamesWorkingDirectory(args.workDir)) {
        const FormatArg dirArgs[] = {WideArg(workDir.Get())};
        log.Write(u"refused to remove %1!s!: not named like a working directory of the stub",
                  dirArgs);
        return log.Fail(u"nothing removed", ERROR_INVALID_PARAMETER);
    }
    char16_t self[kSamplePathCapacity] = {};
    char16_t selfDir[kSamplePathCapacity] = {};
    const uint32_t error = GetProgramLocation(self, selfDir);
    if (error != 0) {
        return log.Fail(u"could not find this program's own file", error);
    }
    if (IsSameDirectory(selfDir, workDir.Get())) {
        return HandOver(log, self, argumentText);
    }
    return TakeOver(log, workDir.Get(), args);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR argumentText, int) {
    SampleLog log(kProgramName);
    const char16_t* text = AsUtf16(argumentText);
    const FormatArg textArgs[] = {WideArg(text)};
    log.Write(u"started with the argument text [%1!s!]", textArgs);

    UpdaterArgs args;
    if (const char* reason = ParseUpdaterArgs(text, args)) {
        const FormatArg reasonArgs[] = {NarrowArg(reason)};
        log.Write(u"rejected the command line: %1!hs!", reasonArgs);
        return log.Fail(u"nothing done", ERROR_INVALID_PARAMETER);
    }
    if (args.action == UpdaterAction::Call) {
        return RecordCall(log, args);
    }
    return Trampoline(log, args, text);
}
