// The editable image on its own: read, laid out and written back; what it refuses to open;
// a gap behind the headers taken into them; a section's size kept as its spans are
// appended. And the certificate table as the headers give it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pe/pe_certificates.h"
#include "pe/pe_image.h"
#include "tests/support/pe_test_image.h"

namespace {

using inspecttest::Bytes;
using inspecttest::GetLe32;
using inspecttest::ImageBuilder;
using inspecttest::PutLe;

Bytes LoaderImage(int signatureLength = -1) {
    ImageBuilder builder;
    builder.loaderLayout = true;
    builder.signatureLength = signatureLength;
    builder.items = {{inspecttest::Id(10), inspecttest::Id(1000), Bytes(300, 0x5A)}};
    return builder.Build();
}

// Open, lay out and write into `out`: an image laid out as the layout step lays it out comes
// back as it was. What opening it gave.
pe::Status RoundTrip(const Bytes& image, Bytes& out) {
    const pe::MemorySource source(ImageView{image.data(), image.size()});
    pe::EditableImage editable;
    pe::Status opened = pe::OpenImage(source, editable);
    if (!opened) {
        return opened;
    }
    pe::MemorySink sink(out);
    const pe::Status laidOut = pe::LayOut(editable);
    EXPECT_TRUE(laidOut) << laidOut.sentence();
    const pe::Status written = pe::WriteImage(editable, sink);
    EXPECT_TRUE(written) << written.sentence();
    return opened;
}

TEST(EditableImage, WritesBackWhatItRead) {
    const Bytes image = LoaderImage();
    Bytes out;
    const pe::Status opened = RoundTrip(image, out);
    EXPECT_TRUE(opened) << opened.sentence();
    EXPECT_EQ(out, image);
}

TEST(EditableImage, RefusesWhatANewLayoutWouldBreak) {
    const size_t optional = inspecttest::kPeOffset + 24;
    const struct {
        const char* what;
        std::function<void(Bytes&)> bend;
        pe::Fault fault;
    } cases[] = {
        {"no MZ header", [](Bytes& image) { image[0] = 'X'; }, pe::Fault::NotPeImage},
        {"raw data past the end", [](Bytes& image) { image.resize(image.size() - 0x200); },
         pe::Fault::BadLayout},
        {"bytes behind the last section", [](Bytes& image) { image.resize(image.size() + 8, 1); },
         pe::Fault::BadLayout},
        {"COFF symbols, found by file offset",
         [](Bytes& image) { PutLe(image, inspecttest::kPeOffset + 12, 0x400, 4); },
         pe::Fault::LocatedByOffset},
        {"SizeOfHeaders short of the section table",
         [&](Bytes& image) { PutLe(image, optional + inspecttest::kSizeOfHeadersField, 0, 4); },
         pe::Fault::BadLayout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = LoaderImage();
        c.bend(image);
        Bytes out;
        const pe::Status opened = RoundTrip(image, out);
        EXPECT_EQ(opened.fault(), c.fault);
        EXPECT_FALSE(opened.sentence().empty());
    }
    // A signed image holds its certificate table by file offset, which a layout would move.
    Bytes out;
    EXPECT_EQ(RoundTrip(LoaderImage(0x100), out).fault(), pe::Fault::LocatedByOffset);
}

// The loader maps a file whose first section's raw data starts behind SizeOfHeaders: the
// bytes between are taken into the headers, which the layout then sizes to hold them.
TEST(EditableImage, TakesAGapBehindTheHeadersIntoThem) {
    Bytes image = LoaderImage();
    const size_t sizeOfHeaders = inspecttest::kPeOffset + 24 + inspecttest::kSizeOfHeadersField;
    PutLe(image, sizeOfHeaders, 0x200, 4);
    image[0x300] = 0xAB;
    Bytes out;
    const pe::Status opened = RoundTrip(image, out);
    ASSERT_TRUE(opened) << opened.sentence();
    EXPECT_EQ(GetLe32(out, sizeOfHeaders), inspecttest::kSectionFileOffset);
    EXPECT_EQ(out[0x300], 0xAB);
    EXPECT_EQ(out.size(), image.size());
}

TEST(EditableImage, ASectionKeepsItsSizeAsSpansAreAppended) {
    const Bytes file(100, 7);
    const pe::MemorySource source(ImageView{file.data(), file.size()});
    pe::Content content;
    content.Append(pe::ByteSpan::Of(10, 20, &source));
    content.Append(pe::ByteSpan::Zeros(0)); // nothing, and not kept
    content.Append(pe::ByteSpan::Held({1, 2, 3}));
    content.Append(pe::ByteSpan::Zeros(5));
    EXPECT_EQ(content.Size(), 28u);
    EXPECT_EQ(content.Spans().size(), 3u);
}

TEST(CertificateTable, WhereDataDirectoryFourPutsIt) {
    for (const int signatureLength : {-1, 0x100}) {
        SCOPED_TRACE(signatureLength);
        const Bytes image = LoaderImage(signatureLength);
        pe::PeHeaders headers;
        ASSERT_TRUE(pe::ReadPeHeaders(ImageView{image.data(), image.size()}, headers));
        const pe::CertificateTable table = pe::ReadCertificateTable(headers);
        if (signatureLength < 0) {
            EXPECT_EQ(table.offset, 0u);
            EXPECT_EQ(table.size, 0u);
            continue;
        }
        EXPECT_EQ(table.offset + table.size, image.size());
        EXPECT_EQ(GetLe32(image, table.offset), table.size); // the entry's dwLength
    }
}

} // namespace
