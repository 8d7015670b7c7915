/*
 * Turns the argument text of the setup and updater programs into SetupArgs and UpdaterArgs, and
 * judges which directory names the updater may remove. Each parser resets its result, wraps the
 * text in a Cursor and tries literals in a fixed order; the first match decides the branch, and
 * the rest of the text must fit that branch. Errors travel back as string literals, with nullptr
 * for success. The TextViews in a result point into the caller's argument text, so that text must
 * outlive them. No state is kept between calls.
 */
#include "sample/sample_args.h"

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kSpace = u' ';

// Walks the argument text front to back; every Take either consumes what it expects or
// leaves the position unchanged.
class Cursor {
  public:
    explicit Cursor(const char16_t* text) : at_(text) {}

    bool AtEnd() const { return *at_ == u'\0'; }

    // The literal must be ASCII, as each char is widened by itself. A text that ends early differs
    // at its NUL, so the comparison stops there and reads nothing beyond it.
    bool Take(const char* literal) {
        const char16_t* p = at_;
        for (; *literal != '\0'; ++literal, ++p) {
            if (*p != static_cast<char16_t>(*literal)) {
                return false;
            }
        }
        at_ = p;
        return true;
    }

    // Everything up to `stop` or the end, without the stop character.
    TextView TakeUntil(char16_t stop) {
        TextView view{at_, 0};
        while (at_[view.length] != u'\0' && at_[view.length] != stop) {
            ++view.length;
        }
        at_ += view.length;
        return view;
    }

    TextView TakeRest() { return TakeUntil(u'\0'); }

  private:
    const char16_t* at_;
};

bool Contains(TextView view, char16_t c) {
    for (size_t i = 0; i < view.length; ++i) {
        if (view.text[i] == c) {
            return true;
        }
    }
    return false;
}

// The tag of a quoted "TAG\"" at the end of the line; the opening quote is already taken.
const char* TakeQuotedTagAtEnd(Cursor& cursor, TextView& tag) {
    tag = cursor.TakeUntil(kQuote);
    if (!cursor.Take("\"")) {
        return "the installer tag has no closing quote";
    }
    if (Contains(tag, kSpace)) {
        return "the installer tag holds a space";
    }
    if (!cursor.AtEnd()) {
        return "unexpected text after the installer tag";
    }
    return nullptr;
}

// A signed 32-bit decimal number: an optional minus sign and one to ten digits.
bool ParseInt32(TextView view, int32_t& value) {
    size_t i = 0;
    const bool negative = view.length > 0 && view.text[0] == u'-';
    if (negative) {
        ++i;
    }
    const size_t digits = view.length - i;
    // Ten digits cap the magnitude at 9999999999, which int64_t holds, so the sum below cannot
    // overflow before the range check.
    if (digits == 0 || digits > 10) {
        return false;
    }
    int64_t magnitude = 0;
    for (; i < view.length; ++i) {
        const char16_t c = view.text[i];
        if (c < u'0' || c > u'9') {
            return false;
        }
        magnitude = magnitude * 10 + (c - u'0');
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    // Checked in 64 bits after the sign is applied, so -2147483648 passes while 2147483648, also
    // ten digits long, is refused.
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(signedValue);
    return true;
}

const char* ParseTrampoline(Cursor& cursor, UpdaterArgs& args) {
    args.action = UpdaterAction::Trampoline;
    args.workDir = cursor.TakeUntil(kQuote);
    if (!cursor.Take("\"")) {
        return "the working directory has no closing quote";
    }
    if (args.workDir.length == 0) {
        return "the working directory is empty";
    }
    if (cursor.AtEnd()) {
        return nullptr;
    }
    if (!cursor.Take(" -extra \"")) {
        return "unexpected text after the working directory";
    }
    // Kept apart from the tag's length, so that -extra "" counts as an empty tag and not as no
    // tag.
    args.hasTag = true;
    return TakeQuotedTagAtEnd(cursor, args.tag);
}

const char* ParseCall(Cursor& cursor, UpdaterArgs& args) {
    args.action = UpdaterAction::Call;
    if (cursor.Take("error=")) {
        if (!ParseInt32(cursor.TakeRest(), args.error)) {
            return "the error is not a signed 32-bit decimal number";
        }
        return nullptr;
    }
    if (!cursor.Take("\"error=")) {
        return "expected error= after -call -extra";
    }
    // The view stops before the &, which stays in place for the next Take: "error=-5&abc" gives -5
    // and then the tag abc.
    if (!ParseInt32(cursor.TakeUntil(u'&'), args.error)) {
        return "the error is not a signed 32-bit decimal number";
    }
    if (!cursor.Take("&")) {
        return "expected & between the error and the installer tag";
    }
    args.hasTag = true;
    return TakeQuotedTagAtEnd(cursor, args.tag);
}

bool IsLowerHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// "X:\..." or "\\server\...": a path that does not depend on a current directory.
bool IsAbsolutePath(TextView path) {
    const char16_t* p = path.text;
    if (path.length >= 3 && IsAsciiLetter(p[0]) && p[1] == u':' && p[2] == u'\\') {
        return true;
    }
    return path.length >= 2 && p[0] == u'\\' && p[1] == u'\\';
}

} // namespace

const char* ParseSetupArgs(const char16_t* argumentText, SetupArgs& args) {
    args = SetupArgs{};
    // A null text is read as an empty one, which the first Take then refuses.
    Cursor cursor(argumentText != nullptr ? argumentText : u"");
    if (!cursor.Take("-install ")) {
        return "expected -install and a space";
    }
    if (cursor.AtEnd()) {
        return nullptr;
    }
    // Both spaces belong to the literal. With three spaces after -silent the third is the first
    // character of the tail; with one space the line is refused at the end.
    if (cursor.Take("-silent  ")) {
        args.silent = true;
        args.tail = cursor.TakeRest();
        return nullptr;
    }
    if (cursor.Take("-extra \"")) {
        args.hasTag = true;
        return TakeQuotedTagAtEnd(cursor, args.tag);
    }
    return "expected nothing, -silent and two spaces, or -extra and a quoted tag after -install";
}

const char* ParseUpdaterArgs(const char16_t* argumentText, UpdaterArgs& args) {
    args = UpdaterArgs{};
    Cursor cursor(argumentText != nullptr ? argumentText : u"");
    if (cursor.Take("-trampoline -t \"")) {
        return ParseTrampoline(cursor, args);
    }
    if (cursor.Take("-call -extra ")) {
        return ParseCall(cursor, args);
    }
    return "expected -trampoline -t and a quoted directory, or -call -extra";
}

bool NamesWorkingDirectory(TextView path) {
    if (!IsAbsolutePath(path)) {
        return false;
    }
    // Steps back to just after the last separator. A path that ends in one leaves a name of length
    // 0, which the length test refuses.
    size_t start = path.length;
    while (start > 0 && path.text[start - 1] != u'\\' && path.text[start - 1] != u'/') {
        --start;
    }
    const char16_t* name = path.text + start;
    const size_t length = path.length - start;
    // Three letters and one to eight digits make 4 to 11 units. Testing the length first keeps
    // name[0] to name[2] inside the view.
    if (length < 4 || length > 11 || name[0] != u's' || name[1] != u't' || name[2] != u'b') {
        return false;
    }
    for (size_t i = 3; i < length; ++i) {
        if (!IsLowerHexDigit(name[i])) {
            return false;
        }
    }
    return true;
}
