// stubtool.exe: takes its arguments as UTF-16 and hands them on as UTF-8; writes UTF-8,
// byte for byte as the native tool does, to files, pipes and the console alike.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stubtool/commands/commands.h"

namespace stubtool {
namespace {

// A lone surrogate has no UTF-8 form: such an argument is refused, not altered.
bool ToUtf8(const wchar_t* text, std::string& utf8) {
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return false;
    }
    utf8.assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8.data(), size, nullptr,
                        nullptr);
    utf8.pop_back(); // the NUL
    return true;
}

bool IsConsole(FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// Sets the console to show UTF-8 while the tool runs and gives it back its code page after.
class Utf8Console {
  public:
    Utf8Console() : previous_(GetConsoleOutputCP()) {
        active_ = (IsConsole(stdout) || IsConsole(stderr)) && SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (active_) {
            SetConsoleOutputCP(previous_);
        }
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

  private:
    UINT previous_;
    bool active_ = false;
};

} // namespace
} // namespace stubtool

int wmain(int argc, wchar_t** argv) {
    // No "\n" to "\r\n" translation: the output is the same bytes on every system.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const stubtool::Utf8Console console;
    std::vector<std::string> arguments(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        if (!stubtool::ToUtf8(argv[i], arguments[static_cast<size_t>(i)])) {
            std::fprintf(stderr, "stubtool: argument %d is not valid UTF-16\n", i);
            return 2;
        }
    }
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    const int code = stubtool::RunStubtool(argc, pointers.data());
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
