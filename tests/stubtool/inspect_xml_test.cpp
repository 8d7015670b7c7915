// The manifest's XML reader: the trees it reads, with namespaces resolved, and the
// documents it refuses.
#include <gtest/gtest.h>

#include <string>

#include "stubtool/inspect/inspect_xml.h"

namespace stubtool {
namespace {

// An element as the tests compare it: {uri}local[attributes](children)"text".
std::string Shape(const XmlElement& element) {
    // Namespace and local name are written apart, so two prefixes bound to one URI give the same
    // shape, and an element in no namespace starts with empty braces. Attributes keep the order in
    // which the reader stored them.
    std::string shape = "{" + element.name.uri + "}" + element.name.local;
    for (const XmlAttribute& attribute : element.attributes) {
        shape +=
            "[{" + attribute.name.uri + "}" + attribute.name.local + "=" + attribute.value + "]";
    }
    if (!element.children.empty()) {
        shape += "(";
        for (const XmlElement& child : element.children) {
            shape += Shape(child);
        }
        shape += ")";
    }
    // The text comes after the children wherever it stood in the document, because an element
    // holds it as one string. In "x &amp; ...<b/>z" the pieces before and after b are joined.
    return element.text.empty() ? shape : shape + "\"" + element.text + "\"";
}

TEST(InspectXml, ReadsElementsAttributesAndNamespaces) {
    struct Case {
        const char* name;
        std::string text;
        std::string shape;
    };
    // A prefix belongs to the element that declares it and to what lies inside: b binds p to
    // urn:q, and its sibling c is back at urn:p. An empty xmlns takes c and its child d out of
    // urn:a. In the attribute value, the tab becomes one blank and CR LF, as one line end, becomes
    // another, so two blanks precede the dot. The prefix xml works without a declaration.
    const Case cases[] = {
        {"an empty element", "<a/>", "{}a"},
        {"a declaration, a byte order mark, comments and processing instructions",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><?pi x?>\n<a>"
         "<!-- <b/> --><?pi?></a>\n<!-- end -->\n",
         "{}a"},
        {"a default namespace, inherited and undeclared",
         "<a xmlns=\"urn:a\"><b/><c xmlns=\"\"><d/></c></a>", "{urn:a}a({urn:a}b{}c({}d))"},
        {"prefixes, and unprefixed attributes in no namespace",
         "<p:a xmlns:p=\"urn:p\" x=\"1\" p:y=\"2\"><p:b xmlns:p=\"urn:q\"/><p:c/></p:a>",
         "{urn:p}a[{}x=1][{urn:p}y=2]({urn:q}b{urn:p}c)"},
        {"the xml prefix", "<a xml:lang=\"zh\"/>",
         "{}a[{http://www.w3.org/XML/1998/namespace}lang=zh]"},
        {"references and normalized white space in a value",
         "<a v='&lt;&gt;&amp;&quot;&apos;&#65;&#x66f4;\t\r\n.' w=\"'\"/>",
         "{}a[{}v=<>&\"'A\xE6\x9B\xB4  .][{}w=']"},
        {"text, references and CDATA", "<a>x &amp; <![CDATA[<y/>]]><b/>z</a>",
         "{}a({}b)\"x & <y/>z\""},
        {"white space in tags", "<a  b = 'c'\n></a >", "{}a[{}b=c]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument document;
        const pe::Status parsed = ParseXml(c.text, document);
        // The shape is compared after a successful parse alone, since a refused text leaves no
        // tree to rely on.
        ASSERT_TRUE(parsed) << parsed.sentence();
        EXPECT_EQ(Shape(document.root), c.shape);
    }
}

// CR LF, CR and LF each end a line.
TEST(InspectXml, KeepsTheEncodingAndTheLineOfEachElement) {
    XmlDocument document;
    const pe::Status parsed =
        ParseXml("<?xml version='1.0' encoding='utf-16'?>\r\n<a>\r\r\n  <b/>\n<c/></a>", document);
    ASSERT_TRUE(parsed) << parsed.sentence();
    // The declared name is kept as written, and the text is read although its bytes are not
    // UTF-16. Whether the name fits the manifest is left to the caller.
    EXPECT_EQ(document.encoding, "utf-16");
    EXPECT_EQ(document.root.line, 2);
    EXPECT_EQ(document.root.children.at(0).line, 4);
    EXPECT_EQ(document.root.children.at(1).line, 5);
}

TEST(InspectXml, RefusesWhatIsNotWellFormed) {
    struct Case {
        std::string text;
        // A part of the sentence that must occur in it. The line number is included where the case
        // is about it.
        std::string error;
    };
    // Uniqueness of attributes is judged after prefixes are resolved: p:b and q:b clash because
    // both prefixes stand for u. A document type declaration is refused as such, so its entities
    // are never expanded. References to characters outside XML's range fail: 0, U+FFFE, and
    // x110000, one past the last code point. The long namespace has 4 + 256 = 260 bytes, over the
    // limit of 256. Names of 1000 characters appear in messages with their first 40, so a hostile
    // name cannot swell the sentence.
    const Case cases[] = {
        {"", "line 1: no root element"},
        {"text", "line 1: no root element"},
        {"<a>", "line 1: a is not closed"},
        {"<a></b>", "line 1: </b> closes a"},
        {"<a/><b/>", "line 1: content after the root element"},
        {"<a/>\ntext", "line 2: content after the root element"},
        {"<a b='1' b='2'/>", "attribute b appears twice"},
        {"<a xmlns:p='u' xmlns:q='u' p:b='1' q:b='2'/>", "attribute q:b appears twice"},
        {"<a b='1'c='2'/>", "no white space before an attribute of a"},
        {"<a b=1/>", "the value of b is not quoted"},
        {"<a b='1/>", "the value of b is not closed"},
        {"<a b='<'/>", "the value of b is not closed"},
        {"<a", "the start tag of a is not closed"},
        {"<p:a/>", "the prefix of \"p:a\" is not declared"},
        {"<a p:b='1'/>", "the prefix of \"p:b\" is not declared"},
        {"<a xmlns:p=''/>", "xmlns:p declares an empty namespace"},
        {"<:a/>", "\":a\" is not a name with a prefix"},
        {"<a>&nbsp;</a>", "unknown reference &nbsp;"},
        {"<a>&#0;</a>", "unknown reference &#0;"},
        {"<a>&#x110000;</a>", "unknown reference &#x110000;"},
        {"<a>&amp</a>", "a '&' that starts no reference"},
        {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "a document type declaration"},
        {"<a><!DOCTYPE a></a>", "a declaration inside a"},
        {"<a><!-- </a>", "a comment is not closed"},
        {"<a><![CDATA[x</a>", "a CDATA section is not closed"},
        {"<a/><?xml version='1.0'?>", "an XML declaration that does not start the document"},
        {"<1a/>", "a name expected in a start tag"},
        {"<\xC3\xA9/>", "a name in a start tag with a character other than ASCII"},
        {"<a>&;</a>", "a '&' that starts no reference"},
        {"<a b='&;'/>", "a '&' that starts no reference"},
        {"<a>&#;</a>", "a '&' that starts no reference"},
        {"<a>&#xFFFE;</a>", "unknown reference &#xFFFE;"},
        {"<a>\n\x01</a>", "line 2: U+0001, a character XML does not allow"},
        {"<a>\xC0\xAF</a>", "a byte that is not UTF-8"},
        {"<a>\xED\xA0\x80</a>", "a byte that is not UTF-8"},
        {"<a><!-- a -- b --></a>", "'-->' expected after \"--\" in a comment"},
        {"<a>]]></a>", "\"]]>\" in character data"},
        {"<?xml version='2.0'?><a/>", "the XML declaration names version \"2.0\", not 1.x"},
        {"<?xml encoding='UTF-8'?><a/>", "encoding where version is expected"},
        {"<?xml version='1.0' encoding='8bit'?><a/>", "encoding is not a name"},
        {"<?xml version='1.0' standalone='on'?><a/>", "standalone is \"on\", not yes or no"},
        {"<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
         "'?>' expected to close the XML declaration"},
        {" <?xml version='1.0'?><a/>", "an XML declaration that does not start the document"},
        {"<a/><?XML x?>", "the processing instruction target \"XML\" is not allowed"},
        {"<a xmlns:xml='urn:x'/>", "xmlns:xml binds xml to another namespace"},
        {"<a xmlns:p='http://www.w3.org/XML/1998/namespace'/>", "xmlns:p binds the xml namespace"},
        {"<a xmlns='http://www.w3.org/2000/xmlns/'/>", "xmlns binds the xmlns namespace"},
        {"<a xmlns:xmlns='urn:x'/>", "the prefix xmlns is declared"},
        {"<a xmlns:='urn:x'/>", "\"xmlns:\" is not a name with a prefix"},
        {"<a xmlns='urn:" + std::string(kMaxXmlNamespaceLength, 'x') + "'/>",
         "xmlns declares a namespace longer than 256 bytes"},
        // Names in messages are cut.
        {"<" + std::string(1000, 'a') + ">",
         "line 1: " + std::string(40, 'a') + "... is not closed"},
        {"<a xmlns:" + std::string(1000, 'p') + "=''/>",
         "xmlns:" + std::string(40, 'p') + "... declares an empty namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        XmlDocument document;
        const pe::Status parsed = ParseXml(c.text, document);
        EXPECT_FALSE(parsed);
        // Comparing the reason as well as the refusal matters, because many of these texts would
        // also fail for some other fault if the intended check were gone.
        EXPECT_NE(parsed.sentence().find(c.error), std::string::npos) << parsed.sentence();
    }
}

TEST(InspectXml, BoundsTheNesting) {
    // Wraps the text from the inside out, one pair of tags per round, so the result is well formed
    // and its depth, root included, equals the argument.
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text = "<a>" + text + "</a>";
        }
        return text;
    };
    XmlDocument document;
    const pe::Status deepest = ParseXml(nested(kMaxXmlDepth), document);
    EXPECT_TRUE(deepest) << deepest.sentence();
    // One level past the bound: 64 nested elements are read and 65 are refused. The same document
    // object is passed again, so a caller may reuse it.
    const pe::Status deeper = ParseXml(nested(kMaxXmlDepth + 1), document);
    EXPECT_FALSE(deeper);
    EXPECT_NE(deeper.sentence().find("elements nested more than 64 deep"), std::string::npos)
        << deeper.sentence();
    // Start tags without end: refused at the bound, however many follow.
    std::string opened;
    for (int i = 0; i < 100000; ++i) {
        opened += "<a>";
    }
    // None of these 100,000 elements is closed, so a reader that went on to the end would complain
    // about that. The message about depth shows that it stopped at the 65th start tag, which keeps
    // its work and stack use independent of the input's length.
    const pe::Status unclosed = ParseXml(opened, document);
    EXPECT_FALSE(unclosed);
    EXPECT_NE(unclosed.sentence().find("elements nested more than 64 deep"), std::string::npos)
        << unclosed.sentence();
}

} // namespace

} // namespace stubtool
