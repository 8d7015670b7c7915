#pragma once
// A reader for documents of the size and shape of an application manifest: elements,
// attributes, namespaces, character data, CDATA sections, comments, processing
// instructions and the XML declaration, in UTF-8 whatever the declaration names. It refuses
// every document that is not well-formed XML 1.0 with namespaces, and a few that are but
// that no manifest is: a document type declaration, names with characters other than ASCII,
// a version other than 1.x, nesting deeper than kMaxXmlDepth and namespace names longer
// than kMaxXmlNamespaceLength. The input may be hostile: nothing is read past its end,
// nothing throws but std::bad_alloc, and the time and memory it takes grow linearly with it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A name with its prefix resolved: the namespace URI ("" for none) and the local name.
struct XmlName {
    std::string uri;
    std::string local;

    bool operator==(const XmlName& other) const { return uri == other.uri && local == other.local; }
};

struct XmlAttribute {
    XmlName name;
    std::string value; // references replaced, white space normalized to blanks
};

struct XmlElement {
    XmlName name;
    int line = 0; // of its '<'; CR LF, CR and LF each end a line
    // In document order; namespace declarations (xmlns, xmlns:p) are not attributes.
    std::vector<XmlAttribute> attributes;
    std::vector<XmlElement> children;
    // The character data directly inside the element, all pieces joined, each line end
    // as LF.
    std::string text;
};

struct XmlDocument {
    // The XML declaration's encoding, if it gives one.
    std::string encoding;
    XmlElement root;
};

// Deeper nesting is refused.
constexpr int kMaxXmlDepth = 64;

// Longer namespace names are refused: every name in a namespace holds a copy of it.
constexpr size_t kMaxXmlNamespaceLength = 256;

// False, with "line N: what is wrong" in `error`, when the text is not a well-formed
// document with namespaces as this reader understands it.
bool ParseXml(std::string_view text, XmlDocument& document, std::string& error);
