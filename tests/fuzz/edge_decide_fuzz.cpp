// The edge's decision on anything its glue could hand it. The first byte's low bit picks the
// form: 0, the rest is a message as the glue writes it (request fields and fetched parts,
// any of them bent); 1, the rest is a file an origin serves by ranges, asked for with a tag
// and, from the second byte, a Range. Every answer must be whole: a fetch names a range in
// order, a body's spans add up to its length and its file spans lie within the file. For a
// served file, where the download server's answer over the whole file is a 200 too and the
// file's stored checksum is right (or zero), the edge's bytes must be the server's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge/module/edge_answer.h"
#include "pe/pe_checksum.h"
#include "pe/pe_headers.h"
#include "pe/pe_tag_plan.h"
#include "serve/download.h"
#include "serve/tag_policy.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

constexpr const char* kEtag = "\"00112233445566778899aabbccddeeff\"";
constexpr const char* kLastModified = "Tue, 15 Dec 2026 01:00:00 GMT";

uint64_t Number(std::string_view text) {
    uint64_t value = 0;
    for (const char c : text) {
        Require(c >= '0' && c <= '9');
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Checks an answer's form and gives its body, the file's spans read from `file` when there
// is one.
std::string CheckAnswer(const edge::Message& out, const std::string_view* file) {
    if (out.Has("fetch")) {
        Require(Number(*out.Find("from")) <= Number(*out.Find("to")));
        return {};
    }
    if (out.Has("restart")) {
        return {};
    }
    const uint64_t length = Number(out.Find("content-length").value_or("0"));
    const uint64_t size = Number(out.Find("size").value_or("0"));
    std::string body;
    bool spans = false;
    for (const edge::Field& field : out.Fields()) {
        if (field.key == "span-held") {
            body += field.value;
            spans = true;
        } else if (field.key == "span-file") {
            const size_t space = field.value.find(' ');
            Require(space != std::string::npos);
            const uint64_t offset = Number(std::string_view(field.value).substr(0, space));
            const uint64_t count = Number(std::string_view(field.value).substr(space + 1));
            Require(count > 0 && offset + count <= size);
            if (file != nullptr) {
                Require(offset + count <= file->size());
                body += file->substr(offset, count);
            }
            spans = true;
        }
    }
    Require(!spans || file == nullptr || body.size() == length);
    return body;
}

void DecideMessage(std::string_view bytes) {
    edge::Message in;
    if (edge::Message::Decode(bytes, in)) {
        CheckAnswer(edge::Decide(in), nullptr);
    }
}

void Serve(const std::string& part, const edge::Message& ask, std::string_view file,
           edge::Message& in) {
    const uint64_t from = Number(*ask.Find("from"));
    const uint64_t to = Number(*ask.Find("to"));
    if (from >= file.size()) {
        in.Add(part + "-status", "416");
        return;
    }
    const uint64_t last = std::min<uint64_t>(to, file.size() - 1);
    in.Add(part + "-status", "206");
    in.Add(part + "-content-range", "bytes " + std::to_string(from) + "-" + std::to_string(last) +
                                        "/" + std::to_string(file.size()));
    in.Add(part + "-etag", kEtag);
    in.Add(part + "-last-modified", kLastModified);
    in.Add(part, file.substr(from, last - from + 1));
}

// The download server's 200 body over the whole file, when it gives one and the edge must
// agree with it.
bool ServerBody(std::string_view file, std::string& body) {
    const ImageView view{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    pe::SignedLayout layout;
    if (!pe::ReadSignedLayout(pe::MemorySource(view), layout)) {
        return false;
    }
    pe::PeHeaders headers;
    if (!pe::ReadPeHeaders(view, headers)) {
        return false;
    }
    const uint32_t stored = headers.checkSum.value;
    const std::vector<uint8_t> bytes(view.data, view.data + view.size);
    if (stored != 0 &&
        stored != pe::ComputePeChecksum(bytes, static_cast<size_t>(layout.checksumField))) {
        return false;
    }
    pe::EditPlan plan;
    if (!pe::PlanTag(layout, "abc", plan)) {
        return false;
    }
    std::vector<uint8_t> edited;
    Require(pe::ReadSpans(plan.spans, pe::MemorySource(view), edited).ok());
    body.assign(edited.begin(), edited.end());
    return true;
}

void DecideServed(uint8_t flags, std::string_view file) {
    edge::Message in;
    in.Add("method", "GET");
    in.Add("target", "/Stub.exe?tag=abc");
    in.Add("boundary", "0123456789abcdef0123");
    const bool ranged = (flags & 2) != 0;
    if (ranged) {
        in.Add("range", "bytes=" + std::to_string(flags) + "-");
    }
    for (int fetches = 0; fetches < 4; ++fetches) {
        const edge::Message out = edge::Decide(in);
        const std::string body = CheckAnswer(out, &file);
        if (!out.Has("fetch")) {
            std::string expected;
            if (!ranged && out.Find("status") == "200" && ServerBody(file, expected)) {
                Require(body == expected);
            }
            return;
        }
        Serve(std::string(*out.Find("fetch")), out, file, in);
    }
    Require(false); // the module kept asking for parts
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        DecideMessage(rest);
    } else {
        DecideServed(data[0], rest);
    }
    return 0;
}
