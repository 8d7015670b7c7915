// Arbitrary bytes as a file to inspect: the PE reader, then everything inspect says about
// what it read, in both tag layouts: the text report, the JSON report (parsed back, so it
// must be JSON and ASCII), and the check in both scopes, also with the file's loader rules and
// checksum (which only add violations). Whatever the input, nothing is read outside it and
// what is said stays within the bounds the reports promise.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_json.h"
#include "stubtool/inspect/inspect_model.h"
#include "stubtool/inspect/inspect_pe.h"
#include "stubtool/inspect/inspect_report.h"

namespace stubtool {
namespace {

// Far above what a real stub gives, far below what an unbounded report of a hostile file
// reaches (hundreds of megabytes): the worst case the limits of inspect_model.h allow.
constexpr size_t kMaxTextReport = 1u << 20;
constexpr size_t kMaxJsonReport = 3u << 20;
constexpr size_t kMaxCheck = kMaxSentences * (kMaxSentenceShown + 64) + 64;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void CheckJson(const InspectModel& model, const std::vector<Violation>* violations) {
    const std::string text = ComposeJsonReport(model, "fuzz.exe", violations);
    Require(text.size() <= kMaxJsonReport);
    Require(IsAscii(text));
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    Require(!report.is_discarded() && report.is_object());
    Require(report["problems"].size() <= kMaxSentences);
    for (const auto& problem : report["problems"]) {
        Require(problem["kind"].is_string() && problem["sentence"].is_string());
    }
    Require(report["resources"].size() <= kMaxListed);
    if (violations != nullptr) {
        Require(report["violations"].size() <= kMaxSentences);
        Require((report["check"] == "ok") == violations->empty());
    }
}

void CheckViolations(const PeImage& image, const std::vector<Violation>& violations) {
    // Every reading problem is a violation too, and every violation has its words.
    Require(violations.size() >= image.problems.size());
    for (const Violation& violation : violations) {
        Require(!ViolationSentence(violation).empty());
    }
    Require(ComposeCheck(violations).size() <= kMaxCheck);
}

// The JSON report is parsed back for one tag layout only: the layout changes the tag alone.
void Inspect(const PeImage& image, ImageView file, CertificateField tagField, bool json) {
    const InspectModel model = ModelOf(image, file, tagField);
    Require(ComposeReport(model).size() <= kMaxTextReport);
    if (json) {
        CheckJson(model, nullptr);
    }
    pe::PeHeaders headers;
    const bool readable = pe::ReadPeHeaders(file, headers).ok();
    const pe::MemorySource bytes(file);
    const ImageFile imageFile{headers, bytes};
    for (CheckScope scope : {CheckScope::AnyStub, CheckScope::ProductStub}) {
        const std::vector<Violation> violations = CheckStub(model, scope);
        CheckViolations(image, violations);
        if (readable) {
            const std::vector<Violation> withFile = CheckStub(model, scope, 0, &imageFile);
            CheckViolations(image, withFile);
            Require(withFile.size() >= violations.size());
        }
        if (json && scope == CheckScope::ProductStub) {
            CheckJson(model, &violations);
        }
    }
}

int TestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that ASan sees any read past the file's end.
    const std::vector<uint8_t> bytes(data, data + size);
    const ImageView file{bytes.data(), bytes.size()};
    PeImage image;
    const pe::Status read = ReadPeImage(file, image);
    if (!read) {
        Require(read.fault() == pe::Fault::NotPeImage && !read.sentence().empty());
        return 0;
    }
    for (const Resource& resource : image.resources) {
        Require(
            resource.data == nullptr ||
            (resource.data >= bytes.data() &&
             resource.size <= static_cast<size_t>(bytes.data() + bytes.size() - resource.data)));
    }
    Inspect(image, file, CertificateField::Pe32, true);
    Inspect(image, file, CertificateField::Pe32Plus, false);
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
