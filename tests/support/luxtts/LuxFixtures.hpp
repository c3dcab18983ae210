#pragma once
// Writes LuxTTS lexicon (raw DEFLATE) and auxiliary JSON files into a private temporary folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"

namespace sonavex::testing::luxtts {

// Raw DEFLATE (no zlib header) of `data`.
std::string deflateRaw(std::string_view data);

// Raw DEFLATE of `count` copies of `byte`, compressed in a stream (for large outputs).
std::string deflateRepeated(char byte, size_t count);

// An auxiliary file with the given parts; each argument is the JSON text of that key's value.
std::string auxJson(std::string_view phrases = "{}", std::string_view homographs = "{}",
                    std::string_view flagSets = "{}", std::string_view letters = R"({"a":"ˈeɪ"})");

// Letter names a to z, as JSON object text.
std::string letterNamesJson();

class LuxFolder {
public:
    LuxFolder();
    ~LuxFolder();
    LuxFolder(const LuxFolder&) = delete;
    LuxFolder& operator=(const LuxFolder&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path writeRaw(const std::string& name, std::string_view bytes) const;
    // Writes the lexicon text compressed and the aux text as is, and loads them.
    sonavex::luxtts::LuxTtsG2p load(std::string_view lexiconTsv, std::string_view aux) const;

private:
    std::filesystem::path dir_;
};

}  // namespace sonavex::testing::luxtts
