#pragma once
// The texts a download's response and its log line carry, composed from the stub and tag.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

// A strong entity tag: the file's digest, and for a tagged download the tag's as well, so
// that every tag (the empty one included) and the untagged file each have their own; a
// gzip-encoded answer, other bytes, has another.
std::string ComposeEtag(std::string_view fileDigest, const std::optional<std::string>& tag,
                        bool gzip);

// The tag as the access log gives it: "-" without a tag, otherwise its length and the first
// 12 hexadecimal digits of its SHA-256 ("17:3a7bd3e2360a"), never its text.
std::string DescribeTagForLog(const std::optional<std::string>& tag);

// "attachment" with the file's name: quoted where it is plain ASCII, and always as UTF-8
// in filename* (RFC 6266), so that any name reaches the browser.
std::string ComposeContentDisposition(std::string_view name);

// A text for a log field: bytes outside printable ASCII, spaces and '%' percent-encoded, so
// that a field never breaks the line or its columns; "-" when empty.
std::string LogField(std::string_view text);

struct AccessRecord {
    int64_t unixMilliseconds = 0;
    std::string client;
    std::string method;
    std::string name;
    std::string tag; // as DescribeTagForLog gives it
    int status = 0;
    uint64_t bytesSent = 0;
    double seconds = 0;
};

// "2026-12-14T01:02:03.456Z 127.0.0.1 GET OstrelSetup.exe 17:3a7bd3e2360a 200 280544 0.012"
std::string ComposeAccessLine(const AccessRecord& record);

// Bytes in lower-case hexadecimal, two digits each.
std::string LowerHex(const unsigned char* bytes, size_t size);

// `text` with every byte that `keep` refuses written as "%XX" (upper-case hexadecimal).
std::string PercentEncoded(std::string_view text, bool (*keep)(char));

} // namespace serve
