#pragma once
// The request target of a download: "/<name>.exe", optionally with "?tag=<percent-encoded
// text>". The target comes from the network: it is decoded strictly, and nothing it holds
// can name a file outside the served directory.
#include <optional>
#include <string>
#include <string_view>

namespace serve {

struct DownloadTarget {
    int status = 0;                 // 0: a download; else 400 or 404, with `reason`
    std::string reason;             // one line, for the client and the log
    std::string name;               // the file's name in the served directory, decoded
    std::optional<std::string> tag; // the decoded tag's bytes; none: no "tag" parameter
};

// "/name.exe[?query]". The name is one path segment, percent-decoded: no '/', '\\', NUL or
// other control character, not starting with '.', ending in ".exe". The query's "tag"
// parameter (at most once) is percent-decoded ('+' stays '+'); "tag" without "=" and
// "tag=" are an empty tag; other parameters are ignored. A malformed percent-escape, a NUL,
// a second "tag" or a target that is not "/..." gives 400; a name that cannot be served
// gives 404.
DownloadTarget ParseDownloadTarget(std::string_view target);

// A target in absolute form ("http://host/x.exe?tag=t", as sent to a proxy) names what its
// path and query name: that origin form ("/x.exe?tag=t"; "/" for an empty path). Any other
// target is given back as it is, for ParseDownloadTarget to judge.
std::string OriginForm(std::string_view target);

// Percent-decoding of RFC 3986: "%" must be followed by two hexadecimal digits. False on a
// malformed escape.
bool PercentDecode(std::string_view text, std::string& decoded);

} // namespace serve
