/*
 * Writes the text report and the check result from data already decoded, reading no files and
 * changing nothing in the model. ComposeReport joins the sections in a fixed order; each section
 * is a string that ends its own lines, so the parts are simply appended. Lists show a bounded
 * number of entries and then say how many were left out, which keeps the output small for a file
 * with a huge directory. In the resources section one Budget is passed by reference through types,
 * languages and names, so what one type uses is gone for the next.
 */
#include "stubtool/inspect/inspect_report.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "stubtool/inspect/inspect_text.h"

namespace stubtool {

namespace {

std::string Line(std::string_view label, const std::string& value) {
    std::string line(label);
    // Values start in column 13. The resize would also cut a longer label, so labels must stay
    // under 12 characters to keep a blank; the sections that write "none" themselves use the same
    // width.
    line.resize(12, ' ');
    return line + value + "\n";
}

// The text and at least one blank, filling `width` columns.
std::string Padded(std::string text, size_t width) {
    // In 6 columns "1000" gets two blanks; "1234567" gets one and pushes the rest of its line to
    // the right, since the text is not cut.
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

// "  and 17950 more\n" after a list of `count` entries that showed `limit`; nothing when it
// showed them all.
std::string MoreLine(size_t count, size_t limit, std::string_view indent = "  ") {
    // The early return also keeps the unsigned subtraction below from wrapping when there are
    // fewer entries than the limit.
    if (count <= limit) {
        return "";
    }
    return std::string(indent) + "and " + std::to_string(count - limit) + " more\n";
}

// What the resources section may still show: each run of names, each language after a
// type's first and each type takes one.
class Budget {
  public:
    bool Take() {
        // Stopping at zero keeps the unsigned counter from wrapping, so once one call fails, later
        // calls fail too.
        if (left_ == 0) {
            return false;
        }
        --left_;
        return true;
    }

  private:
    size_t left_ = kMaxNameRuns;
};

// The names in file order, runs of consecutive numbers joined: "1-6", "1000-1043, 2000";
// ", and N more" for those the budget leaves out.
std::string NameList(const std::vector<const ResourceKey*>& names, Budget& budget) {
    std::string list;
    size_t i = 0;
    // The size is tested before Take, so the end of the list does not cost a run.
    for (; i < names.size() && budget.Take(); ++i) {
        size_t last = i;
        // Grows the run while the next name is a number exactly one higher; a gap, a repeated
        // number or a text name ends it. For 5, 6, 7, 9 the first run ends at position 2 and gives
        // "5-7", then 9 stands alone.
        while (last + 1 < names.size() && !names[i]->isString && !names[last + 1]->isString &&
               names[last + 1]->id == names[last]->id + 1) {
            ++last;
        }
        list += (list.empty() ? "" : ", ") + DescribeKey(*names[i]);
        if (last > i) {
            list += "-" + DescribeKey(*names[last]);
        }
        // Moves to the end of the run; the loop's own step then goes to the first name after it.
        i = last;
    }
    // Counts names, not runs. If the budget was spent before the first name, the list is just "and
    // N more", without a comma.
    if (i < names.size()) {
        list += (list.empty() ? "and " : ", and ") + std::to_string(names.size() - i) + " more";
    }
    return list;
}

// "1000-1043 (language 0)", joined by "; " when the type uses several languages.
std::string NamesByLanguage(const TypeSummary& type, Budget& budget) {
    std::string text;
    for (size_t i = 0; i < type.languages.size(); ++i) {
        // The first language takes nothing because the type has already paid for its line. When
        // the budget ends, the current language counts among those left out: stopping at position
        // 2 of 5 reports 3 more.
        if (i > 0 && !budget.Take()) {
            return text + "; and " + std::to_string(type.languages.size() - i) + " more languages";
        }
        const LanguageNames& language = type.languages[i];
        text += (text.empty() ? "" : "; ") + NameList(language.names, budget) + " (language " +
                DescribeKey(*language.language) + ")";
    }
    return text;
}

// One line per type: "RT_RCDATA (10)" and its names for each language it uses.
std::string ResourceTypes(const InspectModel& model) {
    if (model.types.empty()) {
        return "resources:  none\n";
    }
    std::string text = "resources:\n";
    Budget budget;
    for (size_t i = 0; i < model.types.size(); ++i) {
        // One Budget serves the whole section, so a type with many scattered names can use up what
        // later types would need. The type that finds nothing left is counted in the remainder.
        if (!budget.Take()) {
            return text + "  and " + std::to_string(model.types.size() - i) + " more types\n";
        }
        const ResourceKey& type = *model.types[i].type;
        std::string label = DescribeType(type);
        if (!type.isString) {
            label += " (" + std::to_string(type.id) + ")";
        }
        text += "  " + Padded(label, 20) + NamesByLanguage(model.types[i], budget) + "\n";
    }
    return text;
}

std::string PayloadLine(const PayloadItem& item) {
    const Resource& resource = *item.resource;
    const std::string id = Padded(DescribeKey(resource.name), 6);
    const std::string size = std::to_string(resource.size) + " bytes\n";
    switch (item.kind) {
    case PayloadKind::Unreadable:
        return "  " + id + "unreadable\n";
    case PayloadKind::NotARecord:
        return "  " + id + "not a record, " + size;
    case PayloadKind::Damaged:
        return "  " + id + "damaged record, " + size;
    // The only kind that goes on past the switch; the fields of the record are read for no other
    // kind.
    case PayloadKind::Record:
        break;
    }
    // A record's name is at most kMaxRecordNameLength bytes, so it is shown whole.
    const PayloadRecord& record = item.record;
    const std::string name = EscapeForDisplay(std::string_view(record.name, record.nameLength));
    // The size here is the one the record gives for its data, while the lines above give the size
    // of the whole resource.
    return "  " + id + "record  " + Padded(name, 29) + std::to_string(record.dataSize) + " bytes\n";
}

std::string Payload(const InspectModel& model) {
    if (model.payload.empty()) {
        return "payload:    none\n";
    }
    std::string text = "payload (RT_RCDATA):\n";
    for (size_t i = 0; i < Shown(model.payload.size(), kMaxListed); ++i) {
        text += PayloadLine(model.payload[i]);
    }
    return text + MoreLine(model.payload.size(), kMaxListed);
}

// The blocks that hold strings under their IDs: numbered from 1, and decoded.
bool Listable(const StringBlockItem& block) {
    const ResourceKey& name = block.resource->name;
    // Block 0 is refused because string IDs are computed from the block number minus one, which
    // would make them negative.
    return block.decoded && !name.isString && name.id != 0;
}

std::string Strings(const InspectModel& model) {
    std::string text;
    size_t count = 0;
    // The walk goes on after the limit is reached, since the strings beyond it still have to be
    // counted for the closing line.
    for (const StringBlockItem& block : model.stringBlocks) {
        if (!Listable(block)) {
            continue;
        }
        for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
            const StringSpan& span = block.layout[i];
            // The order matters: empty strings are skipped before the count goes up, and strings
            // past the limit are counted but not shown. With 300 strings, 256 are listed and the
            // count ends at 300, giving "and 44 more".
            if (span.length == 0 || ++count > kMaxListed) {
                continue;
            }
            // Each block covers 16 consecutive IDs, with block 1 starting at 0. Position 3 in
            // block 459 is 458 * 16 + 3 = 7331.
            const int id = (block.resource->name.id - 1) * kStringsPerBlock + i;
            // Asks for one unit more than is shown, so ShownText can tell that a string is too
            // long without the whole of it being copied. The length printed is still the full one
            // from the span.
            text += "  " + Padded(std::to_string(id), 6) + "\"" +
                    ShownText(block.Text(i, kMaxTextShown + 1), kMaxTextShown) + "\" (" +
                    std::to_string(span.length) + " characters)\n";
        }
    }
    return text.empty() ? "strings:    none\n" : "strings:\n" + text + MoreLine(count, kMaxListed);
}

// The manifest as indented lines, up to kMaxManifestShown bytes.
std::string ManifestLines(std::string_view manifest) {
    bool cut = false;
    std::string_view bytes = FirstBytes(manifest, kMaxManifestShown, cut);
    // Taken before the loop, which uses up bytes as it goes.
    const size_t left = manifest.size() - bytes.size();
    std::string text;
    while (!bytes.empty()) {
        // Without a newline find gives npos, which min turns into the rest of the text.
        const size_t end = std::min(bytes.find('\n'), bytes.size());
        std::string_view line = bytes.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        text += "    " + EscapeForDisplay(line) + "\n";
        // Steps over the newline as well, but not past the end, where remove_prefix would be
        // undefined. For "a\r\nb" the first turn prints "a" and removes 3 bytes; the second prints
        // "b" and removes 1 rather than 2. A final newline adds no empty line.
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return cut ? text + "    and " + std::to_string(left) + " more bytes\n" : text;
}

std::string Manifests(const InspectModel& model) {
    if (model.manifests.empty()) {
        return "manifest:   none\n";
    }
    std::string text;
    for (size_t i = 0; i < Shown(model.manifests.size(), kMaxBlocks); ++i) {
        const ManifestItem& manifest = model.manifests[i];
        const Resource& resource = *manifest.resource;
        // This size is that of the resource, so it includes a byte order mark that the text below
        // leaves out.
        text += "manifest (" + DescribeResource(resource) + ", " + std::to_string(resource.size) +
                " bytes):\n";
        // Tests the data, not the text, because a readable manifest may be empty and then prints
        // no lines.
        text += resource.data != nullptr ? ManifestLines(manifest.text) : "    unreadable\n";
    }
    return text + MoreLine(model.manifests.size(), kMaxBlocks, "manifest:   ");
}

std::string IconImageText(const IconItem* icon) {
    // An icon that no resource provides and one whose bytes could not be read both count as
    // missing; this must come before info is used.
    if (icon == nullptr || icon->resource->data == nullptr) {
        return "missing";
    }
    const IconImageInfo& info = icon->info;
    const std::string size = std::to_string(icon->resource->size) + " bytes";
    switch (info.format) {
    case IconFormat::Png:
        return "PNG image, " + size;
    case IconFormat::Unknown:
        return "unknown format, " + size;
    case IconFormat::Dib:
        break;
    }
    // In an icon the DIB header's height covers the colour image and the mask below it, so a
    // stored 64 means an icon 32 high.
    return "DIB " + std::to_string(info.width) + " x " + std::to_string(info.heightField / 2) +
           " at " + std::to_string(info.bitCount) + " bits (" + std::to_string(info.headerSize) +
           "-byte header), " + size;
}

std::string IconGroup(const InspectModel& model, const IconGroupItem& group) {
    std::string text = "icon (" + DescribeResource(*group.resource) + "):\n";
    // Entry and count mean something only for a decoded group, so this return has to come before
    // the loop.
    if (!group.decoded) {
        return text + "  not an icon group\n";
    }
    for (size_t i = 0; i < Shown(group.count, kMaxListed); ++i) {
        const IconGroupEntry entry = group.Entry(i);
        // The size and depth printed first are what the group claims; IconImageText adds what the
        // image itself says, so a mismatch shows on one line. An ID without an RT_ICON gives
        // "missing".
        text += "  RT_ICON " + Padded(std::to_string(entry.iconId), 3) +
                Padded(std::to_string(entry.width) + " x " + std::to_string(entry.height) + " at " +
                           std::to_string(entry.bitCount) + " bits",
                       20) +
                IconImageText(model.FindIcon(entry.iconId)) + "\n";
    }
    return text + MoreLine(group.count, kMaxListed);
}

std::string Icons(const InspectModel& model) {
    // Only groups are looked at: a file with RT_ICON images but no group reports none here, though
    // the images appear under resources.
    if (model.iconGroups.empty()) {
        return "icon:       none\n";
    }
    std::string text;
    for (size_t i = 0; i < Shown(model.iconGroups.size(), kMaxBlocks); ++i) {
        text += IconGroup(model, model.iconGroups[i]);
    }
    return text + MoreLine(model.iconGroups.size(), kMaxBlocks, "icon:       ");
}

// Only the problems shown are worded: a hostile file has tens of thousands.
std::string Problems(const std::vector<ResourceProblem>& problems) {
    // Unlike the other sections, this one vanishes when there is nothing to tell.
    if (problems.empty()) {
        return "";
    }
    std::string text = "problems:\n";
    for (size_t i = 0; i < Shown(problems.size(), kMaxSentences); ++i) {
        text += "  " + ShownSentence(ProblemSentence(problems[i])) + "\n";
    }
    return text + MoreLine(problems.size(), kMaxSentences);
}

std::string DescribeSignature(const InspectModel& model) {
    const CertificateTable& table = model.image->certificates;
    if (model.signature == SignatureState::None) {
        return Line("signature:", "none (no certificate table)");
    }
    // None was handled above, so a state other than Present here means a table that does not fit
    // in the file.
    const bool inFile = model.signature == SignatureState::Present;
    return Line("signature:", std::string(inFile ? "present" : "broken") +
                                  " (certificate table of " + std::to_string(table.size) +
                                  " bytes at file offset " + Hex(table.offset) +
                                  (inFile ? ")" : ", beyond the end of the file)"));
}

std::string DescribeTag(const InspectModel& model) {
    switch (model.tag) {
    case TagState::Present:
        return Line("tag:", "\"" + ShownText(model.tagText, kMaxTextShown) + "\"");
    case TagState::Ignored:
        return Line("tag:", "present, but the stub ignores it (a blank or a double quote in it, "
                            "or a length of " +
                                std::to_string(kMaxTagLength + 1) + ")");
    case TagState::None:
        break;
    }
    return Line("tag:", "none");
}

} // namespace

// The model's image pointer must be set and still valid, as the header fields, the certificate
// table and the problems are read through it.
std::string ComposeReport(const InspectModel& model) {
    const PeImage& image = *model.image;
    std::string report =
        Line("kind:", std::string(KindName(image.kind)) + ", machine " + Hex(image.machine, 4) +
                          " (" + MachineName(image.machine) + ")");
    report += Line("subsystem:",
                   std::to_string(image.subsystem) + " (" + SubsystemName(image.subsystem) + ")");
    report += ResourceTypes(model);
    report += Payload(model);
    report += Strings(model);
    report += Manifests(model);
    report += Icons(model);
    report += DescribeSignature(model);
    report += DescribeTag(model);
    report += Problems(image.problems);
    return report;
}

std::string ComposeCheck(const std::vector<Violation>& violations) {
    std::string text;
    for (size_t i = 0; i < Shown(violations.size(), kMaxSentences); ++i) {
        text += "violation: " + ShownSentence(ViolationSentence(violations[i])) + "\n";
    }
    if (violations.size() > kMaxSentences) {
        text += "and " + std::to_string(violations.size() - kMaxSentences) + " more violations\n";
    }
    // The verdict depends on the full list, not on the sentences shown, and is the last line. With
    // 40 violations, 32 are worded, then come "and 8 more violations" and "check: failed"; with
    // none, the text is only "check: ok".
    return text + "check: " + (violations.empty() ? "ok" : "failed") + "\n";
}

} // namespace stubtool
