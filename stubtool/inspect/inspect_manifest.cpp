/*
 * Compares a manifest with the one tree of elements and attributes that a stub's manifest may
 * have, and returns a sentence for each difference; an empty result means a match.
 * CheckManifestText first makes sure that the bytes are UTF-8 and parse as XML, then that the root
 * is the right one, and stops at the first of these that fails. After that CompareElement walks
 * both trees together and gathers all it finds. The order of attributes and of sibling elements
 * does not matter.
 */
#include "stubtool/inspect/inspect_manifest.h"

#include <algorithm>
#include <string_view>

#include "stub/common/ascii_case.h"
#include "stubtool/inspect/inspect_text.h"
#include "stubtool/inspect/inspect_xml.h"

namespace stubtool {

namespace {

using Violations = std::vector<std::string>;

constexpr const char* kAsmV1 = "urn:schemas-microsoft-com:asm.v1";
constexpr const char* kAsmV2 = "urn:schemas-microsoft-com:asm.v2";

// The value is compared exactly, letter case included.
struct ExpectedAttribute {
    const char* name;
    const char* value;
};

// An element as the stub's manifest has it: its attributes (all unprefixed) and children,
// which may stand in any order.
struct ExpectedElement {
    const char* uri;
    const char* name;
    std::vector<ExpectedAttribute> attributes;
    std::vector<ExpectedElement> children;
};

// The tree asks for version 6 of the common controls and for asInvoker, which runs the program
// with its caller's rights and no elevation prompt. It is built on the first call and kept, so the
// reference stays good.
const ExpectedElement& StubManifest() {
    static const ExpectedElement kManifest = {
        kAsmV1,
        "assembly",
        {{"manifestVersion", "1.0"}},
        {{kAsmV1,
          "dependency",
          {},
          {{kAsmV1,
            "dependentAssembly",
            {},
            {{kAsmV1,
              "assemblyIdentity",
              {{"type", "win32"},
               {"name", "Microsoft.Windows.Common-Controls"},
               {"version", "6.0.0.0"},
               {"processorArchitecture", "*"},
               {"publicKeyToken", "6595b64144ccf1df"},
               {"language", "*"}},
              {}}}}}},
         {kAsmV2,
          "trustInfo",
          {},
          {{kAsmV2,
            "security",
            {},
            {{kAsmV2,
              "requestedPrivileges",
              {},
              {{kAsmV2, "requestedExecutionLevel", {{"level", "asInvoker"}}, {}}}}}}}}}};
    return kManifest;
}

std::string Quoted(std::string_view text) {
    return "\"" + ShownText(text) + "\"";
}

// "{urn:schemas-microsoft-com:asm.v2}trustInfo": a name with its namespace.
std::string Shown(const XmlName& name) {
    return "{" + ShownText(name.uri) + "}" + ShownText(name.local);
}

// Compares the namespace itself and not its prefix, so a manifest may choose its prefixes freely.
bool Matches(const XmlName& name, const ExpectedElement& expected) {
    return name.uri == expected.uri && name.local == expected.name;
}

// Two passes: the first finds wanted attributes that are missing or have another value, the second
// finds extra ones. The second looks at names only, so a wrong value is reported once, as in:
// level="requireAdministrator", not "asInvoker".
void CompareAttributes(const XmlElement& element, const ExpectedElement& expected,
                       const std::string& where, Violations& out) {
    for (const ExpectedAttribute& wanted : expected.attributes) {
        const auto found = std::find_if(element.attributes.begin(), element.attributes.end(),
                                        [&](const XmlAttribute& a) {
                                            // A prefixed attribute does not stand in for the plain
                                            // one: it is reported as unexpected, and the plain one
                                            // as missing.
                                            return a.name == XmlName{"", wanted.name};
                                        });
        if (found == element.attributes.end()) {
            out.push_back(where + ": no " + wanted.name + " attribute (" + wanted.name + "=" +
                          Quoted(wanted.value) + ")");
        } else if (found->value != wanted.value) {
            out.push_back(where + ": " + wanted.name + "=" + Quoted(found->value) + ", not " +
                          Quoted(wanted.value));
        }
    }
    for (const XmlAttribute& attribute : element.attributes) {
        const bool wanted =
            attribute.name.uri.empty() &&
            std::any_of(expected.attributes.begin(), expected.attributes.end(),
                        [&](const ExpectedAttribute& a) { return attribute.name.local == a.name; });
        if (!wanted) {
            const std::string name = attribute.name.uri.empty() ? ShownText(attribute.name.local)
                                                                : Shown(attribute.name);
            out.push_back(where + ": unexpected attribute " + name + "=" + Quoted(attribute.value));
        }
    }
}

// `where` is the path so far, such as assembly/trustInfo/security. The recursion goes down only on
// a match, so it gets no deeper than the expected tree, however deep the manifest is.
void CompareElement(const XmlElement& element, const ExpectedElement& expected,
                    const std::string& where, Violations& out) {
    CompareAttributes(element, expected, where, out);
    // Spaces and line breaks between elements are layout and pass.
    if (element.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        out.push_back(where + ": unexpected text " + Quoted(element.text));
    }
    // Marks the expected children already matched. Each can be matched once, so a second trustInfo
    // finds no free place and is reported as unexpected.
    std::vector<bool> seen(expected.children.size(), false);
    for (const XmlElement& child : element.children) {
        size_t i = 0;
        while (i < expected.children.size() &&
               (seen[i] || !Matches(child.name, expected.children[i]))) {
            ++i;
        }
        if (i == expected.children.size()) {
            out.push_back(where + ": unexpected element " + Shown(child.name) + " on line " +
                          std::to_string(child.line));
            // What is inside an unexpected element is not looked at, so it costs one sentence.
            continue;
        }
        seen[i] = true;
        CompareElement(child, expected.children[i], where + "/" + child.name.local, out);
    }
    for (size_t i = 0; i < expected.children.size(); ++i) {
        // Only the topmost missing element is named; the ones expected inside it are not listed.
        if (!seen[i]) {
            out.push_back(where + ": no " + expected.children[i].name + " element");
        }
    }
}

} // namespace

std::vector<std::string> CheckManifestText(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool replaced = false;
    // Only the flag is of use here; the parser gets the original bytes.
    ToWellFormedUtf8(text, replaced);
    if (replaced) {
        return {"not UTF-8"};
    }
    XmlDocument document;
    const pe::Status parsed = ParseXml(text, document);
    if (!parsed) {
        return {"not well-formed XML: " + ShownText(parsed.sentence(), kMaxTextShown)};
    }
    Violations out;
    // A declaration without an encoding passes, and so does "UTF-8" in any letter case. A wrong
    // name does not end the check, since the bytes have already proved to be UTF-8.
    if (!document.encoding.empty() && !EqualsNoCase(document.encoding, "utf-8")) {
        out.push_back("the XML declaration names the encoding " + Quoted(document.encoding) +
                      ", not UTF-8");
    }
    const ExpectedElement& expected = StubManifest();
    if (!Matches(document.root.name, expected)) {
        out.push_back("the root element is " + Shown(document.root.name) + ", not " +
                      Shown(XmlName{expected.uri, expected.name}));
        // Under another root the comparison would only add a sentence for nearly every element, so
        // it ends here.
        return out;
    }
    CompareElement(document.root, expected, expected.name, out);
    return out;
}

} // namespace stubtool
