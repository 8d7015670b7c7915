#pragma once
// The document the XML reader gives: elements with their resolved names, attributes and
// text, and the limits it keeps.
#include <cstddef>
#include <string>
#include <vector>

namespace stubtool {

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

} // namespace stubtool
