// OstrelSample.exe: the sample product's main program. It only says what it is.
#include "sample/libraries/ostrel_core.h"
#include "sample/libraries/strings_zh_cn.h"
#include "stub/common/formatter.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr uint32_t kTextCapacity = 2048;

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t folder[MAX_PATH] = {};
    // A missing folder does not stop the program: the placeholder goes into the same buffer, so
    // the format below needs no second form.
    if (OstrelProductFolder(folder) != 0) {
        lstrcpynW(folder, L"(unknown: LOCALAPPDATA is not set)", MAX_PATH);
    }
    wchar_t chinese[256] = {};
    // The result is not checked. The buffer starts out empty, so if nothing is written the message
    // just ends after the folder.
    OstrelChineseText(IDS_ZH_ABOUT, chinese, 256);

    // The folder and the Chinese text take at most 259 and 255 units, which leaves ample room for
    // the fixed sentences.
    char16_t text[kTextCapacity] = {};
    const FormatArg args[] = {WideArg(AsUtf16(OstrelVersion())), WideArg(AsUtf16(folder)),
                              WideArg(AsUtf16(chinese))};
    FormatText(text, kTextCapacity,
               u"Ostrel Sample %1!s!\r\n\r\n"
               u"This is a sample product and does nothing useful. A bootstrap stub unpacked it, "
               u"and its sample setup program copied it into\r\n%2!s!\r\n\r\n%3!s!",
               args);
    MessageBoxW(nullptr, AsWide(text), L"Ostrel Sample", MB_OK | MB_ICONINFORMATION);
    return 0;
}
