#pragma once
// The rules a built stub must keep: the loader's rules of its layout and a checksum that is
// right where it is set, then exactly the string table, manifest, icon and payload
// resources, all in the neutral language, each with the content the stub and the shell
// rely on. Each broken rule is kept as a violation: its kind and the values it names, from
// which the reports word one sentence.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"
#include "stub/payload/working_directory.h"
#include "stubtool/inspect/inspect_model.h"

namespace stubtool {

// Which rules apply: those of any stub, or also those of the product's own stub (the
// updater program as RT_RCDATA 1001, the setup program as 1038, 44 records in all).
enum class CheckScope { AnyStub, ProductStub };

// Beside each kind, the fields of Violation it fills; `values` in the order given.
enum class ViolationKind {
    ReadingProblem,     // problem
    LoaderRule,         // text: the loader problem's own sentence
    ChecksumWrong,      // values: the CheckSum field, the file's checksum
    FileUnreadable,     // text: why the file could not be read to its end
    UnexpectedResource, // resource: a string block, manifest, icon group or icon of another ID
    UnexpectedType,     // key: the type
    MissingType,        // key: the type
    LanguageNotNeutral, // resource
    StringsPastBlock,   // resource
    WrongString,        // values: string ID; text: the string the block holds
    StringBlockMissing, //
    ManifestMissing,    //
    ManifestRule,       // resource; text: the manifest rule's own sentence
    IconGroupMissing,   //
    NotAnIconGroup,     //
    IconCount,          // values: images listed
    IconEntryId,        // values: position, icon ID named
    IconEntryShape,     // values: position, width, height, bits
    IconEntrySize,      // values: position, bytes given, the icon's bytes
    IconNotDib,         // resource
    IconImageShape,     // resource; values: width, height field, bits
    IconPalette,        // resource; values: palette entries
    IconImageSize,      // resource; values: bytes the header describes
    IconMissing,        // values: icon ID
    PayloadNamed,       // resource
    PayloadIdRepeated,  // values: ID
    PayloadIdBelow,     // values: ID
    PayloadIdGap,       // values: first missing ID, the ID after the gap
    NotARecord,         // resource
    DamagedRecord,      // resource
    BytesAfterRecord,   // resource; values: bytes after the data
    ReservedFields,     // resource; values: reserved1, reserved2
    NameRule,           // resource, name, fault
    NameNotInCodePage,  // resource, name; values: code page
    NameClash,          // resource, name, other: the record of the same name
    ProgramMissing,     // values: 0 for the setup program, 1 for the updater program
    ProductCount,       // values: resources in the payload
    ProductProgramId,   // resource: the program's record; values: as ProgramMissing
};

// One broken rule. It points into the model it was found in, which must outlive it.
struct Violation {
    ViolationKind kind = ViolationKind::ReadingProblem;
    const ResourceProblem* problem = nullptr;
    const Resource* resource = nullptr;
    const Resource* other = nullptr;
    ResourceKey key;
    std::array<uint64_t, 4> values{};
    std::u16string text16;
    std::string text;
    std::string_view name; // a record's name, as stored
    NameFault fault = NameFault::None;
};

// The file the model was read from, as the loader and a signature's checksum see it: its
// headers, and its bytes read where they lie, so that a file of any size is summed in a
// small buffer.
struct ImageFile {
    const pe::PeHeaders& headers;
    const pe::ByteSource& bytes;
};

// The image's reading problems first, then the violations; empty when the image keeps every
// rule. With a `file`, the loader's rules and the checksum are checked too, before the
// resources. Payload names follow the packer's rule: ASCII, or with a `nameCodePage`, text
// of that ANSI code page (as `stubtool pack --name-code-page`).
std::vector<Violation> CheckStub(const InspectModel& model, CheckScope scope,
                                 unsigned nameCodePage = 0, const ImageFile* file = nullptr);

// The sentence the reports give for a violation. Names in it are cut (see inspect_text.h).
std::string ViolationSentence(const Violation& violation);

// Its kind's stable name for the JSON report: "wrong_string", or the reading problem's.
const char* ViolationKindName(const Violation& violation);

} // namespace stubtool
