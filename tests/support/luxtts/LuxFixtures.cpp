/*
 * Test helpers that compress text as raw DEFLATE with zlib, assemble auxiliary JSON text, and
 * write files into a temporary folder that LuxFolder creates and deletes. load ties these
 * together: it compresses the lexicon, writes both files and builds a LuxTtsG2p from their paths.
 */
#include "tests/support/luxtts/LuxFixtures.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "Platform/system/Files.hpp"

namespace sonavex::testing::luxtts {

std::string deflateRaw(std::string_view data) {
    z_stream zs{};
    // Window bits of -15 make zlib emit a raw stream with no header or checksum; level 9
    // compresses hardest.
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // deflateBound sizes the buffer so that one Z_FINISH call completes the stream, and resize
    // then trims it to total_out.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string deflateRepeated(char byte, size_t count) {
    z_stream zs{};
    // Level 1 and a single 1 MiB input chunk fed repeatedly keep input memory small for huge
    // counts; a count of 0 still runs one Z_FINISH pass and yields an empty stream.
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    const std::string chunk(1 << 20, byte);
    std::string out;
    char buffer[1 << 16];
    size_t left = count;
    int flush = Z_NO_FLUSH;
    do {
        const size_t n = std::min(left, chunk.size());
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = static_cast<uInt>(n);
        // Output is drained in 64 KiB pieces; a completely filled buffer means more may be
        // pending, so the loop repeats until space is left over.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            deflate(&zs, flush);
            out.append(buffer, sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

std::string auxJson(std::string_view phrases, std::string_view homographs, std::string_view flagSets,
                    std::string_view letters) {
    // Arguments are pasted in unescaped, so each must already be valid JSON text.
    return "{\"phrases\":" + std::string(phrases) + ",\"homographs\":" + std::string(homographs) +
           ",\"flag_sets\":" + std::string(flagSets) + ",\"letters\":" + std::string(letters) + "}";
}

std::string letterNamesJson() {
    return R"({"a":"ˈeɪ","b":"bˈiː","c":"sˈiː","d":"dˈiː","e":"ˈiː","f":"ˈɛf","g":"dʒˈiː","h":"ˈeɪtʃ","i":"ˈaɪ",)"
           R"("j":"dʒˈeɪ","k":"kˈeɪ","l":"ˈɛl","m":"ˈɛm","n":"ˈɛn","o":"ˈoʊ","p":"pˈiː","q":"kjˈuː","r":"ˈɑːɹ",)"
           R"("s":"ˈɛs","t":"tˈiː","u":"jˈuː","v":"vˈiː","w":"dˈʌbəljuː","x":"ˈɛks","y":"wˈaɪ","z":"zˈiː"})";
}

LuxFolder::LuxFolder() : dir_(platform::fs::makeTemporaryDirectory("luxtts-test")) {}
// Deletes the folder with everything written into it; because copying is deleted, only one object
// owns the folder and removes it.
LuxFolder::~LuxFolder() { platform::fs::removeAll(dir_); }

std::filesystem::path LuxFolder::writeRaw(const std::string& name, std::string_view bytes) const {
    const auto p = dir_ / name;
    platform::fs::writeFile(p, bytes);
    return p;
}

sonavex::luxtts::LuxTtsG2p LuxFolder::load(std::string_view lexiconTsv, std::string_view aux) const {
    return {writeRaw("lexicon.tsv.zz", deflateRaw(lexiconTsv)), writeRaw("aux.json", aux)};
}

}  // namespace sonavex::testing::luxtts
