/*
 * Decides whether gzip is acceptable in one pass over the comma-separated header, working on views
 * into the caller's text. A weight parser judges what follows an element's first semicolon.
 * Verdicts on gzip and on the wildcard are kept apart until the end, so their relative order does
 * not matter.
 */
#include "serve/accept_encoding.h"

#include <optional>

#include "serve/http_text.h"
#include "stub/common/ascii_case.h"

namespace serve {

namespace {

// A weight "q=0", "q=0.5", "q=1.000": whether it is above 0; none when malformed.
std::optional<bool> WeightAboveZero(std::string_view parameter) {
    parameter = TrimOptionalWhitespace(parameter);
    // The minimum of three characters guarantees that value[0] exists below.
    if (parameter.size() < 3 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
        return std::nullopt;
    }
    const std::string_view value = parameter.substr(2);
    if (value.size() > 5 || (value[0] != '0' && value[0] != '1') ||
        (value.size() > 1 && value[1] != '.')) {
        return std::nullopt;
    }
    bool above = value[0] == '1';
    for (size_t i = 2; i < value.size(); ++i) {
        const char digit = value[i];
        // After a leading 1 only zeros may follow: "1.001" is malformed, while "0.001" gives true.
        if (digit < '0' || digit > '9' || (value[0] == '1' && digit != '0')) {
            return std::nullopt;
        }
        above = above || digit != '0';
    }
    return above;
}

} // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
    std::optional<bool> gzip;
    std::optional<bool> any;
    while (!acceptEncoding.empty()) {
        const size_t comma = acceptEncoding.find(',');
        std::string_view element = acceptEncoding.substr(0, comma);
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const size_t semicolon = element.find(';');
        const std::string_view coding = TrimOptionalWhitespace(element.substr(0, semicolon));
        std::optional<bool> accepted = true;
        if (semicolon != std::string_view::npos) {
            accepted = WeightAboveZero(element.substr(semicolon + 1));
        }
        if (!accepted) {
            continue;
        }
        // Both names share one verdict, so the last well-formed one wins.
        if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) {
            gzip = *accepted;
        } else if (coding == "*") {
            any = *accepted;
        }
    }
    // For "gzip;q=0, *", gzip is false and any is true, giving false; an empty header sets neither
    // and also gives false.
    return gzip ? *gzip : any.value_or(false);
}

} // namespace serve
