/*
 * Builds a record in a byte vector: the head function checks the limits and lays out header and
 * name, and the full writer appends the data. Both clear their output first, so a refusal leaves
 * it empty.
 */
#include "stub/payload/payload_writer.h"

#include <algorithm>

#include "stub/payload/payload_record.h"

namespace {

// Shifting makes the result independent of the build machine's byte order: 0x0102 with byteCount 2
// gives 02 01. Higher bytes are dropped silently, so lengths must be range-checked before.
void PutLittleEndian(uint8_t* out, uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

} // namespace

bool WritePayloadRecordHead(std::string_view name, uint64_t fileTime, uint64_t dataSize,
                            std::vector<uint8_t>& head) {
    head.clear();
    if (name.empty() || name.size() > kMaxRecordNameLength || dataSize > kMaxRecordDataSize) {
        return false;
    }
    // Sized first and filled in place: the fields sit at fixed offsets.
    head.resize(kRecordHeaderSize + name.size());
    uint8_t* out = head.data();
    std::copy(kRecordMagic, kRecordMagic + sizeof(kRecordMagic), out);
    PutLittleEndian(out + kReserved1Offset, kReserved1Value, 4);
    PutLittleEndian(out + kReserved2Offset, kReserved2Value, 2);
    PutLittleEndian(out + kFileTimeOffset, fileTime, 8);
    PutLittleEndian(out + kDataSizeOffset, dataSize, 4);
    PutLittleEndian(out + kNameLengthOffset, name.size(), 2);
    std::copy(name.begin(), name.end(), out + kRecordHeaderSize);
    return true;
}

bool WritePayloadRecord(std::string_view name, uint64_t fileTime, const uint8_t* data,
                        size_t dataSize, std::vector<uint8_t>& record) {
    record.clear();
    // An oversized dataSize must reach the head function's refusal without memory being reserved
    // for it first.
    if (static_cast<uint64_t>(dataSize) <= kMaxRecordDataSize) {
        record.reserve(kRecordHeaderSize + name.size() + dataSize);
    }
    if (!WritePayloadRecordHead(name, fileTime, dataSize, record)) {
        return false;
    }
    record.insert(record.end(), data, data + dataSize);
    return true;
}
