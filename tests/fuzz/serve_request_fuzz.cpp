// Arbitrary requests through the download server's request logic. Bits 1 to 6 of the first
// byte say which header fields are present, bit 7 makes it HEAD; the rest is split at line
// feeds into the target, Range, If-Range, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since and Accept-Encoding. The target, as sent and in origin form, must be
// refused or name a servable file; ranges stay within the content; another coding never
// changes whether gzip is taken; the answer is one of the statuses a file server gives, its
// length is its body's, an If-Range without an entity tag never gives a range, HEAD differs
// from GET only in having no body, and the body laid out over a tag plan sends the bytes the
// plan makes. The whole decision, routed and answered for a stub, keeps its body within the
// file and its length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/accept_encoding.h"
#include "serve/body_layout.h"
#include "serve/byte_ranges.h"
#include "serve/download.h"
#include "serve/http_date.h"
#include "serve/request_target.h"
#include "serve/serve_content.h"
#include "tests/fuzz/fuzz_require.h"
#include "tests/serve/plan_fixture.h"

namespace {

enum Field {
    kTarget,
    kRange,
    kIfRange,
    kIfMatch,
    kIfNoneMatch,
    kIfModifiedSince,
    kIfUnmodifiedSince,
    kAcceptEncoding,
    kFieldCount
};

// Anything behind the last field's line feed is left out.
std::vector<std::string> SplitFields(std::string_view text) {
    std::vector<std::string> fields(kFieldCount);
    for (std::string& field : fields) {
        const size_t end = text.find('\n');
        field = std::string(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return fields;
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

void CheckTarget(const std::string& text) {
    const serve::DownloadTarget target = serve::ParseDownloadTarget(text);
    Require(target.status == 0 || target.status == 400 || target.status == 404);
    Require(target.reason.empty() == (target.status == 0));
    Require(target.reason.find_first_of("\r\n") == std::string::npos);
    if (target.status != 0) {
        return;
    }
    const std::string& name = target.name;
    Require(!name.empty() && name.size() <= 255 && name.front() != '.');
    Require(name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0);
    Require(name.find_first_of("/\\") == std::string::npos);
    for (const char c : name) {
        Require(!IsControl(c));
    }
    Require(!target.tag || target.tag->find('\0') == std::string::npos);
}

// An absolute target comes down to a path, once and for all; any other is left as it is.
void CheckOriginForm(const std::string& text) {
    const std::string origin = serve::OriginForm(text);
    Require(origin == text || origin.front() == '/');
    Require(serve::OriginForm(origin) == origin);
    CheckTarget(text);
    CheckTarget(origin);
}

void CheckRanges(const std::string& header, uint64_t size) {
    std::vector<serve::ByteRange> ranges;
    const serve::RangeOutcome outcome = serve::ParseRange(header, size, ranges);
    Require((outcome == serve::RangeOutcome::Ranges) == !ranges.empty());
    Require(ranges.size() <= serve::kMaxRanges);
    uint64_t total = 0;
    for (const serve::ByteRange& range : ranges) {
        Require(range.length != 0 && range.first < size && range.length <= size - range.first);
        Require(range.length <= size - total);
        total += range.length;
    }
}

void CheckDate(const std::string& text) {
    const std::optional<int64_t> seconds = serve::ParseHttpDate(text);
    if (seconds) {
        Require(serve::ParseHttpDate(serve::FormatHttpDate(*seconds)) == seconds);
    }
}

serve::ContentRequest Request(const std::vector<std::string>& fields, uint8_t flags) {
    const auto present = [&](Field field) {
        return (flags >> field & 1) != 0 ? std::optional<std::string>(fields[field]) : std::nullopt;
    };
    serve::ContentRequest request;
    request.range = present(kRange);
    request.ifRange = present(kIfRange);
    request.ifMatch = present(kIfMatch);
    request.ifNoneMatch = present(kIfNoneMatch);
    request.ifModifiedSince = present(kIfModifiedSince);
    request.ifUnmodifiedSince = present(kIfUnmodifiedSince);
    return request;
}

std::string Materialize(const std::vector<pe::ByteSpan>& wire, const std::vector<uint8_t>& file) {
    std::string bytes;
    for (const pe::ByteSpan& piece : wire) {
        Require(piece.length != 0);
        if (piece.held) {
            Require(piece.bytes.size() == piece.length);
            bytes.append(piece.bytes.begin(), piece.bytes.end());
        } else {
            Require(piece.offset + piece.length <= file.size());
            bytes.append(file.begin() + piece.offset, file.begin() + piece.offset + piece.length);
        }
    }
    return bytes;
}

// The body sends the plan's bytes where it takes the content, laid out or not.
void CheckLayout(const std::vector<pe::ByteSpan>& body, const pe::EditPlan& plan) {
    const std::vector<uint8_t> file = plantest::SmallFile();
    std::vector<uint8_t> planned;
    Require(
        pe::ReadSpans(plan.spans, pe::MemorySource(ImageView{file.data(), file.size()}), planned)
            .ok());
    std::string expected;
    for (const pe::ByteSpan& piece : body) {
        if (piece.held) {
            expected.append(piece.bytes.begin(), piece.bytes.end());
        } else {
            expected.append(planned.begin() + piece.offset,
                            planned.begin() + piece.offset + piece.length);
        }
    }
    Require(Materialize(serve::LayOutBody(body, plan.spans), file) == expected);
}

void CheckResponse(const serve::ContentResponse& response, const serve::ContentFacts& content) {
    const int status = response.status;
    Require(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
    uint64_t length = 0;
    for (const pe::ByteSpan& piece : response.body) {
        Require(piece.length != 0);
        if (piece.held) {
            Require(piece.bytes.size() == piece.length);
        } else {
            Require(piece.offset < content.size && piece.length <= content.size - piece.offset);
        }
        length += piece.length;
    }
    Require(length == response.contentLength);
    if (status == 304 || status == 412 || status == 416) {
        Require(response.contentLength == 0);
    }
    if (status == 200) {
        Require(response.contentLength == content.size);
    }
}

void CheckServe(const serve::ContentRequest& request) {
    const pe::EditPlan plan = plantest::SmallPlan();
    serve::ContentFacts content;
    content.size = plan.Size();
    content.etag = "\"v1\"";
    content.lastModified = 784111777;
    content.contentType = "application/x-msdownload";

    const serve::ContentResponse response = serve::ServeContent(request, content, "B0UND4RY");
    CheckResponse(response, content);
    CheckLayout(response.body, plan);
    // A date cannot tell two files of one second apart: only an entity tag resumes.
    Require(!request.ifRange || request.ifRange->find('"') != std::string::npos ||
            response.status != 206);

    serve::ContentRequest head = request;
    head.head = true;
    const serve::ContentResponse headResponse = serve::ServeContent(head, content, "B0UND4RY");
    Require(headResponse.status == response.status && headResponse.headers == response.headers);
    Require(headResponse.contentLength == response.contentLength && headResponse.body.empty());
}

class NoTagRefused final : public serve::TagRules {
  public:
    pe::Status Check(std::string_view) const override { return pe::Status::Ok(); }
};

// The whole decision: the request routed, and a download answered for a stub over the small
// plan's file, with and without a tag layout. Every answer's length is its body's, and only
// a request that cannot be framed closes the connection.
void CheckDecision(const std::vector<std::string>& fields, uint8_t flags) {
    serve::RequestFacts request;
    request.method = (flags & 0x80) != 0 ? "HEAD" : "GET";
    request.target = fields[kTarget];
    request.hostFields = 1;
    request.content = Request(fields, flags);
    request.content.head = (flags & 0x80) != 0;
    request.acceptEncoding = fields[kAcceptEncoding];
    serve::AnswerSettings settings;
    const serve::Route route = serve::RouteRequest(request, settings);
    if (route.answer) {
        Require(route.answer->status >= 200 && route.answer->status < 500);
        Require(!route.answer->close);
        return;
    }
    Require(route.target.status == 0);
    serve::StubFacts stub;
    stub.size = plantest::SmallFile().size();
    stub.digest = std::string(64, 'a');
    const NoTagRefused rules;
    const serve::Answer answer =
        serve::AnswerDownload(request, route.target, &stub, rules, settings, "B0UND4RY");
    uint64_t length = 0;
    for (const pe::ByteSpan& piece : answer.body) {
        Require(piece.held || piece.offset + piece.length <= stub.size);
        length += piece.length;
    }
    Require(length == (answer.body.empty() ? 0 : answer.contentLength));
    Require(!answer.close);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<std::string> fields =
        SplitFields(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    CheckOriginForm(fields[kTarget]);
    // Another coding in the list never changes whether gzip is taken.
    Require(serve::AcceptsGzip(fields[kAcceptEncoding]) ==
            serve::AcceptsGzip(fields[kAcceptEncoding] + ", br"));
    for (const uint64_t contentSize : {uint64_t{0}, uint64_t{1}, uint64_t{34}, UINT64_MAX}) {
        CheckRanges(fields[kRange], contentSize);
    }
    for (const Field field : {kIfRange, kIfModifiedSince, kIfUnmodifiedSince}) {
        CheckDate(fields[field]);
    }
    CheckServe(Request(fields, data[0]));
    CheckDecision(fields, data[0]);
    return 0;
}
