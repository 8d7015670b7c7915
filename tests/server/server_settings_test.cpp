// The server's own texts and settings: entity tags, the download's name, the log line, the
// tag policy and the command line.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "serve/download_text.h"
#include "serve/tag_policy.h"
#include "server/store/re2_tag_pattern.h"
#include "server/store/server_options.h"

namespace {

using serve::ComposeContentDisposition;
using serve::ComposeEtag;

// Four tags, each plain and gzipped, give 8 texts; the set merges equal ones, so any collision
// shows as a smaller size. The absent tag and the empty tag must differ as well.
TEST(DownloadText, EveryTagAndTheUntaggedFileHaveTheirOwnStrongEtag) {
    const std::string digest(64, 'a');
    std::set<std::string> etags;
    for (const std::optional<std::string>& tag :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("a"), std::optional<std::string>("b")}) {
        for (const bool gzip : {false, true}) {
            const std::string etag = ComposeEtag(digest, tag, gzip);
            // A weak tag would begin with W/ instead of the quote.
            EXPECT_EQ(etag.front(), '"');
            EXPECT_EQ(etag.back(), '"');
            // The next quote after the opening one must be the last character, so none stands
            // inside the value.
            EXPECT_EQ(etag.find('"', 1), etag.size() - 1) << etag;
            etags.insert(etag);
        }
    }
    EXPECT_EQ(etags.size(), 8u);
    // The file's digest has to count too, or a replaced file would keep its old entity tag in
    // caches.
    EXPECT_NE(ComposeEtag(std::string(64, 'b'), std::nullopt, false),
              ComposeEtag(digest, std::nullopt, false));
}

TEST(DownloadText, TheLogNamesATagByLengthAndDigestNeverByText) {
    EXPECT_EQ(serve::DescribeTagForLog(std::nullopt), "-");
    // SHA-256 of the empty string and of "abc".
    EXPECT_EQ(serve::DescribeTagForLog(std::string()), "0:e3b0c44298fc");
    // The byte count, then the first 12 hex digits of the digest. An absent tag is a dash, which
    // keeps it apart from the empty tag's 0 and digest.
    EXPECT_EQ(serve::DescribeTagForLog(std::string("abc")), "3:ba7816bf8f01");
}

TEST(DownloadText, ContentDispositionCarriesAnyName) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // The plain filename is given only when the name can stand between quotes as it is. Otherwise
    // each byte that needs it is escaped on its own, so the two characters of the second name,
    // three UTF-8 bytes each, become six escapes.
    const Case cases[] = {
        {"OstrelSetup.exe", "attachment; filename=\"OstrelSetup.exe\"; "
                            "filename*=UTF-8''OstrelSetup.exe"},
        // Not plain ASCII, a quote, a backslash, a blank: only the encoded form.
        {"\xe5\xae\x89\xe8\xa3\x85.exe", "attachment; filename*=UTF-8''%E5%AE%89%E8%A3%85.exe"},
        {"a\"b.exe", "attachment; filename*=UTF-8''a%22b.exe"},
        {"a\\b.exe", "attachment; filename*=UTF-8''a%5Cb.exe"},
        {"a b.exe", "attachment; filename*=UTF-8''a%20b.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComposeContentDisposition(c.name), c.expected) << c.name;
    }
}

TEST(DownloadText, AnAccessLineKeepsItsColumnsWhateverTheFieldsHold) {
    serve::AccessRecord record;
    record.unixMilliseconds = 1797210000123; // 2026-12-14T01:00:00.123Z
    record.client = "::1";
    record.method = "GET";
    // Blanks separate the columns and a newline ends the record, so both are escaped. The percent
    // sign is escaped as well, or an escape could not be told from the same characters in a name.
    record.name = "a b%\n.exe";
    record.tag = "3:ba7816bf8f01";
    record.status = 206;
    record.bytesSent = 42;
    // Printed with three decimals, so 0.0125 comes out as 0.013.
    record.seconds = 0.0125;
    EXPECT_EQ(serve::ComposeAccessLine(record),
              "2026-12-14T01:00:00.123Z ::1 GET a%20b%25%0A.exe 3:ba7816bf8f01 206 42 0.013");
    record.name.clear();
    // An empty name is written as a dash; left empty, it would shift the later columns by one.
    EXPECT_NE(serve::ComposeAccessLine(record).find(" GET - 3:"), std::string::npos);
}

// The pattern compiled as the server compiles --tag-pattern, and set.
pe::Status SetPattern(serve::TagPolicy& policy, const std::string& pattern) {
    std::unique_ptr<const serve::TagPattern> compiled;
    pe::Status status = serve::CompileTagPattern(pattern, compiled);
    if (status) {
        // Reached only when the pattern compiled, so after a failure the policy keeps whatever
        // pattern it had. The policy takes over ownership.
        policy.SetPattern(std::move(compiled));
    }
    return status;
}

TEST(TagPolicy, RefusesWhatTheStubWouldIgnoreAndWhatTheVendorForbids) {
    serve::TagPolicy policy;
    ASSERT_TRUE(SetPattern(policy, "(brand=[A-Z]+)(&lang=[a-z]{2}(-[A-Z]{2})?)?"));
    struct Case {
        // A std::string so that a tag can hold a NUL. That case gives its length, 9; built from
        // the bare literal it would end at the NUL as "brand=A", which the pattern accepts.
        std::string tag;
        bool served;
    };
    const Case cases[] = {
        {"brand=ACME", true},
        {"brand=ACME&lang=zh-CN", true},
        {"brand=ACME&lang=zh-CN&x", false}, // the whole tag must match, not a part
        {"xbrand=ACME", false},
        {"brand=AC ME", false},
        {"brand=\"ACME\"", false},
        {std::string("brand=A\0B", 9), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The empty tag is refused because the brand part is not optional; the language part, and
        // the region within it, are.
        EXPECT_EQ(policy.Check(c.tag).ok(), c.served) << c.tag;
    }
    // A pattern over bytes: a byte above 0x7F matches '.', though it is no UTF-8.
    ASSERT_TRUE(SetPattern(policy, "x."));
    // The second pattern has replaced the first, which would have refused this tag.
    EXPECT_TRUE(policy.Check("x\xff"));
}

TEST(TagPolicy, LengthLimitsAndBadSettings) {
    serve::TagPolicy policy;
    // No pattern is set here, so length decides. The limit itself is still accepted: 1024 bytes
    // pass, 1025 do not.
    EXPECT_TRUE(policy.Check(std::string(1024, 'a')));
    const pe::Status longer = policy.Check(std::string(1025, 'a'));
    EXPECT_EQ(longer.fault(), pe::Fault::TooLong);
    EXPECT_EQ(longer.sentence(), "the tag is longer than 1024 bytes");
    ASSERT_TRUE(policy.SetLongest(32246));
    EXPECT_TRUE(policy.Check(std::string(32246, 'a')));
    EXPECT_FALSE(policy.Check(std::string(32247, 'a')));
    // 32246 is the highest limit that can be set; one more is refused as a setting, before any tag
    // is seen.
    EXPECT_FALSE(policy.SetLongest(32247));
    // An unclosed group. The helper leaves the policy without a pattern, so the checks below still
    // turn on length alone.
    const pe::Status compiled = SetPattern(policy, "(");
    EXPECT_FALSE(compiled);
    EXPECT_NE(compiled.sentence().find("does not compile"), std::string::npos);
    // A limit of zero is valid and admits just the empty tag.
    ASSERT_TRUE(policy.SetLongest(0));
    EXPECT_TRUE(policy.Check(""));
    EXPECT_FALSE(policy.Check("a"));
}

pe::Status Parse(std::vector<const char*> words, serve::ServerOptions& options) {
    // The parser expects words as main receives them, with the program's name first. The list is a
    // copy, so the caller's table is not changed.
    words.insert(words.begin(), "stubserver");
    return serve::ParseServerOptions(static_cast<int>(words.size()), words.data(), options);
}

TEST(ServerOptions, ListenAddressesOfBothFamilies) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        uint16_t port;
    };
    // An IPv6 address needs brackets, since in "::1:80" the port cannot be told from the address;
    // the brackets are not part of the host. Port 0 is valid, and 65536 must be refused rather
    // than wrap to 0. The last case ends in the letter o: a port that is a number only at its
    // start is refused, not read as 8.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:0", true, "::1", 0},
        {"[::]:65535", true, "::", 65535},
        {"::1:80", false, "", 0},
        {"[::1]", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {":80", false, "", 0},
        {"[]:80", false, "", 0},
        {"127.0.0.1:8o", false, "", 0},
    };
    for (const Case& c : cases) {
        serve::ListenAddress address;
        EXPECT_EQ(serve::ParseListenAddress(c.text, address), c.valid) << c.text;
        // What a refused text leaves in the address is not specified here.
        if (c.valid) {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        }
    }
}

TEST(ServerOptions, DefaultsAndRefusals) {
    serve::ServerOptions options;
    const pe::Status parsed = Parse({"--root", "/srv/stubs"}, options);
    ASSERT_TRUE(parsed) << parsed.sentence();
    ASSERT_EQ(options.listen.size(), 2u); // both families by default
    EXPECT_EQ(options.longestTag, 1024u);

    EXPECT_EQ(options.maxHeaderBytes, 8192u);
    EXPECT_EQ(options.maxConnectionsPerClient, 256u);

    // From the third on, each line has a valid root, so the other option is the reason for the
    // refusal. The line break in the cache-control value would start a header of its own in the
    // response, and "localhost" is a name where a literal address is required.
    const std::vector<std::vector<const char*>> refused = {
        {},
        {"--root"},
        {"--root", "d", "--bogus", "1"},
        {"--root", "d", "--threads", "0"},
        {"--root", "d", "--max-tag-length", "-1"},
        {"--root", "d", "--cache-control", "public\r\nSet-Cookie: a=b"},
        {"--root", "d", "--listen", "localhost:80"},
        {"--root", "d", "--max-connections-per-client", "0"},
    };
    for (const auto& words : refused) {
        // Fresh for each line, so nothing parsed from one can affect the next.
        serve::ServerOptions refusedOptions;
        EXPECT_FALSE(Parse(words, refusedOptions)) << words.size();
    }
}

// A request carries the longest tag percent-encoded (three bytes a byte) with the rest of its
// head: the header limit follows the tag limit unless given, and one given too small for it
// is refused rather than answering the longest tags with 431.
TEST(ServerOptions, TheHeaderLimitHoldsTheLongestTag) {
    const size_t longest = 32246;
    const size_t needed = serve::HeaderBytesForTag(longest);
    // For 32246 bytes the floor is 3 * 32246 + 1024 = 97762; the function may ask for more.
    EXPECT_GE(needed, 3 * longest + 1024);
    // These strings are named because the cases keep pointers into them; pointers into temporaries
    // would dangle.
    const std::string longestText = std::to_string(longest);
    const std::string neededText = std::to_string(needed);
    const std::string belowText = std::to_string(needed - 1);
    struct Case {
        std::vector<const char*> words;
        bool valid;
        size_t headerBytes;
    };
    // A short tag does not lower the limit below its default of 8192. The two long cases that give
    // both options put them in opposite orders, so the limits have to be compared after all words
    // are read, not as each arrives.
    const Case cases[] = {
        {{"--max-tag-length", "10"}, true, 8192},
        {{"--max-tag-length", longestText.c_str()}, true, needed},
        {{"--max-header-bytes", neededText.c_str(), "--max-tag-length", longestText.c_str()},
         true,
         needed},
        {{"--max-tag-length", longestText.c_str(), "--max-header-bytes", belowText.c_str()},
         false,
         0},
        {{"--max-header-bytes", "4096"}, false, 0}, // below what the default tag needs
        {{"--max-header-bytes", "65536"}, true, 65536},
    };
    for (const Case& c : cases) {
        std::vector<const char*> words = {"--root", "d"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        serve::ServerOptions options;
        const pe::Status parsed = Parse(words, options);
        EXPECT_EQ(parsed.ok(), c.valid) << c.words.back() << ": " << parsed.sentence();
        if (c.valid) {
            EXPECT_EQ(options.maxHeaderBytes, c.headerBytes) << c.words.back();
        } else {
            // The message must name the tag limit even when the command line gave only the header
            // limit, as with 4096, or the user would not learn what the value conflicts with.
            EXPECT_NE(parsed.sentence().find("--max-tag-length"), std::string::npos)
                << parsed.sentence();
        }
    }
}

} // namespace
