#pragma once
// The XML reader's place in the text: what comes next, the line it is on, and the first
// failure, as "line N: what is wrong".
#include <cstddef>
#include <string>
#include <string_view>

namespace stubtool {

class XmlCursor {
  public:
    explicit XmlCursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return at_ >= text_.size(); }
    // The next byte, or '\0' at the end.
    char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
    size_t Position() const { return at_; }
    // The text from `start` to here.
    std::string_view From(size_t start) const { return text_.substr(start, at_ - start); }
    int Line() const { return line_; }
    const std::string& Error() const { return error_; }

    bool LookingAt(std::string_view word) const;
    // Whether white space, then `word`, comes next.
    bool LookingAtAfterSpaces(std::string_view word) const;

    // Moves on, counting XML's line ends: CR LF, CR and LF.
    void Advance(size_t count);
    // Whether there was any.
    bool SkipSpaces();
    // Takes `word`, or fails with "'WORD' expected WHERE".
    bool Expect(std::string_view word, const std::string& where);
    // Keeps "line N: what" as the error; always false.
    bool Fail(const std::string& what);

    // One character XML allows, appended as its UTF-8 bytes when `out` is given; false at
    // the end of the text.
    bool ReadCharacter(std::string* out);
    // A line end (CR LF, CR or LF) as LF, or one character.
    bool ReadNormalizedCharacter(std::string& out);
    // An ASCII name, colons included; `where` says what holds it in the messages.
    bool ReadName(std::string& name, const std::string& where);

  private:
    std::string_view text_;
    size_t at_ = 0;
    int line_ = 1;
    std::string error_;
};

} // namespace stubtool
