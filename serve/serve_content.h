#pragma once
// Serves any content of known size and validators, as a static file server serves a file:
// conditional requests, single and multiple byte ranges. It decides; the transport sends.
// The content is addressed by offsets, so it may be made of spans (see body_layout.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/byte_span.h"

namespace serve {

// The request's method and the header fields that decide the answer, as received
// (absent: none).
struct ContentRequest {
    bool head = false; // HEAD: GET's status and headers, no body
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
    std::optional<std::string> ifMatch;
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> ifUnmodifiedSince;
};

// What is served.
struct ContentFacts {
    uint64_t size = 0;
    std::string etag;         // a strong entity tag with its quotes: "\"abc\""
    int64_t lastModified = 0; // seconds since 1970
    std::string contentType;
};

struct ContentResponse {
    int status = 200; // 200, 206, 304, 412 or 416
    // Content-Type, Content-Range, ETag, Last-Modified, Accept-Ranges as they apply, in that
    // order; Content-Length is `contentLength`, which the transport writes.
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t contentLength = 0;
    // What GET sends (empty for HEAD, 304 and 412): spans of the content, and the multipart
    // framing held.
    std::vector<pe::ByteSpan> body;
};

// The answer to `request` for `content`. `boundary` separates the parts of a
// multipart/byteranges body; it must not occur in the content's bytes near a part's start,
// which a random string of 16 or more characters ensures.
ContentResponse ServeContent(const ContentRequest& request, const ContentFacts& content,
                             std::string_view boundary);

// Strong comparison of an If-Range or If-Match entity tag with `etag`; "*" matches any
// current entity in If-Match. Weak comparison for If-None-Match. Lists are comma-separated.
bool IfMatchAllows(std::string_view ifMatch, std::string_view etag);
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag);

} // namespace serve
