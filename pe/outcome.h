#pragma once
// How the PE library, stubtool and the download server say that something failed: a Status,
// which is fine or holds a fault, the kind a caller branches on, and a sentence for people
// (what a command prints, what the server logs or answers). A function that also makes a
// value gives it through an output parameter and returns its Status.
#include <string>
#include <utility>

namespace pe {

enum class Fault {
    None,
    // Only the sentence tells: what the system said, a line of a list, an option, an entry.
    Failed,
    // The file as a PE image.
    NotPeImage,      // no MZ or PE signature, an unknown optional header, or headers or a
                     // section table outside the file
    Unreadable,      // its bytes could not be read
    LocatedByOffset, // a certificate table, debug data, COFF symbols or line numbers: data
                     // found by its file offset, which a new layout would leave behind
    BadLayout,       // headers short of the section table, raw data past the end or
                     // overlapping, or bytes in no part of the image
    // Moving the resource section to a page multiple in the file.
    NoResourceSection, // no resource directory, or no section with raw data that holds it
    NotPageAligned,    // sections not at page multiples in memory, or a file alignment that
                       // does not divide the page size
    NoRoom,            // the headers and the sections in front cannot take the padding
    BreaksLoaderRules, // the result would break a rule of the loader's
    // Setting an installer tag.
    Unsigned,              // no certificate table
    TableNotLast,          // the certificate table does not end the file
    TableOverlaps,         // it starts within the headers or a section's raw data
    BadCertificate,        // the table is not one entry holding the whole signature
    DerHeader,             // the signature does not start with 0x30 0x82
    OverlappingTag,        // L mod 8 = 5: the tag would cover the signature's last byte
    ForbiddenCharacter,    // a space, a double quote or a NUL in the text
    TooLong,               // longer than the format, or the server, allows
    TooLongForCommandLine, // a line of the stub's could not reach its program whole
    WrongChecksum,         // a stored checksum that cannot be the file's
};

class [[nodiscard]] Status {
  public:
    static Status Ok() { return Status(Fault::None, std::string()); }
    // `fault` is not None.
    static Status Fail(Fault fault, std::string sentence) {
        return Status(fault, std::move(sentence));
    }
    static Status Fail(std::string sentence) { return Fail(Fault::Failed, std::move(sentence)); }

    bool ok() const { return fault_ == Fault::None; }
    explicit operator bool() const { return ok(); }
    Fault fault() const { return fault_; }
    // Empty when fine.
    const std::string& sentence() const { return sentence_; }

  private:
    Status(Fault fault, std::string sentence) : fault_(fault), sentence_(std::move(sentence)) {}

    Fault fault_;
    std::string sentence_;
};

} // namespace pe
