#pragma once
// The XML declaration, the one processing instruction that may start a document.
#include <string>

#include "stubtool/inspect/xml_cursor.h"

namespace stubtool {

// At "<?" at the start of the document: the XML declaration, whose encoding (if it names
// one) goes to `encoding`, or any other processing instruction, which is skipped.
bool ReadLeadingInstruction(XmlCursor& cursor, std::string& encoding);

} // namespace stubtool
