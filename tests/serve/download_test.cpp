// The answer to a request, decided apart from the network: what the request alone decides
// (framing, methods, /healthz, the target), and a download's answer for the stub the store
// holds (none, untaggable, a refused tag, validators, ranges, HEAD, gzip).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/download.h"
#include "serve/gzip_member.h"

namespace {

using serve::Answer;
using serve::BodyFile;
using serve::RequestFacts;

// The smallest request that passes routing: one Host field, which is also the one field counted.
// The version keeps its default, for which a missing Host is an error; the HTTP/1.0 case sets 10
// to lift that.
RequestFacts Get(const std::string& target) {
    RequestFacts request;
    request.method = "GET";
    request.target = target;
    request.hostFields = 1;
    request.fieldCount = 1;
    return request;
}

// Returns the first field whose name matches exactly, including case. A missing field gives
// nullopt, which the tests tell apart from an empty value.
std::optional<std::string> Header(const Answer& answer, const std::string& name) {
    for (const auto& [field, value] : answer.headers) {
        if (field == name) {
            return value;
        }
    }
    return std::nullopt;
}

serve::AnswerSettings Settings(bool gzip = false) {
    serve::AnswerSettings settings;
    settings.cacheControl = "public, max-age=60";
    settings.gzip = gzip;
    // The case with 101 fields is one over this limit and expects 431.
    settings.maxHeaderFields = 100;
    return settings;
}

TEST(RouteRequest, WhatTheRequestAloneDecides) {
    struct Case {
        const char* what;
        // Changes one thing in a request that would otherwise be a download, so the status
        // expected can be put down to that change.
        std::function<void(RequestFacts&)> bend;
        int status; // 0: a download of "setup.exe"
        // Set for requests whose framing, Host or field count is wrong. A body left unread would
        // be taken for the next request on the same connection, so that connection cannot be kept.
        // A wrong method, escape or file name leaves it open.
        bool close = false;
    };
    const Case cases[] = {
        {"a download", [](RequestFacts&) {}, 0},
        {"HEAD", [](RequestFacts& r) { r.method = "HEAD"; }, 0},
        {"absolute form", [](RequestFacts& r) { r.target = "http://example.com/setup.exe"; }, 0},
        {"HTTP/1.0 without Host",
         [](RequestFacts& r) {
             r.version = 10;
             r.hostFields = 0;
         },
         0},
        {"/healthz", [](RequestFacts& r) { r.target = "/healthz"; }, 200},
        {"POST", [](RequestFacts& r) { r.method = "POST"; }, 405},
        {"Transfer-Encoding", [](RequestFacts& r) { r.transferEncoding = true; }, 400, true},
        {"a body", [](RequestFacts& r) { r.contentLengthNonZero = true; }, 400, true},
        {"HTTP/1.1 without Host", [](RequestFacts& r) { r.hostFields = 0; }, 400, true},
        {"two Host fields", [](RequestFacts& r) { r.hostFields = 2; }, 400, true},
        {"too many fields", [](RequestFacts& r) { r.fieldCount = 101; }, 431, true},
        {"a malformed escape", [](RequestFacts& r) { r.target = "/setup.exe?tag=%zz"; }, 400},
        {"not an executable", [](RequestFacts& r) { r.target = "/readme.txt"; }, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestFacts request = Get("/setup.exe?tag=a");
        c.bend(request);
        const serve::Route route = serve::RouteRequest(request, Settings());
        // An empty answer means routing passed the request on as a download. The name must come
        // out the same from the absolute form, without scheme, host or query.
        if (c.status == 0) {
            ASSERT_FALSE(route.answer);
            EXPECT_EQ(route.target.name, "setup.exe");
            continue;
        }
        ASSERT_TRUE(route.answer);
        EXPECT_EQ(route.answer->status, c.status);
        EXPECT_EQ(route.answer->close, c.close);
        EXPECT_EQ(Header(*route.answer, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(Header(*route.answer, "Cache-Control"), "no-store");
        // Using at(0) makes an empty body throw instead of reading out of bounds.
        EXPECT_EQ(route.answer->contentLength, route.answer->body.at(0).bytes.size());
        // HTTP requires Allow with a 405; the other answers must not carry it.
        EXPECT_EQ(Header(*route.answer, "Allow"),
                  c.status == 405 ? std::optional<std::string>("GET, HEAD") : std::nullopt);
    }
}

// A signed file of 0x110 bytes whose certificate entry at 0x100 holds a signature of length
// 0: a tag goes at the entry's offset 16.
pe::SignedLayout SmallLayout() {
    pe::SignedLayout layout;
    layout.fileSize = 0x110;
    layout.checksumField = 0x58;
    layout.tableSizeField = 0x9C;
    // 0x100 plus 16 is 0x110, the file size, so the place for a tag is the very end of the file.
    layout.entryOffset = 0x100;
    return layout;
}

serve::StubFacts SmallStub() {
    serve::StubFacts stub;
    // Must agree with the layout's fileSize, since both describe the same file.
    stub.size = 0x110;
    stub.digest = std::string(64, 'a');
    stub.modifiedSeconds = 784111777;
    stub.layout = SmallLayout();
    return stub;
}

// A compressed copy cut where the layout's plans switch, as the store cuts it.
std::shared_ptr<const serve::PackedCopy> PackedFor(const pe::SignedLayout& layout) {
    serve::PackedIndex index;
    const std::vector<uint64_t> boundaries = pe::PlanBoundaries(layout);
    uint64_t packedOffset = 0;
    // Each pair of neighbouring boundaries makes one segment, so n boundaries give n - 1. Writing
    // i + 1 on the left keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const uint64_t length = boundaries[i + 1] - boundaries[i];
        // The packed length is made up: half the length plus one, so 88 bytes become 45 and even
        // one byte gives a segment that is not empty. The offset advances by the same amount,
        // which lays the segments end to end.
        index.segments.push_back({boundaries[i], length, 0, packedOffset, length / 2 + 1});
        packedOffset += length / 2 + 1;
    }
    // The copy has an index but no bytes. That is enough here, because the tests add up lengths
    // and do not read the compressed data.
    return std::make_shared<serve::GzipCopy>(std::move(index), std::vector<pe::ByteSpan>{});
}

// Stands in for a vendor's rules: the exact tag "refused" fails and anything else passes, so a
// case chooses the result through its target.
class Rules final : public serve::TagRules {
  public:
    pe::Status Check(std::string_view tag) const override {
        return tag == "refused" ? pe::Status::Fail("not a tag we give out") : pe::Status::Ok();
    }
};

// Adds up file pieces and held pieces alike, for comparison with the announced content length.
uint64_t BodyLength(const Answer& answer) {
    uint64_t length = 0;
    for (const pe::ByteSpan& piece : answer.body) {
        length += piece.length;
    }
    return length;
}

TEST(AnswerDownload, TheStubTheStoreHoldsDecidesTheAnswer) {
    struct Case {
        const char* what;
        std::string target;
        // May change the request, the stub or both. The stub is optional so that a case can reset
        // it to stand for a file the store does not have.
        std::function<void(RequestFacts&, std::optional<serve::StubFacts>&)> bend;
        bool gzipServer;
        int status;
        // Not a promise that a body is sent: the 304 and 412 rows name the stub too, yet their
        // bodies must be empty.
        BodyFile file;
        const char* cacheControl;
    };
    const auto none = [](RequestFacts&, std::optional<serve::StubFacts>&) {};
    const Case cases[] = {
        {"untagged", "/setup.exe", none, false, 200, BodyFile::Stub, "public, max-age=60"},
        {"tagged", "/setup.exe?tag=brand", none, false, 200, BodyFile::Stub, "public, max-age=60"},
        {"no such file", "/setup.exe",
         [](RequestFacts&, std::optional<serve::StubFacts>& s) { s.reset(); }, false, 404,
         BodyFile::None, "no-store"},
        {"a tag the stub cannot carry", "/setup.exe?tag=brand",
         [](RequestFacts&, std::optional<serve::StubFacts>& s) {
             s->layout.reset();
             s->untaggableReason = "the file is not signed";
         },
         false, 409, BodyFile::None, "no-store"},
        {"a layout whose signature a tag would overlap", "/setup.exe?tag=brand",
         [](RequestFacts&, std::optional<serve::StubFacts>& s) { s->layout->signatureLength = 5; },
         false, 409, BodyFile::None, "no-store"},
        {"untagged from a stub that cannot carry a tag", "/setup.exe",
         [](RequestFacts&, std::optional<serve::StubFacts>& s) { s->layout.reset(); }, false, 200,
         BodyFile::Stub, "public, max-age=60"},
        {"a tag the vendor refuses", "/setup.exe?tag=refused", none, false, 400, BodyFile::None,
         "no-store"},
        {"a range", "/setup.exe?tag=brand",
         [](RequestFacts& r, std::optional<serve::StubFacts>&) { r.content.range = "bytes=0-9"; },
         false, 206, BodyFile::Stub, "public, max-age=60"},
        {"not modified", "/setup.exe",
         [](RequestFacts& r, std::optional<serve::StubFacts>&) { r.content.ifNoneMatch = "*"; },
         false, 304, BodyFile::Stub, "public, max-age=60"},
        {"a precondition that fails", "/setup.exe",
         [](RequestFacts& r, std::optional<serve::StubFacts>&) { r.content.ifMatch = "\"x\""; },
         false, 412, BodyFile::Stub, "no-store"},
        {"gzip taken where the stub has a compressed copy", "/setup.exe",
         [](RequestFacts& r, std::optional<serve::StubFacts>& s) {
             r.acceptEncoding = "gzip";
             s->packed = PackedFor(SmallLayout());
         },
         true, 200, BodyFile::Packed, "public, max-age=60"},
        {"gzip asked of a stub without a copy", "/setup.exe",
         [](RequestFacts& r, std::optional<serve::StubFacts>&) { r.acceptEncoding = "gzip"; }, true,
         200, BodyFile::Stub, "public, max-age=60"},
    };
    const Rules rules;
    for (const Case& c : cases) {
        // HEAD must give the same status, file and headers as GET; the body is the one thing
        // allowed to differ.
        for (const bool head : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (head ? " (HEAD)" : ""));
            RequestFacts request = Get(c.target);
            request.content.head = head;
            // Built anew for each pass, because bend may strip the layout or reset the stub
            // altogether.
            std::optional<serve::StubFacts> stub = SmallStub();
            c.bend(request, stub);
            const serve::Route route = serve::RouteRequest(request, Settings(c.gzipServer));
            // Routing lets all of these through, even the refused tag: the rules are not passed to
            // it and come into play in AnswerDownload.
            ASSERT_FALSE(route.answer);
            // A null stub tells AnswerDownload that there is no such file, which gives the 404
            // row.
            const Answer answer =
                serve::AnswerDownload(request, route.target, stub ? &*stub : nullptr, rules,
                                      Settings(c.gzipServer), "B0UND4RY");
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.file, c.file);
            EXPECT_EQ(answer.logName, "setup.exe");
            EXPECT_EQ(Header(answer, "Cache-Control"), c.cacheControl);
            EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(answer.close);
            if (c.file == BodyFile::None) {
                continue; // a text answer, which the transport sends without its body for HEAD
            }
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test. A missing header becomes an empty string and fails it.
            EXPECT_EQ(Header(answer, "Content-Disposition").value_or("").rfind("attachment", 0),
                      0u);
            // Depends on the server's setting, not on whether this answer is compressed. A stub
            // without a compressed copy still sends Vary, since a cache must know that the answer
            // can change with Accept-Encoding.
            EXPECT_EQ(Header(answer, "Vary"),
                      c.gzipServer ? std::optional<std::string>("Accept-Encoding") : std::nullopt);
            EXPECT_EQ(Header(answer, "Content-Encoding"), c.file == BodyFile::Packed
                                                              ? std::optional<std::string>("gzip")
                                                              : std::nullopt);
            // The condition groups as head or status at least 300, then 0, else the content
            // length. A 206 is below 300, so a range must carry as many bytes as it announces.
            EXPECT_EQ(BodyLength(answer), head || c.status >= 300 ? 0 : answer.contentLength);
        }
    }
}

// Every tag has its own entity tag, and the compressed answer another again.
TEST(AnswerDownload, EntityTagsFollowTheTagAndTheEncoding) {
    const Rules rules;
    serve::StubFacts stub = SmallStub();
    stub.packed = PackedFor(SmallLayout());
    std::vector<std::string> etags;
    // No tag, an empty tag and the tag a are three different downloads, so an empty tag must not
    // share the untagged file's entity tag.
    for (const char* target : {"/setup.exe", "/setup.exe?tag=", "/setup.exe?tag=a"}) {
        for (const bool gzip : {false, true}) {
            RequestFacts request = Get(target);
            if (gzip) {
                request.acceptEncoding = "gzip";
            }
            // The server offers gzip in all six requests, so within a pair nothing but
            // Accept-Encoding differs.
            const serve::Route route = serve::RouteRequest(request, Settings(true));
            const Answer answer =
                serve::AnswerDownload(request, route.target, &stub, rules, Settings(true), "B");
            etags.push_back(Header(answer, "ETag").value_or(""));
        }
    }
    // std::unique compares neighbours only, so equal entity tags must first be sorted next to each
    // other. It returns the end when nothing repeats.
    std::sort(etags.begin(), etags.end());
    EXPECT_EQ(std::unique(etags.begin(), etags.end()), etags.end());
    // std::unique does not shrink the vector, so this counts the answers gathered: three targets
    // times two encodings.
    EXPECT_EQ(etags.size(), 6u);
}

} // namespace
