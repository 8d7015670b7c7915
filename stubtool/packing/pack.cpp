#include "stubtool/packing/pack.h"

#include <vector>

#include "stub/payload/payload_writer.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"

namespace fs = std::filesystem;

namespace {

struct PackedFile {
    int id;
    std::vector<uint8_t> record;
    fs::path source;
};

bool WriteOutputFile(const fs::path& path, const void* bytes, size_t size, std::string& error) {
    std::string reason;
    if (WriteWholeFile(path, bytes, size, reason)) {
        return true;
    }
    error = "cannot write \"" + path.u8string() + "\": " + reason;
    return false;
}

// The record of a resolved file, read whole.
bool PackFile(const PayloadListOptions& options, const PayloadFile& file,
              std::vector<uint8_t>& record, std::string& error) {
    std::vector<uint8_t> data;
    std::string reason;
    if (!ReadWholeFile(file.source, data, reason)) {
        error = Where(options, file.line) + "cannot read " + Quoted(file.source.u8string()) + ": " +
                reason;
        return false;
    }
    // Name and size were checked when the list was resolved, so the writer accepts them.
    return WritePayloadRecord(file.name, file.fileTime, data.data(), data.size(), record);
}

std::string RecordFileName(int id) {
    return std::to_string(id) + ".rec";
}

std::string ResourceScript(const fs::path& outDir, const std::vector<PackedFile>& files) {
    std::string script = "LANGUAGE 0, 0\n";
    for (const auto& file : files) {
        const fs::path recordPath = outDir / RecordFileName(file.id);
        script += std::to_string(file.id) + " RCDATA \"" + recordPath.generic_u8string() + "\"\n";
    }
    return script;
}

bool WriteOutput(const fs::path& outDir, const std::vector<PackedFile>& files, std::string& error) {
    std::error_code created;
    fs::create_directories(outDir, created);
    if (created) {
        error = "cannot create \"" + outDir.u8string() + "\": " + created.message();
        return false;
    }
    for (const auto& file : files) {
        if (!WriteOutputFile(outDir / RecordFileName(file.id), file.record.data(),
                             file.record.size(), error)) {
            return false;
        }
    }
    const std::string script = ResourceScript(outDir, files);
    return WriteOutputFile(outDir / "payload.rc", script.data(), script.size(), error);
}

} // namespace

bool PackPayload(const PackOptions& options, std::string& error) {
    // The resource script names the records by absolute path inside double quotes.
    const fs::path outDir = fs::absolute(options.outDir).lexically_normal();
    if (outDir.generic_u8string().find('"') != std::string::npos) {
        error = "output directory " + Quoted(outDir.u8string()) +
                " holds a double quote, which a resource script cannot name";
        return false;
    }
    std::vector<PayloadFile> resolved;
    if (!ResolvePayloadList(options.list, resolved, error)) {
        return false;
    }
    std::vector<PackedFile> files;
    std::vector<fs::path> sources;
    for (const auto& file : resolved) {
        PackedFile packed{file.id, {}, file.source};
        if (!PackFile(options.list, file, packed.record, error)) {
            return false;
        }
        files.push_back(std::move(packed));
        sources.push_back(file.source);
    }
    if (!WriteOutput(outDir, files, error)) {
        return false;
    }
    return options.depfile.empty() || WriteDependencyFile(options.depfile, outDir / "payload.rc",
                                                          options.list, sources, error);
}
