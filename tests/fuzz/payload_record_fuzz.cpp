// Feeds arbitrary resource bytes to the record reader and the per-record decision, with
// the name buffer on the heap at its exact size so that the sanitizers see any read or
// write outside the resource or the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stub/payload/payload_record.h"
#include "stub/payload/record_plan.h"

namespace {

bool Inside(const void* begin, size_t length, const uint8_t* bytes, size_t size) {
    const auto* first = static_cast<const uint8_t*>(begin);
    return first >= bytes && length <= size &&
           first - bytes <= static_cast<ptrdiff_t>(size - length);
}

// Touches every byte of a view so that ASan checks it lies in the resource.
uint8_t Sum(const void* begin, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(begin);
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

void CheckRecord(const uint8_t* bytes, size_t size) {
    const PayloadRecord record = ParsePayloadRecord(bytes, size);
    if (record.kind != RecordKind::Record) {
        return;
    }
    if (record.nameLength == 0 || record.nameLength > kMaxRecordNameLength ||
        !Inside(record.name, record.nameLength, bytes, size) ||
        !Inside(record.data, record.dataSize, bytes, size) ||
        record.data != bytes + kRecordHeaderSize + record.nameLength) {
        __builtin_trap();
    }
    volatile uint8_t sink = static_cast<uint8_t>(Sum(record.name, record.nameLength) +
                                                 Sum(record.data, record.dataSize));
    (void)sink;
}

void CheckPlan(const uint8_t* bytes, size_t size) {
    std::vector<char> fileName(kRecordNameCapacity);
    const RecordPlan plan = PlanRecord(bytes, size, fileName.data());
    if (plan.step != RecordStep::Write) {
        return;
    }
    const size_t length = std::strlen(fileName.data());
    if (length == 0 || length > kMaxRecordNameLength ||
        !Inside(plan.data, plan.dataSize, bytes, size)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes: libFuzzer's own buffer may have slack behind it.
    const std::vector<uint8_t> resource(data, data + size);
    CheckRecord(resource.data(), resource.size());
    CheckPlan(resource.data(), resource.size());
    return 0;
}
