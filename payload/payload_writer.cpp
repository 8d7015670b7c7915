/*
 * Builds one payload record in memory: a fixed header of little-endian numbers, then the name and
 * the data, with no terminator or padding.
 */
#include "payload/payload_writer.h"

#include "payload/payload_record.h"

namespace {

// Lowest byte first: 0x1234 in 4 bytes gives 34 12 00 00.
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

} // namespace

bool WritePayloadRecord(std::string_view name, uint64_t fileTime, const uint8_t* data,
                        size_t dataSize, std::vector<uint8_t>& record) {
    // Cleared before the checks, so a refused record is left empty.
    record.clear();
    if (name.empty() || name.size() > kMaxRecordNameLength ||
        static_cast<uint64_t>(dataSize) > kMaxRecordDataSize) {
        return false;
    }
    record.reserve(kRecordHeaderSize + name.size() + dataSize);
    record.insert(record.end(), kRecordMagic, kRecordMagic + sizeof(kRecordMagic));
    // The order and widths from here on are the format itself.
    AppendLittleEndian(record, kReserved1Value, 4);
    AppendLittleEndian(record, kReserved2Value, 2);
    AppendLittleEndian(record, fileTime, 8);
    AppendLittleEndian(record, dataSize, 4);
    AppendLittleEndian(record, name.size(), 2);
    record.insert(record.end(), name.begin(), name.end());
    record.insert(record.end(), data, data + dataSize);
    return true;
}
