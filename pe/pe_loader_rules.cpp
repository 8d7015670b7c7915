/*
 * Checks laid-out headers against a set of loader rules and words the first one broken.
 * CheckLoaderRules runs the checks from alignment through memory, file and file end to
 * directories, and stops at the first problem, because later checks build on what earlier ones
 * established. A LoaderProblem carries the rule with two numbers, and DescribeLoaderProblem turns
 * them into text. Nothing here changes the headers.
 */
#include "pe/pe_loader_rules.h"

#include "pe/pe_bytes.h"

namespace pe {

namespace {

constexpr uint32_t kMinFileAlignment = 512;
constexpr uint32_t kMaxFileAlignment = 64 * 1024;
// A signer pads the file to this multiple in front of the certificate table.
constexpr uint64_t kCertificateAlignment = 8;

// What expected and actual hold depends on the rule: BadAlignment stores the file and section
// alignments in them, BytesOutsideSections the two ends of a range. Any change here must be
// matched in DescribeLoaderProblem.
LoaderProblem Broken(LoaderRule rule, uint64_t expected, uint64_t actual,
                     const std::string& section = std::string()) {
    LoaderProblem problem;
    problem.rule = rule;
    problem.expected = expected;
    problem.actual = actual;
    problem.section = section;
    return problem;
}

bool IsPowerOfTwo(uint32_t value) {
    // Clearing the lowest set bit leaves nothing of a power of two: 0x200 & 0x1FF is 0, while
    // 0x600 & 0x5FF leaves 0x400. Zero would pass that test, so it is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

LoaderProblem CheckCountsAndAlignment(const PeHeaders& headers) {
    const uint64_t count = headers.sections.size();
    if (count == 0) {
        return Broken(LoaderRule::NoSections, 1, 0);
    }
    if (count > kMaxLoaderSections) {
        return Broken(LoaderRule::TooManySections, kMaxLoaderSections, count);
    }
    const uint32_t file = headers.fileAlignment.value;
    const uint32_t memory = headers.sectionAlignment.value;
    // Must pass before anything is divided by or rounded to an alignment: it proves the file
    // alignment nonzero, and the section alignment with it, as that may not be smaller. The
    // power-of-two test stands first, so the remainder is not taken with zero.
    if (!IsPowerOfTwo(file) || file < kMinFileAlignment || file > kMaxFileAlignment ||
        memory < file || memory % file != 0) {
        return Broken(LoaderRule::BadAlignment, file, memory);
    }
    const uint64_t headerSize = headers.sizeOfHeaders.value;
    if (headerSize < headers.SectionTableEnd()) {
        return Broken(LoaderRule::HeadersTooSmall, headers.SectionTableEnd(), headerSize);
    }
    if (headerSize % file != 0) {
        return Broken(LoaderRule::HeadersNotAligned, AlignUp(headerSize, file), headerSize);
    }
    return LoaderProblem();
}

// Each section where the one before it ends in memory, the first behind the headers, and
// SizeOfImage where the last ends.
LoaderProblem CheckMemory(const PeHeaders& headers) {
    // Kept in 64 bits, so an image that runs past 4 GiB cannot wrap round and match a 32-bit field
    // by chance.
    uint64_t end = AlignUp(headers.sizeOfHeaders.value, headers.sectionAlignment.value);
    for (const SectionHeader& section : headers.sections) {
        // Asks for the exact address, so a gap is refused as much as an overlap. Headers of 0x400
        // bytes with alignment 0x1000 put the first section at 0x1000.
        if (section.virtualAddress.value != end) {
            return Broken(LoaderRule::SectionNotInPlace, end, section.virtualAddress.value,
                          section.name);
        }
        end += headers.SpanOf(section);
    }
    if (headers.sizeOfImage.value != end) {
        return Broken(LoaderRule::ImageSizeWrong, end, headers.sizeOfImage.value);
    }
    return LoaderProblem();
}

// Raw data in table order, each where the last ends, so that every byte up to the end of
// the last lies in the headers or in a section.
LoaderProblem CheckFile(const PeHeaders& headers, uint64_t& end) {
    // Handed back for CheckFileEnd; it is the full end of the raw data only when no problem is
    // returned.
    end = headers.sizeOfHeaders.value;
    const SectionHeader* last = nullptr;
    for (const SectionHeader& section : headers.sections) {
        if (section.sizeOfRawData.value == 0) {
            continue;
        }
        const uint64_t start = section.pointerToRawData.value;
        // Blames the earlier section when its unrounded size explains the mismatch. With alignment
        // 0x200, raw data of 0x1F0 bytes from 0x400 ends at 0x5F0; if the next starts at 0x600,
        // the report names the first with 0x200 expected and 0x1F0 found. An unrounded size that
        // the next section follows directly is let through.
        if (start != end && last != nullptr && end % headers.fileAlignment.value != 0) {
            return Broken(LoaderRule::RawSizeNotAligned,
                          AlignUp(last->sizeOfRawData.value, headers.fileAlignment.value),
                          last->sizeOfRawData.value, last->name);
        }
        if (start != end) {
            return Broken(LoaderRule::RawDataNotInPlace, end, start, section.name);
        }
        end = start + section.sizeOfRawData.value;
        last = &section;
    }
    return LoaderProblem();
}

// Nothing behind the last section's raw data but a certificate table that ends the file.
LoaderProblem CheckFileEnd(const PeHeaders& headers, uint64_t end, uint64_t fileSize) {
    const DataDirectory table = headers.Directory(kCertificateDirectory);
    if (table.size.value == 0) {
        return fileSize == end ? LoaderProblem()
                               : Broken(LoaderRule::BytesOutsideSections, end, fileSize);
    }
    // For this directory the address is a file offset, so it can be compared with end directly.
    const uint64_t start = table.virtualAddress.value;
    // The table may start a few bytes late because of its padding: for raw data ending at 0x1004,
    // any start from 0x1004 to 0x1008 is taken. It must also reach exactly to the end of the file.
    const bool inPlace = start >= end && start <= AlignUp(end, kCertificateAlignment) &&
                         start + table.size.value == fileSize;
    return inPlace ? LoaderProblem() : Broken(LoaderRule::BytesOutsideSections, end, start);
}

// Every data directory but the certificate table (a file offset) within the headers or
// within one section's memory.
LoaderProblem CheckDirectories(const PeHeaders& headers) {
    for (uint32_t index = 0; index < headers.directories.size(); ++index) {
        const DataDirectory& directory = headers.directories[index];
        const uint64_t rva = directory.virtualAddress.value;
        const uint64_t end = rva + directory.size.value;
        // A directory wholly inside the headers needs no section. One that starts there but runs
        // on does not pass here, and SectionAt finds no section for it, as CheckMemory has put
        // them all behind the headers.
        if (index == kCertificateDirectory || rva == 0 || end <= headers.sizeOfHeaders.value) {
            continue;
        }
        const SectionHeader* section = headers.SectionAt(directory.virtualAddress.value);
        // The end must fall in the same section as the start. In a section at 0x2000 spanning
        // 0x1000, a directory at 0x2F00 of 0x200 bytes ends at 0x3100 and is refused, even if
        // another section follows at 0x3000.
        if (section == nullptr || end > section->virtualAddress.value + headers.SpanOf(*section)) {
            LoaderProblem problem = Broken(LoaderRule::DirectoryOutsideSection, 0, rva);
            // The index travels in a field of its own, as no expected address exists for this
            // rule.
            problem.directory = index;
            return problem;
        }
    }
    return LoaderProblem();
}

std::string Number(uint64_t value) {
    return std::to_string(value);
}

} // namespace

LoaderProblem CheckLoaderRules(const PeHeaders& headers, uint64_t fileSize) {
    LoaderProblem problem = CheckCountsAndAlignment(headers);
    // Each check runs only while no rule is broken, so the result is the earliest problem and not
    // a full list.
    if (problem.rule == LoaderRule::None) {
        problem = CheckMemory(headers);
    }
    uint64_t end = 0;
    if (problem.rule == LoaderRule::None) {
        problem = CheckFile(headers, end);
    }
    if (problem.rule == LoaderRule::None) {
        problem = CheckFileEnd(headers, end, fileSize);
    }
    if (problem.rule == LoaderRule::None) {
        problem = CheckDirectories(headers);
    }
    return problem;
}

std::string DescribeLoaderProblem(const LoaderProblem& problem) {
    const std::string section = "section \"" + problem.section + "\"";
    // There is no default case, so a compiler that warns about unhandled enumerators can point to
    // a rule added without words; the return behind the switch serves values outside the
    // enumeration.
    switch (problem.rule) {
    case LoaderRule::None:
        return "the image keeps the loader's rules";
    case LoaderRule::NoSections:
        return "the image has no sections";
    case LoaderRule::TooManySections:
        return "the image has " + Number(problem.actual) + " sections, more than the " +
               Number(problem.expected) + " the Windows loader takes";
    case LoaderRule::BadAlignment:
        return "the file alignment " + Number(problem.expected) + " and section alignment " +
               Number(problem.actual) + " are not ones the loader takes";
    case LoaderRule::HeadersTooSmall:
        return "SizeOfHeaders is " + Number(problem.actual) +
               ", short of the section table's end at " + Number(problem.expected);
    case LoaderRule::HeadersNotAligned:
        return "SizeOfHeaders is " + Number(problem.actual) +
               ", not a multiple of the file alignment";
    case LoaderRule::SectionNotInPlace:
        return section + " starts at RVA " + Number(problem.actual) +
               " where the sections before it end at " + Number(problem.expected);
    case LoaderRule::ImageSizeWrong:
        return "SizeOfImage is " + Number(problem.actual) + " where the sections end at " +
               Number(problem.expected);
    case LoaderRule::RawDataNotInPlace:
        return "the raw data of " + section + " starts at file offset " + Number(problem.actual) +
               " where the parts of the file before it end at " + Number(problem.expected);
    case LoaderRule::RawSizeNotAligned:
        return "the raw size of " + section + " is " + Number(problem.actual) +
               ", leaving bytes up to the file alignment in no section";
    case LoaderRule::BytesOutsideSections:
        return "the file holds bytes from offset " + Number(problem.expected) + " to " +
               Number(problem.actual) + " that lie in no section";
    case LoaderRule::DirectoryOutsideSection:
        return "data directory " + Number(problem.directory) + " (RVA " + Number(problem.actual) +
               ") does not lie within one section";
    }
    return "unknown rule";
}

} // namespace pe
