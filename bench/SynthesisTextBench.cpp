// Linear-cost checks for the synthesis text paths. Each benchmark runs over growing inputs and asks Google Benchmark
// to fit the complexity: a time per size that doubles with the size, and a fitted O(N), is what these paths promise.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/text/Regex.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"
#include "Sonavex/tts/frontend/Safetensors.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsEnglishNormalizer.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"

namespace {

using platform::text::Regex;
using platform::text::RegexLimits;

std::string repeated(std::string_view unit, size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// A tokenizer's ordinary split pattern as read from a file, over a long text of short words: every match on its own
// is cheap, so the search stays linear however long the text.
void BM_FileSplitPattern(benchmark::State& state) {
    const Regex split("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+",
                      RegexLimits{2000, 8 * 1024 * 1024});
    const std::string text = repeated("a ", static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(split.matches(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FileSplitPattern)->RangeMultiplier(4)->Range(1 << 20, 16 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The split patterns real tokenizers ship, read from a NeuTTS tokenizer.json (all 256 byte symbols, no merges), over
// ordinary texts: ids per megabyte, with the file pattern's limits in force (none of these may be refused). Rows:
// pattern (GPT-2, Llama 3, Qwen2, o200k, NeuTTS's default) x text (prose, CJK, emoji and digits, source code,
// blank runs) x size.
void BM_CommonSplitPatterns(benchmark::State& state) {
    static const std::string patterns[] = {
        std::string(sonavex::ByteLevelBpe::gpt2Pattern),
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
        "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|"
        "'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|"
        "'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
        std::string(sonavex::NeuTtsBpeTokenizer::defaultPattern),
    };
    static const char* const units[] = {
        "The quick brown fox jumps over the lazy dog, and it's 12 o'clock. ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE4\xB8\x8E"
        "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xEF\xBC\x8C\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xE3\x80\x82",
        "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD 12345678 \xF0\x9F\x8E\x89 3.14159 \xE2\x9C\xA8 2026-12-14 ",
        "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }  // dot\n\tif (x != y) return -1;\n",
        "   \n\t ",
    };
    nlohmann::json file;
    file["model"]["merges"] = nlohmann::json::array();
    for (size_t b = 0; b < 256; ++b) file["model"]["vocab"][sonavex::ByteLevelBpe::byteChars()[b]] = b;
    file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", patterns[state.range(0)]}}}};
    const auto tokenizer = sonavex::NeuTtsBpeTokenizer::fromJson(file.dump());
    const std::string text = repeated(units[state.range(1)], static_cast<size_t>(state.range(2)));
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(tokenizer.encode(text).size());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}
BENCHMARK(BM_CommonSplitPatterns)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1 << 20, 16 << 20}})
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The hostile file patterns of the tokenizer tests, under the tokenizer's limits, at growing sizes: how long each
// takes to be refused (or, for the blank run, to be split), which the text's length bounds. Row 0: a little under
// ICU's step on every character ("(?:a{0,90}a{0,90}c)?." over "a"); row 1: the same behind 30 empty groups, over
// prose; row 2: an ordinary pattern over "Hello", a run of blanks and "world"; row 3: a look-ahead that scans to the
// end from every position, over prose (it saves no backtracking state: processor time stops it).
void BM_HostileFilePatterns(benchmark::State& state) {
    std::string groups;
    for (int i = 0; i < 30; ++i) groups += "()";
    const auto bytes = static_cast<size_t>(state.range(1));
    const struct {
        std::string pattern, text;
        bool refused;
    } rows[] = {
        {"(?:a{0,90}a{0,90}c)?.", std::string(bytes, 'a'), true},
        {"(?:.{0,90}.{0,90}" + groups + "\\x{E000})?",
         repeated("The quick brown fox jumps over the lazy dog, and the dog sleeps on. ", bytes), true},
        {"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+",
         "Hello" + std::string(bytes, ' ') + "world", false},
        {"(?=[^\\x{E000}]*)", repeated("The quick brown fox jumps over the lazy dog, and the dog sleeps on. ", bytes),
         true},
    };
    const auto& row = rows[state.range(0)];
    const Regex split(row.pattern, RegexLimits{200, 8 * 1024 * 1024});
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(split.matches(row.text).size());
            if (row.refused) state.SkipWithError("the hostile pattern was not refused");
        } catch (const platform::text::RegexLimitError&) {
            if (!row.refused) state.SkipWithError("the ordinary pattern was refused");
        }
    }
}
BENCHMARK(BM_HostileFilePatterns)->ArgsProduct({{0, 1, 2, 3}, {64 << 10, 256 << 10, 1 << 20}})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A hostile file pattern (alternatives that fail only at the end) stopped by the search's work budget: the time to
// the refusal grows with the text, never past it.
void BM_HostilePatternRefused(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 150; ++i) pattern += "(?:a|b|c|d)";
    const Regex hostile(pattern + "x", RegexLimits{2000, 8 * 1024 * 1024});
    const std::string text = repeated("abcd", static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(hostile.matches(text).size());
            state.SkipWithError("the hostile pattern was not refused");
        } catch (const platform::text::RegexLimitError&) {
        }
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostilePatternRefused)->RangeMultiplier(2)->Range(128 << 10, 1 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The LuxTTS normaliser over ordinary English: one pass for the abbreviations, none for numbers without a digit.
void BM_LuxTtsNormalize(benchmark::State& state) {
    const std::string text = repeated("hello world. ", static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(sonavex::luxtts::LuxTtsEnglishNormalizer::normalize(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LuxTtsNormalize)->RangeMultiplier(2)->Range(1 << 20, 8 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

sonavex::MandarinPinyinDict smallDictionary(bool everyLength) {
    using namespace sonavex;
    MandarinPinyinDict::Phrases phrases{{"你好", {"nǐ", "hǎo"}}};
    if (everyLength) {
        std::string phrase = "北北";
        for (int length = 3; length <= 2000; ++length) {
            phrase += "北";
            phrases[phrase] = std::vector<std::string>(static_cast<size_t>(length), "běi");
        }
    }
    const std::string singles = testsupport::singlesFile({{U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'北', {"běi"}}});
    return MandarinPinyinDict(std::move(phrases), MandarinPinyinDict::parseSingles(singles));
}

// Mandarin G2P over a long text of sentences, phonemized a piece at a time.
void BM_MandarinG2P(benchmark::State& state) {
    const sonavex::MandarinG2P g2p(smallDictionary(false), std::nullopt, nullptr);
    const std::string text = repeated("你好。", static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MandarinG2P)->RangeMultiplier(2)->Range(256 << 10, 2 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Phrase matching against a dictionary holding a phrase of every length from 3 to 2,000: the trie walk stops at the
// first character no phrase continues with.
void BM_MandarinPhraseWalk(benchmark::State& state) {
    const sonavex::MandarinG2P g2p(smallDictionary(true), std::nullopt, nullptr);
    const std::string text = repeated("你好北", static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MandarinPhraseWalk)->RangeMultiplier(2)->Range(75 << 10, 600 << 10)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A safetensors header of N one-byte tensors: one linear parse and one pass over the keys.
void BM_SafetensorsHeader(benchmark::State& state) {
    const auto tensors = static_cast<size_t>(state.range(0));
    std::string header = "{";
    for (size_t i = 0; i < tensors; ++i) {
        header += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[" +
                  std::to_string(i) + "," + std::to_string(i + 1) + "]}";
    }
    header += "}";
    std::string file(8, '\0');
    for (int b = 0; b < 8; ++b) file[static_cast<size_t>(b)] = static_cast<char>((header.size() >> (8 * b)) & 0xFF);
    file += header + std::string(tensors, '\0');
    for (auto _ : state) benchmark::DoNotOptimize(sonavex::safetensors::parse(file).entries.size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SafetensorsHeader)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
