// Loading the lexicon (raw DEFLATE, tab-separated rows) and the auxiliary JSON tables.
#include <zlib.h>

#include <string>
#include <utility>

#include "Platform/system/Files.hpp"
#include "Platform/system/Resources.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Lines.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"

namespace sonavex::luxtts {

namespace {

using platform::json::Json;

// Every lexicon-loading failure goes through this, so callers see a single tokenizerFailed error
// with the reason appended to a fixed prefix.
[[noreturn]] void decompressFailed(const std::string& why) {
    throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + why);
}

// Inflates a raw DEFLATE stream (window bits -15 means no zlib or gzip header) in 64 KiB rounds
// and throws as soon as the total would pass cap, so a small input cannot expand without bound.
// The End guard calls inflateEnd on every exit, the throws included.
std::string inflateRaw(const std::string& input, size_t cap) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) decompressFailed("the decompressor could not start");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    // zlib's input pointer type is non-const; the input string is only read through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());  // lexicon files are far below 4 GiB; checked by the caller
    std::string out;
    char buffer[1 << 16];
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Bytes written in this round; the cap is tested before appending, so out never grows past
        // cap.
        const size_t produced = sizeof buffer - zs.avail_out;
        if (out.size() + produced > cap)
            decompressFailed("output exceeds " + std::to_string(cap) + " bytes");
        out.append(buffer, produced);
        // Z_STREAM_END is the only successful exit; any input left after the end of the stream is
        // ignored.
        if (rc == Z_STREAM_END) return out;
        // Both cases mean the input stopped before the stream ended: zlib could make no progress,
        // or the input is used up with nothing produced and no end seen.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0))
            decompressFailed("the stream is truncated");
        // Any other code, such as a data error, is reported with zlib's message when it supplies
        // one.
        if (rc != Z_OK)
            decompressFailed(std::string("the stream is corrupt") + (zs.msg ? std::string(" (") + zs.msg + ")" : ""));
    }
}

// Optional lexicon column: a missing or empty column reads as nullopt, so "w\tm\t\tx" has no value
// at index 2 and "x" at index 3.
std::optional<std::string> field(const std::vector<std::string_view>& fields, size_t i) {
    if (i >= fields.size() || fields[i].empty()) return std::nullopt;
    return std::string(fields[i]);
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// A required section that is absent or not an object throws the aux error.
const Json& requireObject(const Json& top, const char* key) {
    const auto it = top.find(key);
    if (it == top.end() || !it->is_object()) malformedAux();
    return *it;
}

// Absent keys and non-string values both read as nullopt, so a phrase field of the wrong type is
// dropped, not rejected.
std::optional<std::string> optString(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Splits on single spaces and drops empty pieces: "of  course" gives {"of","course"} and "" gives
// nothing. The loop runs until i passes the size, so the last piece is taken even with no space
// after it.
std::vector<std::string> splitBlanks(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        const size_t j = std::min(s.find(' ', i), s.size());
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

// Finds both bundled resources and delegates to the path constructor, whose tables then move into
// this object through t_.
LuxTtsG2p::LuxTtsG2p() {
    const auto lexicon = platform::resources::url("luxtts_en_us_lexicon.tsv", "zz");
    const auto aux = platform::resources::url("luxtts_en_us_g2p_aux", "json");
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = LuxTtsG2p(*lexicon, *aux);
}

// Tables are filled in a local object and published to t_ only after both loads succeed, so a
// throw from either load leaves no partial tables.
LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL) {
    auto t = std::make_shared<Tables>();
    loadLexicon(lexiconURL, *t);
    loadAux(auxURL, *t);
    t_ = std::move(t);
}

// The compressed size is bounded first and the same bound caps the inflated text. UTF-8 is checked
// once over the whole text, so every field view taken from it holds well-formed scalars.
void LuxTtsG2p::loadLexicon(const std::filesystem::path& path, Tables& t) {
    const std::string compressed = platform::fs::readFile(path);
    if (compressed.size() > maxLexiconBytes) decompressFailed("the compressed file is too large");
    const std::string text = inflateRaw(compressed, maxLexiconBytes);
    if (!platform::text::isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");

    // Capacity hint only; the row count comes from the file.
    t.entries.reserve(140000);
    std::vector<std::string_view> fields;
    platform::text::forEachNonEmptyLine(text, [&](std::string_view line) {
        fields.clear();
        size_t f = 0;
        // Splits on every tab and keeps empty columns, so positions stay fixed: "w\tm" gives
        // {"w","m"}.
        while (true) {
            const size_t tab = line.find('\t', f);
            if (tab == std::string_view::npos) {
                fields.push_back(line.substr(f));
                break;
            }
            fields.push_back(line.substr(f, tab - f));
            f = tab + 1;
        }
        // A row needs at least the word and its mid form; shorter lines are skipped silently.
        if (fields.size() < 2) return;
        Row row;
        row.mid = std::string(fields[1]);
        row.final = field(fields, 2);
        row.unstr = field(fields, 3);
        row.vowel = field(fields, 4);
        row.pause = field(fields, 5);
        row.start = field(fields, 6);
        row.rvar = field(fields, 7);
        // Columns are word, mid, final, unstr, vowel, pause, start, r variant; a repeated word
        // keeps its last row.
        t.entries.insert_or_assign(std::string(fields[0]), std::move(row));
    });
}

// All four sections are type-checked before any table is filled, so a malformed file throws before
// t changes.
void LuxTtsG2p::loadAux(const std::filesystem::path& path, Tables& t) {
    const std::string bytes = platform::fs::readFile(path);
    const Json top = platform::json::parse(bytes);
    if (!top.is_object()) malformedAux();
    const Json& phrases = requireObject(top, "phrases");
    const Json& homographs = requireObject(top, "homographs");
    const Json& flagSets = requireObject(top, "flag_sets");
    const Json& letters = requireObject(top, "letters");
    for (const auto& [key, value] : phrases.items())
        if (!value.is_object()) malformedAux();
    for (const auto& [word, forms] : homographs.items()) {
        if (!forms.is_object()) malformedAux();
        for (const auto& [k, v] : forms.items())
            if (!v.is_string()) malformedAux();
    }
    for (const auto& [name, list] : flagSets.items()) {
        if (!list.is_array()) malformedAux();
        for (const auto& v : list)
            if (!v.is_string()) malformedAux();
    }
    for (const auto& [letter, name] : letters.items())
        if (!name.is_string()) malformedAux();

    for (const auto& [key, value] : phrases.items()) {
        PhraseEntry e;
        e.mid = optString(value, "mid");
        e.midcap = optString(value, "midcap");
        e.final = optString(value, "final");
        e.vowel = optString(value, "vowel");
        e.start = optString(value, "start");
        e.startcap = optString(value, "startcap");
        e.rvar = optString(value, "r");
        // Only the "$atend" flag is read; other flags and non-string entries are ignored.
        if (const auto it = value.find("flags"); it != value.end() && it->is_array())
            for (const auto& flag : *it)
                if (flag.is_string() && flag.get<std::string>() == "$atend") e.atEndOnly = true;
        e.flagWords = splitBlanks(key);
        // maxPhraseLength becomes the word count of the longest phrase key, e.g. 3 for "as well
        // as".
        t.maxPhraseLength = std::max(t.maxPhraseLength, static_cast<int>(e.flagWords.size()));
        t.phrases.emplace(key, std::move(e));
    }
    for (const auto& [word, forms] : homographs.items()) {
        auto& m = t.homographs[word];
        // emplace keeps the first form when a key repeats.
        for (const auto& [k, v] : forms.items()) m.emplace(k, v.get<std::string>());
    }
    // A set name missing from flag_sets gives an empty set; present ones were already checked to
    // be arrays of strings.
    const auto set = [&](const char* name) {
        std::unordered_set<std::string> s;
        if (const auto it = flagSets.find(name); it != flagSets.end())
            for (const auto& v : *it) s.insert(v.get<std::string>());
        return s;
    };
    t.verbf = set("verbf");
    t.verbsf = set("verbsf");
    t.nounf = set("nounf");
    t.pastf = set("pastf");
    t.verbextend = set("verbextend");
    t.pauseWords = set("pause");
    // The pause and brk lists end up in one set.
    t.pauseWords.merge(set("brk"));
    t.allcapsWords = set("allcaps");
    // Words listed under abbrev are removed from allcaps, so a word in both lists is not treated
    // as all-caps.
    for (const auto& w : set("abbrev")) t.allcapsWords.erase(w);
    for (const auto& [letter, name] : letters.items()) t.letters.emplace(letter, name.get<std::string>());
}

// Curly apostrophes (U+2019, three UTF-8 bytes) become ASCII ones. The exact form is tried before
// the lower-cased one, so a case-specific entry wins. The pointer refers into the shared tables
// and stays valid while they live.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    std::string w(word);
    for (size_t p; (p = w.find("\u2019")) != std::string::npos;) w.replace(p, 3, "'");
    if (const auto it = t_->entries.find(w); it != t_->entries.end()) return &it->second;
    if (const auto it = t_->entries.find(platform::text::lowercased(w)); it != t_->entries.end()) return &it->second;
    return nullptr;
}

}  // namespace sonavex::luxtts
