#pragma once
// What the extraction does with one RT_RCDATA resource, decided without touching a file.
#include <cstddef>
#include <cstdint>

enum class RecordStep {
    Skip,  // not a record: no file, go on with the next resource
    Write, // create the named file in the current directory and write the data
    Stop,  // damaged record or unsafe name: stop the extraction with `error`
};

struct RecordPlan {
    RecordStep step = RecordStep::Skip;
    uint32_t error = 0;            // Stop: 13 (ERROR_INVALID_DATA) or 123 (ERROR_INVALID_NAME)
    const uint8_t* data = nullptr; // Write: the file's bytes, in place in the resource
    uint32_t dataSize = 0;
};

// On Write, `fileName` (kRecordNameCapacity bytes) holds the record's name and a NUL.
RecordPlan PlanRecord(const uint8_t* bytes, size_t size, char* fileName);
