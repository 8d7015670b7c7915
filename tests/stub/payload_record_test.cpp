/*
 * Checks the payload record format from both ends: hand-made bytes go through the parser and the
 * plan, and the writer's output is compared with fixed bytes and read back. RawRecord builds its
 * bytes without the writer, so a mistake shared by writer and parser cannot hide. A record is a
 * 24-byte little-endian header, then the name, then the data. Parser and plan return pointers into
 * those bytes, which must stay alive while the result is read. Without the full magic a resource
 * is not a record; with it, lengths that do not fit mean damage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/payload_writer.h"
#include "stub/payload/record_plan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Record bytes laid out field by field, independently of the writer, so that each field
// can be bent on its own.
struct RawRecord {
    std::string magic = "oPLD";
    uint32_t reserved1 = 1;
    uint16_t reserved2 = 0;
    uint64_t fileTime = 0x01D9000000000000;
    // Stated separately from data, so a case can make the two disagree; nameLength and name work
    // the same way.
    uint32_t dataSize = 3;
    uint16_t nameLength = 5;
    std::string name = "a.txt";
    std::string data = "abc";
    // Applied last: positive appends that many 'z' bytes, negative drops bytes from the end.
    int sizeChange = 0;

    // The header has the magic at 0, the reserved fields at 4 and 8, the time at 10, the data size
    // at 18 and the name length at 22; the name starts at 24. The default record has 24 + 5 + 3 =
    // 32 bytes.
    Bytes Build() const {
        Bytes out(magic.begin(), magic.end());
        Put(out, reserved1, 4);
        Put(out, reserved2, 2);
        Put(out, fileTime, 8);
        Put(out, dataSize, 4);
        Put(out, nameLength, 2);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        if (sizeChange < 0) {
            out.resize(out.size() - static_cast<size_t>(-sizeChange));
        } else {
            out.insert(out.end(), static_cast<size_t>(sizeChange), 'z');
        }
        return out;
    }

    // Low byte first: 3 in four bytes becomes 3, 0, 0, 0.
    static void Put(Bytes& out, uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
};

// Takes any callable, so it also accepts the capturing lambda in Named, which a function pointer
// would not.
template <typename Change> RawRecord With(Change change) {
    RawRecord raw;
    change(raw);
    return raw;
}

// Sets both lengths from the strings, so they agree, though the record need not be valid: an empty
// name or one of 260 bytes is still built and left for the parser to judge.
RawRecord Named(const std::string& name, const std::string& data) {
    return With([&](RawRecord& r) {
        r.name = name;
        r.nameLength = static_cast<uint16_t>(name.size());
        r.data = data;
        r.dataSize = static_cast<uint32_t>(data.size());
    });
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// 255 + 4 = 259 bytes, the longest name a record takes. The table below uses it during its own
// initialisation, so it must stay above it.
const std::string kLongestName = std::string(255, 'n') + ".txt";

struct ParseCase {
    const char* name;
    Bytes bytes;
    RecordKind kind;
    std::string recordName; // Record only
    std::string recordData;
};

// The magic decides between the two failures: oPL is not a record, while oPLD alone is a damaged
// one. The data size near 4 GiB catches 32-bit sums: 24 + 5 + 0xFFFFFFFF wraps to 28, which would
// seem to fit in the 32 bytes given.
const ParseCase kParseCases[] = {
    {"empty resource", Bytes{}, RecordKind::NotARecord, "", ""},
    {"three bytes of the magic", Text("oPL"), RecordKind::NotARecord, "", ""},
    {"oPLE", With([](RawRecord& r) { r.magic = "oPLE"; }).Build(), RecordKind::NotARecord, "", ""},
    {"oPL and a NUL", With([](RawRecord& r) { r.magic = std::string("oPL\0", 4); }).Build(),
     RecordKind::NotARecord, "", ""},
    {"magic bytes reversed", With([](RawRecord& r) { r.magic = "DLPo"; }).Build(),
     RecordKind::NotARecord, "", ""},
    {"magic bytes swapped", With([](RawRecord& r) { r.magic = "PoLD"; }).Build(),
     RecordKind::NotARecord, "", ""},
    {"upper-case magic", With([](RawRecord& r) { r.magic = "OPLD"; }).Build(),
     RecordKind::NotARecord, "", ""},

    {"plain record", RawRecord{}.Build(), RecordKind::Record, "a.txt", "abc"},
    {"reserved fields and time with any values", With([](RawRecord& r) {
                                                     r.reserved1 = 7;
                                                     r.reserved2 = 0xFFFF;
                                                     r.fileTime = 0;
                                                 }).Build(),
     RecordKind::Record, "a.txt", "abc"},
    {"all header bits set", With([](RawRecord& r) {
                                r.reserved1 = 0xFFFFFFFF;
                                r.fileTime = ~0ull;
                            }).Build(),
     RecordKind::Record, "a.txt", "abc"},
    {"empty file", Named("empty.txt", "").Build(), RecordKind::Record, "empty.txt", ""},
    {"one-byte name", Named("x", "data").Build(), RecordKind::Record, "x", "data"},
    {"259-byte name", Named(kLongestName, "abc").Build(), RecordKind::Record, kLongestName, "abc"},
    {"data with NULs", Named("b.bin", std::string("\0\x01\0", 3)).Build(), RecordKind::Record,
     "b.bin", std::string("\0\x01\0", 3)},
    {"bytes behind the data are ignored", With([](RawRecord& r) { r.sizeChange = 5; }).Build(),
     RecordKind::Record, "a.txt", "abc"},

    {"magic alone", Text("oPLD"), RecordKind::Damaged, "", ""},
    {"header one byte short", With([](RawRecord& r) {
                                  // Empty strings leave just the 24 header bytes, and the size
                                  // change takes one away.
                                  r.name = r.data = "";
                                  r.sizeChange = -1;
                              }).Build(),
     RecordKind::Damaged, "", ""},
    {"data one byte short", With([](RawRecord& r) { r.sizeChange = -1; }).Build(),
     RecordKind::Damaged, "", ""},
    {"name runs past the end", With([](RawRecord& r) {
                                   // There are 29 bytes in all, but a name of 6 would end at 30.
                                   r.dataSize = 0;
                                   r.data = "";
                                   r.nameLength = 6;
                               }).Build(),
     RecordKind::Damaged, "", ""},
    {"empty name", With([](RawRecord& r) {
                       // The lengths fit here, yet a record must have a name.
                       r.nameLength = 0;
                       r.name = "";
                   }).Build(),
     RecordKind::Damaged, "", ""},
    {"260-byte name", Named(kLongestName + "x", "abc").Build(), RecordKind::Damaged, "", ""},
    {"name length 0xFFFF", With([](RawRecord& r) { r.nameLength = 0xFFFF; }).Build(),
     RecordKind::Damaged, "", ""},
    {"data size near 4 GiB", With([](RawRecord& r) { r.dataSize = 0xFFFFFFFF; }).Build(),
     RecordKind::Damaged, "", ""},
    {"data size one past the end", With([](RawRecord& r) { r.dataSize = 4; }).Build(),
     RecordKind::Damaged, "", ""},
};

TEST(PayloadRecord, ParseTable) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.name);
        // A heap block of exactly the resource's size, so a sanitizer sees any overread.
        const Bytes bytes = c.bytes;
        const PayloadRecord record = ParsePayloadRecord(bytes.data(), bytes.size());
        // A mismatch ends the whole test, because the pointers checked below mean nothing for
        // another kind.
        ASSERT_EQ(record.kind, c.kind);
        if (c.kind != RecordKind::Record) {
            continue;
        }
        // Name and data are views into the resource, at their fixed places.
        EXPECT_EQ(record.name, reinterpret_cast<const char*>(bytes.data()) + 24);
        EXPECT_EQ(record.data, bytes.data() + 24 + c.recordName.size());
        EXPECT_EQ(std::string(record.name, record.nameLength), c.recordName);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data), record.dataSize),
                  c.recordData);
    }
}

TEST(PayloadRecord, WorkedExamplePacksIntoThirtyTwoBytes) {
    const std::string abc = "abc";
    Bytes record;
    // Written low byte first, this time becomes the bytes 1 to 8 in order.
    ASSERT_TRUE(WritePayloadRecord("a.txt", 0x0807060504030201, Text(abc).data(), 3, record));
    const Bytes expected = {'o',  'P',  'L',  'D',  1,    0,    0,    0,   0,   0,  0x01,
                            0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 3,   0,   0,  0,
                            5,    0,    'a',  '.',  't',  'x',  't',  'a', 'b', 'c'};
    EXPECT_EQ(record, expected);
}

TEST(PayloadRecord, WriterOutputReadsBack) {
    const struct {
        const char* name;
        std::string fileName;
        std::string data;
    } cases[] = {
        {"text", "OstrelUpdater.exe", "MZ\x90"},
        {"empty file", "empty.txt", ""},
        {"longest name", kLongestName, std::string(1000, '\0')},
        {"name bytes above 0x7F", "\xd6\xd0.txt", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record;
        // For the empty file the data pointer may be null, since it comes from an empty vector.
        ASSERT_TRUE(WritePayloadRecord(c.fileName, 42, Text(c.data).data(), c.data.size(), record));
        EXPECT_EQ(record.size(), 24 + c.fileName.size() + c.data.size());
        const PayloadRecord read = ParsePayloadRecord(record.data(), record.size());
        ASSERT_EQ(read.kind, RecordKind::Record);
        EXPECT_EQ(std::string(read.name, read.nameLength), c.fileName);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data), read.dataSize), c.data);
    }
}

TEST(PayloadRecord, WriterRefusesNamesARecordCannotCarry) {
    for (const std::string& name : {std::string(), kLongestName + "x"}) {
        SCOPED_TRACE(name.size());
        // Old content must be gone after a refusal, so a caller cannot take it for a record.
        Bytes record = {1, 2, 3};
        EXPECT_FALSE(WritePayloadRecord(name, 0, nullptr, 0, record));
        EXPECT_TRUE(record.empty());
    }
}

struct PlanCase {
    const char* name;
    Bytes bytes;
    RecordStep step;
    uint32_t error;
};

// Skip carries error 0: a resource that is not a record is passed over, while damage or a name
// with a path in it stops with an error. The names with a path have consistent lengths, so it is
// the plan that refuses them and not the parser.
const PlanCase kPlanCases[] = {
    {"not a record", Text("MZ\x90\0"), RecordStep::Skip, 0},
    {"damaged record", With([](RawRecord& r) { r.sizeChange = -1; }).Build(), RecordStep::Stop,
     kErrorInvalidData},
    {"empty name", Named("", "abc").Build(), RecordStep::Stop, kErrorInvalidData},
    {"parent directory", Named("..\\x.txt", "abc").Build(), RecordStep::Stop, kErrorInvalidName},
    {"absolute path", Named("C:\\x.txt", "abc").Build(), RecordStep::Stop, kErrorInvalidName},
    {"dot dot", Named("..", "abc").Build(), RecordStep::Stop, kErrorInvalidName},
};

TEST(RecordPlan, DecisionPerResource) {
    for (const auto& c : kPlanCases) {
        SCOPED_TRACE(c.name);
        std::vector<char> fileName(kRecordNameCapacity, 'q');
        const RecordPlan plan = PlanRecord(c.bytes.data(), c.bytes.size(), fileName.data());
        EXPECT_EQ(plan.step, c.step);
        EXPECT_EQ(plan.error, c.error);
    }
}

TEST(RecordPlan, WriteCarriesTheNulTerminatedNameAndTheDataInPlace) {
    for (const std::string& name : {std::string("a.txt"), kLongestName}) {
        SCOPED_TRACE(name.size());
        const Bytes bytes = Named(name, "payload").Build();
        // Exactly the extraction's buffer, so a sanitizer catches a write past it.
        std::vector<char> fileName(kRecordNameCapacity, 'q');
        const RecordPlan plan = PlanRecord(bytes.data(), bytes.size(), fileName.data());
        ASSERT_EQ(plan.step, RecordStep::Write);
        // The buffer was filled with q, so the name ends here only if PlanRecord wrote the NUL
        // itself.
        EXPECT_EQ(std::string(fileName.data()), name);
        EXPECT_EQ(plan.data, bytes.data() + 24 + name.size());
        EXPECT_EQ(plan.dataSize, 7u);
    }
}

// The low 16 bits go under 0x80070000, so 0x12345 loses its upper part and becomes 0x80072345. 0
// stays 0, and 0x80004005, which already has the top bit set, passes unchanged.
TEST(ExtractionResult, Win32ErrorsMapToHresults) {
    const struct {
        uint32_t error;
        uint32_t hresult;
    } cases[] = {{5, 0x80070005},          {0x12345, 0x80072345}, {0, 0},
                 {0x80004005, 0x80004005}, {13, 0x8007000D},      {1813, 0x80070715}};
    for (const auto& c : cases) {
        EXPECT_EQ(HresultFromWin32(c.error), c.hresult) << c.error;
    }
}

} // namespace
