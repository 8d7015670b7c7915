/*
 * Checks how a response is chosen from a request's conditional and range headers and a few facts
 * about the content. The answer is a status, headers, a length and a body made of pieces, each
 * holding its own bytes or pointing into the content. The tests join those pieces over a known
 * digit string, so that wrong offsets show up as wrong text. Separate tables cover the order of
 * the conditions, the comparison of entity tags, the exact headers, multipart framing and HEAD.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/serve_content.h"

namespace {

using pe::ByteSpan;
using serve::ContentFacts;
using serve::ContentRequest;
using serve::ContentResponse;
using serve::ServeContent;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Handed to ServeContent by the tests, so the multipart bytes can be compared exactly.
const char* const kBoundary = "B0UND4RY";
const char* const kType = "application/x-msdownload";
const char* const kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second before kModified, and kLater one second after it: the smallest step an HTTP date can
// show, so the comparisons are tested right at their limits.
const char* const kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
const char* const kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

// The size is the one fact that varies between tests. The tag is strong, and its quotes belong to
// the value, as they do in the header.
ContentFacts Facts(uint64_t size) {
    ContentFacts facts;
    facts.size = size;
    facts.etag = "\"v1\"";
    facts.lastModified = 784111777; // kModified
    facts.contentType = kType;
    return facts;
}

// A null pointer stands for a header that was not sent, which differs from one sent empty: without
// If-Match the answer is 200, with an empty If-Match it is 412.
std::optional<std::string> Field(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

ContentRequest RangeRequest(const char* range) {
    ContentRequest request;
    request.range = Field(range);
    return request;
}

// The content's bytes: digits over and over.
std::string Content(uint64_t size) {
    std::string content;
    for (uint64_t i = 0; i < size; ++i) {
        // Byte i is the digit i % 10, so the text of a range shows where it was cut: bytes 97 to
        // 99 read "789".
        content.push_back(static_cast<char>('0' + i % 10));
    }
    return content;
}

// Builds the bytes a client would receive. A held piece brings its own bytes, and the others are
// cut from the content at their offset; substr throws if that offset lies past the end.
std::string Materialize(const std::vector<ByteSpan>& body, const std::string& content) {
    std::string bytes;
    for (const ByteSpan& piece : body) {
        bytes += piece.held ? std::string(piece.bytes.begin(), piece.bytes.end())
                            : content.substr(piece.offset, piece.length);
    }
    return bytes;
}

TEST(ServeContent, EvaluatesConditionsInOrder) {
    // Marks a header that is absent from the row's request.
    const char* const N = nullptr;
    // The columns stand in the order of evaluation. If-Match decides before If-Unmodified-Since,
    // which counts only without it; then If-None-Match stands in the same relation to
    // If-Modified-Since; Range comes last, under If-Range. A date that cannot be read is treated
    // as if its header were absent.
    const struct {
        const char* what;
        const char* ifMatch;
        const char* ifUnmodifiedSince;
        const char* ifNoneMatch;
        const char* ifModifiedSince;
        const char* range;
        // Lets the range through only when it is a single strong tag equal to the current one.
        // Otherwise the whole content is sent with 200, even where the range by itself would give
        // 416.
        const char* ifRange;
        int status;
    } cases[] = {
        {"no condition", N, N, N, N, N, N, 200},
        {"If-Match current", "\"v1\"", N, N, N, N, N, 200},
        {"If-Match any", "*", N, N, N, N, N, 200},
        {"If-Match other", "\"v2\"", N, N, N, N, N, 412},
        {"If-Match weak", "W/\"v1\"", N, N, N, N, N, 412},
        {"If-Match empty", "", N, N, N, N, N, 412},
        {"If-Unmodified-Since later", N, kLater, N, N, N, N, 200},
        {"If-Unmodified-Since same", N, kModified, N, N, N, N, 200},
        {"If-Unmodified-Since earlier", N, kEarlier, N, N, N, N, 412},
        {"If-Unmodified-Since unreadable", N, "yesterday", N, N, N, N, 200},
        {"If-Match decides, not the date", "\"v1\"", kEarlier, N, N, N, N, 200},
        {"If-Match fails before If-None-Match", "\"v2\"", N, "\"v1\"", N, N, N, 412},
        {"If-Unmodified-Since fails before If-None-Match", N, kEarlier, "*", N, N, N, 412},
        {"If-None-Match current", N, N, "\"v1\"", N, N, N, 304},
        {"If-None-Match weak", N, N, "W/\"v1\"", N, N, N, 304},
        {"If-None-Match any", N, N, "*", N, N, N, 304},
        {"If-None-Match other", N, N, "\"v2\"", N, N, N, 200},
        {"If-None-Match decides, not the date", N, N, "\"v2\"", kLater, N, N, 200},
        {"If-None-Match matches, whatever the date", N, N, "\"v1\"", kEarlier, N, N, 304},
        {"If-Modified-Since same", N, N, N, kModified, N, N, 304},
        {"If-Modified-Since later", N, N, N, kLater, N, N, 304},
        {"If-Modified-Since earlier", N, N, N, kEarlier, N, N, 200},
        {"If-Modified-Since unreadable", N, N, N, "yesterday", N, N, 200},
        {"not modified before Range", N, N, "\"v1\"", N, "bytes=0-9", N, 304},
        {"Range", N, N, N, N, "bytes=0-9", N, 206},
        {"Range after conditions that hold", "\"v1\"", N, "\"v2\"", kEarlier, "bytes=0-9", N, 206},
        {"If-Range current", N, N, N, N, "bytes=0-9", "\"v1\"", 206},
        {"If-Range other", N, N, N, N, "bytes=0-9", "\"v2\"", 200},
        {"If-Range weak", N, N, N, N, "bytes=0-9", "W/\"v1\"", 200},
        {"If-Range list", N, N, N, N, "bytes=0-9", "\"v1\", \"v2\"", 200},
        {"If-Range unterminated", N, N, N, N, "bytes=0-9", "\"v1", 200},
        // A date cannot tell two files of the same second apart: the whole file.
        {"If-Range date same", N, N, N, N, "bytes=0-9", kModified, 200},
        {"If-Range date later", N, N, N, N, "bytes=0-9", kLater, 200},
        {"If-Range date earlier", N, N, N, N, "bytes=0-9", kEarlier, 200},
        {"If-Range unreadable", N, N, N, N, "bytes=0-9", "soon", 200},
        {"If-Range without Range", N, N, N, N, N, "\"v1\"", 200},
        {"Range past the end", N, N, N, N, "bytes=100-", N, 416},
        {"Range past the end, If-Range other", N, N, N, N, "bytes=100-", "\"v2\"", 200},
        {"Range unreadable", N, N, N, N, "bytes=x", N, 200},
        {"Range of another unit", N, N, N, N, "lines=1-2", N, 200},
        {"several ranges", N, N, N, N, "bytes=0-0,5-5", N, 206},
    };
    for (const auto& c : cases) {
        ContentRequest request;
        request.ifMatch = Field(c.ifMatch);
        request.ifUnmodifiedSince = Field(c.ifUnmodifiedSince);
        request.ifNoneMatch = Field(c.ifNoneMatch);
        request.ifModifiedSince = Field(c.ifModifiedSince);
        request.range = Field(c.range);
        request.ifRange = Field(c.ifRange);
        // With 100 bytes the last offset is 99, so "bytes=100-" is the first open range that
        // selects nothing.
        EXPECT_EQ(ServeContent(request, Facts(100), kBoundary).status, c.status) << c.what;
    }
}

TEST(ServeContent, ComparesEntityTagLists) {
    // Both functions get the same list and the same current tag. The strong comparison refuses a
    // W/ tag that the weak one accepts; in the other rows they agree. A comma inside quotes does
    // not split the list, empty elements are skipped, "*" counts only when alone, and tags are
    // case-sensitive.
    const struct {
        const char* list;
        bool strong; // If-Match
        bool weak;   // If-None-Match
    } cases[] = {
        {"\"v1\"", true, true},
        {"W/\"v1\"", false, true},
        {"\"v2\"", false, false},
        {"\"V1\"", false, false},
        {"*", true, true},
        {" *\t", true, true},
        {"\"v2\", \"v1\"", true, true},
        {"\"v2\",\"v1\"", true, true},
        {" , \"v2\" ,, \"v1\" ,", true, true},
        {"\"v2\", W/\"v1\"", false, true},
        {"\"a,b\", \"v1\"", true, true},
        {"\"\", \"v1\"", true, true},
        {"", false, false},
        {"v1", false, false},
        {"\"v1", false, false},
        {"\"v1\"x", false, false},
        {"w/\"v1\"", false, false},
        {"W/ \"v1\"", false, false},
        {"W/v1", false, false},
        {"*, \"v1\"", false, false},
        // A list is not read past its first malformed element.
        {"\"v2\" \"v1\"", false, false},
        {"\"v1\" \"v2\"", false, false},
        {"\"x y\", \"v1\"", false, false},
    };
    for (const auto& c : cases) {
        // A matching tag still fails if something other than a comma follows it, as in "\"v1\"x"
        // or "\"v1\" \"v2\"", so an element must be checked to its end before it counts.
        EXPECT_EQ(serve::IfMatchAllows(c.list, "\"v1\""), c.strong) << c.list;
        EXPECT_EQ(serve::IfNoneMatchMatches(c.list, "\"v1\""), c.weak) << c.list;
    }
}

TEST(ServeContent, AnswersWithHeadersAndBody) {
    // Shared by the rows that expect 200 or 206; the 416 rows expect neither validator.
    const Headers validators = {{"ETag", "\"v1\""}, {"Last-Modified", kModified}};
    const struct {
        const char* what;
        ContentRequest request;
        uint64_t size;
        int status;
        // Compared as a list, so the order of the headers counts as well as their text.
        Headers headers;
        // The length is a member of its own and does not appear among the expected headers.
        uint64_t contentLength;
        std::string body;
    } cases[] = {
        {"whole",
         {},
         100,
         200,
         {{"Content-Type", kType}, validators[0], validators[1], {"Accept-Ranges", "bytes"}},
         100,
         Content(100)},
        {"whole and empty",
         {},
         0,
         200,
         {{"Content-Type", kType}, validators[0], validators[1], {"Accept-Ranges", "bytes"}},
         0,
         ""},
        {"one range",
         RangeRequest("bytes=-3"),
         100,
         206,
         {{"Content-Type", kType},
          {"Content-Range", "bytes 97-99/100"},
          validators[0],
          validators[1],
          {"Accept-Ranges", "bytes"}},
         3,
         "789"},
        {"past the end",
         RangeRequest("bytes=100-"),
         100,
         416,
         {{"Content-Range", "bytes */100"}, {"Accept-Ranges", "bytes"}},
         0,
         ""},
        {"any range of nothing",
         RangeRequest("bytes=0-"),
         0,
         416,
         {{"Content-Range", "bytes */0"}, {"Accept-Ranges", "bytes"}},
         0,
         ""},
    };
    // "bytes=-3" of 100 bytes means the last three, 97 to 99. Content of size 0 has no byte that a
    // range could select, so even "bytes=0-" gives 416, while a plain request for it gives 200
    // with an empty body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ContentResponse response = ServeContent(c.request, Facts(c.size), kBoundary);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, c.headers);
        EXPECT_EQ(response.contentLength, c.contentLength);
        EXPECT_EQ(Materialize(response.body, Content(c.size)), c.body);
        for (const ByteSpan& piece : response.body) {
            // Content of size 0 must therefore give a body without pieces, not one empty piece.
            EXPECT_NE(piece.length, 0u);
        }
    }
}

TEST(ServeContent, AnswersConditionsWithoutBody) {
    ContentRequest notModified;
    notModified.ifNoneMatch = "\"v1\"";
    // By itself this range would give 206; the matching If-None-Match has to win and suppress it.
    notModified.range = "bytes=0-0";
    const ContentResponse unchanged = ServeContent(notModified, Facts(100), kBoundary);
    EXPECT_EQ(unchanged.status, 304);
    // A 304 repeats the validators but leaves out Content-Type and Accept-Ranges.
    EXPECT_EQ(unchanged.headers, (Headers{{"ETag", "\"v1\""}, {"Last-Modified", kModified}}));
    EXPECT_EQ(unchanged.contentLength, 0u);
    EXPECT_TRUE(unchanged.body.empty());

    ContentRequest failing;
    failing.ifMatch = "\"v2\"";
    const ContentResponse failed = ServeContent(failing, Facts(100), kBoundary);
    EXPECT_EQ(failed.status, 412);
    // A failed precondition answers with the status alone, without even the validators.
    EXPECT_TRUE(failed.headers.empty());
    EXPECT_EQ(failed.contentLength, 0u);
    EXPECT_TRUE(failed.body.empty());
}

TEST(ServeContent, FramesSeveralRangesAsMultipart) {
    // The ranges keep the order of the request and are neither sorted nor merged, although 1-1
    // lies inside 0-2. Spaces after the commas are allowed.
    const ContentResponse response =
        ServeContent(RangeRequest("bytes=0-2, -3, 1-1"), Facts(100), kBoundary);
    EXPECT_EQ(response.status, 206);
    // The type of the content and the Content-Range move into the parts; the response's own
    // Content-Type names the boundary instead.
    EXPECT_EQ(response.headers,
              (Headers{{"Content-Type", "multipart/byteranges; boundary=B0UND4RY"},
                       {"ETag", "\"v1\""},
                       {"Last-Modified", kModified},
                       {"Accept-Ranges", "bytes"}}));
    // Each delimiter starts with its own line break, the first one included, so the body begins
    // with an empty line. The closing delimiter has two more hyphens.
    const std::string expected = "\r\n--B0UND4RY\r\n"
                                 "Content-Type: application/x-msdownload\r\n"
                                 "Content-Range: bytes 0-2/100\r\n"
                                 "\r\n"
                                 "012"
                                 "\r\n--B0UND4RY\r\n"
                                 "Content-Type: application/x-msdownload\r\n"
                                 "Content-Range: bytes 97-99/100\r\n"
                                 "\r\n"
                                 "789"
                                 "\r\n--B0UND4RY\r\n"
                                 "Content-Type: application/x-msdownload\r\n"
                                 "Content-Range: bytes 1-1/100\r\n"
                                 "\r\n"
                                 "1"
                                 "\r\n--B0UND4RY--\r\n";
    EXPECT_EQ(Materialize(response.body, Content(100)), expected);
    // The length counts the framing as well as the content: parts of 89, 91 and 87 bytes and a
    // closing delimiter of 16 make 283, of which 7 are content.
    EXPECT_EQ(response.contentLength, expected.size());
}

TEST(ServeContent, AnswersHeadAsGetWithoutBody) {
    ContentRequest notModified;
    notModified.ifModifiedSince = kLater;
    // One request for each kind of answer: whole, one range, several ranges, a range past the end
    // and not modified.
    const ContentRequest requests[] = {
        {},
        RangeRequest("bytes=1-2"),
        RangeRequest("bytes=1-2,4-5"),
        RangeRequest("bytes=200-"),
        notModified,
    };
    for (const ContentRequest& get : requests) {
        // A copy that differs in the head flag alone, so a difference between the two answers
        // comes from that flag.
        ContentRequest head = get;
        head.head = true;
        const ContentResponse getResponse = ServeContent(get, Facts(100), kBoundary);
        const ContentResponse headResponse = ServeContent(head, Facts(100), kBoundary);
        SCOPED_TRACE(getResponse.status);
        EXPECT_EQ(headResponse.status, getResponse.status);
        EXPECT_EQ(headResponse.headers, getResponse.headers);
        // The length stays that of the GET body although nothing is sent: for "bytes=1-2" it is 2.
        EXPECT_EQ(headResponse.contentLength, getResponse.contentLength);
        EXPECT_TRUE(headResponse.body.empty());
    }
}

} // namespace
