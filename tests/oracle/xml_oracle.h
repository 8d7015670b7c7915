#pragma once
// expat as the second reader of stubtool's XML reader. expat reads the bytes as UTF-8, the
// encoding ours assumes (given to expat, so a declaration cannot change how the bytes are
// read), with namespace processing, as a manifest reader does. Ours must refuse whatever
// expat refuses; where both accept, they must read the same tree. Ours may refuse more.
#include <string>
#include <string_view>

#include "stubtool/inspect/inspect_xml.h"

struct ExpatReading {
    bool accepted = false;
    std::string error; // "line N: expat's message" when refused
    std::string encoding;
    stubtool::XmlElement root;
};

// `encoding` null: expat takes the encoding from the byte order mark and the declaration.
ExpatReading ReadWithExpat(std::string_view text, const char* encoding = "UTF-8");

// "{uri}local@line[{uri}local=value](children)"text"", with the bytes of names, values and
// text escaped, so two trees compare as strings and a difference reads in a message.
std::string Shape(const stubtool::XmlElement& element);

// Empty when a reader's verdict on `text`, and the document it read when it accepts,
// agree with expat's; otherwise what differs.
std::string CompareWithExpat(std::string_view text, bool accepted,
                             const stubtool::XmlDocument& document);

// Ours on `text`, compared with expat.
std::string CompareOursWithExpat(std::string_view text);
