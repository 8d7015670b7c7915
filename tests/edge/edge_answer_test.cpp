// The edge's answers, decided over the parts of a stub it fetched by ranges, against the
// server's answers for the same request decided over the whole file: the same status,
// headers and bytes, with the middle of the file never fetched for the module. Then what an
// origin that misbehaves gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/module/edge_answer.h"
#include "pe/pe_checksum.h"
#include "pe/pe_tag_plan.h"
#include "serve/download.h"
#include "serve/http_date.h"
#include "serve/tag_policy.h"
#include "tests/support/tag_test_image.h"

namespace {

using namespace tagtest;

// FromServer takes the 32 characters between the quotes of the entity tag as the file's digest, so
// both sides describe the same version. The date has to parse as an HTTP date, since its result is
// dereferenced unchecked.
constexpr const char* kName = "Stub.exe";
constexpr const char* kEtag = "\"0123456789abcdef0123456789abcdef\"";
constexpr const char* kLastModified = "Tue, 15 Dec 2026 01:00:00 GMT";
// Both sides get the same boundary; otherwise answers with several ranges could not match byte for
// byte.
constexpr const char* kBoundary = "b0a1c2d3e4f5a6b7c8d9";
// Far enough in that the head the edge fetches first stops short of it.
constexpr uint32_t kTableOffset = 0x3000;

// The checksum field lies 88 bytes after the PE signature's start: 4 for the signature, 20 for the
// file header and 64 into the optional header. The sum covers the whole image, so this has to be
// the last change made to it.
void SetChecksum(std::vector<uint8_t>& image, size_t peOffset = kPeOffset) {
    PutLe(image, peOffset + 88, pe::ComputePeChecksum(image, peOffset + 88), 4);
}

// Bodies are compared by where they first differ: printing them would flood the log.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    // With both ends given, the comparison stops at the shorter string. If 10 bytes are a prefix
    // of 12, the reported difference is at 10.
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                         << ", first differing at " << (differ.first - got.begin());
}

// A signed image whose certificate table lies behind a middle of distinct bytes.
std::vector<uint8_t> SignedStub(uint16_t signatureLength = 0x0C03) {
    // Certificate entries are rounded up to a multiple of 8. For the default 0x0C03, 12 + 3075 =
    // 3087 becomes 3088, which leaves one byte of padding.
    const uint32_t entryLength = (12u + signatureLength + 7u) / 8u * 8u;
    std::vector<uint8_t> image = PeHeaders(CertificateField::Pe32, kTableOffset, entryLength);
    image.resize(kTableOffset);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: offset 4096 holds 16 and
    // offset 4352 holds 17. A span copied from the wrong place therefore shows up as a difference.
    for (size_t i = kEntryOffset; i < kTableOffset; ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + i / 251);
    }
    PutLe(image, kTableOffset, entryLength, 4);
    PutSignature(image, kTableOffset, signatureLength);
    // The padding is filled with zeros before the checksum is set, because the checksum covers
    // these bytes and the length too.
    image.resize(kTableOffset + entryLength, 0);
    SetChecksum(image);
    return image;
}

// The headers name no certificate table, so there is nowhere to put a tag. The file is still a
// valid download without one.
std::vector<uint8_t> UnsignedStub() {
    std::vector<uint8_t> image = PeHeaders(CertificateField::Pe32, 0);
    image.resize(kTableOffset, 0x5A);
    return image;
}

// The origin: answers ranges of one file as a static server does; `bend` changes an answer.
struct Origin {
    std::vector<uint8_t> file;
    std::function<void(const std::string& part, edge::Message& fields)> bend;
    // Each pair is half-open: the second number is one past the last byte read.
    std::vector<std::pair<uint64_t, uint64_t>> fetched; // ranges read into the module

    // The fields of an answer are prefixed with the part's name, such as head-status or
    // table-etag, so the answers for both parts can stand in one message. The asking message must
    // hold fetch, from, to and path, which are read unchecked.
    void Answer(const edge::Message& ask, edge::Message& in) {
        const std::string part(*ask.Find("fetch"));
        const uint64_t from = std::stoull(std::string(*ask.Find("from")));
        const uint64_t to = std::stoull(std::string(*ask.Find("to")));
        // An unknown path gets only a status: nothing is recorded as fetched, and the bend is not
        // applied.
        if (*ask.Find("path") != "/" + std::string(kName)) {
            in.Add(part + "-status", "404");
            return;
        }
        // Both ends of a range are inclusive, as in HTTP, and the end is cut to the file. With the
        // default signed stub of 15376 bytes, a request up to 15999 ends at 15375. The file must
        // not be empty.
        const uint64_t last = std::min<uint64_t>(to, file.size() - 1);
        fetched.emplace_back(from, last + 1);
        in.Add(part + "-status", "206");
        in.Add(part + "-content-range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(last) + "/" +
                                            std::to_string(file.size()));
        in.Add(part + "-etag", kEtag);
        in.Add(part + "-last-modified", kLastModified);
        in.Add(part, std::string(file.begin() + static_cast<ptrdiff_t>(from),
                                 file.begin() + static_cast<ptrdiff_t>(last + 1)));
        // The bend runs after the correct fields are in place, so a value it adds under the same
        // key is the one the module must see.
        if (bend) {
            bend(part, in);
        }
    }
};

// Header names have to be in lower case: they are handed to the module as they stand and compared
// literally in FromServer.
struct Request {
    std::string method = "GET";
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
};

// What the glue does: asks the module, fetches what it asks for, asks again.
edge::Message AskEdge(const Request& request, Origin& origin, const std::string& maxTag = "",
                      int attempt = 0) {
    edge::Message in;
    in.Add("method", request.method);
    in.Add("target", request.target);
    // The extra one stands for the Host header, which the request's list leaves out. FromServer
    // counts it in the same way.
    in.Add("field-count", std::to_string(request.headers.size() + 1));
    in.Add("cache-control", "public, max-age=60");
    in.Add("boundary", kBoundary);
    in.Add("attempt", std::to_string(attempt));
    // Without a limit the field is left out altogether, so the module's own default applies, as
    // the policy's default does on the server side.
    if (!maxTag.empty()) {
        in.Add("max-tag-length", maxTag);
    }
    for (const auto& [name, value] : request.headers) {
        in.Add(name, value);
    }
    // The same message is handed over each round with the fetched parts added to it. Four rounds
    // are just enough for the longest path tested: the head, a longer head, the table, and then
    // the answer.
    for (int fetches = 0; fetches < 4; ++fetches) {
        edge::Message out = edge::Decide(in);
        if (!out.Has("fetch")) {
            return out;
        }
        origin.Answer(out, in);
    }
    ADD_FAILURE() << "the module kept asking for parts";
    return {};
}

// Both sides are brought into this one form. Headers are kept as "Name: value" lines in the order
// they were sent, so a difference in order or spelling fails the comparison too.
struct Result {
    int status = 0;
    std::vector<std::string> headers;
    uint64_t contentLength = 0;
    std::string body;
};

Result FromEdge(const edge::Message& out, const std::vector<uint8_t>& file) {
    Result result;
    // A missing status becomes 0, which matches no real answer, so the comparison fails instead of
    // the conversion throwing.
    result.status = std::stoi(std::string(out.Find("status").value_or("0")));
    result.contentLength = std::stoull(std::string(out.Find("content-length").value_or("0")));
    // The fields are walked in order because the body is the joined sequence of its spans. Held
    // spans carry their bytes in the message; file spans give only an offset and a length.
    for (const edge::Field& field : out.Fields()) {
        if (field.key == "header") {
            result.headers.push_back(field.value);
        } else if (field.key == "span-held") {
            result.body += field.value;
        } else if (field.key == "span-file") {
            // The value is two decimal numbers with a blank between them: "100 50" stands for the
            // 50 bytes from offset 100 of the origin's file.
            const size_t space = field.value.find(' ');
            const uint64_t offset = std::stoull(field.value.substr(0, space));
            const uint64_t length = std::stoull(field.value.substr(space + 1));
            result.body.append(file.begin() + static_cast<ptrdiff_t>(offset),
                               file.begin() + static_cast<ptrdiff_t>(offset + length));
        }
    }
    return result;
}

// The download server's answer over the whole file, as its store would hold it.
Result FromServer(const Request& request, const std::vector<uint8_t>& file,
                  const std::string& maxTag) {
    serve::RequestFacts facts;
    facts.method = request.method;
    facts.target = request.target;
    facts.hostFields = 1;
    facts.fieldCount = request.headers.size() + 1;
    facts.content.head = request.method == "HEAD";
    for (const auto& [name, value] : request.headers) {
        // A name that matches none of the first five is taken as If-Unmodified-Since, so requests
        // in these tests must not use other headers.
        std::optional<std::string>* field = name == "range"           ? &facts.content.range
                                            : name == "if-range"      ? &facts.content.ifRange
                                            : name == "if-match"      ? &facts.content.ifMatch
                                            : name == "if-none-match" ? &facts.content.ifNoneMatch
                                            : name == "if-modified-since"
                                                ? &facts.content.ifModifiedSince
                                                : &facts.content.ifUnmodifiedSince;
        *field = value;
    }
    serve::AnswerSettings settings;
    // This has to be the same text as AskEdge passes, since the headers are compared whole.
    settings.cacheControl = "public, max-age=60";
    serve::TagPolicy policy;
    if (!maxTag.empty()) {
        EXPECT_TRUE(policy.SetLongest(std::stoul(maxTag)).ok());
    }
    const serve::Route route = serve::RouteRequest(facts, settings);
    serve::Answer answer;
    // Routing alone can settle a request; only otherwise are the file's facts gathered and the
    // download decided.
    if (route.answer) {
        answer = *route.answer;
    } else {
        serve::StubFacts stub;
        stub.size = file.size();
        stub.digest = std::string(kEtag).substr(1, 32);
        stub.modifiedSeconds = *serve::ParseHttpDate(kLastModified);
        pe::SignedLayout layout;
        const pe::Status read = pe::ReadSignedLayout(pe::MemorySource(ViewOf(file)), layout);
        // A file whose signed layout cannot be read is still offered, with the reason kept for a
        // request that wants a tag.
        if (read) {
            stub.layout = layout;
        } else {
            stub.untaggableReason = read.sentence();
        }
        // Any other name gets a null stub, which is how the server is told that there is no such
        // file.
        answer =
            serve::AnswerDownload(facts, route.target, route.target.name == kName ? &stub : nullptr,
                                  policy, settings, kBoundary);
    }
    Result result;
    result.status = answer.status;
    result.contentLength = answer.contentLength;
    for (const auto& [name, value] : answer.headers) {
        result.headers.push_back(name + ": " + value);
    }
    std::vector<uint8_t> body;
    // The answer describes its body as spans, and reading them against the whole file gives the
    // bytes a client would receive. The content length is kept apart from them because a HEAD
    // answer has a length but no body.
    EXPECT_TRUE(pe::ReadSpans(answer.body, pe::MemorySource(ViewOf(file)), body));
    result.body.assign(body.begin(), body.end());
    return result;
}

// The conditional requests need the entity tag of the tagged file, so it is taken from a real
// server answer. Cutting off the six characters of "ETag: " leaves the quotes on, as If-Match and
// its relatives expect them; the result is empty if there is no such header.
std::string TaggedEtag(const std::vector<uint8_t>& file, const std::string& tag) {
    Request request;
    request.target = std::string("/") + kName + "?tag=" + tag;
    for (const std::string& header : FromServer(request, file, "").headers) {
        if (header.rfind("ETag: ", 0) == 0) {
            return header.substr(6);
        }
    }
    return "";
}

TEST(EdgeAnswer, TheServersAnswerFromTheHeadAndTableAlone) {
    const std::vector<uint8_t> signedStub = SignedStub();
    const std::vector<uint8_t> unsignedStub = UnsignedStub();
    const std::string etag = TaggedEtag(signedStub, "hello");
    struct Case {
        const char* what;
        Request request;
        const std::vector<uint8_t>* file;
        std::string maxTag;
    };
    const std::string stub = std::string("/") + kName;
    // Expected values are not written out: the server's answer to the same request is the
    // expectation. The limit cases sit on both sides of 4, with "hello" at 5 characters and "hell"
    // at 4. The range 5000-5100 ends well before the table at 12288, so its bytes must be named as
    // a file span and not fetched for the module.
    const Case cases[] = {
        {"untagged", {"GET", stub, {}}, &signedStub, ""},
        {"a tag", {"GET", stub + "?tag=hello", {}}, &signedStub, ""},
        {"an empty tag", {"GET", stub + "?tag=", {}}, &signedStub, ""},
        {"an escaped tag", {"GET", stub + "?x=1&tag=a%2Fb%C3%BC", {}}, &signedStub, ""},
        {"HEAD", {"HEAD", stub + "?tag=hello", {}}, &signedStub, ""},
        {"a range of the head",
         {"GET", stub + "?tag=hello", {{"range", "bytes=0-99"}}},
         &signedStub,
         ""},
        {"a range of the middle",
         {"GET", stub + "?tag=hello", {{"range", "bytes=5000-5100"}}},
         &signedStub,
         ""},
        {"the last bytes",
         {"GET", stub + "?tag=hello", {{"range", "bytes=-100"}}},
         &signedStub,
         ""},
        {"two ranges",
         {"GET", stub + "?tag=hello", {{"range", "bytes=0-9,9000-9009"}}},
         &signedStub,
         ""},
        {"a range past the end",
         {"GET", stub + "?tag=hello", {{"range", "bytes=999999-"}}},
         &signedStub,
         ""},
        {"If-None-Match of the tagged file",
         {"GET", stub + "?tag=hello", {{"if-none-match", etag}}},
         &signedStub,
         ""},
        {"If-Match of another",
         {"GET", stub + "?tag=hello", {{"if-match", "\"x\""}}},
         &signedStub,
         ""},
        {"If-Range of the tagged file",
         {"GET", stub + "?tag=hello", {{"range", "bytes=100-199"}, {"if-range", etag}}},
         &signedStub,
         ""},
        {"If-Range of another",
         {"GET", stub + "?tag=hello", {{"range", "bytes=100-199"}, {"if-range", "\"y\""}}},
         &signedStub,
         ""},
        {"If-Modified-Since",
         {"GET", stub, {{"if-modified-since", kLastModified}}},
         &signedStub,
         ""},
        {"no such file", {"GET", "/Other.exe?tag=a", {}}, &signedStub, ""},
        {"a malformed escape", {"GET", stub + "?tag=%zz", {}}, &signedStub, ""},
        {"a tag with a space", {"GET", stub + "?tag=a%20b", {}}, &signedStub, ""},
        {"a tag over the limit", {"GET", stub + "?tag=hello", {}}, &signedStub, "4"},
        {"a tag at the limit", {"GET", stub + "?tag=hell", {}}, &signedStub, "4"},
        {"a POST", {"POST", stub, {}}, &signedStub, ""},
        {"the health check", {"GET", "/healthz", {}}, &signedStub, ""},
        {"not a stub's name", {"GET", "/.hidden.exe", {}}, &signedStub, ""},
        {"an unsigned stub, tagged", {"GET", stub + "?tag=a", {}}, &unsignedStub, ""},
        {"an unsigned stub, untagged", {"GET", stub, {}}, &unsignedStub, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new origin for each case starts with an empty list of fetches, so the check below sees
        // only this case's.
        Origin origin{*c.file, nullptr, {}};
        const edge::Message out = AskEdge(c.request, origin, c.maxTag);
        const Result edge = FromEdge(out, *c.file);
        const Result server = FromServer(c.request, *c.file, c.maxTag);
        EXPECT_EQ(edge.status, server.status);
        EXPECT_EQ(edge.headers, server.headers);
        EXPECT_EQ(edge.contentLength, server.contentLength);
        EXPECT_TRUE(SameBytes(edge.body, server.body));
        for (const auto& [from, to] : origin.fetched) {
            // The module holds the head and the table, never the middle between them.
            EXPECT_TRUE(to <= edge::kHeadProbe || from >= kTableOffset) << from << "-" << to;
        }
    }
}

TEST(EdgeAnswer, TaggedBytesForEverySignatureLength) {
    // The lengths change the padding after the signature. With 12 added and rounding up to 8, they
    // leave 4, 3, 2, 1, 0, 6 and 5 bytes in this order, so the tagged table is built from
    // different alignments.
    for (const uint16_t length : {0x0C00, 0x0C01, 0x0C02, 0x0C03, 0x0C04, 0x0C06, 0x0C07}) {
        const std::vector<uint8_t> file = SignedStub(length);
        Origin origin{file, nullptr, {}};
        const Request request{"GET", std::string("/") + kName + "?tag=brand%3DACME", {}};
        const Result edge = FromEdge(AskEdge(request, origin), file);
        const Result server = FromServer(request, file, "");
        EXPECT_EQ(edge.status, 200) << length;
        EXPECT_TRUE(SameBytes(edge.body, server.body)) << length;
    }
}

std::string Text(const Result& result) {
    return std::to_string(result.status) + " " + result.body;
}

TEST(EdgeAnswer, WhatAnOriginThatMisbehavesGets) {
    const std::vector<uint8_t> file = SignedStub();
    std::vector<uint8_t> wrongChecksum = file;
    // A PE checksum is a 16-bit sum plus the file size, so it can exceed the size by at most
    // 0xFFFF. An excess of 0x12345 is impossible for any content, which can be told from the head
    // and the size without reading the middle.
    PutLe(wrongChecksum, kPeOffset + 88, static_cast<uint32_t>(file.size()) + 0x12345, 4);
    // This builds a bend that changes one field of one part and leaves the other part's answer
    // alone, so each case has a single fault.
    const auto set = [](const char* part, const char* key, const char* value) {
        return [=](const std::string& p, edge::Message& in) {
            if (p == part) {
                in.Add(p + "-" + key, value);
            }
        };
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&, edge::Message&)> bend;
        const std::vector<uint8_t>* file;
        std::string expected; // status and body; "restart" for a start over
    };
    // The same fault can end differently by part. A 404 for the head means there is no such file,
    // but for the table it means the file changed after the head was read, so the module asks to
    // start over. The range cases break one rule each: a wrong start, more bytes than the range
    // states, and an end beyond the total size.
    const Case cases[] = {
        {"ranges ignored", set("head", "status", "200"), &file,
         "502 the origin answered a range of the file with 200\n"},
        {"an error", set("head", "status", "503"), &file,
         "502 the origin answered a range of the file with 503\n"},
        {"a weak entity tag", set("head", "etag", "W/\"a\""), &file,
         "502 the origin gives no strong entity tag for the file\n"},
        {"an entity tag that is no quoted string", set("head", "etag", "abc"), &file,
         "502 the origin gives no strong entity tag for the file\n"},
        {"no date", set("head", "last-modified", "yesterday"), &file,
         "502 the origin gives no Last-Modified date for the file\n"},
        {"another range", set("head", "content-range", "bytes 1-4096/99999"), &file,
         "502 the origin's range of the file is not the one asked for\n"},
        {"more bytes than its range", set("head", "content-range", "bytes 0-99/99999"), &file,
         "502 the origin's range of the file is not the one asked for\n"},
        {"a range past its size", set("head", "content-range", "bytes 0-4095/4000"), &file,
         "502 the origin's range of the file is not the one asked for\n"},
        {"the table of another version", set("table", "etag", "\"other\""), &file, "restart"},
        {"the table refused as changed", set("table", "status", "412"), &file, "restart"},
        {"the file gone when the table is read", set("table", "status", "404"), &file, "restart"},
        {"the head refused as changed", set("head", "status", "412"), &file, "restart"},
        {"the file gone", set("head", "status", "404"), &file, "404 no such file\n"},
        {"a stored checksum that cannot be right", nullptr, &wrongChecksum,
         "409 Stub.exe cannot carry a tag: the file's checksum is not right; stubtool inspect "
         "--check says so\n"},
    };
    for (const Case& c : cases) {
        Origin origin{*c.file, c.bend, {}};
        const edge::Message out = AskEdge({"GET", std::string("/") + kName + "?tag=a", {}}, origin);
        // A start over is not an answer to the client, so there is no status or body to compare.
        if (c.expected == "restart") {
            EXPECT_TRUE(out.Has("restart")) << c.what;
            continue;
        }
        EXPECT_EQ(Text(FromEdge(out, *c.file)), c.expected) << c.what;
    }
}

TEST(EdgeAnswer, GivesUpAfterTheLastAttempt) {
    const std::vector<uint8_t> file = SignedStub();
    Origin origin{file, nullptr, {}};
    const Request request{"GET", std::string("/") + kName + "?tag=a", {}};
    // Attempts count from 0, so kMostAttempts - 1 is the last one that may still succeed. The
    // origin behaves correctly in both calls, which shows that the refusal comes from the count
    // alone.
    EXPECT_EQ(FromEdge(AskEdge(request, origin, "", edge::kMostAttempts - 1), file).status, 200);
    EXPECT_EQ(Text(FromEdge(AskEdge(request, origin, "", edge::kMostAttempts), file)),
              "502 the file changed on the origin, or its ranges failed, while it was read\n");
}

TEST(EdgeAnswer, AsksForALongerHeadWhenTheHeadersNeedIt) {
    // A section table far behind the first fetch: the module asks for more of the head (with
    // the version it saw) before it can find the certificate table.
    std::vector<uint8_t> file = SignedStub();
    const uint32_t peOffset = 0x1800;
    std::vector<uint8_t> moved(file);
    // The old headers are wiped so that nothing can be found at their former place. The first 64
    // bytes stay, because they hold the pointer to the PE header.
    std::fill(moved.begin() + 0x40, moved.begin() + kEntryOffset, 0);
    std::copy(file.begin() + kPeOffset, file.begin() + kEntryOffset, moved.begin() + peOffset);
    // Offset 60 of the DOS header holds the position of the PE header. The certificate table's
    // entry in the copied headers needs no change, as it is an offset from the start of the file.
    PutLe(moved, 60, peOffset, 4);
    // The checksum field has moved along with the headers to 0x1800 + 88 = 6232, and the bytes it
    // covers have changed, so it is computed again at its new place.
    SetChecksum(moved, peOffset);
    Origin origin{moved, nullptr, {}};
    const Request request{"GET", std::string("/") + kName + "?tag=a", {}};
    const Result edge = FromEdge(AskEdge(request, origin), moved);
    EXPECT_EQ(edge.status, 200);
    EXPECT_TRUE(SameBytes(edge.body, FromServer(request, moved, "").body));
    // The three fetches are the first head, the longer head and the table. The count is asserted
    // before the second one is looked at.
    ASSERT_EQ(origin.fetched.size(), 3u);
    EXPECT_EQ(origin.fetched[1].second, moved.size()); // the whole of a file this small
}

} // namespace
