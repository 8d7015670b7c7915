/*
 * Reads XML text into an XmlDocument tree in one forward pass by recursive descent, and stops at
 * the first error with a message naming the line. The position and line number move only through
 * Advance, and a step that fails normally leaves its message through Fail. A start tag is read
 * whole as written, then its namespace declarations are put in force, then its element and
 * attribute names are resolved against them; the declarations are taken back once the element
 * ends. Document type declarations are refused, so only the five built-in entities and character
 * references are replaced.
 */
#include "tools/stubtool/inspect/inspect_xml.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "tools/stubtool/ascii.h"
#include "tools/stubtool/inspect/inspect_text.h"

namespace {

// In force from the start under the prefix xml; CheckBinding lets no other prefix be bound to it.
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";

// Names in messages are cut to this many characters.
constexpr size_t kShownNameLength = 40;

// XML's four white space characters and no others: a form feed or a no-break space does not
// separate attributes.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Names are ASCII: XML's name characters of that range. A colon is read as part of a name
// and its place checked afterwards.
bool IsNameStart(char c) {
    return IsAsciiLetter(c) || c == '_' || c == ':';
}

bool IsNameCharacter(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

// A name without a colon: a prefix, a local name, a processing instruction's target.
bool IsNcName(std::string_view name) {
    // Looks only at the first character and for colons. The remaining characters are taken as
    // checked, because ReadName stops at the first one that is not a name character.
    return !name.empty() && IsNameStart(name[0]) && name.find(':') == std::string_view::npos;
}

// PREFIX:LOCAL or LOCAL.
bool IsQualifiedName(std::string_view name) {
    // Splitting at the first colon is enough: "a:b:c" gives "a" and "b:c", and the second half is
    // refused for its own colon. ":a" and "a:" are refused for their empty half.
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        return IsNcName(name);
    }
    return IsNcName(name.substr(0, colon)) && IsNcName(name.substr(colon + 1));
}

// Leaves out U+0000 and the other control characters below U+0020 except tab, LF and CR, the
// surrogates, and U+FFFE and U+FFFF. Characters written out and those named by a reference both
// pass through here.
bool IsXmlCharacter(char32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
// surrogate, at most U+10FFFF), with its code point; 0 when there is none.
size_t DecodeUtf8(std::string_view text, char32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty; ReadCharacter checks for the end before it calls.
    const unsigned char lead = byte(0);
    size_t length = 0;
    // The range of the second byte, narrowed below for four lead bytes. E0 80 would be a longer
    // form of a shorter sequence, ED A0 starts the surrogates, F0 80 is again too long a form, and
    // F4 90 would be U+110000. Later bytes need only be continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and above
        // start no sequence.
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is refused before its
    // second byte is read.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i))) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then
        // 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return length;
}

std::string CodePoint(char32_t code) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "U+%04X", static_cast<unsigned>(code));
    return digits;
}

// A name as messages show it: cut when long, so any input gives a short message.
std::string Shown(std::string_view name) {
    if (name.size() <= kShownNameLength) {
        return std::string(name);
    }
    return std::string(name.substr(0, kShownNameLength)) + "...";
}

// An attribute under its name as written. It cannot be resolved while the tag is being read, since
// the declaration of its prefix may stand later in the same tag.
struct RawAttribute {
    std::string name;
    std::string value;
};

// One object parses one text. Methods that return bool and can fail on the input set the error
// before returning false, so callers just pass false upwards; Lookup is the exception and leaves
// the message to Resolve.
class XmlParser {
  public:
    explicit XmlParser(std::string_view text) : text_(text) {
        // The prefix xml may be used without a declaration, so its binding lies at the bottom of
        // its stack and is never popped.
        bindings_["xml"].emplace_back(kXmlUri);
    }

    bool Parse(XmlDocument& document, std::string& error) {
        const bool parsed = ParseDocument(document);
        // Empty after a success, since only Fail writes it. After a failure `document` keeps
        // whatever was read up to that point.
        error = error_;
        return parsed;
    }

  private:
    bool ParseDocument(XmlDocument& document) {
        // A UTF-8 byte order mark is passed over before the XML declaration is looked for, so the
        // declaration still counts as the start of the text.
        if (LookingAt("\xEF\xBB\xBF")) {
            Advance(3);
        }
        // Only the very first thing may be the XML declaration.
        if (LookingAt("<?") && !ReadProcessingInstruction(&document)) {
            return false;
        }
        if (!SkipMisc()) {
            return false;
        }
        if (!LookingAt("<")) {
            return Fail("no root element");
        }
        if (!ParseElement(document.root, 1) || !SkipMisc()) {
            return false;
        }
        // SkipMisc has already taken the comments, processing instructions and white space that
        // may follow the root, so anything left is a second element or stray text.
        return AtEnd() || Fail("content after the root element");
    }

    bool Fail(const std::string& what) {
        // The line is where reading stopped, not where the construct began: an unclosed comment is
        // reported at the last line of the text. A later call replaces an earlier message.
        error_ = "line " + std::to_string(line_) + ": " + what;
        return false;
    }

    bool AtEnd() const { return at_ >= text_.size(); }

    bool LookingAt(std::string_view word) const {
        // False when too little text is left, so callers can look ahead without testing for the
        // end. The subtraction cannot wrap, because Advance never moves past the end.
        return text_.size() - at_ >= word.size() && text_.compare(at_, word.size(), word) == 0;
    }

    // XML's line ends: CR LF, CR and LF.
    void Advance(size_t count) {
        const size_t end = at_ + std::min(count, text_.size() - at_);
        for (; at_ < end; ++at_) {
            const char c = text_[at_];
            // A CR counts at once and an LF only when no CR stands before it, so CR LF is one line
            // even if two calls pass over its halves. "\r\n\n" adds 2.
            if (c == '\r' || (c == '\n' && (at_ == 0 || text_[at_ - 1] != '\r'))) {
                ++line_;
            }
        }
    }

    bool SkipSpaces() {
        const size_t start = at_;
        while (!AtEnd() && IsSpace(text_[at_])) {
            Advance(1);
        }
        // Tells whether there was any white space, for the places where it is required and not
        // merely allowed.
        return at_ > start;
    }

    bool Expect(std::string_view word, const std::string& where) {
        if (LookingAt(word)) {
            Advance(word.size());
            return true;
        }
        return Fail("'" + std::string(word) + "' expected " + where);
    }

    // One character XML allows, as its UTF-8 bytes; false at the end of the text.
    bool ReadCharacter(std::string* out) {
        char32_t code = 0;
        // The end is tested first because DecodeUtf8 reads a byte at once. Both cases give length
        // 0 and are told apart only for the message.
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

    // A line end (CR LF, CR or LF) as LF, or one character.
    bool ReadNormalizedCharacter(std::string& out) {
        // Only line ends written as such are changed. A CR given as "&#13;" goes through
        // ReadReference and stays a CR.
        if (LookingAt("\r")) {
            Advance(LookingAt("\r\n") ? 2 : 1);
            out.push_back('\n');
            return true;
        }
        return ReadCharacter(&out);
    }

    // Comments, processing instructions and white space around the root element.
    bool SkipMisc() {
        for (;;) {
            SkipSpaces();
            bool read = true;
            // The longer openings must be tested before "<!", which would match them too. Anything
            // else, including the root's "<" and the end of the text, ends the loop successfully
            // and is left for the caller.
            if (LookingAt("<!--")) {
                read = SkipComment();
            } else if (LookingAt("<?")) {
                read = ReadProcessingInstruction(nullptr);
            } else if (LookingAt("<!DOCTYPE")) {
                read = Fail("a document type declaration is not allowed");
            } else if (LookingAt("<!")) {
                read = Fail("a declaration outside the root element");
            } else {
                return true;
            }
            if (!read) {
                return false;
            }
        }
    }

    // Two hyphens may only end a comment.
    bool SkipComment() {
        // Passing all of "<!--" first keeps its hyphens from closing the comment: in "<!-->" the
        // comment is still open. The loop halts at the first "--", so "<!-- a -- b -->" fails
        // there.
        Advance(4);
        while (!LookingAt("--")) {
            if (AtEnd()) {
                return Fail("a comment is not closed");
            }
            if (!ReadCharacter(nullptr)) {
                return false;
            }
        }
        return Expect("-->", "after \"--\" in a comment");
    }

    // The XML declaration when `document` is given (the start of the text), otherwise a
    // processing instruction, which is skipped.
    bool ReadProcessingInstruction(XmlDocument* document) {
        Advance(2);
        std::string target;
        if (!ReadName(target, "a processing instruction")) {
            return false;
        }
        // At the start of the text any other target is still an ordinary processing instruction
        // and is skipped below.
        if (document != nullptr && target == "xml") {
            return ParseDeclaration(*document);
        }
        if (target == "xml") {
            return Fail("an XML declaration that does not start the document");
        }
        // The name xml is reserved in any mix of cases, so "XML" is refused here while plain "xml"
        // got its own message above.
        if (LowerAscii(target) == "xml" || !IsNcName(target)) {
            return Fail("the processing instruction target \"" + Shown(target) +
                        "\" is not allowed");
        }
        // "<?a?>" needs no white space, but data after the target does: "<?a?b?>" is refused.
        if (!LookingAt("?>") && !SkipSpaces()) {
            return Fail("white space expected after the processing instruction target " +
                        Shown(target));
        }
        while (!LookingAt("?>")) {
            if (AtEnd()) {
                return Fail("a processing instruction is not closed");
            }
            if (!ReadCharacter(nullptr)) {
                return false;
            }
        }
        Advance(2);
        return true;
    }

    // version, then encoding and standalone, each optional, in this order.
    bool ParseDeclaration(XmlDocument& document) {
        std::string version;
        if (!ReadDeclarationField("version", version)) {
            return false;
        }
        // At least one digit must follow "1.": "1.0" and "1.10" pass, "1." and "2.0" do not.
        if (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
            !std::all_of(version.begin() + 2, version.end(), IsDigit)) {
            return Fail("the XML declaration names version \"" + Shown(version) + "\", not 1.x");
        }
        if (DeclarationFieldFollows("encoding")) {
            if (!ReadDeclarationField("encoding", document.encoding)) {
                return false;
            }
            // The value is known not to be empty, as ReadDeclarationField refuses that, so its
            // first character exists. The name is only stored: the text is decoded as UTF-8
            // whatever it says.
            if (!IsAsciiLetter(document.encoding[0])) {
                return Fail("the XML declaration's encoding is not a name");
            }
        }
        if (DeclarationFieldFollows("standalone")) {
            std::string standalone;
            if (!ReadDeclarationField("standalone", standalone)) {
                return false;
            }
            if (standalone != "yes" && standalone != "no") {
                return Fail("standalone is \"" + Shown(standalone) + "\", not yes or no");
            }
        }
        SkipSpaces();
        return Expect("?>", "to close the XML declaration");
    }

    // Looks ahead without moving, so an absent optional field leaves its white space for the next
    // step. Only the start of the name is compared; "encodings" also matches, and
    // ReadDeclarationField then refuses it after reading the whole name.
    bool DeclarationFieldFollows(std::string_view name) const {
        size_t at = at_;
        while (at < text_.size() && IsSpace(text_[at])) {
            ++at;
        }
        return at > at_ && text_.size() - at >= name.size() &&
               text_.compare(at, name.size(), name) == 0;
    }

    // White space, then NAME = "VALUE" with `name` and a value of letters, digits, '.', '_'
    // and '-', not empty.
    bool ReadDeclarationField(std::string_view name, std::string& value) {
        const std::string where = "in the XML declaration";
        if (!SkipSpaces()) {
            return Fail("white space expected before " + std::string(name) + " " + where);
        }
        std::string read;
        if (!ReadName(read, "the XML declaration")) {
            return false;
        }
        if (read != name) {
            return Fail(Shown(read) + " where " + std::string(name) + " is expected " + where);
        }
        SkipSpaces();
        if (!Expect("=", "after " + read)) {
            return false;
        }
        SkipSpaces();
        // At the end of the text the zero character stands in for a quote and fails the test
        // below, so nothing past the end is read.
        const char quote = AtEnd() ? '\0' : text_[at_];
        if (quote != '"' && quote != '\'') {
            return Fail("the value of " + read + " is not quoted");
        }
        Advance(1);
        const size_t start = at_;
        while (!AtEnd() && (IsAsciiLetter(text_[at_]) || IsDigit(text_[at_]) || text_[at_] == '.' ||
                            text_[at_] == '_' || text_[at_] == '-')) {
            Advance(1);
        }
        value = std::string(text_.substr(start, at_ - start));
        // The value stops at the first character outside its set, which must be the quote that
        // opened it: "1.0' is refused, and so is a blank inside the value.
        if (value.empty() || !LookingAt(std::string(1, quote))) {
            return Fail("the value of " + read + " is not a name " + where);
        }
        Advance(1);
        return true;
    }

    bool ReadName(std::string& name, const std::string& where) {
        const size_t start = at_;
        if (!AtEnd() && IsNameStart(text_[at_])) {
            while (!AtEnd() && IsNameCharacter(text_[at_])) {
                Advance(1);
            }
        }
        // Tested both at the start and after a valid beginning, so a name is not silently cut
        // short at its first non-ASCII byte and the message tells the real cause.
        if (!AtEnd() && static_cast<unsigned char>(text_[at_]) >= 0x80) {
            return Fail("a name in " + where + " with a character other than ASCII");
        }
        if (at_ == start) {
            return Fail("a name expected in " + where);
        }
        name = std::string(text_.substr(start, at_ - start));
        return true;
    }

    // "&lt;", "&#x41;" and the like, appended to `out` as UTF-8.
    bool ReadReference(std::string& out) {
        Advance(1);
        if (LookingAt("#")) {
            return ReadCharacterReference(out);
        }
        std::string name;
        // The message ReadName may have left is replaced, so "& " and "&lt " are reported alike.
        if (!ReadName(name, "a reference") || !LookingAt(";")) {
            return Fail("a '&' that starts no reference");
        }
        // Further entities would need a document type declaration, which is refused, so a name
        // such as "&nbsp;" is an error.
        static const std::pair<std::string_view, char> kEntities[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entity, c] : kEntities) {
            if (name == entity) {
                out.push_back(c);
                Advance(1);
                return true;
            }
        }
        return Fail("unknown reference &" + Shown(name) + ";");
    }

    // &#DECIMAL; or &#xHEX; naming a character XML allows.
    bool ReadCharacterReference(std::string& out) {
        Advance(1);
        // Only a small x means hexadecimal; in "&#X41;" the X is no digit, so no digits are found
        // and the reference fails.
        const bool hex = LookingAt("x");
        Advance(hex ? 1 : 0);
        const size_t start = at_;
        // "&#x41;" gives 4, then 4 * 16 + 1 = 65, the letter A. Because the loop caps the value at
        // 0x110000, the next product is at most 0x110000F and cannot overflow 32 bits.
        char32_t code = 0;
        for (; !AtEnd(); Advance(1)) {
            const char c = text_[at_];
            int value = -1;
            if (IsDigit(c)) {
                value = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                value = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                value = c - 'A' + 10;
            }
            if (value < 0) {
                break;
            }
            // Past the last code point the value stays there, however many digits follow.
            code =
                std::min<char32_t>(code * (hex ? 16 : 10) + static_cast<char32_t>(value), 0x110000);
        }
        const std::string digits = Shown(text_.substr(start, at_ - start));
        if (digits.empty() || !LookingAt(";")) {
            return Fail("a '&' that starts no reference");
        }
        Advance(1);
        // Refuses the capped value 0x110000 as well as "&#0;" and surrogates such as "&#xD800;",
        // so AppendUtf8 gets only characters XML allows.
        if (!IsXmlCharacter(code)) {
            return Fail("unknown reference &#" + std::string(hex ? "x" : "") + digits + ";");
        }
        AppendUtf8(out, code);
        return true;
    }

    // NAME = "VALUE" or NAME = 'VALUE'; in the value white space becomes blanks (a CR LF
    // pair one blank) and references are replaced.
    bool ReadAttribute(RawAttribute& attribute, const std::string& where) {
        // The value is appended to, so the caller must pass a fresh attribute.
        if (!ReadName(attribute.name, where)) {
            return false;
        }
        const std::string shown = Shown(attribute.name);
        SkipSpaces();
        if (!Expect("=", "after " + shown)) {
            return false;
        }
        SkipSpaces();
        const char quote = AtEnd() ? '\0' : text_[at_];
        if (quote != '"' && quote != '\'') {
            return Fail("the value of " + shown + " is not quoted");
        }
        Advance(1);
        for (;;) {
            // A raw "<" is not allowed in a value. Stopping there also reports a forgotten quote
            // near its place instead of swallowing the tags that follow.
            if (AtEnd() || text_[at_] == '<') {
                return Fail("the value of " + shown + " is not closed");
            }
            const char c = text_[at_];
            bool read = true;
            if (c == quote) {
                Advance(1);
                return true;
            } else if (c == '&') {
                // What a reference yields skips the white space rule below: "&#10;" stays an LF,
                // while an LF written out becomes a blank.
                read = ReadReference(attribute.value);
            } else if (IsSpace(c)) {
                attribute.value.push_back(' ');
                Advance(LookingAt("\r\n") ? 2 : 1);
            } else {
                read = ReadCharacter(&attribute.value);
            }
            if (!read) {
                return false;
            }
        }
    }

    // A prefix whose last binding was popped keeps an empty list in the map, so that counts as
    // undeclared too. The empty prefix never fails: without a binding, or after xmlns="", it gives
    // an empty URI.
    bool Lookup(const std::string& prefix, std::string& uri) const {
        const auto found = bindings_.find(prefix);
        if (found == bindings_.end() || found->second.empty()) {
            uri.clear();
            return prefix.empty(); // no default namespace: no namespace
        }
        uri = found->second.back();
        return true;
    }

    // Unprefixed attributes are in no namespace; unprefixed elements in the default one.
    bool Resolve(const std::string& qualified, bool isAttribute, XmlName& name) {
        const size_t colon = qualified.find(':');
        if (colon == std::string::npos) {
            name.local = qualified;
            // An unprefixed attribute leaves the URI as it came, empty in the fresh name
            // ResolveAttributes passes.
            return isAttribute || Lookup("", name.uri);
        }
        name.local = qualified.substr(colon + 1);
        return Lookup(qualified.substr(0, colon), name.uri) ||
               Fail("the prefix of \"" + Shown(qualified) + "\" is not declared");
    }

    static bool IsDeclaration(const std::string& name) {
        // The colon matters: "xmlnsfoo" is an ordinary attribute. A bare "xmlns:" does not get
        // this far, as ReadStartTag refuses names with an empty half.
        return name == "xmlns" || name.compare(0, 6, "xmlns:") == 0;
    }

    // Whether `prefix` ("" for the default namespace) may be bound to `uri`: only xml to
    // the XML namespace, nothing to the namespace of xmlns, which is never declared.
    bool CheckBinding(const std::string& prefix, const std::string& uri) {
        const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + Shown(prefix);
        if (prefix == "xmlns") {
            return Fail("the prefix xmlns is declared");
        }
        // Fails when just one side holds. Declaring xml with its own URI is allowed, though it
        // changes nothing.
        if ((prefix == "xml") != (uri == kXmlUri)) {
            return Fail(declaration + " binds " +
                        (prefix == "xml" ? "xml to another namespace" : "the xml namespace"));
        }
        if (uri == kXmlnsUri) {
            return Fail(declaration + " binds the xmlns namespace");
        }
        // xmlns="" is allowed and takes the default namespace away for the element and its
        // content; a prefix cannot be undeclared that way.
        if (!prefix.empty() && uri.empty()) {
            return Fail(declaration + " declares an empty namespace");
        }
        // Lookup copies the URI into each name it resolves, so one long declaration would be
        // repeated for every element and attribute using it. The limit bounds that, counted after
        // references are replaced.
        if (uri.size() > kMaxXmlNamespaceLength) {
            return Fail(declaration + " declares a namespace longer than " +
                        std::to_string(kMaxXmlNamespaceLength) + " bytes");
        }
        return true;
    }

    // xmlns and xmlns:PREFIX declare; the prefixes declared are added to `declared`.
    bool Bind(const std::vector<RawAttribute>& raw, std::vector<std::string>& declared) {
        for (const RawAttribute& attribute : raw) {
            if (!IsDeclaration(attribute.name)) {
                continue;
            }
            const std::string prefix = attribute.name == "xmlns" ? "" : attribute.name.substr(6);
            if (!CheckBinding(prefix, attribute.value)) {
                return false;
            }
            // The push and its record go together, so when a later declaration in the tag fails,
            // Unbind still pops exactly what was pushed.
            bindings_[prefix].push_back(attribute.value);
            declared.push_back(prefix);
        }
        return true;
    }

    void Unbind(const std::vector<std::string>& declared) {
        for (const std::string& prefix : declared) {
            bindings_[prefix].pop_back();
        }
    }

    bool ResolveAttributes(const std::vector<RawAttribute>& raw, XmlElement& element) {
        // ReadStartTag compared names as written; this compares what they mean. With a and b bound
        // to the same URI, a:x and b:x are the same attribute and the second is refused.
        std::set<std::pair<std::string, std::string>> seen;
        for (const RawAttribute& attribute : raw) {
            if (IsDeclaration(attribute.name)) {
                // Declarations are not listed among the element's attributes; they show only in
                // the resolved names.
                continue;
            }
            XmlAttribute resolved{{}, attribute.value};
            if (!Resolve(attribute.name, true, resolved.name)) {
                return false;
            }
            if (!seen.emplace(resolved.name.uri, resolved.name.local).second) {
                return Fail("attribute " + Shown(attribute.name) + " appears twice");
            }
            element.attributes.push_back(std::move(resolved));
        }
        return true;
    }

    bool ReadQualifiedName(std::string& name, const std::string& where) {
        if (!ReadName(name, where)) {
            return false;
        }
        return IsQualifiedName(name) || Fail("\"" + Shown(name) + "\" is not a name with a prefix");
    }

    bool ReadStartTag(std::string& name, std::vector<RawAttribute>& raw, bool& empty) {
        Advance(1);
        if (!ReadQualifiedName(name, "a start tag")) {
            return false;
        }
        const std::string where = "the start tag of " + Shown(name);
        // Catches repeated declarations too, so one tag binds a prefix at most once.
        std::set<std::string> seen;
        for (;;) {
            const bool spaced = SkipSpaces();
            if (LookingAt("/>") || LookingAt(">")) {
                empty = LookingAt("/>");
                Advance(empty ? 2 : 1);
                return true;
            }
            if (AtEnd()) {
                return Fail(where + " is not closed");
            }
            // White space is optional before ">" or "/>" but required before each attribute:
            // a="1"b="2" is refused.
            if (!spaced) {
                return Fail("no white space before an attribute of " + Shown(name));
            }
            RawAttribute attribute;
            if (!ReadAttribute(attribute, where)) {
                return false;
            }
            if (!IsQualifiedName(attribute.name)) {
                return Fail("\"" + Shown(attribute.name) + "\" is not a name with a prefix");
            }
            if (!seen.insert(attribute.name).second) {
                return Fail("attribute " + Shown(attribute.name) + " appears twice");
            }
            raw.push_back(std::move(attribute));
        }
    }

    bool ParseElement(XmlElement& element, int depth) {
        // The root has depth 1. ParseElement and ParseContent call each other for each level, so
        // this limit also bounds the use of the stack.
        if (depth > kMaxXmlDepth) {
            return Fail("elements nested more than " + std::to_string(kMaxXmlDepth) + " deep");
        }
        element.line = line_;
        std::string qualified;
        std::vector<RawAttribute> raw;
        bool empty = false;
        if (!ReadStartTag(qualified, raw, empty)) {
            return false;
        }
        std::vector<std::string> declared;
        // The order matters: a tag's declarations apply to its own name and to all its attributes,
        // wherever they stand, as in <p:a p:b="1" xmlns:p="u">. They must also stay in force while
        // the content is read.
        const bool parsed = Bind(raw, declared) && Resolve(qualified, false, element.name) &&
                            ResolveAttributes(raw, element) &&
                            (empty || ParseContent(element, qualified, depth));
        // Runs after a failure as well; `declared` then holds just the bindings made so far.
        Unbind(declared);
        return parsed;
    }

    bool ParseContent(XmlElement& element, const std::string& qualified, int depth) {
        for (;;) {
            if (AtEnd()) {
                return Fail(Shown(qualified) + " is not closed");
            }
            // As in SkipMisc, longer openings come before shorter ones: "</", "<!--", "<![CDATA["
            // and "<!" would all match the plain "<" test that starts a child.
            if (LookingAt("</")) {
                return ParseEndTag(qualified);
            }
            bool read = true;
            if (LookingAt("<!--")) {
                read = SkipComment();
            } else if (LookingAt("<![CDATA[")) {
                read = ReadCdata(element.text);
            } else if (LookingAt("<?")) {
                read = ReadProcessingInstruction(nullptr);
            } else if (LookingAt("<!")) {
                read = Fail("a declaration inside " + Shown(qualified));
            } else if (LookingAt("<")) {
                element.children.emplace_back();
                // The reference to the new child stays valid during the call, because nothing else
                // is added to this list until it returns.
                read = ParseElement(element.children.back(), depth + 1);
            } else if (LookingAt("&")) {
                // All character data of an element goes into one string, without the places of its
                // children: <a>x<b/>y</a> gives "xy" for a.
                read = ReadReference(element.text);
            } else if (LookingAt("]]>")) {
                // Outside a CDATA section this sequence must be written with a reference, as
                // "]]&gt;".
                read = Fail("\"]]>\" in character data");
            } else {
                read = ReadNormalizedCharacter(element.text);
            }
            if (!read) {
                return false;
            }
        }
    }

    bool ReadCdata(std::string& out) {
        // Nine characters, the length of "<![CDATA[". Up to "]]>" both "<" and "&" are plain text,
        // but line ends still become LF.
        Advance(9);
        while (!LookingAt("]]>")) {
            if (AtEnd()) {
                return Fail("a CDATA section is not closed");
            }
            if (!ReadNormalizedCharacter(out)) {
                return false;
            }
        }
        Advance(3);
        return true;
    }

    bool ParseEndTag(const std::string& qualified) {
        Advance(2);
        std::string name;
        if (!ReadName(name, "an end tag")) {
            return false;
        }
        // Compared as written, prefix included: </q:a> does not close <p:a> even when both
        // prefixes have the same URI.
        if (name != qualified) {
            return Fail("</" + Shown(name) + "> closes " + Shown(qualified));
        }
        SkipSpaces();
        return Expect(">", "to close </" + Shown(name));
    }

    // A view, not a copy: the text must outlive the parser.
    std::string_view text_;
    // Never greater than the size of the text; LookingAt and the substr calls rely on it.
    size_t at_ = 0;
    int line_ = 1;
    // Each prefix in force ("" for the default namespace) with its URIs, innermost last.
    std::map<std::string, std::vector<std::string>> bindings_;
    std::string error_;
};

} // namespace

bool ParseXml(std::string_view text, XmlDocument& document, std::string& error) {
    // Clears what an earlier call left, since the parser only adds children, attributes and text.
    document = XmlDocument();
    return XmlParser(text).Parse(document, error);
}
