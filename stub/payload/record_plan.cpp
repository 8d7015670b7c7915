#include "stub/payload/record_plan.h"

#include "stub/common/error_codes.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/working_directory.h"

namespace {

RecordPlan Stop(uint32_t error) {
    RecordPlan plan;
    plan.step = RecordStep::Stop;
    plan.error = error;
    return plan;
}

} // namespace

RecordPlan PlanRecord(const uint8_t* bytes, size_t size, char* fileName) {
    const PayloadRecord record = ParsePayloadRecord(bytes, size);
    if (record.kind == RecordKind::NotARecord) {
        return RecordPlan{};
    }
    if (record.kind == RecordKind::Damaged) {
        return Stop(kErrorInvalidData);
    }
    // The build never stores such a name; refusing one here keeps every file that a record
    // can create inside the working directory, and never lets one open a device.
    if (FindNameFault(record.name, record.nameLength) != NameFault::None) {
        return Stop(kErrorInvalidName);
    }
    for (size_t i = 0; i < record.nameLength; ++i) {
        fileName[i] = record.name[i];
    }
    fileName[record.nameLength] = '\0';
    RecordPlan plan;
    plan.step = RecordStep::Write;
    plan.data = record.data;
    plan.dataSize = record.dataSize;
    return plan;
}
