/*
 * Walks through the text one token at a time, keeping the position, the line number and the error
 * message in step. Movement goes through Advance, which counts the lines and never passes the end,
 * so the subtractions from the text's size cannot wrap. The reading methods return false by way of
 * Fail, which notes the line reached so far.
 */
#include "stubtool/inspect/xml_cursor.h"

#include <algorithm>

#include "stubtool/inspect/xml_characters.h"

namespace stubtool {

bool XmlCursor::LookingAt(std::string_view word) const {
    return text_.size() - at_ >= word.size() && text_.compare(at_, word.size(), word) == 0;
}

bool XmlCursor::LookingAtAfterSpaces(std::string_view word) const {
    size_t at = at_;
    while (at < text_.size() && IsSpace(text_[at])) {
        ++at;
    }
    // At least one white space character is required: a word directly at the cursor does not
    // match.
    return at > at_ && text_.size() - at >= word.size() &&
           text_.compare(at, word.size(), word) == 0;
}

void XmlCursor::Advance(size_t count) {
    const size_t end = at_ + std::min(count, text_.size() - at_);
    for (; at_ < end; ++at_) {
        const char c = text_[at_];
        // A CR counts at once and an LF only when no CR stands before it, so CR LF is one line
        // even when two calls split it.
        if (c == '\r' || (c == '\n' && (at_ == 0 || text_[at_ - 1] != '\r'))) {
            ++line_;
        }
    }
}

bool XmlCursor::SkipSpaces() {
    const size_t start = at_;
    while (!AtEnd() && IsSpace(text_[at_])) {
        Advance(1);
    }
    return at_ > start;
}

bool XmlCursor::Expect(std::string_view word, const std::string& where) {
    if (LookingAt(word)) {
        Advance(word.size());
        return true;
    }
    return Fail("'" + std::string(word) + "' expected " + where);
}

bool XmlCursor::Fail(const std::string& what) {
    // A later call would overwrite this message, so callers must return at once to keep the first
    // failure.
    error_ = "line " + std::to_string(line_) + ": " + what;
    return false;
}

bool XmlCursor::ReadCharacter(std::string* out) {
    char32_t code = 0;
    // DecodeUtf8 needs at least one byte, so the end of the text is handled before it is called.
    const size_t length = AtEnd() ? 0 : DecodeUtf8(text_.substr(at_), code);
    if (length == 0) {
        return Fail(AtEnd() ? "the text ends too early" : "a byte that is not UTF-8");
    }
    if (!IsXmlCharacter(code)) {
        return Fail(CodePoint(code) + ", a character XML does not allow");
    }
    if (out != nullptr) {
        out->append(text_.substr(at_, length));
    }
    Advance(length);
    return true;
}

bool XmlCursor::ReadNormalizedCharacter(std::string& out) {
    if (LookingAt("\r")) {
        // CR LF and a lone CR each give one LF; an LF by itself passes through ReadCharacter
        // unchanged.
        Advance(LookingAt("\r\n") ? 2 : 1);
        out.push_back('\n');
        return true;
    }
    return ReadCharacter(&out);
}

bool XmlCursor::ReadName(std::string& name, const std::string& where) {
    const size_t start = at_;
    if (!AtEnd() && IsNameStart(text_[at_])) {
        while (!AtEnd() && IsNameCharacter(text_[at_])) {
            Advance(1);
        }
    }
    // Tested before the empty name, so a non-ASCII character gets its own message whether it
    // starts the name or interrupts it. `name` is set only on success.
    if (!AtEnd() && static_cast<unsigned char>(text_[at_]) >= 0x80) {
        return Fail("a name in " + where + " with a character other than ASCII");
    }
    if (at_ == start) {
        return Fail("a name expected in " + where);
    }
    name = std::string(From(start));
    return true;
}

} // namespace stubtool
