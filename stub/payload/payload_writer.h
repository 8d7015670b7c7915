#pragma once
// Builds PayloadRecord bytes for the packer. Build-machine code, not part of the stub.
#include <cstdint>
#include <string_view>
#include <vector>

// The largest file a record can describe: dataSize is a u32.
constexpr uint64_t kMaxRecordDataSize = 0xFFFFFFFFu;

// The record for one file: magic, reserved1 1, reserved2 0, fileTime (a FILETIME),
// dataSize, nameLength, the name without a NUL, the data. Returns false, leaving `record`
// empty, for a name of 0 or more than 259 bytes or more data than a record describes.
bool WritePayloadRecord(std::string_view name, uint64_t fileTime, const uint8_t* data,
                        size_t dataSize, std::vector<uint8_t>& record);

// The record's header and name alone, for a writer that streams the data behind them.
// The same refusals as WritePayloadRecord.
bool WritePayloadRecordHead(std::string_view name, uint64_t fileTime, uint64_t dataSize,
                            std::vector<uint8_t>& head);
