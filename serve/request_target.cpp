/*
 * Turns a request target into either a file name with an optional tag, or a status and a reason to
 * refuse it. The target is split at its raw '?', '&' and '=' characters first and each piece is
 * percent-decoded once afterwards, so encoded separators stay data. The name is then judged in its
 * decoded form. The helpers report a refusal as a pointer to a literal, with null for success, and
 * the caller chooses the status. Absolute targets have to go through OriginForm first, since the
 * parser accepts only those starting with '/'.
 */
#include "serve/request_target.h"

#include <algorithm>
#include <utility>

#include "stub/common/ascii_case.h"

namespace serve {

namespace {

// Longer names than this cannot exist on the file systems the server runs on.
constexpr size_t kMaxNameLength = 255;
// Compared exactly, so a name ending in ".EXE" is refused.
constexpr std::string_view kServedSuffix = ".exe";

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsControl(char c) {
    // As a signed char, the bytes of UTF-8 letters would be negative and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The size is compared first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Starts from a new target, so a tag already taken from the query is not carried into a refusal.
DownloadTarget Refused(int status, const char* reason) {
    DownloadTarget target;
    target.status = status;
    target.reason = reason;
    return target;
}

// Decodes a piece of the target, or says why not. A NUL is refused wherever it is, so that
// no decoded text can be cut short by a C string interface further on.
const char* DecodePart(std::string_view text, std::string& decoded) {
    if (!PercentDecode(text, decoded)) {
        return "malformed percent-encoding";
    }
    if (decoded.find('\0') != std::string::npos) {
        return "NUL in the request target";
    }
    return nullptr;
}

// Why a decoded name cannot be served, or none.
const char* NameRefusal(const std::string& name) {
    if (name.empty()) {
        return "no file name";
    }
    if (name.size() > kMaxNameLength) {
        return "file name too long";
    }
    // This runs on the decoded name, so "a%2Fb.exe" is refused just like "a/b.exe".
    if (name.find_first_of("/\\") != std::string::npos) {
        return "not a file of the served directory";
    }
    // Besides hidden files this stops "..", and also a bare ".exe", which the suffix test would
    // accept. front() relies on the empty name having been refused above.
    if (name.front() == '.') {
        return "hidden file";
    }
    if (std::any_of(name.begin(), name.end(), IsControl)) {
        return "control character in file name";
    }
    if (!EndsWith(name, kServedSuffix)) {
        return "not an executable";
    }
    return nullptr;
}

// One "key=value" or "key" of the query; only "tag" is kept.
const char* TakeParameter(std::string_view parameter, DownloadTarget& target) {
    // Only the first '=' separates, so "tag=a=b" has the value "a=b". Without one, substr takes
    // the whole parameter as the key and the value stays empty.
    const size_t equals = parameter.find('=');
    std::string key;
    if (const char* refusal = DecodePart(parameter.substr(0, equals), key)) {
        return refusal;
    }
    std::string value;
    if (equals != std::string_view::npos) {
        if (const char* refusal = DecodePart(parameter.substr(equals + 1), value)) {
            return refusal;
        }
    }
    // Checked after decoding both parts: "t%61g" counts as "tag", and a malformed escape is
    // refused even in a parameter that is otherwise ignored.
    if (key != "tag") {
        return nullptr;
    }
    if (target.tag) {
        return "more than one tag parameter";
    }
    target.tag = std::move(value);
    return nullptr;
}

const char* TakeQuery(std::string_view query, DownloadTarget& target) {
    while (!query.empty()) {
        const size_t ampersand = query.find('&');
        const std::string_view parameter = query.substr(0, ampersand);
        query =
            ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        // Passes over the empty pieces that "&&" or a leading '&' leaves.
        if (parameter.empty()) {
            continue;
        }
        if (const char* refusal = TakeParameter(parameter, target)) {
            return refusal;
        }
    }
    return nullptr;
}

bool IsHttpScheme(std::string_view scheme) {
    return EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https");
}

} // namespace

std::string OriginForm(std::string_view target) {
    const size_t schemeEnd = target.find("://");
    // A leading '/' settles it before the scheme is looked at, so a path whose query contains
    // "://" is left alone.
    if (target.empty() || target.front() == '/' || schemeEnd == std::string_view::npos ||
        !IsHttpScheme(target.substr(0, schemeEnd))) {
        return std::string(target);
    }
    const std::string_view rest = target.substr(schemeEnd + 3);
    const size_t pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) {
        return "/";
    }
    const std::string_view pathAndQuery = rest.substr(pathStart);
    return pathAndQuery.front() == '?' ? "/" + std::string(pathAndQuery)
                                       : std::string(pathAndQuery);
}

// `text` must not view `decoded`, which is cleared first. After a failure `decoded` holds what was
// decoded up to the bad escape.
bool PercentDecode(std::string_view text, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // An escape needs three characters, the '%' included; this check keeps the two reads below
        // inside the text.
        if (text.size() - i < 3) {
            return false;
        }
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "%41" gives 4 * 16 + 1 = 65, an 'A'. The result is not looked at again, so "%2541"
        // becomes "%41" and stays so.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

DownloadTarget ParseDownloadTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return Refused(400, "request target is not a path");
    }
    const size_t question = target.find('?');
    DownloadTarget result;
    std::string path;
    if (const char* refusal = DecodePart(target.substr(0, question), path)) {
        return Refused(400, refusal);
    }
    // The query is handled before the name is judged, so a target with both a malformed query and
    // an unservable name gets 400, not 404.
    if (question != std::string_view::npos) {
        if (const char* refusal = TakeQuery(target.substr(question + 1), result)) {
            return Refused(400, refusal);
        }
    }
    // The target's first character is a '/', which decoding leaves in place, so there is always
    // one character to drop.
    result.name = path.substr(1);
    if (const char* refusal = NameRefusal(result.name)) {
        return Refused(404, refusal);
    }
    return result;
}

} // namespace serve
