/*
 * Reads a PE file into a PeImage and words what was found for people and for JSON. ReadPeImage
 * fails only when the headers cannot be read; trouble in the resource directory is kept as a list
 * of problems beside the resources that were read. ProblemSentence turns such a problem into text,
 * using Where to name the place and the Describe functions to name types and resources. Those
 * functions build on each other, down to DescribeKey, so a resource is named the same way in the
 * messages that use them.
 */
#include "stubtool/inspect/inspect_pe.h"

#include <iterator>
#include <utility>

#include "stubtool/inspect/inspect_text.h"

namespace stubtool {

namespace {

// The part of the directory that `path` has reached after `depth` levels.
std::string Where(const Resource& path, int depth) {
    // The depth tells how many keys of the path are filled in, so only those are named: at depth
    // 2, type 10 and name 1000 give "RT_RCDATA 1000". From depth 3 on the language is added.
    switch (depth) {
    case 0:
        return "the resource directory";
    case 1:
        return "resource type " + DescribeType(path.type);
    case 2:
        return DescribeResource(path);
    default:
        return DescribeResource(path, true);
    }
}

} // namespace

std::string ProblemSentence(const ResourceProblem& problem) {
    const std::string where = Where(problem.path, problem.depth);
    // The first three kinds concern the directory as a whole and leave the place out; the others
    // start with it.
    switch (problem.kind) {
    case ResourceProblem::RootOutsideFile:
        return "the resource directory at RVA " + Hex(problem.rva) + " lies outside the file";
    case ResourceProblem::TooManyEntries:
        return "the resource directory lists more than " + std::to_string(kMaxResourceEntries) +
               " entries; the rest is not read";
    case ResourceProblem::NamesTooLong:
        return "the resource directory's names hold more than " +
               std::to_string(pe::kMaxResourceNameUnits) +
               " characters in all; the rest is not read";
    case ResourceProblem::DirectoryReachedTwice:
        return where + ": its directory at offset " + Hex(problem.offset) +
               " is reached a second time (a loop or a shared directory)";
    case ResourceProblem::DirectoryOutsideFile:
        return where + ": its directory lies outside the file";
    case ResourceProblem::EntriesOutsideFile:
        return where + ": its directory's entries lie outside the file";
    case ResourceProblem::NameOutsideFile:
        return where + ": an entry's name lies outside the file";
    case ResourceProblem::DataWhereDirectoryBelongs:
        return where + ": data stands where a directory belongs";
    case ResourceProblem::DirectoryWhereDataBelongs:
        return where + ": a directory stands where data belongs";
    case ResourceProblem::DataEntryOutsideFile:
        return where + ": its data entry lies outside the file";
    case ResourceProblem::DataOutsideFile:
        return where + ": its " + std::to_string(problem.size) + " bytes at RVA " +
               Hex(problem.rva) + " do not lie within the file";
    }
    // Reached only by a kind without a case above: the sentence is then the bare place.
    return where;
}

// Works from the same kinds as ProblemSentence, so a new kind needs a case in both; without one
// here it is reported as "unknown".
const char* ProblemKindName(ResourceProblem::Kind kind) {
    switch (kind) {
    case ResourceProblem::RootOutsideFile:
        return "root_outside_file";
    case ResourceProblem::TooManyEntries:
        return "too_many_entries";
    case ResourceProblem::NamesTooLong:
        return "names_too_long";
    case ResourceProblem::DirectoryReachedTwice:
        return "directory_reached_twice";
    case ResourceProblem::DirectoryOutsideFile:
        return "directory_outside_file";
    case ResourceProblem::EntriesOutsideFile:
        return "entries_outside_file";
    case ResourceProblem::NameOutsideFile:
        return "name_outside_file";
    case ResourceProblem::DataWhereDirectoryBelongs:
        return "data_where_directory_belongs";
    case ResourceProblem::DirectoryWhereDataBelongs:
        return "directory_where_data_belongs";
    case ResourceProblem::DataEntryOutsideFile:
        return "data_entry_outside_file";
    case ResourceProblem::DataOutsideFile:
        return "data_outside_file";
    }
    return "unknown";
}

pe::Status ReadPeImage(ImageView file, PeImage& image) {
    // Clears whatever the caller's image held, so a reused one keeps nothing from an earlier file
    // and a failed read leaves it at its defaults.
    image = PeImage();
    pe::PeHeaders headers;
    pe::Status read = pe::ReadPeHeaders(file, headers);
    if (!read) {
        return read;
    }
    image.kind = headers.kind;
    // The PE format stores the machine and the subsystem as 16-bit fields, so these casts fit
    // them.
    image.machine = static_cast<uint16_t>(headers.machine.value);
    image.subsystem = static_cast<uint16_t>(headers.subsystem.value);
    image.certificates = pe::ReadCertificateTable(headers);
    pe::ResourceTree tree = pe::ReadResourceTree(file, headers);
    image.resources = std::move(tree.resources);
    image.problems = std::move(tree.problems);
    // Success means that the headers were read; callers must look at image.problems to learn
    // whether the resources are complete.
    return pe::Status::Ok();
}

const char* KnownTypeName(uint16_t id) {
    // The position is the type number, so the null entries at 13, 15 and 18 must stay to keep
    // later names in place. Number 10 gives RT_RCDATA; 77 is past the 25 entries and gives null.
    static const char* const kNames[] = {
        nullptr,     "RT_CURSOR",       "RT_BITMAP",       "RT_ICON", "RT_MENU",
        "RT_DIALOG", "RT_STRING",       "RT_FONTDIR",      "RT_FONT", "RT_ACCELERATOR",
        "RT_RCDATA", "RT_MESSAGETABLE", "RT_GROUP_CURSOR", nullptr,   "RT_GROUP_ICON",
        nullptr,     "RT_VERSION",      "RT_DLGINCLUDE",   nullptr,   "RT_PLUGPLAY",
        "RT_VXD",    "RT_ANICURSOR",    "RT_ANIICON",      "RT_HTML", "RT_MANIFEST",
    };
    return id < std::size(kNames) ? kNames[id] : nullptr;
}

std::string DescribeType(const ResourceKey& type) {
    // Quoting named types keeps them apart from numbered ones: a type whose name is the text
    // RT_ICON reads as type "RT_ICON", while number 3 reads as RT_ICON.
    if (type.isString) {
        return "type " + DescribeKey(type);
    }
    const char* name = KnownTypeName(type.id);
    return name != nullptr ? name : "type " + std::to_string(type.id);
}

std::string DescribeKey(const ResourceKey& key) {
    if (key.isString) {
        // ShownText gets the name before it goes into a message, so the raw text of the file is
        // not joined in directly.
        return "\"" + ShownText(std::u16string_view(key.text)) + "\"";
    }
    return std::to_string(key.id);
}

// Without the language, two resources that differ only in it get the same description.
std::string DescribeResource(const Resource& resource, bool withLanguage) {
    std::string text = DescribeType(resource.type) + " " + DescribeKey(resource.name);
    if (withLanguage) {
        text += " language " + DescribeKey(resource.language);
    }
    return text;
}

} // namespace stubtool
