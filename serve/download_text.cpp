/*
 * Builds the header values and the access-log line of a download as plain strings, keeping no
 * state between calls. One escaper works byte by byte with a predicate that says which bytes may
 * stay; the disposition header and the log fields each bring their own predicate. An optional tag
 * is hashed before it enters the entity tag or its log description, so its own bytes show up in
 * neither.
 */
#include "serve/download_text.h"

#include <cstdio>
#include <ctime>

#include "serve/sha256.h"

namespace serve {

namespace {

constexpr size_t kEtagDigestDigits = 32;
constexpr size_t kLogDigestDigits = 12;

bool IsPlainAscii(char c) {
    return c > 0x20 && c < 0x7F;
}

// RFC 5987's attr-char: what filename* may carry unencoded.
bool IsAttrChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    for (const char allowed : std::string_view("!#$&+-.^_`|~")) {
        if (c == allowed) {
            return true;
        }
    }
    return false;
}

// Refusing '%' as well means that each '%' in a log field starts an escape, so "a%b" is logged as
// "a%25b" and can be decoded without doubt.
bool IsLogChar(char c) {
    return IsPlainAscii(c) && c != '%';
}

} // namespace

std::string PercentEncoded(std::string_view text, bool (*keep)(char)) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        if (keep(c)) {
            encoded.push_back(c);
            continue;
        }
        // Where char is signed, a byte such as 0xE9 is negative and would index outside the table;
        // as unsigned it splits into 14 and 9 and gives "%E9".
        const auto byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(kDigits[byte >> 4]);
        encoded.push_back(kDigits[byte & 15]);
    }
    return encoded;
}

std::string LowerHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

std::string ComposeEtag(std::string_view fileDigest, const std::optional<std::string>& tag,
                        bool gzip) {
    std::string etag = "\"" + std::string(fileDigest.substr(0, kEtagDigestDigits));
    if (tag) {
        // An empty tag is hashed like any other, so it still adds a "." part that a download
        // without a tag lacks.
        etag += "." + Sha256Hex(*tag).substr(0, kEtagDigestDigits);
    }
    return etag + (gzip ? "-gzip\"" : "\"");
}

std::string DescribeTagForLog(const std::optional<std::string>& tag) {
    if (!tag) {
        return "-";
    }
    return std::to_string(tag->size()) + ":" + Sha256Hex(*tag).substr(0, kLogDigestDigits);
}

std::string ComposeContentDisposition(std::string_view name) {
    std::string value = "attachment";
    bool plain = true;
    for (const char c : name) {
        // A quote or backslash would need escaping inside the quoted form, and a space is not
        // plain here either, so "My Setup.exe" is sent in filename* alone, as "My%20Setup.exe".
        plain = plain && IsPlainAscii(c) && c != '"' && c != '\\';
    }
    if (plain) {
        value += "; filename=\"" + std::string(name) + "\"";
    }
    return value + "; filename*=UTF-8''" + PercentEncoded(name, IsAttrChar);
}

std::string LogField(std::string_view text) {
    return text.empty() ? "-" : PercentEncoded(text, IsLogChar);
}

std::string ComposeAccessLine(const AccessRecord& record) {
    const std::time_t seconds = static_cast<std::time_t>(record.unixMilliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char line[160];
    std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(record.unixMilliseconds % 1000));
    std::string text = line;
    // The tag is the one text added without LogField, so the record must already hold
    // DescribeTagForLog's result; a raw tag with a space in it would shift the columns.
    text += " " + LogField(record.client) + " " + LogField(record.method) + " " +
            LogField(record.name) + " " + record.tag;
    std::snprintf(line, sizeof line, " %d %llu %.3f", record.status,
                  static_cast<unsigned long long>(record.bytesSent), record.seconds);
    return text + line;
}

} // namespace serve
