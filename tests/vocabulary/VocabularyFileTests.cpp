// Custom vocabulary files (format sniffing, the word-list grammar, JSON documents, sanitisation) and the
// context-biasing constants with their strict environment readers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Fixture for the file-based tests: a fresh temporary directory per test, plus a counter so every
// written file gets its own name.
class VocabularyFileTest : public ::testing::Test {
protected:
    // Pre-incrementing the counter names the files vocabulary1.txt, vocabulary2.txt and so on, so
    // the cases of one test never overwrite each other's bytes.
    fs::path write(const std::string& bytes) {
        const fs::path file = dir.path() / ("vocabulary" + std::to_string(++files) + ".txt");
        platform::fs::writeFile(file, bytes);
        return file;
    }
    // Flattens the loaded terms to their texts in load order, so one comparison checks both which
    // terms survived and their order.
    static Strings texts(const CustomVocabularyContext& context) {
        Strings out;
        for (const auto& term : context.terms) out.push_back(term.text());
        return out;
    }
    // Settings a loaded context carries when the file sets none: both every word list and a JSON
    // document holding only "terms" must end up with these.
    static void expectDefaults(const CustomVocabularyContext& context) {
        EXPECT_EQ(context.alpha, 0.5f);
        EXPECT_EQ(context.minCtcScore, -12.0f);
        EXPECT_EQ(context.minSimilarity, 0.52f);
        EXPECT_EQ(context.minCombinedConfidence, 0.54f);
        EXPECT_EQ(context.minTermLength, 3);
    }

    platform::fs::TemporaryDirectory dir{"ctc-vocabulary"};
    int files = 0;
};

// The first byte that is not a blank, tab or line break picks the reader: a brace means JSON,
// anything else means word list. A brace file that fails as JSON is an error and is not read again
// as a word list. A leading byte-order mark is not skipped, so that file becomes a word list, and
// its line splits at the first colon into the term shown.
TEST_F(VocabularyFileTest, FormatIsChosenByTheFirstNonBlankByte) {
    struct Case {
        const char* name;
        std::string bytes;
        bool throws;
        Strings terms;
        bool json;
    };
    const Case cases[] = {
        {"JSON after blanks and line breaks", " \t\r\n{\"terms\": [{\"text\": \"nebula\"}]}", false, {"nebula"}, true},
        {"a brace that is not JSON is never retried", "{ nebula", true, {}, true},
        {"a word list whose first entry starts with a brace", "{nebula}\norbit\n", true, {}, true},
        {"empty file", "", false, {}, false},
        {"only blanks, tabs and line breaks", " \t\r\n\n", false, {}, false},
        {"a byte-order mark hides the brace", "\xEF\xBB\xBF{\"terms\": []}", false, {"\xEF\xBB\xBF{\"terms\""}, false},
        {"plain words", "nebula\norbit\n", false, {"nebula", "orbit"}, false},
    };
    // For throwing cases the json flag is unused; otherwise it decides the expected weight, since
    // word-list terms always get 10 and JSON terms without "weight" get none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.bytes);
        if (c.throws) {
            EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(file), platform::Error);
            continue;
        }
        const auto context = CustomVocabularyContext::loadVocabularyFile(file);
        EXPECT_EQ(texts(context), c.terms);
        expectDefaults(context);
        for (const auto& term : context.terms) EXPECT_EQ(term.weight(), c.json ? std::nullopt : std::optional(10.0f));
    }
}

// Each line is "term: alias, alias, ..." split at its first colon. The term and each alias are
// trimmed, empty aliases dropped, and an alias list with nothing left becomes nullopt rather than
// empty. The multi-byte breaks are the UTF-8 forms of next line, line separator and paragraph
// separator; the last case before the tab one shares their lead bytes but must stay one term.
TEST_F(VocabularyFileTest, WordListGrammar) {
    struct Case {
        const char* name;
        std::string line;
        Strings terms;
        std::optional<Strings> aliases;  // of the first term
    };
    const Case cases[] = {
        {"blanks around two words", "   two words  \t", {"two words"}, std::nullopt},
        {"aliases trimmed, empty pieces dropped", "Kubectl : kube control,  cube cuddle ,, ", {"Kubectl"},
         Strings{"kube control", "cube cuddle"}},
        {"a trailing colon gives no alias list", "nebula:", {"nebula"}, std::nullopt},
        {"only commas give no alias list", "nebula: , ,", {"nebula"}, std::nullopt},
        {"a leading colon gives no term", ":alias", {}, std::nullopt},
        {"the second colon belongs to the aliases", "a b:c:d, e", {"a b"}, Strings{"c:d", "e"}},
        {"comments", "# nebula\n   # orbit\n#\n", {}, std::nullopt},
        {"every line break", "one\vtwo\fthree\rfour\r\nfive\xC2\x85six\xE2\x80\xA8seven\xE2\x80\xA9" "eight",
         {"one", "two", "three", "four", "five", "six", "seven", "eight"}, std::nullopt},
        {"CR CR LF is two breaks, empty lines dropped", "one\r\r\ntwo\n\n\xE2\x80\xA9", {"one", "two"}, std::nullopt},
        {"bytes like a break's are no break", "a\xC2\xA0" "b\xE2\x80\x94" "c\xE2\x80\xAF" "d",
         {"a\xC2\xA0" "b\xE2\x80\x94" "c\xE2\x80\xAF" "d"}, std::nullopt},
        {"a tab inside an alias is removed by sanitising", "term: al\tias", {"term"}, Strings{"alias"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the word-list reader directly, so even a line starting with a brace would be
        // parsed as words here.
        const auto context = CustomVocabularyContext::loadFromSimpleFormat(write(c.line));
        EXPECT_EQ(texts(context), c.terms);
        // Cases such as the comment lines or a leading colon yield no terms, and indexing the
        // first term would then be out of range.
        if (!context.terms.empty()) {
            EXPECT_EQ(context.terms[0].aliases(), c.aliases);
        }
        for (const auto& term : context.terms) {
            EXPECT_EQ(term.weight(), 10.0f);
            // The word-list grammar has no way to express token ids or a per-term similarity, so
            // all three stay unset.
            EXPECT_FALSE(term.tokenIds() || term.ctcTokenIds() || term.minSimilarity());
        }
    }
    // A file that is not valid UTF-8 is rejected as a whole, even though its first line alone
    // would load.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("nebula\n\xFF\xFE orbit\n")), platform::Error);
    // A missing file is an error rather than an empty vocabulary.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir.path() / "missing.txt"), platform::Error);
}

// A mistaken path must not read until memory runs out: only regular files, and at most 16 MiB of them, through every
// entry point (the sniffing reader, the word list and the JSON document).
TEST_F(VocabularyFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    // A named pipe opened for reading would block with no writer if the reader opened it before
    // checking its type.
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading must not wait for a writer
    const fs::path huge = dir.path() / "huge.txt";
    platform::fs::writeFile(huge, "nebula\n");
    fs::resize_file(huge, (16u << 20) + 1);  // sparse: costs no disk
    std::string atLimit = "{\"terms\": [{\"text\": \"nebula\"}]}";
    // Pads the document with trailing spaces up to exactly 16 << 20 = 16777216 bytes, so it stays
    // valid JSON and sits on the limit, one byte under the huge file.
    atLimit.resize(16u << 20, ' ');
    const fs::path limit = write(atLimit);
    struct Case {
        fs::path path;
        long code;
        std::string message;
    };
    // Each refused kind has its own POSIX code: character devices and pipes give EINVAL, a
    // directory EISDIR, an oversized file EFBIG.
    const Case cases[] = {
        {"/dev/zero", EINVAL, "not a regular file"},
        {fifo, EINVAL, "not a regular file"},
        {dir.path(), EISDIR, "not a regular file"},
        {huge, EFBIG, "larger than 16777216 bytes (16 MiB), the limit for a vocabulary file"},
    };
    // The three public readers each open the file themselves, so each must apply the same type and
    // size checks.
    const std::function<void(const fs::path&)> readers[] = {
        [](const fs::path& p) { CustomVocabularyContext::loadVocabularyFile(p); },
        [](const fs::path& p) { CustomVocabularyContext::loadFromSimpleFormat(p); },
        [](const fs::path& p) { CustomVocabularyContext::load(p); },
    };
    for (const Case& c : cases) {
        for (const auto& read : readers) {
            SCOPED_TRACE(c.path.string());
            try {
                read(c.path);
                // Reached only when the reader returned instead of throwing.
                ADD_FAILURE() << "read";
            } catch (const platform::Error& e) {
                EXPECT_EQ(e.domain(), "POSIX");
                EXPECT_EQ(e.code(), c.code);
                // The message names the path exactly as given, followed by the reason.
                EXPECT_EQ(e.description(), "Could not read " + c.path.string() + ": " + c.message);
            }
        }
    }
    // Exactly at the bound the file is read.
    EXPECT_EQ(texts(CustomVocabularyContext::loadVocabularyFile(limit)), Strings{"nebula"});
}

// Sanitising removes nothing but white space: with a control character present, tabs, no-break and
// ideographic spaces and the line separator go while the plain blank stays. Control, format and
// zero-width characters themselves are kept and only warned about. Warnings come in a fixed order.
// Digits and symbols like & also count as unusual, while hyphen and apostrophe do not. Non-ASCII
// letters, even without an accent, warn as diacritics. Leading and trailing blanks are not trimmed
// here.
TEST(VocabularySanitiser, WarningsAndControlCharacterRemoval) {
    const std::string control = "contains control characters";
    const std::string diacritics = "contains diacritics - consider adding ASCII alias";
    const std::string numbers = "contains numbers";
    const std::string unusual = "contains unusual characters";
    struct Case {
        std::string input;
        std::string output;
        Strings warnings;
    };
    const Case cases[] = {
        {"ab\x01" "cd", "ab\x01" "cd", {control, unusual}},
        {"ab\tcd", "abcd", {control}},
        {"caf\xC3\xA9", "caf\xC3\xA9", {diacritics}},
        {"cafe\xCC\x81", "cafe\xCC\x81", {diacritics}},  // decomposed accent
        {"k8s", "k8s", {numbers, unusual}},
        {"R&D", "R&D", {unusual}},
        {"rock-n'roll", "rock-n'roll", {}},
        {" lead and trail ", " lead and trail ", {}},
        // With a control character present, every white space but the plain blank and every line break goes.
        {"a\xC2\xA0" "b c\xE3\x80\x80" "d\xE2\x80\xA8" "e\x01", "ab cde\x01", {control, unusual}},
        {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth", {control, unusual}},  // U+200B is a format character
        {"\t", "", {control}},
        {"\xE3\x83\x8D\xE3\x83\x96\xE3\x83\xA9", "\xE3\x83\x8D\xE3\x83\x96\xE3\x83\xA9", {diacritics}},  // ネブラ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Returns the cleaned text together with the warnings in the order they were raised.
        auto [output, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(c.input);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(VocabularyFileTest, JsonDocumentsDefaultsClampsAndErrors) {
    const auto context = CustomVocabularyContext::load(write(R"({
        "alpha": 0.75, "minTermLength": 4, "minSimilarity": 0.6, "unknown": true,
        "terms": [
            {"text": "High", "minSimilarity": 1.7, "weight": 3, "tokenIds": [5, 6], "ctcTokenIds": [-1, 7]},
            {"text": "Low", "minSimilarity": -0.2, "aliases": ["\t", "lo"]},
            {"text": "\t"},
            {"text": "Plain", "aliases": ["\n"], "minSimilarity": null}
        ]})"));
    ASSERT_EQ(texts(context), (Strings{"High", "Low", "Plain"}));
    EXPECT_EQ(context.alpha, 0.75f);
    EXPECT_EQ(context.minTermLength, 4);
    EXPECT_EQ(context.minSimilarity, 0.6f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    const auto& high = context.terms[0];
    EXPECT_EQ(high.minSimilarity(), 1.0f);
    EXPECT_EQ(high.weight(), 3.0f);
    EXPECT_EQ(high.tokenIds(), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(high.ctcTokenIds(), (std::vector<int64_t>{-1, 7}));
    EXPECT_EQ(high.textLowercased(), "high");
    EXPECT_EQ(context.terms[1].minSimilarity(), 0.0f);
    EXPECT_EQ(context.terms[1].aliases(), Strings{"lo"});
    EXPECT_EQ(context.terms[1].weight(), std::nullopt);
    EXPECT_EQ(context.terms[2].aliases(), std::nullopt);  // its only alias sanitised to nothing
    EXPECT_EQ(context.terms[2].minSimilarity(), std::nullopt);

    using platform::json::DecodingError;
    struct Bad {
        const char* json;
        DecodingError::Kind kind;
    };
    // "terms" is required at the top level and "text" in each term. Integer fields reject 2.5, a
    // single string or object is not accepted where an array is expected, and 1e300 fails as data
    // rather than as a type because it does not fit a float.
    const Bad bad[] = {
        {R"({"alpha": 0.5})", DecodingError::Kind::keyNotFound},
        {R"({"terms": [{"weight": 1}]})", DecodingError::Kind::keyNotFound},
        {R"({"terms": [], "minTermLength": 2.5})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "aliases": "b"}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "tokenIds": [1, "2"]}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": {"text": "a"}})", DecodingError::Kind::typeMismatch},
        {R"({"terms": ["a"]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [], "alpha": 1e300})", DecodingError::Kind::dataCorrupted},
        {R"([{"text": "a"}])", DecodingError::Kind::typeMismatch},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.json);
        // Only DecodingError is caught, so any other exception type escapes and fails the test.
        try {
            CustomVocabularyContext::load(write(b.json));
            ADD_FAILURE() << "loaded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), b.kind);
        }
    }
}

TEST(VocabularyValues, TermConstructionAndEncoding) {
    EXPECT_EQ(CustomVocabularyTerm("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::numeric_limits<float>::quiet_NaN())
                  .minSimilarity(),
              0.0f);
    EXPECT_EQ(CustomVocabularyTerm("\xC3\x89" "COLE STRA\xC3\x9F" "E").textLowercased(), "\xC3\xA9" "cole stra\xC3\x9F" "e");
    EXPECT_EQ(CustomVocabularyTerm("\xC4\xB0").textLowercased(), "i\xCC\x87");  // full mapping, no locale

    // Encoding writes "terms" first and leaves out every unset field. Decoding restores equal
    // terms, while alpha and minTermLength stay unset, because the config, unlike a loaded
    // context, fills in no defaults.
    CustomVocabularyConfig config;
    config.minSimilarity = 0.52f;
    config.terms.emplace_back("Nebula", 2.5f, Strings{"nebulla"}, std::vector<int64_t>{1}, std::nullopt, 0.9f);
    config.terms.emplace_back("Orbit");
    const std::string text = config.encode();
    EXPECT_EQ(text, R"({"terms":[{"text":"Nebula","weight":2.5,"aliases":["nebulla"],"tokenIds":[1],)"
                    R"("minSimilarity":0.9},{"text":"Orbit"}],"minSimilarity":0.52})");
    const auto back = CustomVocabularyConfig::decode(text);
    EXPECT_EQ(back.terms, config.terms);
    EXPECT_EQ(back.minSimilarity, 0.52f);
    EXPECT_FALSE(back.alpha || back.minTermLength);
}

// ---- Constants and environment readers -------------------------------------------------------------------------

TEST(ContextBiasing, SizeTiersBelongToTheLowerTier) {
    using C = ContextBiasingConstants;
    // Boundaries belong to the lower tier: sizes up to 10, including zero and negatives, give
    // 0.50, 11 to 100 give 0.55, and 101 and above give 0.60. The second value is 4.5 in every
    // tier shown.
    const std::pair<int64_t, float> cases[] = {{-3, 0.50f}, {0, 0.50f}, {10, 0.50f}, {11, 0.55f},
                                               {100, 0.55f}, {101, 0.60f}};
    for (const auto& [size, similarity] : cases) {
        EXPECT_EQ(C::rescorerConfig(size), (C::VocabSizeConfig{similarity, 4.5f})) << size;
    }
}

// All parsers must consume the whole string. Integers take a sign and leading zeros but reject
// decimals, surrounding blanks, hex and values beyond the int64 range, while INT64_MAX itself
// parses. Floats take exponents, hex floats, infinity and NaN, and the two-byte strings with a NUL
// must be rejected rather than read up to the NUL. Booleans ignore case but accept only
// yes/on/1/true and no/off/0/false.
TEST(ContextBiasing, StrictParsers) {
    using C = ContextBiasingConstants;
    const std::pair<std::string, std::optional<int64_t>> ints[] = {
        {"+2", 2}, {"-7", -7}, {"007", 7}, {"2.0", std::nullopt}, {" 2", std::nullopt}, {"2x", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"0x10", std::nullopt}};
    for (const auto& [text, value] : ints) EXPECT_EQ(C::parseInt(text), value) << text;

    const std::pair<std::string, std::optional<float>> floats[] = {
        {"1.5", 1.5f}, {"1e0", 1.0f}, {"-.25", -0.25f}, {"0x1p3", 8.0f}, {"1.5 ", std::nullopt},
        {" 1.5", std::nullopt}, {"\t1", std::nullopt}, {"", std::nullopt}, {"1,5", std::nullopt},
        {"abc", std::nullopt}, {std::string("1\0", 2), std::nullopt}, {std::string("\0" "1", 2), std::nullopt}};
    for (const auto& [text, value] : floats) EXPECT_EQ(C::parseFloat(text), value) << text;
    EXPECT_TRUE(std::isinf(*C::parseFloat("-inf")));
    EXPECT_TRUE(std::isinf(*C::parseFloat("INFINITY")));
    EXPECT_TRUE(std::isnan(*C::parseFloat("nan")));

    const std::pair<std::string, std::optional<bool>> bools[] = {
        {"YES", true}, {"On", true}, {"1", true}, {"true", true}, {"0", false}, {"OFF", false}, {"False", false},
        {"no", false}, {" yes", std::nullopt}, {"on ", std::nullopt}, {"enabled", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, value] : bools) EXPECT_EQ(C::parseBool(text), value) << text;
}

// Runs `probe` in a forked child whose environment holds `variables` (absent value: unset), so the test process's
// own environment never changes; returns what the probe printed.
std::string inChild(const std::vector<std::pair<std::string, std::optional<std::string>>>& variables,
                    const std::function<std::string()>& probe) {
    // The child writes its probe result into the pipe and the parent reads it; a non-zero exit
    // status marks a short write.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const auto& [name, value] : variables) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        const std::string out = probe();
        const ssize_t written = write(fds[1], out.data(), out.size());
        // _exit skips exit handlers and static destructors, so the child does not tear down the
        // test framework state it shares by copy with the parent.
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    // The parent must drop its write end, or read would never see end-of-file once the child
    // exits.
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Unset, the values are pivot 1, exponent 2, both minimum similarities 0 and rescue on. Each
// variable that fails strict parsing falls back to its own default independently of the others, as
// the third and fourth calls show; "1e-1" gives 0.1 and "0x1p-2" gives 0.25.
TEST(ContextBiasing, EnvironmentOverridesAreReadAtEveryCall) {
    using C = ContextBiasingConstants;
    const auto probe = [] {
        return std::to_string(C::defaultShortTermCbwTaperPivot()) + " " +
               std::to_string(C::defaultShortTermCbwTaperExponent()) + " " +
               std::to_string(C::defaultSpotterRescueMinSimilarity()) + " " +
               std::to_string(C::defaultSpotterRescueMultiWordMinSimilarity()) + " " +
               std::to_string(C::defaultSpotterRescueEnabled());
    };
    const std::vector<std::string> names{"SONAVEX_CBW_TAPER_PIVOT", "SONAVEX_CBW_TAPER_EXP", "SONAVEX_SPOTTER_MIN_SIM",
                                         "SONAVEX_SPOTTER_MIN_SIM_MULTI", "SONAVEX_SPOTTER_RESCUE"};
    auto with = [&](std::vector<std::optional<std::string>> values) {
        std::vector<std::pair<std::string, std::optional<std::string>>> variables;
        for (size_t i = 0; i < names.size(); ++i) variables.emplace_back(names[i], values[i]);
        return inChild(variables, probe);
    };
    EXPECT_EQ(with({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
              "1 2.000000 0.000000 0.000000 1");
    EXPECT_EQ(with({"+2", "1.5", "0.25", "1e-1", "OFF"}), "2 1.500000 0.250000 0.100000 0");
    EXPECT_EQ(with({"2.0", "1.5 ", "", " 0.5", " no"}), "1 2.000000 0.000000 0.000000 1");
    EXPECT_EQ(with({"99999999999999999999", "1e0", "x", "0x1p-2", "maybe"}), "1 1.000000 0.000000 0.250000 1");

    // A change between two reads is seen by the second.
    const std::string changed = inChild({{"SONAVEX_SPOTTER_RESCUE", "false"}}, [] {
        // Reads, changes the variable in the same process, then reads again; "01" shows the value
        // is not cached from the first call.
        const bool before = C::defaultSpotterRescueEnabled();
        setenv("SONAVEX_SPOTTER_RESCUE", "YES", 1);
        return std::to_string(before) + std::to_string(C::defaultSpotterRescueEnabled());
    });
    EXPECT_EQ(changed, "01");
}

}  // namespace
}  // namespace sonavex
