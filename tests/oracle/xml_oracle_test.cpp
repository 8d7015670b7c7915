// stubtool's XML reader beside expat: on documents that probe each rule of well-formedness
// with namespaces, and on the fuzzer's seeds. Whatever expat refuses, ours refuses; where
// both read a document, they read the same tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/oracle/xml_oracle.h"

namespace {

using stubtool::kMaxXmlDepth;
using stubtool::kMaxXmlNamespaceLength;
using stubtool::ParseXml;
using stubtool::XmlDocument;

// Only the verdict counts here; what the reader left in the document is dropped.
bool OursAccepts(const std::string& text) {
    XmlDocument document;
    return ParseXml(text, document).ok();
}

// Wraps from the inside out: a depth of 2 gives "<a><a></a></a>", and 0 gives an empty text.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text = "<a>" + text + "</a>";
    }
    return text;
}

// Each text is held to a fixed verdict from either reader and then compared as a whole, so a
// change in one reader shows even where the other still agrees with the comparison's rule.
TEST(XmlOracle, RefusesWhateverExpatRefuses) {
    struct Case {
        std::string text;
        bool expatAccepts;
        // Where the two verdicts differ, it is ours that refuses. The last cases mark its limits:
        // kMaxXmlDepth nested elements are read and one more is not, and a namespace URI four
        // characters longer than kMaxXmlNamespaceLength, by its "urn:", is refused.
        bool oursAccepts;
    };
    // XML reserves this URI for the prefix xml, so binding another prefix or the default namespace
    // to it is refused below, while binding xml itself to it is accepted.
    const std::string xmlUri = "http://www.w3.org/XML/1998/namespace";
    // The text with a NUL is built with its length, 3 + 1 + 4 = 8 bytes, because a string made
    // from the bare literal would end at the NUL and test an unclosed "<a>" instead.
    const Case cases[] = {
        // Characters XML does not allow, written out or referred to.
        {"<a>\x01</a>", false, false},
        {std::string("<a>\0</a>", 8), false, false},
        {"<a b='\x1F'/>", false, false},
        {"<!--\x0C--><a/>", false, false},
        {"<?p \x08?><a/>", false, false},
        {"<a><![CDATA[\x0B]]></a>", false, false},
        {"<a>\xEF\xBF\xBE</a>", false, false},
        {"<a>&#0;</a>", false, false},
        {"<a b='&#1;'/>", false, false},
        {"<a>&#xFFFE;</a>", false, false},
        {"<a>&#xD800;</a>", false, false},
        {"<a>&#x110000;</a>", false, false},
        {"<a>&#99999999999999999999;</a>", false, false},
        // Bytes that are not UTF-8: overlong, surrogate, past U+10FFFF, cut, stray.
        {"<a>\xC0\xAF</a>", false, false},
        {"<a>\xE0\x80\xAF</a>", false, false},
        {"<a>\xED\xA0\x80</a>", false, false},
        {"<a>\xF4\x90\x80\x80</a>", false, false},
        {"<a>\xF5\x80\x80\x80</a>", false, false},
        {"<a>\xE6\x9B</a>", false, false},
        {"<a b='\x80'/>", false, false},
        {"<!-- \xFF --><a/>", false, false},
        // Comments, CDATA and character data.
        {"<a><!-- a -- b --></a>", false, false},
        {"<!-- a ---><a/>", false, false},
        {"<a>]]></a>", false, false},
        {"<a><!-- x</a>", false, false},
        {"<a><![CDATA[x</a>", false, false},
        {"<a><!x></a>", false, false},
        // The XML declaration.
        {"<?xml version='1.0' encoding='8bit'?><a/>", false, false},
        {"<?xml version='1.0' encoding=''?><a/>", false, false},
        {"<?xml version='1.0' encoding='UTF 8'?><a/>", false, false},
        {"<?xml version='1.0' standalone='maybe'?><a/>", false, false},
        {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>", false, false},
        {"<?xml encoding='UTF-8'?><a/>", false, false},
        {"<?xml version='1.0'encoding='UTF-8'?><a/>", false, false},
        {"<?xml version='1.0' other='x'?><a/>", false, false},
        {"<?xml version=1.0?><a/>", false, false},
        {"<?xml?><a/>", false, false},
        {" <?xml version='1.0'?><a/>", false, false},
        {"<!-- --><?xml version='1.0'?><a/>", false, false},
        {"<a><?xml version='1.0'?></a>", false, false},
        {"<?XML version='1.0'?><a/>", false, false},
        {"<a/><?xMl x?>", false, false},
        // Namespaces.
        {"<a xmlns:xml='urn:x'/>", false, false},
        {"<a xmlns:p='" + xmlUri + "'/>", false, false},
        {"<a xmlns='" + xmlUri + "'/>", false, false},
        {"<a xmlns:xmlns='urn:x'/>", false, false},
        {"<a xmlns:p='http://www.w3.org/2000/xmlns/'/>", false, false},
        {"<a xmlns='http://www.w3.org/2000/xmlns/'/>", false, false},
        {"<a xmlns:p=''/>", false, false},
        {"<a xmlns:='urn:x'/>", false, false},
        {"<p:a/>", false, false},
        {"<a p:b='1'/>", false, false},
        {"<xmlns:a/>", false, false},
        {"<a xmlns:p='urn:p'><p:b/></a><p:c/>", false, false},
        {"<a:b:c xmlns:a='urn:a'/>", false, false},
        {"<:a/>", false, false},
        {"<a: xmlns:a='urn:a'/>", false, false},
        // Attributes, names and tags.
        {"<a b='1' b='2'/>", false, false},
        {"<a xmlns='urn:1' xmlns='urn:2'/>", false, false},
        {"<a xmlns:p='u' xmlns:q='u' p:b='1' q:b='2'/>", false, false},
        {"<a b='<'/>", false, false},
        {"<a b='1'c='2'/>", false, false},
        {"<a b/>", false, false},
        {"<1a/>", false, false},
        {"<a\xC3\x97/>", false, false},
        {"<a b\x01='1'/>", false, false},
        {"<a></b>", false, false},
        {"<p:a xmlns:p='u' xmlns:q='u'></q:a>", false, false},
        {"<a/ >", false, false},
        {"< a/>", false, false},
        {"<a></ a>", false, false},
        {"<a", false, false},
        {"<a b='1", false, false},
        // References.
        {"<a>&;</a>", false, false},
        {"<a b='&;'/>", false, false},
        {"<a>&amp</a>", false, false},
        {"<a>&#;</a>", false, false},
        {"<a>&#x;</a>", false, false},
        {"<a>&#X41;</a>", false, false},
        {"<a>&nbsp;</a>", false, false},
        {"<a>&a b;</a>", false, false},
        {"<a>&</a>", false, false},
        // Around the root element.
        {"", false, false},
        {" \r\n", false, false},
        {"<!-- -->", false, false},
        {"text<a/>", false, false},
        {"&#32;<a/>", false, false},
        {"<a/>text", false, false},
        {"<a/><b/>", false, false},
        {"<a/><![CDATA[x]]>", false, false},
        {"<a/>&#32;", false, false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", false, false},

        // Read by both, to the same tree.
        {"<a\r\nb='x\r\ny\tz'>\r\n<c/>\rtext\r\n<![CDATA[\r\r\n]]><d/></a>", true, true},
        {"<a b='&lt;&#x10FFFF;&#65;&#13;&#10;'>&gt;&amp;&quot;&apos;&#x9;</a>", true, true},
        {"<a>\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xB7\x90\x7F\xC2\x85]]</a>", true, true},
        {"<a xmlns:xml='" + xmlUri + "' xml:lang='x' xmlfoo:b='1' xmlns:xmlfoo='urn:f'/>", true,
         true},
        {"<a xmlns='urn:a'><b xmlns=''><c/></b></a>", true, true},
        {"<p:a xmlns:p='urn:p' p:b='1' b='2'/>", true, true},
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='utf-16' standalone='no' ?><a/>", true, true},
        {"<?xml version = \"1.0\"\tencoding\n=\n'ISO-8859-1'?><a/>", true, true},
        {"<?xml-stylesheet href='x'?><!----><a><?p?><?q  ?? ?></a><!-- - -->\n", true, true},
        {"<a>&#x0000000041;&#0065;</a>", true, true},
        {"<?xml version='1.1'?><a b=']]>'><![CDATA[]]></a >\r", true, true},
        {"\xEF\xBB\xBF<a>\xEF\xBB\xBF</a>", true, true},
        {Nested(kMaxXmlDepth), true, true},

        // Well-formed, but refused by ours: no manifest is like this.
        {"<!DOCTYPE a><a/>", true, false},
        {"<\xC3\xA9/>", true, false},
        {"<?xml version='2.0'?><a/>", true, false},
        {Nested(kMaxXmlDepth + 1), true, false},
        {"<a xmlns='urn:" + std::string(kMaxXmlNamespaceLength, 'x') + "'/>", true, false},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, as the nested and long-namespace texts would flood the message.
        SCOPED_TRACE(c.text.substr(0, 80));
        // The comparison is silent whenever ours refuses, so expat's verdict is checked on its
        // own: it proves that a case listed as malformed really is.
        EXPECT_EQ(ReadWithExpat(c.text).accepted, c.expatAccepts);
        EXPECT_EQ(OursAccepts(c.text), c.oursAccepts);
        EXPECT_EQ(CompareOursWithExpat(c.text), "");
    }
}

// The oracle itself: a reader that accepts what expat refuses, or reads another tree or
// encoding, is told.
TEST(XmlOracle, TellsEachDifference) {
    const std::string text = "<?xml version='1.0'?>\n<a xmlns='urn:a' b='1'>\r\n<c/>x</a>";
    XmlDocument document;
    const pe::Status parsed = ParseXml(text, document);
    ASSERT_TRUE(parsed) << parsed.sentence();
    EXPECT_EQ(Shape(document.root), "{urn:a}a@2[{}b=1]({urn:a}c@3)\"\\x0Ax\"");
    EXPECT_EQ(CompareWithExpat(text, true, document), "");
    // The same text and document with a refusal: still no difference, as ours may be stricter.
    EXPECT_EQ(CompareWithExpat(text, false, document), "");

    // The document does not belong to this text, which is harmless, because expat's refusal is
    // reported before any tree is compared.
    EXPECT_EQ(CompareWithExpat("<a>\x01</a>", true, document),
              "ours accepts what expat refuses (line 1: not well-formed (invalid token))");
    // Changes a copy and presents it as accepted, so a message can come only from the tree or the
    // encoding, and one change does not carry over into the next.
    const auto differs = [&](auto change) {
        XmlDocument changed = document;
        change(changed);
        return CompareWithExpat(text, true, changed);
    };
    EXPECT_NE(differs([](XmlDocument& d) { d.root.children[0].line = 2; }), "");
    // A reader that gave the default namespace to attributes without a prefix would produce this.
    EXPECT_NE(differs([](XmlDocument& d) { d.root.attributes[0].name.uri = "urn:a"; }), "");
    // A reader that kept \r\n as written would produce this; its shape has \x0D\x0A where expat's
    // has \x0A.
    EXPECT_NE(differs([](XmlDocument& d) { d.root.text = "\r\nx"; }), "");
    EXPECT_NE(differs([](XmlDocument& d) { d.root.children[0].name.local = "C"; }), "");
    // The tree is unchanged and the declaration names no encoding, so only the encoding check can
    // tell this one.
    EXPECT_NE(differs([](XmlDocument& d) { d.encoding = "UTF-8"; }), "");
}

TEST(XmlOracle, AgreesOnTheFuzzSeeds) {
    int seeds = 0;
    // A missing directory throws here; an empty one leaves `seeds` at 0, which fails below, so the
    // test cannot pass without having compared anything.
    for (const auto& entry : std::filesystem::directory_iterator(XML_SEEDS)) {
        SCOPED_TRACE(entry.path().string());
        // Binary mode keeps \r\n as it stands in the file; text mode could translate it before
        // either reader saw it.
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        // Seeds may be malformed: one that ours refuses passes whatever expat makes of it.
        EXPECT_EQ(CompareOursWithExpat(text), "");
        ++seeds;
    }
    EXPECT_GT(seeds, 0) << "no seeds in " << XML_SEEDS;
    // The stub's own manifest is among them, read to the same tree by both.
    std::ifstream file(std::string(XML_SEEDS) + "/stub-manifest", std::ios::binary);
    const std::string manifest{std::istreambuf_iterator<char>(file), {}};
    // The loop would pass even if ours refused the manifest, so both verdicts are required here. A
    // manifest file that cannot be opened gives an empty text, which both refuse, and so fails
    // too.
    EXPECT_TRUE(ReadWithExpat(manifest).accepted);
    EXPECT_TRUE(OursAccepts(manifest));
}

} // namespace
