// OstrelInfo.exe: prints what the sample product is, where it lives, and its Simplified
// Chinese texts from OstrelStrings_zh-CN.dll.
#include "sample/libraries/ostrel_core.h"
#include "sample/libraries/ostrel_text.h"
#include "sample/libraries/strings_zh_cn.h"
#include "stub/common/formatter.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr uint32_t kLineCapacity = 1024;
constexpr int kTextCapacity = 256;

void PrintLabelled(const wchar_t* label, const wchar_t* value) {
    char16_t line[kLineCapacity] = {};
    const FormatArg args[] = {WideArg(AsUtf16(label)), WideArg(AsUtf16(value))};
    FormatText(line, kLineCapacity, u"%1!s!: %2!s!", args);
    OstrelPrintLine(AsWide(line));
}

// One line of the Chinese library; a missing library or string shows as such.
void PrintChinese(UINT id) {
    wchar_t text[kTextCapacity] = {};
    if (OstrelChineseText(id, text, kTextCapacity) == 0) {
        lstrcpynW(text, L"(OstrelStrings_zh-CN.dll or its string is missing)", kTextCapacity);
    }
    OstrelPrintLine(text);
}

} // namespace

int wmain() {
    wchar_t folder[MAX_PATH] = {};
    wchar_t log[MAX_PATH] = {};
    DWORD error = OstrelProductFolder(folder);
    if (error == 0) {
        error = OstrelLogPath(log);
    }
    OstrelPrintLine(L"Ostrel Sample: a sample product that shows how a bootstrap stub installs "
                    L"files. It does nothing else.");
    PrintLabelled(L"Version", OstrelVersion());
    PrintLabelled(L"Product folder", error == 0 ? folder : L"(unknown: LOCALAPPDATA is not set)");
    PrintLabelled(L"Log file", error == 0 ? log : L"(unknown)");
    for (UINT id = IDS_ZH_PRODUCT_NAME; id <= IDS_ZH_VERSION; ++id) {
        PrintChinese(id);
    }
    return static_cast<int>(error);
}
