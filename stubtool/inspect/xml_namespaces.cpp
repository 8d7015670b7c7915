/*
 * Keeps a stack of URIs for each namespace prefix and turns the qualified names of a start tag
 * into pairs of URI and local name. For each element the caller runs Bind first, since a tag's own
 * declarations already apply to its own name and attributes, then resolves the names, and calls
 * Unbind with the same `declared` list once the element's content is done. Unbinding brings back
 * whatever an outer element had bound.
 */
#include "stubtool/inspect/xml_namespaces.h"

#include <set>
#include <utility>

#include "stubtool/inspect/xml_characters.h"

namespace stubtool {

namespace {

bool IsDeclaration(const std::string& name) {
    return name == "xmlns" || name.compare(0, 6, "xmlns:") == 0;
}

} // namespace

XmlNamespaces::XmlNamespaces(XmlCursor& cursor) : cursor_(cursor) {
    // The prefix xml is bound without a declaration. Unbind pops only what Bind pushed, so this
    // entry stays at the bottom of its stack.
    bindings_["xml"].emplace_back(kXmlUri);
}

bool XmlNamespaces::Bind(const std::vector<RawAttribute>& raw, std::vector<std::string>& declared) {
    for (const RawAttribute& attribute : raw) {
        if (!IsDeclaration(attribute.name)) {
            continue;
        }
        const std::string prefix = attribute.name == "xmlns" ? "" : attribute.name.substr(6);
        if (!CheckBinding(prefix, attribute.value)) {
            return false;
        }
        // Pushed and noted together, so that `declared` matches the stacks even when a later
        // declaration in the tag is refused.
        bindings_[prefix].push_back(attribute.value);
        declared.push_back(prefix);
    }
    return true;
}

void XmlNamespaces::Unbind(const std::vector<std::string>& declared) {
    for (const std::string& prefix : declared) {
        bindings_[prefix].pop_back();
    }
}

bool XmlNamespaces::ResolveElement(const std::string& qualified, XmlName& name) {
    return Resolve(qualified, false, name);
}

bool XmlNamespaces::ResolveAttributes(const std::vector<RawAttribute>& raw, XmlElement& element) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const RawAttribute& attribute : raw) {
        if (IsDeclaration(attribute.name)) {
            continue;
        }
        XmlAttribute resolved{{}, attribute.value};
        if (!Resolve(attribute.name, true, resolved.name)) {
            return false;
        }
        // Names that differ as written can be the same once resolved: with a and b both bound to
        // one URI, a:x and b:x collide here.
        if (!seen.emplace(resolved.name.uri, resolved.name.local).second) {
            return cursor_.Fail("attribute " + Shown(attribute.name) + " appears twice");
        }
        element.attributes.push_back(std::move(resolved));
    }
    return true;
}

bool XmlNamespaces::Lookup(const std::string& prefix, std::string& uri) const {
    const auto found = bindings_.find(prefix);
    // Unbind leaves the prefix in the map with an empty stack, so a prefix that has gone out of
    // scope must be tested for as well as one never seen.
    if (found == bindings_.end() || found->second.empty()) {
        uri.clear();
        return prefix.empty(); // no default namespace: no namespace
    }
    uri = found->second.back();
    return true;
}

// Unprefixed attributes are in no namespace; unprefixed elements in the default one.
bool XmlNamespaces::Resolve(const std::string& qualified, bool isAttribute, XmlName& name) {
    const size_t colon = qualified.find(':');
    if (colon == std::string::npos) {
        name.local = qualified;
        // For an attribute `name.uri` is not touched, so it must come in empty, as it does from
        // ResolveAttributes. Looking up "" cannot fail, so an unprefixed name is never refused.
        return isAttribute || Lookup("", name.uri);
    }
    name.local = qualified.substr(colon + 1);
    return Lookup(qualified.substr(0, colon), name.uri) ||
           cursor_.Fail("the prefix of \"" + Shown(qualified) + "\" is not declared");
}

// Whether `prefix` ("" for the default namespace) may be bound to `uri`: only xml to the XML
// namespace, nothing to the namespace of xmlns, which is never declared.
bool XmlNamespaces::CheckBinding(const std::string& prefix, const std::string& uri) {
    const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + Shown(prefix);
    if (prefix == "xmlns") {
        return cursor_.Fail("the prefix xmlns is declared");
    }
    // Refuses when just one side holds: xml bound to another URI, or another prefix bound to the
    // XML namespace. Declaring xml with its own URI passes.
    if ((prefix == "xml") != (uri == kXmlUri)) {
        return cursor_.Fail(declaration + " binds " +
                            (prefix == "xml" ? "xml to another namespace" : "the xml namespace"));
    }
    if (uri == kXmlnsUri) {
        return cursor_.Fail(declaration + " binds the xmlns namespace");
    }
    // Only the default namespace may be set to "", which puts unprefixed elements back in no
    // namespace.
    if (!prefix.empty() && uri.empty()) {
        return cursor_.Fail(declaration + " declares an empty namespace");
    }
    if (uri.size() > kMaxXmlNamespaceLength) {
        return cursor_.Fail(declaration + " declares a namespace longer than " +
                            std::to_string(kMaxXmlNamespaceLength) + " bytes");
    }
    return true;
}

} // namespace stubtool
