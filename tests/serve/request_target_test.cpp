/*
 * Checks how the target of a request line becomes a file name and an optional tag, or a refusal
 * with a status and a reason. Most tests are tables of raw targets run through one shared check,
 * grouped by outcome: accepted, malformed (400) and well formed but not a servable name (404). The
 * strict percent decoding is also tested by itself. The last test covers the step that reduces an
 * absolute http URL to the path and query that the target parser accepts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve/request_target.h"

namespace {

using serve::DownloadTarget;
using serve::ParseDownloadTarget;

// One raw target and what parsing must give. Status 0 stands for an accepted download; the name is
// nullptr in rows that expect a refusal, where it is not read.
struct TargetCase {
    const char* target;
    int status;
    const char* name; // for a download
    // No value means that the query has no tag parameter; an empty string means that it is there
    // without a value, as in "?tag" and "?tag=".
    std::optional<std::string> tag;
};

void ExpectTarget(const TargetCase& c) {
    SCOPED_TRACE(c.target);
    const DownloadTarget parsed = ParseDownloadTarget(c.target);
    EXPECT_EQ(parsed.status, c.status) << parsed.reason;
    // Refused rows end here, before the name is compared, because theirs is a null pointer.
    if (c.status != 0) {
        EXPECT_FALSE(parsed.reason.empty());
        // The reason must stay on one line, even for a target that decodes to line breaks, such as
        // "/a%0d%0a.exe".
        EXPECT_EQ(parsed.reason.find_first_of("\r\n"), std::string::npos);
        return;
    }
    EXPECT_EQ(parsed.reason, "");
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.tag, c.tag);
}

TEST(DownloadTarget, NamesAndTags) {
    // The first "?" starts the query and the first "=" ends a parameter's name; later ones are
    // data. Parameter names are decoded before they are compared, so "%74ag" is tag while "tags"
    // is not. Empty and unknown parameters are skipped, and "+" stays a plus instead of becoming a
    // space.
    const TargetCase cases[] = {
        {"/setup.exe", 0, "setup.exe", std::nullopt},
        {"/set%75p.exe", 0, "setup.exe", std::nullopt},
        {"/a%20b.exe", 0, "a b.exe", std::nullopt},
        {"/a+b.exe", 0, "a+b.exe", std::nullopt},
        // Decoded once only: "%2e" stays in the name as text.
        {"/%252e%252e.exe", 0, "%2e%2e.exe", std::nullopt},
        {"/setup.exe?", 0, "setup.exe", std::nullopt},
        {"/setup.exe?tags=1&x&=2", 0, "setup.exe", std::nullopt},
        {"/setup.exe?tag", 0, "setup.exe", ""},
        {"/setup.exe?tag=", 0, "setup.exe", ""},
        {"/setup.exe?tag=a", 0, "setup.exe", "a"},
        {"/setup.exe?tag=abc", 0, "setup.exe", "abc"},
        {"/setup.exe?x=1&&tag=a%20b&y", 0, "setup.exe", "a b"},
        {"/setup.exe?tag=a+b", 0, "setup.exe", "a+b"},
        {"/setup.exe?tag=a=b", 0, "setup.exe", "a=b"},
        {"/setup.exe?tag=%3F%26%3d", 0, "setup.exe", "?&="},
        {"/setup.exe?%74ag=x", 0, "setup.exe", "x"},
        {"/setup.exe?tag=x?y", 0, "setup.exe", "x?y"},
    };
    for (const TargetCase& c : cases) {
        ExpectTarget(c);
    }
}

TEST(DownloadTarget, RefusesMalformedTargets) {
    // A bad escape or an encoded NUL refuses the whole target, even in a parameter that is
    // otherwise ignored, such as "other=%zz". A second tag is refused too, also when its name is
    // escaped or its value is empty, so no choice between two tags arises.
    const TargetCase cases[] = {
        {"", 400, nullptr, std::nullopt},
        {"*", 400, nullptr, std::nullopt},
        {"setup.exe", 400, nullptr, std::nullopt},
        {"http://host/setup.exe", 400, nullptr, std::nullopt},
        {"/a%.exe", 400, nullptr, std::nullopt},
        {"/a.exe%", 400, nullptr, std::nullopt},
        {"/a.exe%4", 400, nullptr, std::nullopt},
        {"/%zz.exe", 400, nullptr, std::nullopt},
        {"/%g0.exe", 400, nullptr, std::nullopt},
        {"/a%00.exe", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=%", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=%4", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=%zz", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=a%00", 400, nullptr, std::nullopt},
        {"/setup.exe?other=%zz", 400, nullptr, std::nullopt},
        {"/setup.exe?%=1", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=1&tag=2", 400, nullptr, std::nullopt},
        {"/setup.exe?tag&tag=", 400, nullptr, std::nullopt},
        {"/setup.exe?tag=1&%74ag=1", 400, nullptr, std::nullopt},
    };
    for (const TargetCase& c : cases) {
        ExpectTarget(c);
    }
}

TEST(DownloadTarget, ServesOnlyExecutablesOfTheDirectory) {
    // 251 letters and ".exe" make a name of 255 characters, the longest accepted.
    const std::string longest = "/" + std::string(251, 'a') + ".exe";
    // The name is judged after decoding, so "%2e%2e" and "%2f" fare like ".." and "/". Separators
    // of both kinds, a leading dot, control characters and an ending other than lower-case ".exe"
    // are refused. The last row decodes once to "%2e%2e%2fsetup", which lacks the ending.
    const TargetCase cases[] = {
        {"/", 404, nullptr, std::nullopt},
        {"/?tag=x", 404, nullptr, std::nullopt},
        {"/..", 404, nullptr, std::nullopt},
        {"/../setup.exe", 404, nullptr, std::nullopt},
        {"/%2e%2e", 404, nullptr, std::nullopt},
        {"/%2E%2e/setup.exe", 404, nullptr, std::nullopt},
        {"/%2e%2e%2fsetup.exe", 404, nullptr, std::nullopt},
        {"/..%5csetup.exe", 404, nullptr, std::nullopt},
        {"/a%2fb.exe", 404, nullptr, std::nullopt},
        {"/a%2Fb.exe", 404, nullptr, std::nullopt},
        {"/a/b.exe", 404, nullptr, std::nullopt},
        {"//setup.exe", 404, nullptr, std::nullopt},
        {"/a%5cb.exe", 404, nullptr, std::nullopt},
        {"/a\\b.exe", 404, nullptr, std::nullopt},
        {"/.setup.exe", 404, nullptr, std::nullopt},
        {"/%2esetup.exe", 404, nullptr, std::nullopt},
        {"/.exe", 404, nullptr, std::nullopt},
        {"/a%01.exe", 404, nullptr, std::nullopt},
        {"/a%0d%0a.exe", 404, nullptr, std::nullopt},
        {"/a%1f.exe", 404, nullptr, std::nullopt},
        {"/a%7f.exe", 404, nullptr, std::nullopt},
        {"/setup", 404, nullptr, std::nullopt},
        {"/setup.EXE", 404, nullptr, std::nullopt},
        {"/setup.exe.tmp", 404, nullptr, std::nullopt},
        {"/setup.exe%20", 404, nullptr, std::nullopt},
        {"/setupexe", 404, nullptr, std::nullopt},
        {"/%252e%252e%252fsetup", 404, nullptr, std::nullopt},
    };
    for (const TargetCase& c : cases) {
        ExpectTarget(c);
    }
    // The expected name is the same string one character on, without the slash.
    ExpectTarget({longest.c_str(), 0, longest.c_str() + 1, std::nullopt});
    // One more letter makes 256 characters, just over the limit.
    const std::string tooLong = "/a" + longest.substr(1);
    ExpectTarget({tooLong.c_str(), 404, nullptr, std::nullopt});
}

TEST(DownloadTarget, DecodesEveryByteOfATag) {
    for (const char* hex : {"0123456789abcdef", "0123456789ABCDEF"}) {
        std::string target = "/setup.exe?tag=";
        std::string expected;
        // Starts at 1 because an encoded NUL is refused. The loop also covers "&", "=", "?", "+"
        // and "%", which must arrive as data when they are escaped.
        for (int byte = 1; byte <= 0xff; ++byte) {
            // The high half of the byte picks the first digit and the low half the second: 0x4f
            // becomes "%4f" or "%4F".
            target += {'%', hex[byte >> 4], hex[byte & 15]};
            expected.push_back(static_cast<char>(byte));
        }
        ExpectTarget({target.c_str(), 0, "setup.exe", expected});
    }
}

TEST(PercentDecode, DecodesStrictly) {
    // Decoded text is not scanned again, so "%2541" gives "%41". "%-1" and "% 1" are here because
    // general number parsers such as strtol accept a sign or leading space, which an escape must
    // not have.
    const struct {
        const char* text;
        bool valid;
        const char* decoded;
    } cases[] = {
        {"", true, ""},           {"abc", true, "abc"},    {"%41%4a%4A", true, "AJJ"},
        {"%25", true, "%"},       {"%2541", true, "%41"},  {"a+b", true, "a+b"},
        {"%", false, nullptr},    {"a%", false, nullptr},  {"%4", false, nullptr},
        {"%%41", false, nullptr}, {"%4g", false, nullptr}, {"%-1", false, nullptr},
        {"% 1", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand to show that a successful decode replaces the old content instead of
        // appending to it. After a failure the content is not checked.
        std::string decoded = "left over";
        ASSERT_EQ(serve::PercentDecode(c.text, decoded), c.valid);
        if (c.valid) {
            EXPECT_EQ(decoded, c.decoded);
        }
    }
}

} // namespace

TEST(OriginForm, AnAbsoluteTargetNamesItsPathAndQuery) {
    // The scheme matches in either case, and the user, host and port are dropped. A URL without a
    // path gets "/", also in front of a query. The scheme counts only at the start, so a URL
    // inside a query is left alone.
    const struct {
        const char* target;
        const char* origin;
    } cases[] = {
        {"/setup.exe?tag=a", "/setup.exe?tag=a"},
        {"http://example.com/setup.exe?tag=a", "/setup.exe?tag=a"},
        {"HTTPS://example.com:8443/setup.exe", "/setup.exe"},
        {"http://example.com", "/"},
        {"http://example.com?tag=a", "/?tag=a"},
        {"http://user@example.com/a/b.exe", "/a/b.exe"},
        // Not absolute HTTP: left for the target's own parser to refuse.
        {"ftp://example.com/setup.exe", "ftp://example.com/setup.exe"},
        {"setup.exe", "setup.exe"},
        {"*", "*"},
        {"", ""},
        {"/x?u=http://example.com/y.exe", "/x?u=http://example.com/y.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serve::OriginForm(c.target), c.origin) << c.target;
    }
}
