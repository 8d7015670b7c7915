/*
 * Packs the files of a payload list into numbered record files and writes a resource script that
 * names them. PackPayload first resolves the whole list, then reads each file and builds its
 * record in memory, and only after that writes to the output directory. The records go out before
 * the script, and the dependency file, if asked for, comes last. The first failure ends the run
 * and is returned with its message.
 */
#include "stubtool/packing/pack.h"

#include <vector>

#include "stub/payload/payload_writer.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"

namespace stubtool {

namespace fs = std::filesystem;

namespace {

// One finished record, kept in memory until all the others are built. The ID gives both the file
// name and the resource number.
struct PackedFile {
    int id;
    std::vector<uint8_t> record;
    fs::path source;
};

pe::Status WriteOutputFile(const fs::path& path, const void* bytes, size_t size) {
    const pe::Status written = WriteWholeFile(path, bytes, size);
    if (!written) {
        return pe::Status::Fail("cannot write \"" + path.u8string() + "\": " + written.sentence());
    }
    return pe::Status::Ok();
}

// The record of a resolved file, read whole.
pe::Status PackFile(const PayloadListOptions& options, const PayloadFile& file,
                    std::vector<uint8_t>& record) {
    std::vector<uint8_t> data;
    const pe::Status read = ReadWholeFile(file.source, data);
    if (!read) {
        return pe::Status::Fail(Where(options, file.line) + "cannot read " +
                                Quoted(file.source.u8string()) + ": " + read.sentence());
    }
    // Name and size were checked when the list was resolved, so the writer accepts them.
    WritePayloadRecord(file.name, file.fileTime, data.data(), data.size(), record);
    return pe::Status::Ok();
}

std::string RecordFileName(int id) {
    return std::to_string(id) + ".rec";
}

// One line per record, such as 1000 RCDATA "/out/1000.rec". The generic form of the path has
// forward slashes on Windows too, so no backslash in the quoted string needs escaping.
std::string ResourceScript(const fs::path& outDir, const std::vector<PackedFile>& files) {
    std::string script = "LANGUAGE 0, 0\n";
    for (const auto& file : files) {
        const fs::path recordPath = outDir / RecordFileName(file.id);
        script += std::to_string(file.id) + " RCDATA \"" + recordPath.generic_u8string() + "\"\n";
    }
    return script;
}

pe::Status WriteOutput(const fs::path& outDir, const std::vector<PackedFile>& files) {
    std::error_code created;
    // A directory that already exists is not an error here.
    fs::create_directories(outDir, created);
    if (created) {
        return pe::Status::Fail("cannot create \"" + outDir.u8string() +
                                "\": " + created.message());
    }
    for (const auto& file : files) {
        pe::Status written = WriteOutputFile(outDir / RecordFileName(file.id), file.record.data(),
                                             file.record.size());
        if (!written) {
            return written;
        }
    }
    // Written after the records, so a script from this run names no record that failed to be
    // written.
    const std::string script = ResourceScript(outDir, files);
    return WriteOutputFile(outDir / "payload.rc", script.data(), script.size());
}

} // namespace

pe::Status PackPayload(const PackOptions& options) {
    // The resource script names the records by absolute path inside double quotes.
    const fs::path outDir = fs::absolute(options.outDir).lexically_normal();
    // The file names added to the directory are digits and ".rec", so the directory is the one
    // part of a path that could bring in a quote. It is tested before the list is read.
    if (outDir.generic_u8string().find('"') != std::string::npos) {
        return pe::Status::Fail("output directory " + Quoted(outDir.u8string()) +
                                " holds a double quote, which a resource script cannot name");
    }
    std::vector<PayloadFile> resolved;
    pe::Status packed = ResolvePayloadList(options.list, resolved);
    if (!packed) {
        return packed;
    }
    std::vector<PackedFile> files;
    std::vector<fs::path> sources;
    for (const auto& file : resolved) {
        PackedFile record{file.id, {}, file.source};
        // All records are held at once, so memory use grows with the total size of the payload.
        packed = PackFile(options.list, file, record.record);
        if (!packed) {
            return packed;
        }
        files.push_back(std::move(record));
        sources.push_back(file.source);
    }
    packed = WriteOutput(outDir, files);
    // Returns the failure of the output, or its success when no dependency file was asked for.
    if (!packed || options.depfile.empty()) {
        return packed;
    }
    return WriteDependencyFile(options.depfile, outDir / "payload.rc", options.list, sources);
}

} // namespace stubtool
