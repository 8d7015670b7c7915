#pragma once
// What the server answers a request, decided apart from the network: pure functions of the
// request's facts, the stub the store holds for the name it asks for and the server's
// settings, which return the answer as a value. The transport reads a request into its
// facts, looks the name up (loading a changed stub off its loops), sends the answer and
// logs it; nothing here waits, reads a file or knows a socket.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/byte_span.h"
#include "pe/outcome.h"
#include "pe/pe_tag_plan.h"
#include "serve/body_layout.h"
#include "serve/request_target.h"
#include "serve/serve_content.h"

namespace serve {

// The facts of a request that decide its answer, as received.
struct RequestFacts {
    std::string method;
    std::string target;
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    size_t fieldCount = 0;
    size_t hostFields = 0;
    bool transferEncoding = false;     // any Transfer-Encoding field
    bool contentLengthNonZero = false; // a Content-Length other than 0
    // Range and the validators; a list field given on several lines joined into one.
    ContentRequest content;
    std::optional<std::string> acceptEncoding;
};

// The stub compressed once for gzip answers (gzip_member.h makes one natively).
class PackedCopy {
  public:
    virtual ~PackedCopy() = default;
    // The gzip member of `content`, spans of the stub, as spans of the copy; false when the
    // copy cannot give it.
    virtual bool PlanMember(const std::vector<pe::ByteSpan>& content,
                            std::vector<pe::ByteSpan>& member) const = 0;
    // The copy as spans, its small segments held in memory.
    virtual const std::vector<pe::ByteSpan>& Resident() const = 0;
};

// A stub as the store holds it, without its files.
struct StubFacts {
    uint64_t size = 0;
    std::string digest; // SHA-256 of the file, lower-case hexadecimal
    int64_t modifiedSeconds = 0;
    // The layout a tag is planned from; none when the file cannot carry a tag, and why.
    std::optional<pe::SignedLayout> layout;
    std::string untaggableReason;
    // The file as spans, its headers and certificate table held in memory.
    std::vector<pe::ByteSpan> resident;
    std::shared_ptr<const PackedCopy> packed; // with --gzip
};

// Which tags the vendor gives out: fine when `tag` may be served, otherwise why not.
class TagRules {
  public:
    virtual ~TagRules() = default;
    virtual pe::Status Check(std::string_view tag) const = 0;
};

// A day: a browser or a cache may keep a download that long without asking again.
constexpr const char* kDefaultCacheControl = "public, max-age=86400";

struct AnswerSettings {
    std::string cacheControl; // for the answers that stand for the whole URL
    bool gzip = false;        // gzip answers for clients that take them
    size_t maxHeaderFields = 100;
};

// Which file an answer's file pieces are read from.
enum class BodyFile { None, Stub, Packed };

struct Answer {
    int status = 200;
    // Every header field but Content-Length, Date and Connection, which the transport writes.
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t contentLength = 0;
    bool close = false; // the connection must close behind it
    BodyFile file = BodyFile::None;
    // What GET sends, spans of `file` and bytes held; empty for HEAD and bodiless answers.
    std::vector<pe::ByteSpan> body;
    std::string logName; // the name for the access log; empty: "-"
};

// The request alone: an answer (an error, /healthz, a refused method, a request that
// cannot be framed) or the download it asks for.
struct Route {
    std::optional<Answer> answer;
    DownloadTarget target;
};
Route RouteRequest(const RequestFacts& request, const AnswerSettings& settings);

// The answer to a download of `target` (as RouteRequest gave it), for the stub the store
// holds under its name; null when it holds none. `boundary` separates the parts of a
// multipart answer.
Answer AnswerDownload(const RequestFacts& request, const DownloadTarget& target,
                      const StubFacts* stub, const TagRules& rules, const AnswerSettings& settings,
                      std::string_view boundary);

// A one-line text answer: an error's reason, or /healthz's "ok".
Answer TextAnswer(int status, const std::string& text);

} // namespace serve
