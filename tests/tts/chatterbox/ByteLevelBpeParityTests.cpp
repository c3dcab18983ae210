// Parity of the byte-level BPE tokenizers with a Python reference (`regex` module): the reference learns about
// 2,000 merges on the tokenizer corpus and encodes a few thousand varied lines (many scripts, digits, emoji, runs of
// CR and LF, contractions in any case); Chatterbox Nano (its fixed pattern), NeuTTS's default pattern and a pattern
// named in tokenizer.json must give the same ids for every line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoTokenizer.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"
#include "tests/foundation/TokenizerCorpus.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads SONAVEX_SOURCE_DIR to find the reference script; without it the path is taken relative to
// the working directory, so the test must then run from the source root.
std::string sourceDir() {
    const char* dir = std::getenv("SONAVEX_SOURCE_DIR");
    return dir ? dir : ".";
}

// Exit status 0 means /usr/bin/python3 exists and can import the regex module; all output is
// discarded, and SetUp skips the test when this fails.
bool referenceAvailable() {
    return std::system("/usr/bin/python3 -c 'import regex' > /dev/null 2>&1") == 0;
}

// Generated lines first, then hand-made edge cases (contractions in mixed case, emoji with
// modifiers, CR/LF runs, blank and whitespace-only lines), then joined lines built from
// neighbouring triples.
std::vector<std::string> encodeLines() {
    std::vector<std::string> lines = tokenizer_fixtures::makeLines(2500, 9, true);
    const std::vector<std::string> crafted = {
        "I'VE seen it, you're RIGHT, we'll GO, she'd've known; it's OK's",
        "12345 6789 3.14159 1,000,000 42nd 2026-12-12",
        "\U0001F44D\U0001F3FD \U0001F600\U0001F600 a\U0001F600b",
        "a\r\n\r\nb\n\n\nc\r\rd \r\n e",
        "   leading and trailing   ",
        "tabs\there\t\tand\u00A0nbsp\u3000ideographic space",
        "mixed\u0301 accents e\u0301 \u00E9 caf\u00E9",
        "",
        " ",
        "\n",
        "x  \n  y",
    };
    // The joined-run loop that follows reads only indices 0 to 296: i steps 0, 3, …, 294, giving
    // 99 extra lines.
    lines.insert(lines.end(), crafted.begin(), crafted.end());
    // Joined runs: several lines with CR/LF runs between them.
    for (size_t i = 0; i + 3 < 300; i += 3) lines.push_back(lines[i] + "\r\n\r\n" + lines[i + 1] + "\n\n " + lines[i + 2]);
    return lines;
}

// The folder keeps what the script wrote (vocab.json, merges.txt, ids.json); ids holds one id list
// per encoded line, in input order.
struct Reference {
    fs::path folder;
    std::vector<std::vector<std::int64_t>> ids;
};

// Inputs go to files rather than the command line; the pattern is passed as "$(cat file)" in
// double quotes, so the shell keeps it as one argument without reinterpreting its backslashes or
// quotes.
Reference runReference(const fs::path& dir, const std::string& name, const std::string& pattern,
                       const std::vector<std::string>& train, const std::vector<std::string>& encode) {
    Reference r{dir / name, {}};
    fs::create_directories(r.folder);
    platform::fs::writeFile(r.folder / "train.json", json(train).dump());
    platform::fs::writeFile(r.folder / "encode.json", json(encode).dump());
    platform::fs::writeFile(r.folder / "pattern.txt", pattern);
    const std::string script = sourceDir() + "/tests/tts/chatterbox/bpe_reference.py";
    const std::string command = "/usr/bin/python3 '" + script + "' \"$(cat '" + (r.folder / "pattern.txt").string() +
                                "')\" '" + (r.folder / "train.json").string() + "' '" +
                                (r.folder / "encode.json").string() + "' '" + r.folder.string() + "' 2000";
    // On failure the whole command is printed so it can be rerun by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    r.ids = json::parse(platform::fs::readFile(r.folder / "ids.json")).get<std::vector<std::vector<std::int64_t>>>();
    return r;
}

// Each test gets a fresh temporary directory, and TearDown deletes it together with every
// reference folder made inside it.
class ByteLevelBpeParityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!referenceAvailable()) GTEST_SKIP() << "python3 with the regex module is not installed (python3-regex)";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = platform::fs::makeTemporaryDirectory("bpe-parity");
};

// Sizes must match because ids are paired with lines by index; reporting stops after five
// differing lines, and lines and ids are dumped as JSON so control characters and emoji stay
// readable.
void expectSame(const std::vector<std::string>& lines, const std::vector<std::vector<std::int64_t>>& reference,
                const std::function<std::vector<std::int64_t>(const std::string&)>& encode) {
    ASSERT_EQ(reference.size(), lines.size());
    int differences = 0;
    for (size_t i = 0; i < lines.size() && differences < 5; ++i) {
        const auto ours = encode(lines[i]);
        if (ours != reference[i]) {
            ++differences;
            ADD_FAILURE() << "line " << i << " differs: " << json(lines[i]).dump() << "\n ours " << json(ours).dump()
                          << "\n reference " << json(reference[i]).dump();
        }
    }
}

// Training uses a smaller, separate set of lines, so the encoded lines also meet words the merges
// were not learned from.
TEST_F(ByteLevelBpeParityTest, NanoPatternNeuTtsDefaultAndFilePattern) {
    const auto train = tokenizer_fixtures::makeLines(1500, 3, false);
    const auto lines = encodeLines();

    // Chatterbox Nano: its fixed pattern, files as the model folder holds them.
    const auto nano = runReference(dir, "nano", std::string(ByteLevelBpe::gpt2Pattern), train, lines);
    // The Nano tokenizer reads an added-tokens file, and an empty object adds none, so ids come
    // only from vocab and merges.
    platform::fs::writeFile(nano.folder / "added_tokens.json", "{}");
    const ChatterboxNanoTokenizer nanoTokenizer(nano.folder / "vocab.json", nano.folder / "merges.txt",
                                                nano.folder / "added_tokens.json");
    // More than 1500 merge ranks shows the reference produced a real merge table rather than a
    // near-empty one.
    EXPECT_GT(nanoTokenizer.bpe().mergeRanks().size(), 1500u);
    expectSame(lines, nano.ids, [&](const std::string& s) { return nanoTokenizer.encode(s); });

    // NeuTTS: the default pattern (no pre-tokenizer), and a pattern the file names in a split step.
    const std::string filePattern = "(?i:'s|'t|'re)|\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+";
    for (const auto& [name, pattern, preTokenizer] :
         std::vector<std::tuple<std::string, std::string, json>>{
             {"neutts-default", std::string(NeuTtsBpeTokenizer::defaultPattern), json()},
             {"neutts-file", filePattern,
              json{{"type", "Sequence"},
                   {"pretokenizers", json::array({{{"type", "Split"}, {"pattern", {{"Regex", filePattern}}}},
                                                  {{"type", "ByteLevel"}}})}}}}) {
        SCOPED_TRACE(name);
        const auto reference = runReference(dir, name, pattern, train, lines);
        json merges = json::array();
        // Merges in file order, as two-string arrays.
        std::vector<std::pair<std::int64_t, std::string>> ordered;
        // Sorting by rank restores file order whatever order parseMerges yields its entries in.
        for (const auto& [line, rank] : ByteLevelBpe::parseMerges(platform::fs::readFile(reference.folder / "merges.txt")))
            ordered.emplace_back(rank, line);
        std::sort(ordered.begin(), ordered.end());
        for (const auto& [rank, line] : ordered) {
            // Each merge line holds two tokens split at its first space; tokenizer.json takes them
            // as two-string arrays.
            const auto space = line.find(' ');
            merges.push_back(json::array({line.substr(0, space), line.substr(space + 1)}));
        }
        json file = {{"model", {{"vocab", json::parse(platform::fs::readFile(reference.folder / "vocab.json"))},
                                {"merges", merges}}}};
        // The default case leaves pre_tokenizer out, so fromJson must fall back to defaultPattern,
        // which the next check confirms.
        if (!preTokenizer.is_null()) file["pre_tokenizer"] = preTokenizer;
        const auto tokenizer = NeuTtsBpeTokenizer::fromJson(file.dump());
        EXPECT_EQ(tokenizer.splitPattern(), pattern);
        expectSame(lines, reference.ids, [&](const std::string& s) { return tokenizer.encode(s); });
    }
}

}  // namespace
}  // namespace sonavex
