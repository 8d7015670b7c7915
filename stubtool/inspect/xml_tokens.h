#pragma once
// The XML reader's tokens, each read from the cursor's place: comments, CDATA sections,
// references, attributes, processing instructions and tags. Each returns false with the
// cursor's error set when the text breaks XML's rules for it.
#include <string>
#include <vector>

#include "stubtool/inspect/xml_cursor.h"

namespace stubtool {

// An attribute as the start tag gives it: its qualified name, its value read.
struct RawAttribute {
    std::string name;
    std::string value;
};

// At "<!--". Two hyphens may only end a comment.
bool SkipComment(XmlCursor& cursor);

// At "<![CDATA["; the section's text is appended to `out`, each line end as LF.
bool ReadCdata(XmlCursor& cursor, std::string& out);

// At '&': "&lt;", "&#x41;" and the like, appended to `out` as UTF-8.
bool ReadReference(XmlCursor& cursor, std::string& out);

// At "<?": the target, which the caller checks.
bool ReadInstructionTarget(XmlCursor& cursor, std::string& target);
// After the target: the rest of a processing instruction that is not the XML declaration,
// which is skipped.
bool SkipInstructionBody(XmlCursor& cursor, const std::string& target);
// At "<?": a processing instruction where no XML declaration may stand.
bool SkipProcessingInstruction(XmlCursor& cursor);

// At '<': the element's qualified name, its attributes in order (names read once each) and
// whether the tag ends with "/>".
bool ReadStartTag(XmlCursor& cursor, std::string& name, std::vector<RawAttribute>& raw,
                  bool& empty);

// At "</": the end tag of the element `qualified`.
bool ReadEndTag(XmlCursor& cursor, const std::string& qualified);

} // namespace stubtool
