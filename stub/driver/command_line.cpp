// The argument text of a whole command line, apart from the run mode: the process entry needs
// it alone, without the run mode's case folding and the user32 call behind it.
#include "stub/driver/run_mode.h"

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kSpace = u' ';

} // namespace

const char16_t* SkipProgramName(const char16_t* commandLine) {
    if (commandLine == nullptr) {
        return u"";
    }
    const char16_t* p = commandLine;
    bool quoted = false;
    while (*p != u'\0' && (*p > kSpace || quoted)) {
        if (*p == kQuote) {
            quoted = !quoted;
        }
        ++p;
    }
    while (*p != u'\0' && *p <= kSpace) {
        ++p;
    }
    return p;
}
