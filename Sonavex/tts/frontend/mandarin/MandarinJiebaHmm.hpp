#pragma once
// Jieba's four-state hidden Markov model word segmenter: every character of a run is tagged as the beginning,
// middle or end of a word or as a single-character word, and the Viterbi path decides the words. The
// probabilities come from three little-endian binary tables ("jieba_hmm_start.bin", "jieba_hmm_trans.bin",
// "jieba_hmm_emit.bin").
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

namespace JiebaHmmStates {
inline constexpr std::array<JiebaHmmState, 4> allCases = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                           JiebaHmmState::end, JiebaHmmState::single};
inline constexpr int rawValue(JiebaHmmState s) { return static_cast<int>(s); }
inline constexpr std::optional<JiebaHmmState> fromRawValue(int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}
}  // namespace JiebaHmmStates

class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;
    // Looks keys up by string_view too, so segmenting builds no string per character.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Keyed by the character's UTF-8 text (byte for byte).
    using EmitMap = std::unordered_map<std::string, Row, TextHash, std::equal_to<>>;

    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public Error {
    public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(std::string detail);
        static LoadError wrongSize(std::string name, int64_t expected, int64_t actual);
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }  // the detail, or the table name of wrongSize
        int64_t expected() const { return expected_; }
        int64_t actual() const { return actual_; }

    private:
        LoadError(Kind kind, std::string description, std::string detail, int64_t expected, int64_t actual);
        Kind kind_;
        std::string detail_;
        int64_t expected_ = 0, actual_ = 0;
    };

    // Throws std::invalid_argument unless `start` has 4 values and `trans` 4 rows of 4.
    MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                           EmitMap emit);
    // Parses the three files' bytes; throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Reads the three files from `directory` (read errors pass through unchanged) and parses them.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start, trans, emit;
    };
    // The three files' bytes: 32-bit floats, emission records in ascending code point order.
    Encoded encoded() const;

    const Row& start() const { return start_; }
    const std::array<Row, 4>& trans() const { return trans_; }
    const EmitMap& emit() const { return emit_; }

private:
    MandarinJiebaHmmTables() = default;
    Row start_{};
    std::array<Row, 4> trans_{};
    EmitMap emit_;
};

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    const MandarinJiebaHmmTables& tables() const { return tables_; }
    // The words of `text`, in order; they concatenate to the text. Never fails.
    std::vector<std::string> segment(std::string_view text) const;

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace sonavex
