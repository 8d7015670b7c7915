// OstrelUpdaterSetup.exe, the sample setup program: "installs" the sample product by
// copying the files of its current directory (the stub's working directory) into the
// per-user product folder. Exit code 0 on success; a negative HRESULT on failure, which
// the stub passes on as its own exit code.
#include "sample/file_tree_win.h"
#include "sample/product_win.h"
#include "sample/sample_args.h"
#include "stub/common/win32_util_win.h"

namespace {

void LogRequest(SampleLog& log, const SetupArgs& args) {
    if (args.silent) {
        const ViewCopy tail(args.tail);
        const FormatArg tailArgs[] = {WideArg(tail.Get())};
        log.Write(u"silent install; the tail after the switch is [%1!s!]", tailArgs);
        return;
    }
    if (!args.hasTag) {
        log.Write(u"interactive install without an installer tag");
        return;
    }
    // The tag's view ends at the closing quote and not at a NUL, so the formatter is given a copy.
    const ViewCopy tag(args.tag);
    const FormatArg tagArgs[] = {WideArg(tag.Get())};
    log.Write(u"interactive install with the installer tag [%1!s!]", tagArgs);
}

int32_t Install(SampleLog& log) {
    char16_t source[kSamplePathCapacity] = {};
    const DWORD length = GetCurrentDirectoryW(kSamplePathCapacity, AsWide(source));
    // GetCurrentDirectoryW returns 0 on failure and, when the buffer is too small, the size it
    // needs with the NUL. Only a length of 1 to 259 means that `source` is filled.
    if (length == 0 || length >= kSamplePathCapacity) {
        return log.Fail(u"could not read the current directory",
                        length == 0 ? GetLastError() : ERROR_BAD_PATHNAME);
    }
    char16_t folder[kSamplePathCapacity] = {};
    uint32_t error = CreateProductFolder(folder);
    if (error != 0) {
        return log.Fail(u"could not create the product folder under %LOCALAPPDATA%", error);
    }
    uint32_t copied = 0;
    char16_t failedName[kSamplePathCapacity] = {};
    error = CopyFolderFiles(source, folder, copied, failedName);
    // Two lines go to the log: the first names the file and both folders, the second, from Fail,
    // adds the error and yields the exit code.
    if (error != 0) {
        const FormatArg args[] = {WideArg(failedName), WideArg(source), WideArg(folder)};
        log.Write(u"could not copy [%1!s!] from %2!s! to %3!s!", args);
        return log.Fail(u"the installation is incomplete", error);
    }
    const FormatArg args[] = {NumberArg(copied), WideArg(source), WideArg(folder)};
    log.Write(u"installed the sample product: copied %1!d! files from %2!s! to %3!s!", args);
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR argumentText, int) {
    SampleLog log(u"OstrelUpdaterSetup.exe");
    const FormatArg textArgs[] = {WideArg(AsUtf16(argumentText))};
    // Logged before parsing, so that a refused line is on record as it came; the brackets make
    // trailing spaces visible.
    log.Write(u"started with the argument text [%1!s!]", textArgs);

    SetupArgs args;
    if (const char* reason = ParseSetupArgs(AsUtf16(argumentText), args)) {
        // The parser's reasons are char strings, hence NarrowArg and %1!hs! in place of the wide
        // %1!s!.
        const FormatArg reasonArgs[] = {NarrowArg(reason)};
        log.Write(u"rejected the command line: %1!hs!", reasonArgs);
        // ERROR_INVALID_PARAMETER is 87, or 0x57, so the exit code is its HRESULT 0x80070057.
        return log.Fail(u"nothing installed", ERROR_INVALID_PARAMETER);
    }
    LogRequest(log, args);
    return Install(log);
}
