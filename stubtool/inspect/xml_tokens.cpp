/*
 * Reads one piece of XML markup per call, starting at the cursor's place and leaving the cursor
 * just behind the piece when it succeeds. The caller must already have seen the opening
 * characters, because the functions step over them by a fixed count without testing them. Start
 * tags pass through the attribute helpers, which replace references by way of ReadReference, the
 * same function that serves character data. Names are checked here only as written; prefixes are
 * not looked up. The first failure is passed up as false through each caller.
 */
#include "stubtool/inspect/xml_tokens.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "stub/common/ascii_case.h"
#include "stubtool/inspect/inspect_text.h"
#include "stubtool/inspect/xml_characters.h"

namespace stubtool {

namespace {

// The value of a hexadecimal or decimal digit, or -1.
int DigitValue(char c, bool hex) {
    // With `hex` false a letter gives -1, so in "&#4a;" the digits end at the 'a' and the
    // reference is refused for want of its ';'.
    if (IsDigit(c)) {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// &#DECIMAL; or &#xHEX; naming a character XML allows.
bool ReadCharacterReference(XmlCursor& cursor, std::string& out) {
    cursor.Advance(1);
    // Only a small 'x' marks a hexadecimal number. In "&#X41;" the 'X' is no digit, so the digits
    // come out empty and the reference is refused.
    const bool hex = cursor.LookingAt("x");
    cursor.Advance(hex ? 1 : 0);
    const size_t start = cursor.Position();
    // For "&#x41;" the value goes 4, then 4 * 16 + 1 = 65, which is 'A'. Without the cap in the
    // loop the 32 bits could wrap, and "&#x100000041;" would pass for 'A' too.
    char32_t code = 0;
    for (; !cursor.AtEnd(); cursor.Advance(1)) {
        const int value = DigitValue(cursor.Peek(), hex);
        if (value < 0) {
            break;
        }
        // Past the last code point the value stays there, however many digits follow.
        code = std::min<char32_t>(code * (hex ? 16 : 10) + static_cast<char32_t>(value), 0x110000);
    }
    const std::string digits = Shown(cursor.From(start));
    if (digits.empty() || !cursor.LookingAt(";")) {
        return cursor.Fail("a '&' that starts no reference");
    }
    cursor.Advance(1);
    // Tested before anything is appended, so a refused number leaves `out` as it was.
    if (!IsXmlCharacter(code)) {
        return cursor.Fail("unknown reference &#" + std::string(hex ? "x" : "") + digits + ";");
    }
    AppendUtf8(out, code);
    return true;
}

// The quoted value after NAME =; in it white space becomes blanks (a CR LF pair one blank)
// and references are replaced.
bool ReadAttributeValue(XmlCursor& cursor, const std::string& shown, std::string& value) {
    const char quote = cursor.Peek();
    if (quote != '"' && quote != '\'') {
        return cursor.Fail("the value of " + shown + " is not quoted");
    }
    cursor.Advance(1);
    for (;;) {
        if (cursor.AtEnd() || cursor.Peek() == '<') {
            return cursor.Fail("the value of " + shown + " is not closed");
        }
        const char c = cursor.Peek();
        bool read = true;
        // The quote is compared with the input and not with the value built so far, so a quote
        // that comes from "&quot;" does not close the value, and neither does a quote of the other
        // kind.
        if (c == quote) {
            cursor.Advance(1);
            return true;
        } else if (c == '&') {
            // What a reference yields is appended as it is: "&#10;" keeps its line feed, while a
            // line feed typed into the value becomes a blank below.
            read = ReadReference(cursor, value);
        } else if (IsSpace(c)) {
            value.push_back(' ');
            cursor.Advance(cursor.LookingAt("\r\n") ? 2 : 1);
        } else {
            read = cursor.ReadCharacter(&value);
        }
        if (!read) {
            return false;
        }
    }
}

// NAME = "VALUE" or NAME = 'VALUE'.
bool ReadAttribute(XmlCursor& cursor, RawAttribute& attribute, const std::string& where) {
    if (!cursor.ReadName(attribute.name, where)) {
        return false;
    }
    const std::string shown = Shown(attribute.name);
    cursor.SkipSpaces();
    if (!cursor.Expect("=", "after " + shown)) {
        return false;
    }
    cursor.SkipSpaces();
    return ReadAttributeValue(cursor, shown, attribute.value);
}

bool ReadQualifiedName(XmlCursor& cursor, std::string& name, const std::string& where) {
    if (!cursor.ReadName(name, where)) {
        return false;
    }
    return IsQualifiedName(name) ||
           cursor.Fail("\"" + Shown(name) + "\" is not a name with a prefix");
}

// One attribute of a start tag, after the white space before it.
bool ReadTagAttribute(XmlCursor& cursor, const std::string& where, std::set<std::string>& seen,
                      std::vector<RawAttribute>& raw) {
    RawAttribute attribute;
    if (!ReadAttribute(cursor, attribute, where)) {
        return false;
    }
    if (!IsQualifiedName(attribute.name)) {
        return cursor.Fail("\"" + Shown(attribute.name) + "\" is not a name with a prefix");
    }
    // Compares names as written, which also catches a namespace declared twice in one tag;
    // XmlNamespaces::ResolveAttributes passes over declarations and would not notice. Two prefixes
    // for one namespace are left to that later check.
    if (!seen.insert(attribute.name).second) {
        return cursor.Fail("attribute " + Shown(attribute.name) + " appears twice");
    }
    raw.push_back(std::move(attribute));
    return true;
}

} // namespace

bool SkipComment(XmlCursor& cursor) {
    cursor.Advance(4);
    while (!cursor.LookingAt("--")) {
        if (cursor.AtEnd()) {
            return cursor.Fail("a comment is not closed");
        }
        if (!cursor.ReadCharacter(nullptr)) {
            return false;
        }
    }
    // The loop has stopped at the first "--", so a '>' must follow at once. A comment ending in
    // "--->" is refused, because its third hyphen stands where the '>' belongs.
    return cursor.Expect("-->", "after \"--\" in a comment");
}

bool ReadCdata(XmlCursor& cursor, std::string& out) {
    cursor.Advance(9);
    // Tested again at each character, so for "]]]>" the first ']' is taken as text and the other
    // two close the section.
    while (!cursor.LookingAt("]]>")) {
        if (cursor.AtEnd()) {
            return cursor.Fail("a CDATA section is not closed");
        }
        if (!cursor.ReadNormalizedCharacter(out)) {
            return false;
        }
    }
    cursor.Advance(3);
    return true;
}

bool ReadReference(XmlCursor& cursor, std::string& out) {
    cursor.Advance(1);
    if (cursor.LookingAt("#")) {
        return ReadCharacterReference(cursor, out);
    }
    std::string name;
    if (!cursor.ReadName(name, "a reference") || !cursor.LookingAt(";")) {
        return cursor.Fail("a '&' that starts no reference");
    }
    // These five names are the only ones known, and their case counts. The character goes straight
    // to `out` and is not read again, so "&amp;lt;" gives the text "&lt;" and not '<'.
    static const std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kEntities) {
        if (name == entity) {
            out.push_back(c);
            cursor.Advance(1);
            return true;
        }
    }
    return cursor.Fail("unknown reference &" + Shown(name) + ";");
}

bool ReadInstructionTarget(XmlCursor& cursor, std::string& target) {
    cursor.Advance(2);
    return cursor.ReadName(target, "a processing instruction");
}

bool SkipInstructionBody(XmlCursor& cursor, const std::string& target) {
    // ReadLeadingInstruction handles the target "xml" itself and does not come here with it, so
    // here it means a declaration in the wrong place. Other spellings, such as "XML", fall to the
    // next test.
    if (target == "xml") {
        return cursor.Fail("an XML declaration that does not start the document");
    }
    if (EqualsNoCase(target, "xml") || !IsNcName(target)) {
        return cursor.Fail("the processing instruction target \"" + Shown(target) +
                           "\" is not allowed");
    }
    // A target may be followed directly by "?>", as in "<?t?>"; otherwise white space has to part
    // it from its body.
    if (!cursor.LookingAt("?>") && !cursor.SkipSpaces()) {
        return cursor.Fail("white space expected after the processing instruction target " +
                           Shown(target));
    }
    while (!cursor.LookingAt("?>")) {
        if (cursor.AtEnd()) {
            return cursor.Fail("a processing instruction is not closed");
        }
        if (!cursor.ReadCharacter(nullptr)) {
            return false;
        }
    }
    cursor.Advance(2);
    return true;
}

bool SkipProcessingInstruction(XmlCursor& cursor) {
    std::string target;
    return ReadInstructionTarget(cursor, target) && SkipInstructionBody(cursor, target);
}

bool ReadStartTag(XmlCursor& cursor, std::string& name, std::vector<RawAttribute>& raw,
                  bool& empty) {
    cursor.Advance(1);
    if (!ReadQualifiedName(cursor, name, "a start tag")) {
        return false;
    }
    const std::string where = "the start tag of " + Shown(name);
    std::set<std::string> seen;
    for (;;) {
        // Remembered rather than demanded, since no white space is needed before ">" or "/>".
        // Before an attribute it is, so a="1"b="2" is refused at the b.
        const bool spaced = cursor.SkipSpaces();
        if (cursor.LookingAt("/>") || cursor.LookingAt(">")) {
            // Must be settled before the cursor moves past the characters it looks at.
            empty = cursor.LookingAt("/>");
            cursor.Advance(empty ? 2 : 1);
            return true;
        }
        if (cursor.AtEnd()) {
            return cursor.Fail(where + " is not closed");
        }
        if (!spaced) {
            return cursor.Fail("no white space before an attribute of " + Shown(name));
        }
        if (!ReadTagAttribute(cursor, where, seen, raw)) {
            return false;
        }
    }
}

bool ReadEndTag(XmlCursor& cursor, const std::string& qualified) {
    cursor.Advance(2);
    std::string name;
    if (!cursor.ReadName(name, "an end tag")) {
        return false;
    }
    // Compared as written, prefix included: </q:a> does not close <p:a>, even where p and q stand
    // for the same namespace.
    if (name != qualified) {
        return cursor.Fail("</" + Shown(name) + "> closes " + Shown(qualified));
    }
    cursor.SkipSpaces();
    return cursor.Expect(">", "to close </" + Shown(name));
}

} // namespace stubtool
