#include "serve/serve_content.h"

#include <utility>

#include "serve/byte_ranges.h"
#include "serve/http_date.h"
#include "serve/http_text.h"

namespace serve {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An entity-tag (RFC 9110, section 8.8.3): the opaque tag keeps its quotes.
struct EntityTag {
    bool weak = false;
    std::string_view opaque;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// etagc: '!', '#' to '~', and bytes from 0x80.
bool IsEntityTagCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
}

// Takes one entity-tag from the front of `text`; none when it does not start with one.
std::optional<EntityTag> TakeEntityTag(std::string_view& text) {
    EntityTag tag;
    std::string_view rest = text;
    if (StartsWith(rest, "W/")) {
        tag.weak = true;
        rest.remove_prefix(2);
    }
    if (rest.empty() || rest.front() != '"') {
        return std::nullopt;
    }
    size_t end = 1;
    while (end < rest.size() && IsEntityTagCharacter(rest[end])) {
        ++end;
    }
    if (end == rest.size() || rest[end] != '"') {
        return std::nullopt;
    }
    tag.opaque = rest.substr(0, end + 1);
    text = rest.substr(end + 1);
    return tag;
}

// The whole text as one entity-tag.
std::optional<EntityTag> ParseEntityTag(std::string_view text) {
    std::optional<EntityTag> tag = TakeEntityTag(text);
    if (!text.empty()) {
        return std::nullopt;
    }
    return tag;
}

bool StrongMatch(const EntityTag& a, const EntityTag& b) {
    return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool WeakMatch(const EntityTag& a, const EntityTag& b) {
    return a.opaque == b.opaque;
}

// Whether an element of the comma-separated list `list` matches `etag`. The list is read up
// to its first malformed element: what follows cannot be told apart reliably, so it never
// matches.
bool ListMatches(std::string_view list, std::string_view etag,
                 bool (*match)(const EntityTag&, const EntityTag&)) {
    const std::optional<EntityTag> current = ParseEntityTag(etag);
    if (!current) {
        return false;
    }
    while (true) {
        list = TrimOptionalWhitespace(list);
        if (list.empty()) {
            return false;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        const std::optional<EntityTag> element = TakeEntityTag(list);
        list = TrimOptionalWhitespace(list);
        if (!element || (!list.empty() && list.front() != ',')) {
            return false;
        }
        if (match(*element, *current)) {
            return true;
        }
    }
}

bool IsAny(std::string_view field) {
    return TrimOptionalWhitespace(field) == "*";
}

// If-Match, or If-Unmodified-Since when there is no If-Match.
bool PreconditionsHold(const ContentRequest& request, const ContentFacts& content) {
    if (request.ifMatch) {
        return IfMatchAllows(*request.ifMatch, content.etag);
    }
    if (request.ifUnmodifiedSince) {
        const std::optional<int64_t> date = ParseHttpDate(*request.ifUnmodifiedSince);
        return !date || content.lastModified <= *date;
    }
    return true;
}

// If-None-Match, or If-Modified-Since when there is no If-None-Match.
bool IsNotModified(const ContentRequest& request, const ContentFacts& content) {
    if (request.ifNoneMatch) {
        return IfNoneMatchMatches(*request.ifNoneMatch, content.etag);
    }
    if (request.ifModifiedSince) {
        const std::optional<int64_t> date = ParseHttpDate(*request.ifModifiedSince);
        return date && content.lastModified <= *date;
    }
    return false;
}

// If-Range: an entity-tag that is the current one by strong comparison. A date never holds:
// a file replaced within the same second, or by one copied with its time, has the old date,
// and a range of it would splice two files; the whole content is always a valid answer.
bool IfRangeHolds(std::string_view ifRange, const ContentFacts& content) {
    const std::optional<EntityTag> tag = ParseEntityTag(TrimOptionalWhitespace(ifRange));
    const std::optional<EntityTag> current = ParseEntityTag(content.etag);
    return tag && current && StrongMatch(*tag, *current);
}

RangeOutcome RangesToServe(const ContentRequest& request, const ContentFacts& content,
                           std::vector<ByteRange>& ranges) {
    if (!request.range || (request.ifRange && !IfRangeHolds(*request.ifRange, content))) {
        return RangeOutcome::Whole;
    }
    return ParseRange(*request.range, content.size, ranges);
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

void AddValidators(Headers& headers, const ContentFacts& content) {
    headers.emplace_back("ETag", content.etag);
    headers.emplace_back("Last-Modified", FormatHttpDate(content.lastModified));
}

ContentResponse WithoutBody(int status) {
    ContentResponse response;
    response.status = status;
    return response;
}

ContentResponse NotModified(const ContentFacts& content) {
    ContentResponse response = WithoutBody(304);
    AddValidators(response.headers, content);
    return response;
}

ContentResponse RangeNotSatisfiable(const ContentFacts& content) {
    ContentResponse response = WithoutBody(416);
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    return response;
}

// A 200 or 206 response: its leading headers, then the validators and Accept-Ranges.
ContentResponse WithContent(int status, Headers leading, const ContentFacts& content) {
    ContentResponse response;
    response.status = status;
    response.headers = std::move(leading);
    AddValidators(response.headers, content);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    return response;
}

ContentResponse Whole(const ContentFacts& content) {
    ContentResponse response = WithContent(200, {{"Content-Type", content.contentType}}, content);
    response.contentLength = content.size;
    if (content.size != 0) {
        response.body.push_back(pe::ByteSpan::Of(0, content.size));
    }
    return response;
}

ContentResponse SingleRange(const ByteRange& range, const ContentFacts& content) {
    ContentResponse response = WithContent(206,
                                           {{"Content-Type", content.contentType},
                                            {"Content-Range", ContentRange(range, content.size)}},
                                           content);
    response.contentLength = range.length;
    response.body.push_back(pe::ByteSpan::Of(range.first, range.length));
    return response;
}

// Every part opens with CRLF and the delimiter, as the closing delimiter does; the first
// CRLF then starts the body, where it is an empty preamble's line end.
ContentResponse MultipleRanges(const std::vector<ByteRange>& ranges, const ContentFacts& content,
                               std::string_view boundary) {
    const std::string delimiter = "\r\n--" + std::string(boundary);
    ContentResponse response = WithContent(
        206, {{"Content-Type", "multipart/byteranges; boundary=" + std::string(boundary)}},
        content);
    for (const ByteRange& range : ranges) {
        response.body.push_back(pe::ByteSpan::HeldText(
            delimiter + "\r\nContent-Type: " + content.contentType +
            "\r\nContent-Range: " + ContentRange(range, content.size) + "\r\n\r\n"));
        response.body.push_back(pe::ByteSpan::Of(range.first, range.length));
    }
    response.body.push_back(pe::ByteSpan::HeldText(delimiter + "--\r\n"));
    response.contentLength = pe::SizeOf(response.body);
    return response;
}

ContentResponse ServeGet(const ContentRequest& request, const ContentFacts& content,
                         std::string_view boundary) {
    if (!PreconditionsHold(request, content)) {
        return WithoutBody(412);
    }
    if (IsNotModified(request, content)) {
        return NotModified(content);
    }
    std::vector<ByteRange> ranges;
    switch (RangesToServe(request, content, ranges)) {
    case RangeOutcome::Whole:
        return Whole(content);
    case RangeOutcome::Unsatisfiable:
        return RangeNotSatisfiable(content);
    case RangeOutcome::Ranges:
        break;
    }
    if (ranges.size() == 1) {
        return SingleRange(ranges.front(), content);
    }
    return MultipleRanges(ranges, content, boundary);
}

} // namespace

ContentResponse ServeContent(const ContentRequest& request, const ContentFacts& content,
                             std::string_view boundary) {
    ContentResponse response = ServeGet(request, content, boundary);
    if (request.head) {
        response.body.clear();
    }
    return response;
}

bool IfMatchAllows(std::string_view ifMatch, std::string_view etag) {
    return IsAny(ifMatch) || ListMatches(ifMatch, etag, StrongMatch);
}

bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag) {
    return IsAny(ifNoneMatch) || ListMatches(ifNoneMatch, etag, WeakMatch);
}

} // namespace serve
