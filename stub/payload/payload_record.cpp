/*
 * Sorts a resource's bytes into no record, damaged or usable by testing magic, header size, name
 * length and total room in that order, so no field is read before the size is known to cover it.
 */
#include "stub/payload/payload_record.h"

namespace {

uint32_t ReadU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t ReadU16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

bool StartsWithMagic(const uint8_t* bytes, size_t size) {
    if (size < sizeof(kRecordMagic)) {
        return false;
    }
    for (size_t i = 0; i < sizeof(kRecordMagic); ++i) {
        if (bytes[i] != kRecordMagic[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

PayloadRecord ParsePayloadRecord(const uint8_t* bytes, size_t size) {
    PayloadRecord record;
    if (!StartsWithMagic(bytes, size)) {
        return record;
    }
    // The magic has matched, so each early return below reports damage, with the views still null.
    record.kind = RecordKind::Damaged;
    if (size < kRecordHeaderSize) {
        return record;
    }
    const uint32_t dataSize = ReadU32(bytes + kDataSizeOffset);
    const uint16_t nameLength = ReadU16(bytes + kNameLengthOffset);
    if (nameLength == 0 || nameLength > kMaxRecordNameLength) {
        return record;
    }
    // Subtracting keeps the test free of overflow whatever width size_t has.
    const size_t afterHeader = size - kRecordHeaderSize;
    // With size 40 and nameLength 10, afterHeader is 16 and dataSize may be at most 6. The first
    // test keeps the second's subtraction from wrapping.
    if (afterHeader < nameLength || afterHeader - nameLength < dataSize) {
        return record;
    }
    record.kind = RecordKind::Record;
    record.name = reinterpret_cast<const char*>(bytes + kRecordHeaderSize);
    record.nameLength = nameLength;
    record.data = bytes + kRecordHeaderSize + nameLength;
    record.dataSize = dataSize;
    return record;
}
