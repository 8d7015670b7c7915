/*
 * Decides a single step of answering a download: the glue's message becomes request facts, the
 * request is routed, and the stub's head, plus its certificate table for a tagged target, is
 * gathered before the answer is composed. No state is kept between calls, so each call runs its
 * checks again over the fields it is given. An early result, be it a fetch, a restart or a
 * failure, travels up as an optional Message and ends the decision. The head's strong entity tag
 * binds later fetches and spans to the same version of the file.
 */
#include "edge/module/edge_answer.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "pe/pe_headers.h"
#include "pe/pe_tag_plan.h"
#include "serve/download.h"
#include "serve/download_text.h"
#include "serve/http_date.h"
#include "serve/tag_policy.h"

namespace edge {

namespace {

// A signature with its chain and the longest tag take a few tens of kilobytes; the table is
// held for every download, so a larger one is not.
constexpr uint64_t kLargestTable = 1u << 20;

// The whole text must be digits that fit 64 bits. A sign, a space or a trailing letter fails, so
// "", "+5", "12a" and 18446744073709551616 all give none.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

// Keeps an absent field apart from an empty one, which Text folds together into an empty string.
std::optional<std::string> Optional(const Message& in, std::string_view key) {
    const std::optional<std::string_view> value = in.Find(key);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

std::string Text(const Message& in, std::string_view key) {
    return std::string(in.Find(key).value_or(std::string_view()));
}

serve::RequestFacts FactsOf(const Message& in) {
    serve::RequestFacts facts;
    facts.method = Text(in, "method");
    facts.target = Text(in, "target");
    facts.fieldCount = ParseDecimal(Text(in, "field-count")).value_or(0);
    facts.hostFields = 1; // the runtime in front has framed the request
    facts.transferEncoding = in.Has("transfer-encoding");
    const std::optional<std::string_view> length = in.Find("content-length");
    // A length that cannot be read counts as non-zero, because an empty optional compares unequal
    // to 0: "0" and "000" give false, while "12" and "abc" give true.
    facts.contentLengthNonZero = length && ParseDecimal(*length) != uint64_t{0};
    facts.content.head = facts.method == "HEAD";
    facts.content.range = Optional(in, "range");
    facts.content.ifRange = Optional(in, "if-range");
    facts.content.ifMatch = Optional(in, "if-match");
    facts.content.ifNoneMatch = Optional(in, "if-none-match");
    facts.content.ifModifiedSince = Optional(in, "if-modified-since");
    facts.content.ifUnmodifiedSince = Optional(in, "if-unmodified-since");
    return facts;
}

bool IsUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The origin's path of a served name: every byte but RFC 3986's unreserved ones escaped.
std::string OriginPath(std::string_view name) {
    // A slash inside the name is escaped too, so the name stays a single path segment: "a b/c"
    // becomes "/a%20b%2Fc".
    return "/" + serve::PercentEncoded(name, IsUnreserved);
}

// Both ends are included, so the first 4096 bytes are 0 to 4095. An empty `ifMatch` leaves the
// field out, as on the first fetch, when no version is known yet.
Message Fetch(std::string_view part, const std::string& path, uint64_t from, uint64_t to,
              std::string_view ifMatch) {
    Message out;
    out.Add("fetch", part);
    out.Add("path", path);
    out.Add("from", std::to_string(from));
    out.Add("to", std::to_string(to));
    if (!ifMatch.empty()) {
        out.Add("if-match", ifMatch);
    }
    return out;
}

Message Restart() {
    Message out;
    out.Add("restart", "");
    return out;
}

// Repeated "header" and span fields depend on their order, and Find would give just the last of
// them, so the reader must walk the list. The content length is the answer's own figure, not a sum
// over the spans.
Message Send(const serve::Answer& answer, const std::string& path, std::string_view etag,
             uint64_t size) {
    Message out;
    out.Add("status", std::to_string(answer.status));
    for (const auto& [name, value] : answer.headers) {
        out.Add("header", name + ": " + value);
    }
    out.Add("content-length", std::to_string(answer.contentLength));
    out.Add("path", path);
    out.Add("if-match", etag);
    out.Add("size", std::to_string(size));
    for (const pe::ByteSpan& span : answer.body) {
        if (span.held) {
            out.Add("span-held", std::string_view(reinterpret_cast<const char*>(span.bytes.data()),
                                                  span.bytes.size()));
        } else {
            out.Add("span-file", std::to_string(span.offset) + " " + std::to_string(span.length));
        }
    }
    return out;
}

// The no-store header keeps a passing fault of the origin from being cached as the answer for this
// file.
serve::Answer OriginFailure(const std::string& reason) {
    serve::Answer answer = serve::TextAnswer(502, reason);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// A strong entity tag of RFC 9110: a quoted string of etagc, no "W/".
bool IsStrongEtag(std::string_view etag) {
    // The size check stops a lone quote from serving as both the opening and the closing one. A
    // weak tag fails on its first character, W.
    if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') {
        return false;
    }
    for (const char c : etag.substr(1, etag.size() - 2)) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and would
        // be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == '"' || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// "bytes FIRST-LAST/SIZE".
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t size = 0;
};

// "bytes 0-4095/10000" gives first 0, last 4095 and size 10000. An unknown size, written as "*",
// is refused because it is no decimal number.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (text.substr(0, kUnit.size()) != kUnit) {
        return std::nullopt;
    }
    text.remove_prefix(kUnit.size());
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    // With the slash before the dash, the length slash - dash - 1 taken below would wrap around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = ParseDecimal(text.substr(0, dash));
    const auto last = ParseDecimal(text.substr(dash + 1, slash - dash - 1));
    const auto size = ParseDecimal(text.substr(slash + 1));
    // Past this check first <= last < size holds, so callers can compute last - first + 1 without
    // overflow.
    if (!first || !last || !size || *first > *last || *last >= *size) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, *size};
}

// A part the origin sent: its bytes, checked to be the range asked for of one version.
struct Part {
    std::string_view bytes;
    uint64_t size = 0;
    std::string etag;
    int64_t modified = 0;
};

// Missing means different things by part: a missing head makes the stub not found, while a missing
// table, after its head was read, starts the whole read over.
enum class PartOutcome { Fine, Missing, Changed, Failed };

// An empty `expectedEtag` accepts any version. `reason` has meaning only with Failed, and `read`
// is complete only with Fine. `read.bytes` points into `in`, so the message must outlive the part.
PartOutcome ReadPart(const Message& in, const std::string& part, uint64_t from,
                     std::string_view expectedEtag, Part& read, std::string& reason) {
    const std::string status = Text(in, part + "-status");
    if (status == "404" || status == "410") {
        return PartOutcome::Missing;
    }
    if (status == "412") {
        return PartOutcome::Changed;
    }
    reason =
        "the origin answered a range of the file with " + (status.empty() ? "nothing" : status);
    if (status != "206") {
        return PartOutcome::Failed;
    }
    const std::string etag = Text(in, part + "-etag");
    if (!IsStrongEtag(etag)) {
        reason = "the origin gives no strong entity tag for the file";
        return PartOutcome::Failed;
    }
    // Compared even on a 206, so an origin that ignores If-Match still cannot slip in bytes of
    // another version.
    if (!expectedEtag.empty() && etag != expectedEtag) {
        return PartOutcome::Changed;
    }
    const std::optional<ContentRange> range = ParseContentRange(Text(in, part + "-content-range"));
    read.bytes = in.Find(part).value_or(std::string_view());
    // The end of the range may fall short of the one asked for, since a file of 3000 bytes answers
    // 0-4095 with 0-2999. The start must match exactly, and the byte count must agree with the
    // range.
    if (!range || range->first != from || range->last - range->first + 1 != read.bytes.size()) {
        reason = "the origin's range of the file is not the one asked for";
        return PartOutcome::Failed;
    }
    const std::optional<int64_t> modified = serve::ParseHttpDate(Text(in, part + "-last-modified"));
    if (!modified) {
        reason = "the origin gives no Last-Modified date for the file";
        return PartOutcome::Failed;
    }
    read.size = range->size;
    read.etag = etag;
    read.modified = *modified;
    return PartOutcome::Fine;
}

// The file as spans: what was fetched of it held (its head and the table from `tableStart`),
// the rest left to the origin.
std::vector<pe::ByteSpan> Resident(std::string_view head, uint64_t tableStart,
                                   std::string_view table) {
    const auto* headData = reinterpret_cast<const uint8_t*>(head.data());
    const auto* tableData = reinterpret_cast<const uint8_t*>(table.data());
    // A head that reaches into the table is cut at the table's start, so no byte appears twice.
    // With a head of 4096 and the table at 9000, bytes 0 to 4095 are held, the next 4904 are left
    // to the origin, and the table follows. With the table at 3000, only 3000 bytes of the head
    // are used and the gap is 0.
    const uint64_t held = std::min<uint64_t>(head.size(), tableStart);
    std::vector<pe::ByteSpan> resident;
    pe::AppendJoined(resident, pe::ByteSpan::Held({headData, headData + held}));
    pe::AppendJoined(resident, pe::ByteSpan::Of(held, tableStart - held));
    pe::AppendJoined(resident, pe::ByteSpan::Held({tableData, tableData + table.size()}));
    return resident;
}

// What a part's outcome leaves to do instead of going on; none when it is fine. A part gone
// or of another version than the head's means the stub changed while it was read.
std::optional<Message> Instead(PartOutcome outcome, const std::string& reason,
                               const std::string& path) {
    // The result is empty only for Fine, so callers can return whatever comes back without looking
    // at the outcome again.
    switch (outcome) {
    case PartOutcome::Fine:
        return std::nullopt;
    case PartOutcome::Failed:
        return Send(OriginFailure(reason), path, "", 0);
    case PartOutcome::Missing:
    case PartOutcome::Changed:
        break;
    }
    return Restart();
}

// The certificate table, read from where the head puts it: the layout a tag is planned from
// or why the stub cannot carry one (in `facts`), or the next part to fetch.
std::optional<Message> GatherTable(const Message& in, const std::string& path, const Part& head,
                                   serve::StubFacts& facts, uint64_t& tableStart,
                                   std::string_view& tableBytes) {
    const ImageView headView{reinterpret_cast<const uint8_t*>(head.bytes.data()),
                             head.bytes.size()};
    uint64_t tableOffset = 0;
    const pe::Status located = pe::LocateCertificateTable(headView, facts.size, tableOffset);
    const uint64_t window = std::min(facts.size, pe::kHeaderWindow);
    // Unreadable headers may just be cut off by the short first probe, so a longer head is fetched
    // from 0 again. Its fields override the earlier ones. Once the head covers the window this
    // branch is closed, which keeps the fetches from looping.
    if (located.fault() == pe::Fault::Unreadable && head.bytes.size() < window) {
        return Fetch("head", path, 0, window - 1, head.etag);
    }
    // An untaggable stub is no failure here: the reason goes into `facts`, nothing is returned,
    // and AnswerDownload gets to decide. `tableStart` keeps the caller's value, the end of the
    // file.
    if (!located) {
        facts.untaggableReason = located.sentence();
        return std::nullopt;
    }
    // Counts everything from the table to the end of the file, and runs before the fetch so that
    // an oversized table is not asked for. Exactly 1048576 bytes still pass.
    if (facts.size - tableOffset > kLargestTable) {
        facts.untaggableReason = "its certificate table is larger than the edge holds";
        return std::nullopt;
    }
    // The status field, not the bytes, shows that the glue has already tried this fetch. The
    // head's tag goes along as If-Match, so a replaced file comes back as 412.
    if (!in.Has("table-status")) {
        return Fetch("table", path, tableOffset, facts.size - 1, head.etag);
    }
    Part table;
    std::string reason;
    if (auto instead =
            Instead(ReadPart(in, "table", tableOffset, head.etag, table, reason), reason, path)) {
        return instead;
    }
    const ImageView tableView{reinterpret_cast<const uint8_t*>(table.bytes.data()),
                              table.bytes.size()};
    pe::SignedLayout layout;
    const pe::Status read = pe::ReadSignedLayoutOfParts(headView, tableView, facts.size, layout);
    if (read) {
        facts.layout = layout;
    } else {
        facts.untaggableReason = read.sentence();
    }
    // Set even when the layout was refused, since the table's bytes are at hand and can still be
    // served as held.
    tableStart = tableOffset;
    tableBytes = table.bytes;
    return std::nullopt;
}

// The stub as the glue has fetched it: its head, and for a tag its certificate table, or
// the next part to fetch.
struct Gathered {
    std::optional<Message> next; // a fetch, a start over or an answer
    serve::StubFacts facts;
    bool found = false;
    std::string etag;
};

// Three results are possible: `next` set means stop and send it, `next` empty with `found` false
// means the origin has no such file, and otherwise `facts` are ready for the answer.
Gathered GatherStub(const Message& in, const std::string& path, bool tagged) {
    Gathered gathered;
    if (!in.Has("head-status")) {
        gathered.next = Fetch("head", path, 0, kHeadProbe - 1, "");
        return gathered;
    }
    Part head;
    std::string reason;
    // A second, longer head is fetched with If-Match: a change shows as 412.
    const PartOutcome outcome = ReadPart(in, "head", 0, "", head, reason);
    if (outcome == PartOutcome::Missing) {
        return gathered;
    }
    gathered.next = Instead(outcome, reason, path);
    if (gathered.next) {
        return gathered;
    }
    gathered.found = true;
    gathered.etag = head.etag;
    serve::StubFacts& facts = gathered.facts;
    facts.size = head.size;
    // The tag without its quotes serves as the digest, so "ab12" in quotes gives ab12.
    // IsStrongEtag has already made sure that both quotes are there.
    facts.digest = head.etag.substr(1, head.etag.size() - 2);
    facts.modifiedSeconds = head.modified;
    // With the table's start at the end of the file and no table bytes, Resident yields the head
    // followed by the rest from the origin, which is what an untagged download needs.
    uint64_t tableStart = facts.size;
    std::string_view tableBytes;
    if (tagged) {
        gathered.next = GatherTable(in, path, head, facts, tableStart, tableBytes);
        if (gathered.next) {
            return gathered;
        }
    }
    facts.resident = Resident(head.bytes, tableStart, tableBytes);
    return gathered;
}

} // namespace

// Routing comes first, so a request it can answer alone costs no fetch from the origin.
Message Decide(const Message& in) {
    const serve::RequestFacts request = FactsOf(in);
    serve::AnswerSettings settings;
    // The default applies only when the field is absent; an empty setting is passed on as empty.
    settings.cacheControl = Optional(in, "cache-control").value_or(serve::kDefaultCacheControl);
    const serve::Route route = serve::RouteRequest(request, settings);
    if (route.answer) {
        return Send(*route.answer, "", "", 0);
    }
    serve::TagPolicy policy;
    // An absent or unreadable setting leaves the policy's own limit in place; only a number the
    // policy refuses is answered with 500.
    if (const auto longest = ParseDecimal(Text(in, "max-tag-length"))) {
        if (!policy.SetLongest(*longest)) {
            return Send(serve::TextAnswer(500, "the edge's longest tag is set too long"), "", "",
                        0);
        }
    }
    const std::string path = OriginPath(route.target.name);
    // Attempts 0, 1 and 2 go on and 3 gives up. The check precedes GatherStub, so the last refusal
    // triggers no further fetch, and a stub that keeps changing cannot restart forever.
    if (ParseDecimal(Text(in, "attempt")).value_or(0) >= kMostAttempts) {
        return Send(OriginFailure("the file changed on the origin, or its ranges failed, while "
                                  "it was read"),
                    path, "", 0);
    }
    Gathered stub = GatherStub(in, path, route.target.tag.has_value());
    if (stub.next) {
        return *stub.next;
    }
    // A null stub tells AnswerDownload that the file was not found; the entity tag and size sent
    // below are then empty and 0.
    const serve::Answer answer =
        serve::AnswerDownload(request, route.target, stub.found ? &stub.facts : nullptr, policy,
                              settings, Text(in, "boundary"));
    return Send(answer, path, stub.etag, stub.facts.size);
}

} // namespace edge
