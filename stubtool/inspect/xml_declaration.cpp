/*
 * Reads the processing instruction that opens an XML document and tells the XML declaration from
 * the others by its target. A declaration is read as version, encoding and standalone, each step
 * moving the same cursor on, so a field out of its order is left standing where "?>" is expected
 * and is refused there. Only the encoding goes back to the caller; version and standalone are
 * checked and dropped. A step that returns false ends the reading, and the reason stays with the
 * cursor.
 */
#include "stubtool/inspect/xml_declaration.h"

#include <algorithm>
#include <string_view>

#include "stubtool/inspect/xml_characters.h"
#include "stubtool/inspect/xml_tokens.h"

namespace stubtool {

namespace {

const std::string kWhere = "in the XML declaration";

bool IsValueCharacter(char c) {
    return IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
}

// A quoted value of letters, digits, '.', '_' and '-', not empty.
bool ReadFieldValue(XmlCursor& cursor, const std::string& name, std::string& value) {
    const char quote = cursor.Peek();
    if (quote != '"' && quote != '\'') {
        return cursor.Fail("the value of " + name + " is not quoted");
    }
    cursor.Advance(1);
    const size_t start = cursor.Position();
    while (!cursor.AtEnd() && IsValueCharacter(cursor.Peek())) {
        cursor.Advance(1);
    }
    value = std::string(cursor.From(start));
    // The loop stops at the first character outside the set, so a blank, the other kind of quote
    // or the end of the input shows up here as a missing closing quote.
    if (value.empty() || !cursor.LookingAt(std::string(1, quote))) {
        return cursor.Fail("the value of " + name + " is not a name " + kWhere);
    }
    cursor.Advance(1);
    return true;
}

// White space, then NAME = "VALUE" with `name`.
bool ReadField(XmlCursor& cursor, std::string_view name, std::string& value) {
    if (!cursor.SkipSpaces()) {
        return cursor.Fail("white space expected before " + std::string(name) + " " + kWhere);
    }
    std::string read;
    if (!cursor.ReadName(read, "the XML declaration")) {
        return false;
    }
    if (read != name) {
        return cursor.Fail(Shown(read) + " where " + std::string(name) + " is expected " + kWhere);
    }
    cursor.SkipSpaces();
    if (!cursor.Expect("=", "after " + read)) {
        return false;
    }
    cursor.SkipSpaces();
    return ReadFieldValue(cursor, read, value);
}

bool ReadVersion(XmlCursor& cursor) {
    std::string version;
    if (!ReadField(cursor, "version", version)) {
        return false;
    }
    // "1.0" and "1.10" pass; "1." is too short, "2.0" has the wrong start and "1.0a" fails on its
    // last character. The length is tested first so that begin() + 2 lies inside the string.
    if (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
        !std::all_of(version.begin() + 2, version.end(), IsDigit)) {
        return cursor.Fail("the XML declaration names version \"" + Shown(version) + "\", not 1.x");
    }
    return true;
}

bool ReadEncoding(XmlCursor& cursor, std::string& encoding) {
    // An absent encoding is no error and leaves `encoding` as the caller passed it.
    if (!cursor.LookingAtAfterSpaces("encoding")) {
        return true;
    }
    if (!ReadField(cursor, "encoding", encoding)) {
        return false;
    }
    // ReadFieldValue refuses an empty value, so there is a first character to test: "UTF-8"
    // passes, "8859-1" does not.
    return IsAsciiLetter(encoding[0]) ||
           cursor.Fail("the XML declaration's encoding is not a name");
}

bool ReadStandalone(XmlCursor& cursor) {
    if (!cursor.LookingAtAfterSpaces("standalone")) {
        return true;
    }
    std::string standalone;
    if (!ReadField(cursor, "standalone", standalone)) {
        return false;
    }
    return standalone == "yes" || standalone == "no" ||
           cursor.Fail("standalone is \"" + Shown(standalone) + "\", not yes or no");
}

// version, then encoding and standalone, each optional, in this order.
bool ReadDeclaration(XmlCursor& cursor, std::string& encoding) {
    if (!ReadVersion(cursor) || !ReadEncoding(cursor, encoding) || !ReadStandalone(cursor)) {
        return false;
    }
    cursor.SkipSpaces();
    return cursor.Expect("?>", "to close the XML declaration");
}

} // namespace

bool ReadLeadingInstruction(XmlCursor& cursor, std::string& encoding) {
    std::string target;
    if (!ReadInstructionTarget(cursor, target)) {
        return false;
    }
    // The match is exact: "XML" goes to SkipInstructionBody, which refuses it.
    return target == "xml" ? ReadDeclaration(cursor, encoding)
                           : SkipInstructionBody(cursor, target);
}

} // namespace stubtool
