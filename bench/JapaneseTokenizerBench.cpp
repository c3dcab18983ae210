// Tokenizes about 1 MB of generated Japanese text with our lattice tokenizer and with libmecab, both over the
// installed IPA dictionary (Debian mecab-ipadic-utf8), and prints ours / libmecab time (goal: at most 1). Both sides
// return the same words: libmecab's side walks its nodes and copies each surface and the second and third fields
// of its feature string into a list of words, as ours returns them.
#include <benchmark/benchmark.h>
#include <mecab.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"

namespace {

// main fills these four globals before it registers the benchmarks, and both benchmark functions
// only read them.
std::vector<std::string> gLines;
// This holds the total bytes of all lines and feeds both benchmarks' bytes-processed figure.
size_t gBytes = 0;
std::unique_ptr<sonavex::JapaneseTokenizer> gOurs;
std::unique_ptr<MeCab::Tagger> gMecab;

// Sentences of common words, kana, kanji, digits and punctuation, without whitespace, about 1 MB in all.
std::vector<std::string> makeText(size_t bytes) {
    const std::vector<std::string> words = {
        "こんにちは", "日本語", "東京", "学校", "先生", "です", "ます", "した", "ありがとう", "ございます", "私",
        "は", "が", "を", "に", "の", "食べる", "行きます", "コンピューター", "ラーメン", "今日", "天気",
        "新しい", "電車", "駅", "会社", "読んだ", "見て", "ください", "から", "会議", "録音", "音声", "合成"};
    const std::vector<std::string> kanji = {"日", "本", "語", "東", "京", "人", "大", "学", "生", "時", "年",
                                            "月", "山", "川", "話", "雨", "円", "間", "気", "書"};
    const std::vector<std::string> punctuation = {"、", "。", "「", "」", "！", "？"};
    // The fixed seed makes every run tokenize identical text.
    std::mt19937 rng(13121);
    const auto pick = [&](const std::vector<std::string>& pool) {
        // uniform_int_distribution includes both ends, hence size() - 1 as the upper bound.
        return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
    };
    std::vector<std::string> lines;
    size_t total = 0;
    // Generation stops once the total reaches the request, so the text can overshoot by up to one
    // line.
    while (total < bytes) {
        std::string line;
        const int pieces = std::uniform_int_distribution<int>(6, 30)(rng);
        for (int p = 0; p < pieces; ++p) {
            // Each draw of 0 to 9 picks as follows. A draw of 0 or 1 gives one character from 83
            // consecutive scalars. A draw of 2 gives a kanji, 3 a number, and 4 a punctuation
            // mark. Draws of 5 to 9 give a word from the pool.
            switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
                case 0: line += platform::text::fromScalar(0x3041 + rng() % 83); break;
                case 1: line += platform::text::fromScalar(0x30A1 + rng() % 83); break;
                case 2: line += pick(kanji); break;
                // The value ranges from 0 to 9999, giving one to four ASCII digits.
                case 3: line += std::to_string(rng() % 10000); break;
                case 4: line += pick(punctuation); break;
                default: line += pick(words);
            }
        }
        // Every line ends in a full stop, three bytes in UTF-8, which is counted in total.
        line += "。";
        total += line.size();
        lines.push_back(std::move(line));
    }
    return lines;
}

void ours(benchmark::State& state) {
    size_t words = 0;
    for (auto _ : state) {
        for (const auto& line : gLines) words += gOurs->tokenize(line).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gBytes));
    // Dividing by iterations gives the words per pass over the whole text. The two rows' counters
    // can then be compared to check that both sides split the text into the same number of words.
    state.counters["words"] = static_cast<double>(words) / static_cast<double>(state.iterations());
}

// libmecab's nodes as the words our tokenizer returns: the surface, and for a dictionary word the second and third
// fields of its feature string ("*" read as empty).
std::vector<sonavex::JapaneseTokenizer::Word> mecabWords(const std::string& line) {
    std::vector<sonavex::JapaneseTokenizer::Word> words;
    for (const MeCab::Node* n = gMecab->parseToNode(line.c_str(), line.size()); n; n = n->next) {
        // Only normal and unknown nodes become words, so the sentence's begin and end nodes are
        // dropped.
        if (n->stat != MECAB_NOR_NODE && n->stat != MECAB_UNK_NODE) continue;
        sonavex::JapaneseTokenizer::Word w;
        // The node's surface points into the parsed line and is not null-terminated, so its length
        // bounds the copy.
        w.surface.assign(n->surface, n->length);
        w.isUnknown = n->stat == MECAB_UNK_NODE;
        w.charType = n->char_type;
        if (!w.isUnknown) {
            const std::string_view feature = n->feature;
            const size_t first = feature.find(',');
            // Each search runs only if the previous comma was found, and otherwise npos carries
            // forward. For the feature "a,b,*,c", first is 1, second is 3 and third is 5.
            const size_t second = first == std::string_view::npos ? first : feature.find(',', first + 1);
            const size_t third = second == std::string_view::npos ? second : feature.find(',', second + 1);
            const auto field = [](std::string_view f) { return f == "*" ? std::string() : std::string(f); };
            // When second is npos, the count here becomes huge and substr clamps it to the end of
            // the string. With "a,b,*,c", pron becomes "b" and kana becomes "", because "*" is
            // read as empty.
            if (first != std::string_view::npos) w.pron = field(feature.substr(first + 1, second - first - 1));
            if (second != std::string_view::npos) w.kana = field(feature.substr(second + 1, third - second - 1));
        }
        words.push_back(std::move(w));
    }
    return words;
}

void libmecab(benchmark::State& state) {
    size_t words = 0;
    for (auto _ : state) {
        for (const auto& line : gLines) words += mecabWords(line).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gBytes));
    state.counters["words"] = static_cast<double>(words) / static_cast<double>(state.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // With repetitions the medians are compared, otherwise the single runs.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Both benchmarks use milliseconds, so the adjusted CPU times share a unit and their
            // ratio has none. The key is the name given to RegisterBenchmark.
            if (run.run_type == Run::RT_Iteration) times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        // The base reporter still prints every run after the times are recorded.
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio() const {
        // Any median aggregate switches the comparison to medians, so per-repetition rows, which
        // all share one key, do not overwrite one another.
        const auto& times = medians_.empty() ? times_ : medians_;
        auto a = times.find("tokenize/ours"), b = times.find("tokenize/libmecab");
        if (a == times.end() || b == times.end()) return;
        // The comparison is ours divided by libmecab, so a value below 1 means ours used less CPU
        // time.
        std::printf("ours / libmecab CPU time%s: %.2f (goal <= 1)\n", medians_.empty() ? "" : " (medians)",
                    a->second / b->second);
    }

private:
    std::map<std::string, double> times_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::filesystem::path ipadic = "/var/lib/mecab/dic/ipadic-utf8";
    // The dictionary is checked before the text is generated, so a missing package exits with
    // status 1 without doing that work.
    if (!std::filesystem::exists(ipadic / "sys.dic")) {
        std::fprintf(stderr, "mecab-ipadic-utf8 is not installed at %s\n", ipadic.c_str());
        return 1;
    }
    // The request is 1,048,576 bytes.
    gLines = makeText(1 << 20);
    for (const auto& l : gLines) gBytes += l.size();
    gOurs = std::make_unique<sonavex::JapaneseTokenizer>(
        std::make_shared<const sonavex::JapaneseMecabDictionary>(ipadic));
    // createTagger takes its options as one command-line string and returns null if it cannot open
    // the dictionary.
    gMecab.reset(MeCab::createTagger(("-d " + ipadic.string()).c_str()));
    if (!gMecab) {
        std::fprintf(stderr, "libmecab could not open %s\n", ipadic.c_str());
        return 1;
    }
    // Registration happens here, after the data and both tokenizers are ready. The names are the
    // keys printRatio looks for.
    benchmark::RegisterBenchmark("tokenize/ours", ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tokenize/libmecab", libmecab)->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
