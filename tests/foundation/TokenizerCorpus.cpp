/*
 * Generates reproducible multilingual text and trains SentencePiece models on it. A Lines object
 * owns one Mersenne Twister seeded by the caller, and every choice of line length, pool, word and
 * number comes from it in a fixed order, so a given seed and flag always yield the same lines.
 * trainModel writes the lines into the folder and passes the trainer an option map.
 */
#include "tests/foundation/TokenizerCorpus.hpp"

#include <fstream>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include <sentencepiece_trainer.h>

namespace tokenizer_fixtures {

namespace {

// Every pool holds only NFKC-stable text without "<" and ">", so that control- and byte-piece spellings never occur
// by chance.
const std::vector<std::string> kEnglish = {
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "meeting", "recording", "speaker", "transcript",
    "today", "tomorrow", "agenda", "budget", "project", "review", "design", "release", "customer", "question",
    "answer", "please", "thanks", "everyone", "we", "should", "could", "would", "ship", "it", "next", "week",
    "summary", "action", "items", "follow", "up", "on", "that", "is", "a", "good", "idea", "I", "think", "so",
    "The", "Meeting", "Alice", "Bob", "Carol", "Monday", "Friday", "OK", "API", "GPU", "file", "office"};
const std::vector<std::string> kLatin = {
    "café", "naïve", "über", "straße", "niño", "señor", "façade", "crème", "brûlée", "smörgåsbord", "Ærøskøbing",
    "élève", "déjà", "vu", "año", "São", "Paulo", "Kraków", "Zürich", "garçon", "Øresund", "łódź", "İstanbul"};
const std::vector<std::string> kCyrillicGreek = {
    "привет", "мир", "спасибо", "хорошо", "говорить", "завтра", "сегодня", "Москва", "встреча", "Київ",
    "καλημέρα", "κόσμος", "ευχαριστώ", "θάλασσα", "Αθήνα", "λόγος"};
const std::vector<std::string> kAsian = {
    "你好", "世界", "今天", "天气", "很好", "我们", "中文", "会议", "東京", "日本語", "ありがとう", "こんにちは",
    "カタカナ", "会議", "안녕하세요", "감사합니다", "한국어", "회의", "สวัสดี", "ขอบคุณ", "नमस्ते", "धन्यवाद",
    "बैठक", "مرحبا", "شكرا", "العالم", "اجتماع", "שלום", "תודה", "ישיבה"};
const std::vector<std::string> kPunctuation = {",", ".", "!", "?", ";", ":", "-", "—", "“", "”", "«", "»", "¿",
                                               "¡", "(", ")", "\"", "'", "%", "&", "/", "@", "#", "$", "€", "£"};
const std::vector<std::string> kEmoji = {"😀", "🎉", "👍", "🚀", "🌍", "🔥", "✨", "👍🏽", "🙂", "✅", "📈", "☕"};
// These characters appear in no other pool, so a line holds them only when it is built with rare
// set.
const std::vector<std::string> kRare = {"龘", "𓀀", "ᚠ", "🦄", "ꙮ", "㐀", "ꯃꯤ", "ᎣᏏᏲ", "ⴰⵣⵓⵍ", "ꦲꦏ꧀ꦱꦫ"};

// Each call consumes generator values, so reordering calls or draws changes every later line for a
// given seed.
class Lines {
public:
    explicit Lines(std::uint32_t seed) : rng_(seed) {}

    // n must be nonzero, and every pool size and literal passed here is.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    const std::string& pick(const std::vector<std::string>& pool) { return pool[below(pool.size())]; }

    // Six formats, chosen evenly: a small integer, up to five digits, a decimal such as "42.7", a
    // clock time with hour 0–23 and minutes 10–59, a year-month from "2010-01" to "2029-09", and a
    // percentage.
    std::string number() {
        switch (below(6)) {
            case 0: return std::to_string(below(100));
            case 1: return std::to_string(below(100000));
            case 2: return std::to_string(below(100)) + "." + std::to_string(below(100));
            case 3: return std::to_string(below(24)) + ":" + std::to_string(10 + below(50));
            case 4: return "20" + std::to_string(10 + below(20)) + "-0" + std::to_string(1 + below(9));
            default: return std::to_string(below(1000)) + "%";
        }
    }

    std::string word(bool rare) {
        // The below(8) draw is taken only when rare is set, and then about one word in eight comes
        // from the rare pool.
        if (rare && below(8) == 0) return pick(kRare);
        // Weights out of 20: English 7, Asian 3, Latin, Cyrillic/Greek and numbers 2 each, and
        // emoji, English plus punctuation, punctuation alone and Asian plus punctuation 1 each.
        switch (below(20)) {
            case 0: case 1: case 2: case 3: case 4: case 5: case 6: return pick(kEnglish);
            case 7: case 8: return pick(kLatin);
            case 9: case 10: return pick(kCyrillicGreek);
            case 11: case 12: case 13: return pick(kAsian);
            case 14: case 15: return number();
            case 16: return pick(kEmoji);
            case 17: return pick(kEnglish) + pick(kPunctuation);
            case 18: return pick(kPunctuation);
            default: return pick(kAsian) + pick(kPunctuation);
        }
    }

    std::string line(bool rare) {
        const std::size_t words = 1 + below(14);
        std::string text;
        for (std::size_t w = 0; w < words; ++w) {
            if (w > 0) text += ' ';
            text += word(rare);
        }
        return text;
    }

private:
    std::mt19937 rng_;
};

}  // namespace

const std::vector<std::string>& rareCharacters() { return kRare; }

std::vector<std::string> makeLines(std::size_t count, std::uint32_t seed, bool withRareCharacters) {
    Lines lines(seed);
    std::vector<std::string> out;
    out.reserve(count);
    // The below(6) draw happens only when withRareCharacters is true, so one seed gives different
    // lines with the flag than without it.
    for (std::size_t i = 0; i < count; ++i) out.push_back(lines.line(withRareCharacters && lines.below(6) == 0));
    return out;
}

TrainedModel trainModel(const std::filesystem::path& folder, ModelType type, bool byteFallback,
                        const std::vector<std::string>& lines) {
    // Gives names such as "bpe-bytes.txt" and "bpe-bytes.model"; calling again with the same type
    // and fallback in the same folder overwrites them.
    const std::string name = std::string(type == ModelType::unigram ? "unigram" : "bpe") +
                             (byteFallback ? "-bytes" : "");
    const auto input = folder / (name + ".txt");
    {
        // Binary mode writes '\n' unchanged, and the inner scope closes the file so it is complete
        // before the trainer reads it.
        std::ofstream out(input, std::ios::binary);
        for (const auto& line : lines) out << line << '\n';
        if (!out) throw std::runtime_error("cannot write " + input.string());
    }
    const auto prefix = folder / name;
    // Options as a map, so that folder names with blanks need no quoting.
    const std::unordered_map<std::string, std::string> args = {
        {"input", input.string()},
        {"model_prefix", prefix.string()},
        {"model_type", type == ModelType::unigram ? "unigram" : "bpe"},
        {"vocab_size", byteFallback ? "1200" : "900"},
        {"byte_fallback", byteFallback ? "true" : "false"},
        {"character_coverage", "1.0"},
        {"hard_vocab_limit", "false"},
        {"num_threads", "2"},
        {"minloglevel", "2"},
    };
    // A coverage of 1.0 keeps every character of the text, hard_vocab_limit false treats the
    // vocabulary size as a target rather than a required count, and minloglevel 2 quiets the
    // trainer.
    const auto status = sentencepiece::SentencePieceTrainer::Train(args);
    if (!status.ok()) throw std::runtime_error("training " + name + " failed: " + status.ToString());
    // The trainer writes files named from the prefix; only the ".model" path is returned.
    return TrainedModel{prefix.string() + ".model", type, byteFallback};
}

}  // namespace tokenizer_fixtures
