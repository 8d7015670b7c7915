#pragma once
// One payload file as it travels in an RT_RCDATA resource: a 24-byte header, the file's
// name and its bytes, packed and little-endian. The reader works in place on the
// resource's bytes and never looks outside them.
#include <cstddef>
#include <cstdint>

constexpr size_t kRecordHeaderSize = 24;
// The name buffer of the extraction: the longest name and its NUL.
constexpr size_t kRecordNameCapacity = 260;
constexpr size_t kMaxRecordNameLength = kRecordNameCapacity - 1;

// Header: magic (4 bytes) at 0, reserved1 (u32) at 4, reserved2 (u16) at 8, fileTime
// (u64) at 10, dataSize (u32) at 18, nameLength (u16) at 22. fileTime and dataSize sit
// off their natural alignment: they are read byte by byte, never through a wider type.
constexpr size_t kReserved1Offset = 4;
constexpr size_t kReserved2Offset = 8;
constexpr size_t kFileTimeOffset = 10;
constexpr size_t kDataSizeOffset = 18;
constexpr size_t kNameLengthOffset = 22;

constexpr uint8_t kRecordMagic[4] = {'o', 'P', 'L', 'D'};
// What the packer writes into the reserved fields, which the stub does not read.
constexpr uint32_t kReserved1Value = 1;
constexpr uint16_t kReserved2Value = 0;

enum class RecordKind {
    NotARecord, // does not begin with "oPLD" (or is shorter than 4 bytes): skipped
    Record,
    Damaged, // begins with "oPLD" but its header or lengths do not fit the resource
};

struct PayloadRecord {
    RecordKind kind = RecordKind::NotARecord;
    // Record only: views into the resource's bytes. The name has no NUL.
    const char* name = nullptr;
    size_t nameLength = 0;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
};

// A record needs a name of 1 to 259 bytes and room for header, name and data; bytes
// behind the data are ignored. reserved1, reserved2 and fileTime are not read.
PayloadRecord ParsePayloadRecord(const uint8_t* bytes, size_t size);
