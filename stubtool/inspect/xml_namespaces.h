#pragma once
// The namespaces in force while the XML reader walks the tree: each element's xmlns and
// xmlns:PREFIX declarations bound on the way in and unbound on the way out, and the names
// of the element and its attributes resolved against them.
#include <map>
#include <string>
#include <vector>

#include "stubtool/inspect/xml_cursor.h"
#include "stubtool/inspect/xml_tokens.h"
#include "stubtool/inspect/xml_tree.h"

namespace stubtool {

class XmlNamespaces {
  public:
    // Failures are kept by `cursor`, at its line.
    explicit XmlNamespaces(XmlCursor& cursor);

    // Binds the declarations among `raw`; the prefixes declared ("" for the default
    // namespace) are added to `declared`, for Unbind.
    bool Bind(const std::vector<RawAttribute>& raw, std::vector<std::string>& declared);
    void Unbind(const std::vector<std::string>& declared);

    // An element's name; unprefixed, it is in the default namespace.
    bool ResolveElement(const std::string& qualified, XmlName& name);
    // The attributes among `raw` that declare nothing, resolved, each name once.
    bool ResolveAttributes(const std::vector<RawAttribute>& raw, XmlElement& element);

  private:
    bool Lookup(const std::string& prefix, std::string& uri) const;
    bool Resolve(const std::string& qualified, bool isAttribute, XmlName& name);
    bool CheckBinding(const std::string& prefix, const std::string& uri);

    XmlCursor& cursor_;
    // Each prefix in force ("" for the default namespace) with its URIs, innermost last.
    std::map<std::string, std::vector<std::string>> bindings_;
};

} // namespace stubtool
