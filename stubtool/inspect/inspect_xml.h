#pragma once
// A reader for documents of the size and shape of an application manifest: elements,
// attributes, namespaces, character data, CDATA sections, comments, processing
// instructions and the XML declaration, in UTF-8 whatever the declaration names. It refuses
// every document that is not well-formed XML 1.0 with namespaces, and a few that are but
// that no manifest is: a document type declaration, names with characters other than ASCII,
// a version other than 1.x, nesting deeper than kMaxXmlDepth and namespace names longer
// than kMaxXmlNamespaceLength. The input may be hostile: nothing is read past its end,
// nothing throws but std::bad_alloc, and the time and memory it takes grow linearly with it.
#include <string>
#include <string_view>

#include "pe/outcome.h"
#include "stubtool/inspect/xml_tree.h"

namespace stubtool {

// Refused, with "line N: what is wrong", when the text is not a well-formed document with
// namespaces as this reader understands it.
pe::Status ParseXml(std::string_view text, XmlDocument& document);

} // namespace stubtool
