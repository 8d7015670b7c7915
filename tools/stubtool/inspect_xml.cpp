/*
 * Parses namespace-aware XML into a tree by recursive descent over a single view of the text. Each
 * method starts at the cursor, where its caller has already recognised the construct, and on
 * success leaves the cursor behind it. The first failure records a message with the current line
 * and returns false, which every caller passes straight up. A start tag is read in raw form first
 * and its names are resolved afterwards, because a namespace declaration may follow the attributes
 * that use it. Document type declarations are refused, so the five predefined entities and numeric
 * references are the only ones known.
 */
#include "tools/stubtool/inspect_xml.h"

#include <set>
#include <utility>

#include "tools/stubtool/inspect_text.h"

namespace {

// The prefix "xml" is bound to this URI without any declaration; Lookup answers it before it
// searches the bindings.
constexpr std::string_view kXmlPrefixUri = "http://www.w3.org/XML/1998/namespace";

// XML's four white space characters only; std::isspace would also admit form feed and vertical
// tab.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// XML's name characters, with every byte of a multi-byte character admitted.
bool IsNameStart(char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would fail the last comparison
    // without the cast.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool IsNameCharacter(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Tests the result of a numeric reference: NUL and most other control characters, surrogates,
// U+FFFE and U+FFFF are refused.
bool IsXmlCharacter(char32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// An attribute as written, its prefix not yet resolved, but with the references in its value
// already replaced.
struct RawAttribute {
    std::string name;
    std::string value;
};

// A namespace prefix in force ("" for the default namespace) and its URI.
struct Binding {
    std::string prefix;
    std::string uri;
};

// Keeps a view, not a copy, so the text must outlive the parser. Cursor, line and error are not
// reset, so one object serves one parse.
class XmlParser {
  public:
    explicit XmlParser(std::string_view text) : text_(text) {}

    bool Parse(XmlDocument& document, std::string& error) {
        // On success error_ was never set, so the caller's `error` becomes empty.
        const bool parsed = ParseDocument(document);
        error = error_;
        return parsed;
    }

  private:
    bool ParseDocument(XmlDocument& document) {
        if (LookingAt("\xEF\xBB\xBF")) {
            Advance(3);
        }
        // The white space test tells the declaration from an instruction such as <?xml-stylesheet
        // ...?>, which is left to SkipMisc. The bound before it keeps the index inside the text.
        if (LookingAt("<?xml") && at_ + 5 < text_.size() && IsSpace(text_[at_ + 5]) &&
            !ParseDeclaration(document)) {
            return false;
        }
        if (!SkipMisc()) {
            return false;
        }
        if (!LookingAt("<")) {
            return Fail("no root element");
        }
        // The root counts as depth 1.
        if (!ParseElement(document.root, 1) || !SkipMisc()) {
            return false;
        }
        // SkipMisc stops at whatever it does not know, so a second root element or stray text
        // leaves the cursor short of the end.
        return at_ == text_.size() || Fail("content after the root element");
    }

    // Returns false so that callers can write "return Fail(...)" or "|| Fail(...)". A second call
    // would replace the message, so a caller must give up at once.
    bool Fail(const std::string& what) {
        error_ = "line " + std::to_string(line_) + ": " + what;
        return false;
    }

    // Near the end substr yields a shorter piece, which simply compares unequal. It throws if at_
    // is beyond the end, so at_ must not pass text_.size().
    bool LookingAt(std::string_view word) const { return text_.substr(at_, word.size()) == word; }

    // The caller must know that `count` characters remain. Newlines are counted here, so any step
    // that could cross one has to go through this method.
    void Advance(size_t count) {
        for (size_t end = at_ + count; at_ < end; ++at_) {
            line_ += text_[at_] == '\n' ? 1 : 0;
        }
    }

    // The result tells whether there was any white space; ReadStartTag needs it between
    // attributes.
    bool SkipSpaces() {
        const size_t start = at_;
        while (at_ < text_.size() && IsSpace(text_[at_])) {
            Advance(1);
        }
        return at_ > start;
    }

    // Moves behind the next `terminator`; false when there is none.
    bool SkipPast(std::string_view terminator) {
        // When nothing is found the cursor stays, so the error names the line where the construct
        // began and not the last line of the file.
        const size_t end = text_.find(terminator, at_);
        if (end == std::string_view::npos) {
            return false;
        }
        Advance(end + terminator.size() - at_);
        return true;
    }

    bool Expect(char c, const std::string& where) {
        if (at_ < text_.size() && text_[at_] == c) {
            Advance(1);
            return true;
        }
        return Fail(std::string("'") + c + "' expected " + where);
    }

    // Comments, processing instructions and white space around the root element.
    bool SkipMisc() {
        for (;;) {
            SkipSpaces();
            if (LookingAt("<!--")) {
                if (!SkipComment()) {
                    return false;
                }
            } else if (LookingAt("<?")) {
                if (!SkipProcessingInstruction()) {
                    return false;
                }
            } else if (LookingAt("<!DOCTYPE")) {
                // Without a DTD a document cannot define entities, so no reference can expand into
                // more than one character.
                return Fail("a document type declaration is not allowed");
            } else {
                // Anything else, the end of the text included, is for the caller to judge.
                return true;
            }
        }
    }

    bool SkipComment() { return SkipPast("-->") || Fail("a comment is not closed"); }

    bool SkipProcessingInstruction() {
        Advance(2);
        std::string target;
        if (!ReadName(target, "a processing instruction")) {
            return false;
        }
        if (target == "xml" || target == "XML") {
            return Fail("an XML declaration that does not start the document");
        }
        return SkipPast("?>") || Fail("a processing instruction is not closed");
    }

    // Only the encoding is kept, and only recorded: the text is not converted here. The other
    // fields are read and dropped. If "?>" is missing, ReadAttribute fails at the end of the text,
    // which ends the loop.
    bool ParseDeclaration(XmlDocument& document) {
        Advance(5);
        for (;;) {
            SkipSpaces();
            if (LookingAt("?>")) {
                Advance(2);
                return true;
            }
            RawAttribute field;
            if (!ReadAttribute(field, "the XML declaration")) {
                return false;
            }
            if (field.name == "encoding") {
                document.encoding = field.value;
            }
        }
    }

    // A colon is a name character, so "a:b" is read as one name and split later by Resolve.
    bool ReadName(std::string& name, const std::string& where) {
        const size_t start = at_;
        if (at_ < text_.size() && IsNameStart(text_[at_])) {
            while (at_ < text_.size() && IsNameCharacter(text_[at_])) {
                // Moves the cursor directly, which is right only because a name cannot contain a
                // newline.
                ++at_;
            }
        }
        if (at_ == start) {
            return Fail("a name expected in " + where);
        }
        name = std::string(text_.substr(start, at_ - start));
        return true;
    }

    // "&lt;", "&#x41;" and the like, appended to `out` as UTF-8.
    bool ReadReference(std::string& out) {
        // The cursor is on the '&'. The limit allows 11 characters between '&' and ';', enough for
        // "#x10FFFF", and keeps a stray '&' from reaching for a semicolon far away.
        const size_t end = text_.find(';', at_);
        if (end == std::string_view::npos || end - at_ > 12) {
            return Fail("a '&' that starts no reference");
        }
        const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
        static const std::pair<std::string_view, char> kEntities[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entity, c] : kEntities) {
            if (name == entity) {
                out.push_back(c);
                Advance(end + 1 - at_);
                return true;
            }
        }
        char32_t code = 0;
        if (!ParseCharacterReference(name, code)) {
            return Fail("unknown reference &" + std::string(name) + ";");
        }
        AppendUtf8(out, code);
        Advance(end + 1 - at_);
        return true;
    }

    static bool ParseCharacterReference(std::string_view name, char32_t& code) {
        const bool hex = name.substr(0, 2) == "#x";
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (name.empty() || name[0] != '#' || digits.empty()) {
            return false;
        }
        code = 0;
        for (const char c : digits) {
            int value = -1;
            if (c >= '0' && c <= '9') {
                value = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                value = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                value = c - 'A' + 10;
            }
            // The range is tested before each further digit, so the product stays within 32 bits:
            // at most 0x10FFFF * 16 + 15. A last digit that goes too far is caught by
            // IsXmlCharacter. For "#x41" the code is 4, then 4 * 16 + 1 = 65, "A".
            if (value < 0 || code > 0x10FFFF) {
                return false;
            }
            code = code * (hex ? 16 : 10) + static_cast<char32_t>(value);
        }
        return IsXmlCharacter(code);
    }

    // NAME = "VALUE" or NAME = 'VALUE'; in the value white space becomes blanks (a CR LF
    // pair one blank) and references are replaced.
    bool ReadAttribute(RawAttribute& attribute, const std::string& where) {
        if (!ReadName(attribute.name, where)) {
            return false;
        }
        SkipSpaces();
        if (!Expect('=', "after " + attribute.name)) {
            return false;
        }
        SkipSpaces();
        // At the end of the text this is NUL, which is reported as a missing quote.
        const char quote = at_ < text_.size() ? text_[at_] : '\0';
        if (quote != '"' && quote != '\'') {
            return Fail("the value of " + attribute.name + " is not quoted");
        }
        Advance(1);
        for (;;) {
            // XML forbids '<' in a value, and stopping there also reports a forgotten quote near
            // its place.
            if (at_ >= text_.size() || text_[at_] == '<') {
                return Fail("the value of " + attribute.name + " is not closed");
            }
            const char c = text_[at_];
            if (c == quote) {
                Advance(1);
                return true;
            }
            if (c == '&') {
                // The character goes into the value as it is: "&#10;" stays a newline, while a
                // newline typed in the file becomes a blank, and "&quot;" does not end the value.
                if (!ReadReference(attribute.value)) {
                    return false;
                }
                // ReadReference has already moved behind the ';', so the step at the end of the
                // loop would lose a character.
                continue;
            }
            // The CR of a pair adds nothing and the LF behind it gives the blank; a lone CR gives
            // its own.
            if (!(c == '\r' && LookingAt("\r\n"))) {
                attribute.value.push_back(IsSpace(c) ? ' ' : c);
            }
            Advance(1);
        }
    }

    bool Lookup(const std::string& prefix, std::string& uri) const {
        if (prefix == "xml") {
            uri = kXmlPrefixUri;
            return true;
        }
        // Newest first, so a declaration on an inner element hides an outer one with the same
        // prefix.
        for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
            if (binding->prefix == prefix) {
                uri = binding->uri;
                return true;
            }
        }
        // An unknown prefix is an error, but a missing default namespace is not, so with an empty
        // prefix this method cannot fail.
        uri.clear();
        return prefix.empty(); // no default namespace: no namespace
    }

    // Unprefixed attributes are in no namespace; unprefixed elements in the default one.
    bool Resolve(const std::string& qualified, bool isAttribute, XmlName& name) {
        const size_t colon = qualified.find(':');
        if (colon == std::string::npos) {
            name.local = qualified;
            // For an attribute nothing is looked up and name.uri keeps the empty value that the
            // caller passed in.
            return isAttribute || Lookup("", name.uri);
        }
        const std::string prefix = qualified.substr(0, colon);
        name.local = qualified.substr(colon + 1);
        // Refuses ":a", "a:" and "a:b:c"; the last splits into "a" and "b:c".
        if (prefix.empty() || name.local.empty() || name.local.find(':') != std::string::npos) {
            return Fail("\"" + qualified + "\" is not a name with a prefix");
        }
        return Lookup(prefix, name.uri) ||
               Fail("the prefix of \"" + qualified + "\" is not declared");
    }

    // xmlns and xmlns:PREFIX declare; the rest are the element's attributes.
    bool Bind(const std::vector<RawAttribute>& raw) {
        for (const RawAttribute& attribute : raw) {
            if (attribute.name == "xmlns") {
                bindings_.push_back({"", attribute.value});
            } else if (attribute.name.compare(0, 6, "xmlns:") == 0) {
                // xmlns="" is allowed and cancels an outer default namespace, while xmlns:p="" is
                // an error. Bindings pushed before a failure are removed by ParseElement.
                if (attribute.value.empty()) {
                    return Fail(attribute.name + " declares an empty namespace");
                }
                bindings_.push_back({attribute.name.substr(6), attribute.value});
            }
        }
        return true;
    }

    bool ResolveAttributes(const std::vector<RawAttribute>& raw, XmlElement& element) {
        // Compares resolved names: a:x and b:x clash when both prefixes stand for one URI.
        // ReadStartTag compares only the written names and cannot notice that.
        std::set<std::pair<std::string, std::string>> seen;
        for (const RawAttribute& attribute : raw) {
            if (attribute.name == "xmlns" || attribute.name.compare(0, 6, "xmlns:") == 0) {
                continue;
            }
            XmlAttribute resolved{{}, attribute.value};
            if (!Resolve(attribute.name, true, resolved.name)) {
                return false;
            }
            if (!seen.emplace(resolved.name.uri, resolved.name.local).second) {
                return Fail("attribute " + attribute.name + " appears twice");
            }
            element.attributes.push_back(std::move(resolved));
        }
        return true;
    }

    // The cursor is on the '<'. Only the written form is collected here; no namespace is known
    // yet.
    bool ReadStartTag(std::string& name, std::vector<RawAttribute>& raw, bool& empty) {
        Advance(1);
        if (!ReadName(name, "a start tag")) {
            return false;
        }
        std::set<std::string> seen;
        for (;;) {
            // White space is optional before '>' or '/>' but required before an attribute, so
            // a="1"b="2" is refused.
            const bool spaced = SkipSpaces();
            if (LookingAt("/>") || LookingAt(">")) {
                empty = LookingAt("/>");
                Advance(empty ? 2 : 1);
                return true;
            }
            if (at_ >= text_.size()) {
                return Fail("the start tag of " + name + " is not closed");
            }
            if (!spaced) {
                return Fail("no white space before an attribute of " + name);
            }
            RawAttribute attribute;
            if (!ReadAttribute(attribute, "the start tag of " + name)) {
                return false;
            }
            if (!seen.insert(attribute.name).second) {
                return Fail("attribute " + attribute.name + " appears twice");
            }
            raw.push_back(std::move(attribute));
        }
    }

    bool ParseElement(XmlElement& element, int depth) {
        // Every level is a recursive call, so this limit is what keeps deeply nested input from
        // exhausting the stack.
        if (depth > kMaxXmlDepth) {
            return Fail("elements nested more than " + std::to_string(kMaxXmlDepth) + " deep");
        }
        // Taken before the start tag is read, since the tag itself may span several lines.
        element.line = line_;
        std::string qualified;
        std::vector<RawAttribute> raw;
        bool empty = false;
        if (!ReadStartTag(qualified, raw, empty)) {
            return false;
        }
        const size_t outerBindings = bindings_.size();
        // The order matters: this element's own declarations must be in force before its name and
        // attributes are resolved, and they must stay in force while its children are parsed.
        const bool parsed = Bind(raw) && Resolve(qualified, false, element.name) &&
                            ResolveAttributes(raw, element) &&
                            (empty || ParseContent(element, qualified, depth));
        // Ends the scope of this element's declarations, after a failure as well, so siblings do
        // not inherit them.
        bindings_.resize(outerBindings);
        return parsed;
    }

    // Starts behind the start tag and also consumes the end tag. The tests run from the longer
    // markers to the shorter: "<!" would also match a comment or CDATA, and "<" all of them. Text
    // is gathered across children, so "a<b/>c" leaves "ac".
    bool ParseContent(XmlElement& element, const std::string& qualified, int depth) {
        for (;;) {
            if (at_ >= text_.size()) {
                return Fail(qualified + " is not closed");
            }
            if (LookingAt("</")) {
                return ParseEndTag(qualified);
            }
            bool read = true;
            if (LookingAt("<!--")) {
                read = SkipComment();
            } else if (LookingAt("<![CDATA[")) {
                read = ReadCdata(element.text);
            } else if (LookingAt("<?")) {
                read = SkipProcessingInstruction();
            } else if (LookingAt("<!")) {
                read = Fail("a declaration inside " + qualified);
            } else if (LookingAt("<")) {
                element.children.emplace_back();
                // The reference to the new child stays valid during the call, because the
                // recursion adds to the child's own list and not to this one.
                read = ParseElement(element.children.back(), depth + 1);
            } else if (text_[at_] == '&') {
                read = ReadReference(element.text);
            } else {
                // Character data is kept byte for byte, line ends included; only attribute values
                // have their white space changed.
                element.text.push_back(text_[at_]);
                Advance(1);
            }
            if (!read) {
                return false;
            }
        }
    }

    bool ReadCdata(std::string& out) {
        Advance(9);
        const size_t end = text_.find("]]>", at_);
        if (end == std::string_view::npos) {
            return Fail("a CDATA section is not closed");
        }
        // Taken raw: '&' and '<' have no meaning inside CDATA.
        out.append(text_.substr(at_, end - at_));
        Advance(end + 3 - at_);
        return true;
    }

    bool ParseEndTag(const std::string& qualified) {
        Advance(2);
        std::string name;
        if (!ReadName(name, "an end tag")) {
            return false;
        }
        // Compares the names as written, so an end tag must repeat the prefix of the start tag,
        // even if another prefix has the same URI.
        if (name != qualified) {
            return Fail("</" + name + "> closes " + qualified);
        }
        SkipSpaces();
        return Expect('>', "to close </" + name);
    }

    std::string_view text_;
    // Index of the next unread byte; equal to text_.size() at the end.
    size_t at_ = 0;
    // One more than the number of newlines before the cursor.
    int line_ = 1;
    // A stack with the innermost declarations last; each element cuts it back to the length it
    // found.
    std::vector<Binding> bindings_;
    std::string error_;
};

} // namespace

bool ParseXml(std::string_view text, XmlDocument& document, std::string& error) {
    // Clears what the caller's document held before. After a failure it holds the part read up to
    // the error, so it is complete only when the result is true.
    document = XmlDocument();
    return XmlParser(text).Parse(document, error);
}
