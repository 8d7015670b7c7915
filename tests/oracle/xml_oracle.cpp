/*
 * Parses one text with expat and with stubtool's reader and puts the first difference into a
 * message. expat's callbacks fill an ExpatReading through a shared Builder, whose stack of open
 * elements tells each start, text and end event where it belongs. Both trees are then flattened to
 * strings by Shape, so one string comparison covers names, attributes, lines, children and text.
 * CompareWithExpat goes from verdict to tree to encoding, and each step relies on the ones before
 * it having agreed.
 */
#include "tests/oracle/xml_oracle.h"

#include <expat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "stub/common/ascii_case.h"

using stubtool::ParseXml;
using stubtool::XmlAttribute;
using stubtool::XmlDocument;
using stubtool::XmlElement;
using stubtool::XmlName;

namespace {

// Between a namespace URI and a local name in the names expat reports: a byte that UTF-8
// never holds, so no URI or name can contain it.
constexpr char kSeparator = '\xFF';

// The user data of the callbacks. It owns nothing: parser, reading and the elements pointed to all
// belong to ReadWithExpat's frame, and the last pointer in `open` is the innermost element.
struct Builder {
    XML_Parser parser = nullptr;
    ExpatReading* reading = nullptr;
    std::vector<XmlElement*> open;
};

// With namespace processing expat reports a name in a namespace as URI, separator, local name, and
// one in no namespace as the local name alone: "urn:a\xFFc" gives {"urn:a", "c"}, and "b" gives
// {"", "b"}.
XmlName Split(const XML_Char* expanded) {
    const std::string name(expanded);
    const size_t separator = name.find(kSeparator);
    if (separator == std::string::npos) {
        return {"", name};
    }
    return {name.substr(0, separator), name.substr(separator + 1)};
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& builder = *static_cast<Builder*>(data);
    // A parent's children grow only while it is the innermost open element, so the
    // pointers kept stay valid.
    XmlElement& element =
        builder.open.empty() ? builder.reading->root : builder.open.back()->children.emplace_back();
    element.name = Split(name);
    // Inside a handler this is the line where the event begins, so a tag spread over several lines
    // counts at its '<'.
    element.line = static_cast<int>(XML_GetCurrentLineNumber(builder.parser));
    // The array alternates names and values and ends with a null name. Namespace declarations are
    // not in it, as expat consumes them.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        element.attributes.push_back({Split(attributes[i]), attributes[i + 1]});
    }
    builder.open.push_back(&element);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
    static_cast<Builder*>(data)->open.pop_back();
}

// expat may hand over one run of text in pieces, split at line ends or references, and without a
// terminating null, so each piece is appended by its length. Text before, between and after the
// children ends up in one string.
void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    auto& builder = *static_cast<Builder*>(data);
    if (!builder.open.empty()) {
        builder.open.back()->text.append(text, static_cast<size_t>(length));
    }
}

void XMLCALL OnDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    // A declaration without an encoding leaves the field empty, the same as no declaration at all.
    if (encoding != nullptr) {
        static_cast<Builder*>(data)->reading->encoding = encoding;
    }
}

// Bytes a shape delimits with, and any that would not read well, as \xNN.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The backslash is not plain either and becomes \x5C, so an escape cannot be confused with
        // text that looks like one.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view(" .:_/-,;*#'").find(c) != std::string_view::npos;
        if (plain) {
            out.push_back(c);
        } else {
            char escape[8];
            // The cast keeps a byte such as 0xC3 from being sign-extended to FFFFFFC3 where char
            // is signed.
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
            out += escape;
        }
    }
    return out;
}

std::string ShapeOfName(const XmlName& name) {
    return "{" + Escaped(name.uri) + "}" + Escaped(name.local);
}

bool NamesUtf8(const std::string& encoding) {
    return encoding.empty() || EqualsNoCase(encoding, "utf-8");
}

} // namespace

ExpatReading ReadWithExpat(std::string_view text, const char* encoding) {
    ExpatReading reading;
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS(encoding, kSeparator), XML_ParserFree);
    Builder builder{parser.get(), &reading, {}};
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    XML_SetXmlDeclHandler(parser.get(), OnDeclaration);
    // XML_TRUE marks the text as complete, so an unclosed element or an empty text is an error
    // here and not a wait for more.
    reading.accepted = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()),
                                 XML_TRUE) == XML_STATUS_OK;
    if (!reading.accepted) {
        reading.error = "line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser.get()));
    }
    return reading;
}

// Attributes and children are written in the order they were read, so the same attributes in
// another order give another shape.
std::string Shape(const XmlElement& element) {
    std::string shape = ShapeOfName(element.name) + "@" + std::to_string(element.line);
    for (const XmlAttribute& attribute : element.attributes) {
        shape += "[" + ShapeOfName(attribute.name) + "=" + Escaped(attribute.value) + "]";
    }
    if (!element.children.empty()) {
        shape += "(";
        for (const XmlElement& child : element.children) {
            shape += Shape(child);
        }
        shape += ")";
    }
    return element.text.empty() ? shape : shape + "\"" + Escaped(element.text) + "\"";
}

std::string CompareWithExpat(std::string_view text, bool accepted, const XmlDocument& document) {
    // Ours may refuse more than expat, so a refusal ends the comparison and `document` is not
    // looked at.
    if (!accepted) {
        return "";
    }
    const ExpatReading expat = ReadWithExpat(text);
    if (!expat.accepted) {
        return "ours accepts what expat refuses (" + expat.error + ")";
    }
    const std::string ours = Shape(document.root);
    const std::string theirs = Shape(expat.root);
    if (ours != theirs) {
        return "ours reads " + ours + ", expat " + theirs;
    }
    // Compared as spelled: "UTF-8" and "utf-8" differ here, though NamesUtf8 takes both.
    if (document.encoding != expat.encoding) {
        return "ours reads the encoding \"" + Escaped(document.encoding) + "\", expat \"" +
               Escaped(expat.encoding) + "\"";
    }
    // Where the document names no other encoding, expat reading it by its declaration
    // reads it as UTF-8 too, and must accept it as well.
    if (NamesUtf8(document.encoding)) {
        const ExpatReading declared = ReadWithExpat(text, nullptr);
        if (!declared.accepted) {
            return "ours accepts what expat, by the declared encoding, refuses (" + declared.error +
                   ")";
        }
    }
    return "";
}

std::string CompareOursWithExpat(std::string_view text) {
    XmlDocument document;
    const bool accepted = ParseXml(text, document).ok();
    return CompareWithExpat(text, accepted, document);
}
