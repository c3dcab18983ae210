/*
 * Splits text into words with a four-state Viterbi decoder, and loads, checks and re-encodes the
 * probability tables it reads. The tables arrive as little-endian 32-bit floats and are held as
 * doubles, with the emission table keyed by each character's UTF-8 text; encoded writes the same
 * layout back. segment walks the grapheme clusters of the text once, filling best log scores and
 * back pointers, then backtracks from the best final state and cuts the text at every end or
 * single tag.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex {

namespace {

// These indices follow the order of JiebaHmmState and pick the column of every Row and the row and
// column of trans.
constexpr int B = 0, M = 1, E = 2, S = 3;
// Allowed predecessors per state, in tie order.
constexpr int predecessors[4][2] = {{E, S}, {M, B}, {B, M}, {S, E}};

// Byte offset+3 ends up most significant, so the four bytes are read as a little-endian word whose
// bits are then taken as an IEEE float; the caller keeps offset+4 within the data.
float readFloat(std::string_view data, size_t offset) {
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(data[offset + size_t(i)]);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t readU32(std::string_view data, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[offset + size_t(i)]);
    return v;
}

void appendU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// Narrows to float first, so values that came from the files come back bit for bit, while doubles
// given to the vector constructor lose precision.
void appendFloat(std::string& out, double value) {
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    appendU32(out, bits);
}

// Uppercase hex with no leading zeros and at least one digit: 0xD800 gives D800, 0 gives 0.
std::string hexUpper(uint32_t v) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return s;
}

}  // namespace

// The kind's integer value is the error code; expected and actual are zero for truncated.
MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string description, std::string detail,
                                             int64_t expected, int64_t actual)
    : Error(std::move(description), "Sonavex.MandarinJiebaHmmTables.LoadError", static_cast<long>(kind)),
      kind_(kind), detail_(std::move(detail)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string detail) {
    return LoadError(Kind::truncated, "Jieba HMM table " + detail + " is truncated", detail, 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, int64_t expected,
                                                                               int64_t actual) {
    return LoadError(Kind::wrongSize,
                     "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                         std::to_string(expected),
                     name, expected, actual);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<double>& start,
                                               const std::vector<std::vector<double>>& trans, EmitMap emit)
    : emit_(std::move(emit)) {
    if (start.size() != 4) throw std::invalid_argument("Jieba HMM start needs 4 values");
    if (trans.size() != 4) throw std::invalid_argument("Jieba HMM trans needs 4 rows");
    for (const auto& row : trans) {
        if (row.size() != 4) throw std::invalid_argument("Jieba HMM trans rows need 4 values");
    }
    std::copy(start.begin(), start.end(), start_.begin());
    for (size_t i = 0; i < 4; ++i) std::copy(trans[i].begin(), trans[i].end(), trans_[i].begin());
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // start is 4 floats (16 bytes) and trans a row-major 4×4 matrix (64 bytes), row r starting at
    // byte 16r.
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<int64_t>(startData.size()));
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<int64_t>(transData.size()));
    // Each emission record is 20 bytes: a 32-bit code point, then the four state log
    // probabilities.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    for (size_t i = 0; i < 4; ++i) start_[i] = readFloat(startData, 4 * i);
    for (size_t r = 0; r < 4; ++r) {
        for (size_t c = 0; c < 4; ++c) trans_[r][c] = readFloat(transData, 16 * r + 4 * c);
    }
    emit_.reserve(emitData.size() / 20);
    // A record that repeats an earlier code point replaces it; empty emitData leaves every
    // character unknown to segment.
    for (size_t offset = 0; offset + 20 <= emitData.size(); offset += 20) {
        const uint32_t codePoint = readU32(emitData, offset);
        // Values past U+10FFFF and surrogates are rejected before fromScalar builds the key, with
        // the code point in the detail.
        if (codePoint >= 0x110000 || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hexUpper(codePoint));
        }
        Row row;
        for (size_t s = 0; s < 4; ++s) row[s] = readFloat(emitData, offset + 4 + 4 * s);
        emit_[platform::text::fromScalar(static_cast<char32_t>(codePoint))] = row;
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = platform::fs::readFile(directory / "jieba_hmm_start.bin");
    const std::string trans = platform::fs::readFile(directory / "jieba_hmm_trans.bin");
    const std::string emit = platform::fs::readFile(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (double v : start_) appendFloat(out.start, v);
    for (const auto& row : trans_) {
        for (double v : row) appendFloat(out.trans, v);
    }
    // emit_ has no iteration order, so records are sorted by code point for ascending output; only
    // a key's first code point is written, and an empty key writes 0.
    std::vector<std::pair<uint32_t, const Row*>> records;
    records.reserve(emit_.size());
    for (const auto& [character, row] : emit_) {
        const auto scalars = platform::text::scalars(character);
        records.emplace_back(scalars.empty() ? 0u : static_cast<uint32_t>(scalars[0]), &row);
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.emit.reserve(records.size() * 20);
    for (const auto& [codePoint, row] : records) {
        appendU32(out.emit, codePoint);
        for (double v : *row) appendFloat(out.emit, v);
    }
    return out;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const auto boundaries = platform::text::graphemeBoundaries(text);
    // boundaries holds one more offset than there are clusters; a single cluster is returned whole
    // without consulting the tables.
    const size_t n = boundaries.size() - 1;
    if (n == 0) return {};
    if (n == 1) return {std::string(text)};

    constexpr double negInf = -std::numeric_limits<double>::infinity();
    // Characters missing from emit get this very low but finite score in every state, so paths
    // through them still compare with one another.
    static const MandarinJiebaHmmTables::Row unknown = {
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    const auto& emit = tables_.emit();
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    auto emission = [&](size_t t) -> const MandarinJiebaHmmTables::Row& {
        const auto found = emit.find(text.substr(boundaries[t], boundaries[t + 1] - boundaries[t]));
        return found == emit.end() ? unknown : found->second;
    };

    // v[t][s] is the best log score of any path that tags position t with s; back[t][s] is the
    // state at t−1 on that path.
    std::vector<std::array<double, 4>> v(n);
    std::vector<std::array<uint8_t, 4>> back(n);
    {
        const auto& e = emission(0);
        for (int s = 0; s < 4; ++s) {
            // A text can only open with B or S; M and E start at negative infinity so no path
            // begins inside a word.
            v[0][size_t(s)] = (s == B || s == S) ? start[size_t(s)] + e[size_t(s)] : negInf;
            back[0][size_t(s)] = static_cast<uint8_t>(s);
        }
    }
    for (size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        for (int s = 0; s < 4; ++s) {
            int bestFrom = predecessors[s][0];
            double best = negInf;
            for (int p : predecessors[s]) {
                // Log probabilities add along the path: the emission of s at t, plus the best
                // score of predecessor p, plus the p→s transition.
                const double score = e[size_t(s)] + (v[t - 1][size_t(p)] + trans[size_t(p)][size_t(s)]);
                if (score > best) {
                    best = score;
                    bestFrom = p;
                }
            }
            v[t][size_t(s)] = best;
            back[t][size_t(s)] = static_cast<uint8_t>(bestFrom);
        }
    }
    std::vector<uint8_t> states(n);
    // The last character must close a word, so only E or S may end the path, E winning a tie; the
    // back pointers then give every earlier state.
    states[n - 1] = v[n - 1][E] >= v[n - 1][S] ? E : S;
    for (size_t t = n - 1; t > 0; --t) states[t - 1] = back[t][states[t]];

    std::vector<std::string> words;
    size_t wordStart = 0;
    // B and M extend the open word, E closes it at k, and S emits position k alone: for three
    // clusters tagged S, B, E the loop yields the first cluster, then the last two as one word.
    for (size_t k = 0; k < n; ++k) {
        if (states[k] == E) {
            words.emplace_back(text.substr(boundaries[wordStart], boundaries[k + 1] - boundaries[wordStart]));
            wordStart = k + 1;
        } else if (states[k] == S) {
            words.emplace_back(text.substr(boundaries[k], boundaries[k + 1] - boundaries[k]));
            wordStart = k + 1;
        }
    }
    // Any B or M run still open at the end becomes one last word, so no trailing text is dropped.
    if (wordStart < n) words.emplace_back(text.substr(boundaries[wordStart]));
    return words;
}

}  // namespace sonavex
