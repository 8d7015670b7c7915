#include "serve/download.h"

#include "serve/accept_encoding.h"
#include "serve/download_text.h"

namespace serve {

namespace {

constexpr const char* kStubContentType = "application/vnd.microsoft.portable-executable";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// No request here has a body: one that announces one is refused and its connection closed,
// so that its bytes are never read as a request of their own. An HTTP/1.1 request names
// exactly one Host.
const char* FramingRefusal(const RequestFacts& request) {
    if (request.transferEncoding) {
        return "a request with Transfer-Encoding";
    }
    if (request.contentLengthNonZero) {
        return "a request with a body";
    }
    if (request.version >= 11 && request.hostFields != 1) {
        return "an HTTP/1.1 request needs exactly one Host field";
    }
    return nullptr;
}

Answer Closing(Answer answer) {
    answer.close = true;
    return answer;
}

Answer Refusal(int status, const std::string& reason) {
    Answer answer = TextAnswer(status, reason);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// The plan of the bytes asked for of the stub; an error answer instead when there is no
// such file, or a tag refused or one the stub cannot carry.
std::optional<Answer> PlanDownload(const DownloadTarget& target, const StubFacts* stub,
                                   const TagRules& rules, pe::EditPlan& plan) {
    if (stub == nullptr) {
        return Refusal(404, "no such file");
    }
    plan = pe::PlanUnchanged(stub->size);
    if (!target.tag) {
        return std::nullopt;
    }
    if (!stub->layout) {
        return Refusal(409, target.name + " cannot carry a tag: " + stub->untaggableReason);
    }
    const pe::Status allowed = rules.Check(*target.tag);
    if (!allowed) {
        return Refusal(400, allowed.sentence());
    }
    const pe::Status planned = pe::PlanTag(*stub->layout, *target.tag, plan);
    if (!planned) {
        return Refusal(409, target.name + " cannot carry a tag: " + planned.sentence());
    }
    return std::nullopt;
}

// Turns the planned content into its gzip member over the compressed copy when the client
// takes gzip and the stub has one.
bool EncodeForClient(const RequestFacts& request, const StubFacts& stub,
                     std::vector<pe::ByteSpan>& content) {
    if (!stub.packed || !request.acceptEncoding || !AcceptsGzip(*request.acceptEncoding)) {
        return false;
    }
    std::vector<pe::ByteSpan> member;
    if (!stub.packed->PlanMember(content, member)) {
        return false; // cannot happen for the plans of the layout the copy was cut by
    }
    content = std::move(member);
    return true;
}

} // namespace

Answer TextAnswer(int status, const std::string& text) {
    Answer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", kTextContentType);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.body = {pe::ByteSpan::HeldText(text + "\n")};
    answer.contentLength = answer.body.front().length;
    return answer;
}

Route RouteRequest(const RequestFacts& request, const AnswerSettings& settings) {
    Route route;
    if (request.fieldCount > settings.maxHeaderFields) {
        route.answer = Closing(Refusal(431, "the request has too many header fields"));
        return route;
    }
    if (const char* refusal = FramingRefusal(request)) {
        route.answer = Closing(Refusal(400, refusal));
        return route;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        route.answer = Refusal(405, "only GET and HEAD are served");
        route.answer->headers.emplace_back("Allow", "GET, HEAD");
        return route;
    }
    const std::string target = OriginForm(request.target);
    if (target == "/healthz") {
        route.answer = TextAnswer(200, "ok");
        route.answer->headers.emplace_back("Cache-Control", "no-store");
        route.answer->logName = "/healthz";
        return route;
    }
    route.target = ParseDownloadTarget(target);
    if (route.target.status != 0) {
        route.answer = Refusal(route.target.status, route.target.reason);
    }
    return route;
}

Answer AnswerDownload(const RequestFacts& request, const DownloadTarget& target,
                      const StubFacts* stub, const TagRules& rules, const AnswerSettings& settings,
                      std::string_view boundary) {
    pe::EditPlan plan;
    if (std::optional<Answer> refused = PlanDownload(target, stub, rules, plan)) {
        refused->logName = target.name;
        return *refused;
    }
    std::vector<pe::ByteSpan> content = std::move(plan.spans);
    const bool gzip = EncodeForClient(request, *stub, content);
    ContentFacts facts;
    facts.size = pe::SizeOf(content);
    facts.etag = ComposeEtag(stub->digest, target.tag, gzip);
    facts.lastModified = stub->modifiedSeconds;
    facts.contentType = kStubContentType;
    const ContentResponse response = ServeContent(request.content, facts, boundary);

    Answer answer;
    answer.status = response.status;
    answer.logName = target.name;
    answer.headers = response.headers;
    if (settings.gzip) {
        answer.headers.emplace_back("Vary", "Accept-Encoding"); // caches keep both apart
    }
    if (gzip) {
        answer.headers.emplace_back("Content-Encoding", "gzip");
    }
    answer.headers.emplace_back("Content-Disposition", ComposeContentDisposition(target.name));
    // A cache keys on the URL alone: only the answers that stand for the whole URL.
    const bool cacheable =
        response.status == 200 || response.status == 206 || response.status == 304;
    answer.headers.emplace_back("Cache-Control",
                                cacheable ? settings.cacheControl : std::string("no-store"));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.contentLength = response.status == 304 ? 0 : response.contentLength;
    answer.file = gzip ? BodyFile::Packed : BodyFile::Stub;
    answer.body =
        LayOutBody(response.body, content, gzip ? stub->packed->Resident() : stub->resident);
    return answer;
}

} // namespace serve
