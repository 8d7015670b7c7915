#pragma once
// Whole-file reads and writes for the host tool. On failure `reason` says why, as the
// system puts it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
                   std::string& reason);
bool WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size,
                    std::string& reason);
