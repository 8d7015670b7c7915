#pragma once
// A reader for documents of the size and shape of an application manifest: elements,
// attributes, namespaces, character data, CDATA sections, comments, processing
// instructions and the XML declaration, in UTF-8. A document type declaration is refused,
// and so are entity references other than the five predefined ones and character
// references. The input may be hostile: nesting is bounded and nothing is read past its end.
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
    int line = 0;
    // In document order; namespace declarations (xmlns, xmlns:p) are not attributes.
    std::vector<XmlAttribute> attributes;
    std::vector<XmlElement> children;
    // The character data directly inside the element, all pieces joined.
    std::string text;
};

struct XmlDocument {
    // The XML declaration's encoding, if it gives one.
    std::string encoding;
    XmlElement root;
};

// Deeper nesting is refused.
constexpr int kMaxXmlDepth = 64;

// False, with "line N: what is wrong" in `error`, when the text is not a well-formed
// document with namespaces as this reader understands it.
bool ParseXml(std::string_view text, XmlDocument& document, std::string& error);
