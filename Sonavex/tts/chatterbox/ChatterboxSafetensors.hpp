#pragma once
// The safetensors file behind ChatterboxTables: the whole file in memory, its header checked by the shared reader
// (Sonavex/tts/frontend/Safetensors.hpp) before any tensor byte is touched, and F32/F16/I32 tensors copied out (F16
// widened by the bulk half conversion). Every failure but the file read is ChatterboxError::malformedAsset.
// Used only while a table set or voice loads; tests read it directly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"

namespace sonavex {

class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // byte range relative to the data region, begin <= end <= data length
        std::int64_t end = 0;
    };

    explicit SafetensorsFile(const std::filesystem::path& url);
    // Parses bytes as the file `fileName` (the name used in error texts).
    SafetensorsFile(std::string bytes, std::string fileName);

    const Entry& entry(const std::string& name) const;
    std::vector<float> floatValues(const std::string& name) const;
    std::vector<std::int32_t> int32Values(const std::string& name) const;
    ChatterboxTables::Table table(const std::string& name) const;

    const std::map<std::string, Entry>& entries() const { return entries_; }
    std::int64_t dataStart() const { return dataStart_; }

private:
    void parse();
    const unsigned char* bytesOf(const Entry& e) const;

    std::string data_;
    std::string fileName_;
    std::map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 0;
};

}  // namespace sonavex
