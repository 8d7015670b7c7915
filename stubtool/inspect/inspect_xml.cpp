/*
 * Builds the element tree of an XML document by recursive descent over a single cursor.
 * ParseDocument takes what surrounds the root, ParseElement reads a start tag and resolves its
 * names, and ParseContent loops over the content, coming back to ParseElement for each child. Each
 * step returns false on failure and the callers stop at once, so the message kept in the cursor
 * becomes the status that Parse returns.
 */
#include "stubtool/inspect/inspect_xml.h"

#include "stubtool/inspect/xml_characters.h"
#include "stubtool/inspect/xml_cursor.h"
#include "stubtool/inspect/xml_declaration.h"
#include "stubtool/inspect/xml_namespaces.h"
#include "stubtool/inspect/xml_tokens.h"

namespace stubtool {

namespace {

// The document's rules and its tree: what may stand around the root element, and each
// element with its content, read through the cursor's tokens with the namespaces in force.
class XmlTreeReader {
  public:
    explicit XmlTreeReader(std::string_view text) : cursor_(text), namespaces_(cursor_) {}

    pe::Status Parse(XmlDocument& document) {
        if (!ParseDocument(document)) {
            return pe::Status::Fail(cursor_.Error());
        }
        return pe::Status::Ok();
    }

  private:
    bool ParseDocument(XmlDocument& document) {
        if (cursor_.LookingAt("\xEF\xBB\xBF")) {
            // The byte order mark is passed over first, so that a declaration behind it still
            // counts as the start of the document.
            cursor_.Advance(3);
        }
        // Only the very first thing may be the XML declaration.
        if (cursor_.LookingAt("<?") && !ReadLeadingInstruction(cursor_, document.encoding)) {
            return false;
        }
        if (!SkipMisc()) {
            return false;
        }
        // SkipMisc also succeeds at the end of the text and before stray characters, so both end
        // up here as a missing root.
        if (!cursor_.LookingAt("<")) {
            return cursor_.Fail("no root element");
        }
        if (!ParseElement(document.root, 1) || !SkipMisc()) {
            return false;
        }
        return cursor_.AtEnd() || cursor_.Fail("content after the root element");
    }

    // Comments, processing instructions and white space around the root element.
    bool SkipMisc() {
        for (;;) {
            cursor_.SkipSpaces();
            bool read = true;
            // The longer openings are tested before the bare "<!", which would match comments and
            // document types as well.
            if (cursor_.LookingAt("<!--")) {
                read = SkipComment(cursor_);
            } else if (cursor_.LookingAt("<?")) {
                read = SkipProcessingInstruction(cursor_);
            } else if (cursor_.LookingAt("<!DOCTYPE")) {
                read = cursor_.Fail("a document type declaration is not allowed");
            } else if (cursor_.LookingAt("<!")) {
                read = cursor_.Fail("a declaration outside the root element");
            } else {
                return true;
            }
            if (!read) {
                return false;
            }
        }
    }

    bool ParseElement(XmlElement& element, int depth) {
        // Parsing recurses once per level, so this limit also bounds the use of the stack. The
        // root has depth 1.
        if (depth > kMaxXmlDepth) {
            return cursor_.Fail("elements nested more than " + std::to_string(kMaxXmlDepth) +
                                " deep");
        }
        element.line = cursor_.Line();
        std::string qualified;
        std::vector<RawAttribute> raw;
        bool empty = false;
        if (!ReadStartTag(cursor_, qualified, raw, empty)) {
            return false;
        }
        std::vector<std::string> declared;
        // The order matters: an element may use a prefix that it declares itself, as in <a:b
        // xmlns:a="u">, so its declarations are bound before its names are resolved. They stay in
        // force while the content is parsed, so children see them too.
        const bool parsed = namespaces_.Bind(raw, declared) &&
                            namespaces_.ResolveElement(qualified, element.name) &&
                            namespaces_.ResolveAttributes(raw, element) &&
                            (empty || ParseContent(element, qualified, depth));
        // Runs after a failure as well as a success, so the element's declarations do not outlast
        // it.
        namespaces_.Unbind(declared);
        return parsed;
    }

    bool ParseContent(XmlElement& element, const std::string& qualified, int depth) {
        for (;;) {
            if (cursor_.AtEnd()) {
                return cursor_.Fail(Shown(qualified) + " is not closed");
            }
            if (cursor_.LookingAt("</")) {
                // The matching end tag is the only way to finish content successfully; running out
                // of text is an error.
                return ReadEndTag(cursor_, qualified);
            }
            if (!ParseContentItem(element, qualified, depth)) {
                return false;
            }
        }
    }

    // One comment, CDATA section, processing instruction, child, reference or character.
    bool ParseContentItem(XmlElement& element, const std::string& qualified, int depth) {
        // The order of the tests matters: "<!" would also match a comment or CDATA section, and
        // "<" would match all the markup above it. End tags never get here, since ParseContent
        // takes them first.
        if (cursor_.LookingAt("<!--")) {
            return SkipComment(cursor_);
        } else if (cursor_.LookingAt("<![CDATA[")) {
            return ReadCdata(cursor_, element.text);
        } else if (cursor_.LookingAt("<?")) {
            return SkipProcessingInstruction(cursor_);
        } else if (cursor_.LookingAt("<!")) {
            return cursor_.Fail("a declaration inside " + Shown(qualified));
        } else if (cursor_.LookingAt("<")) {
            element.children.emplace_back();
            // The reference to the new child stays valid during the call, because deeper levels
            // add only to their own element's children.
            return ParseElement(element.children.back(), depth + 1);
        } else if (cursor_.LookingAt("&")) {
            return ReadReference(cursor_, element.text);
        } else if (cursor_.LookingAt("]]>")) {
            return cursor_.Fail("\"]]>\" in character data");
        }
        // Character data is gathered in one string per element, so the text in "a<b/>c" becomes
        // "ac", without the place of the child.
        return cursor_.ReadNormalizedCharacter(element.text);
    }

    // Declared before namespaces_, whose constructor is given this cursor: members are initialised
    // in the order of their declaration.
    XmlCursor cursor_;
    XmlNamespaces namespaces_;
};

} // namespace

pe::Status ParseXml(std::string_view text, XmlDocument& document) {
    // Clears whatever an earlier parse left. After a failure the document may hold part of a tree,
    // so use it only when the status is Ok.
    document = XmlDocument();
    return XmlTreeReader(text).Parse(document);
}

} // namespace stubtool
