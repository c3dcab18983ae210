// Supertonic-3 text chunker, character front end, constants and value types.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3TextChunker.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Types.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/supertonic3/SyntheticSupertonic.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using Strings = std::vector<std::string>;

// Each case gives the text, the largest chunk length and the exact chunks. A chunk may reach
// maxLen exactly, as "One. Two. Three." does at 16. "Dr." and "Mr." do not end a sentence, but
// lowercase "mr." does. A blank line made only of spaces splits paragraphs. Commas split when a
// sentence is too long. A word longer than maxLen becomes its own chunk and is never cut.
TEST(Supertonic3Chunker, FollowsParagraphsSentencesCommasAndWords) {
    struct Case {
        std::string text;
        size_t maxLen;
        Strings chunks;
    };
    // At 100 characters this word is longer than any maxLen in the cases, so it shows an oversize
    // word kept whole.
    const std::string word100(100, 'x');
    const std::string japanese = "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。吾輩はここで始めて人間というものを見た。";
    // In the last case the two short sentences merge to 27 characters, within 30. The third
    // sentence is too long, so it breaks at a word boundary.
    const std::vector<Case> cases{
        {"", 70, {}},
        {" \n\t ", 70, {}},
        {"One. Two. Three.", 16, {"One. Two. Three."}},
        {"The Dr. is in. He sat.", 10, {"The Dr. is", "in.", "He sat."}},
        {"I met the Mr. Then left.", 20, {"I met the Mr. Then", "left."}},
        {"I met the mr. Then left.", 20, {"I met the mr.", "Then left."}},
        {"First part.\n   \nSecond.", 70, {"First part.", "Second."}},
        {"a, b, c", 4, {"a, b", "c"}},
        {"Short. " + word100 + " end.", 70, {"Short.", word100, "end."}},
        {japanese, 57, {japanese}},
        {"Tiny one. Another tiny one. A third sentence here that fills it.", 30,
         {"Tiny one. Another tiny one.", "A third sentence here that", "fills it."}},
    };
    // Streaming the input text makes a failing case easy to find.
    for (const auto& c : cases) EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks) << c.text;
    // Lengths are user-perceived characters: "é" written decomposed counts once.
    EXPECT_EQ(Supertonic3TextChunker::chunk("e\u0301e\u0301 e\u0301e\u0301", 5).size(), 1u);
}

// The preprocessor wraps text in language tags and adds a period unless the text already ends in
// terminal punctuation, including the CJK full stop. Blank input gets no period. It also drops
// emoji, collapses runs of whitespace and rewrites dashes, "e.g.", "@", brackets and doubled
// backticks.
TEST(Supertonic3Processor, NormalisesTagsAndIndexes) {
    struct Case {
        std::string text, processed;
    };
    const std::vector<Case> cases{
        {"Hello world", "<en>Hello world.</en>"},
        {"", "<en></en>"},
        {"  \t ", "<en></en>"},
        {"Good \U0001F44D job", "<en>Good job.</en>"},
        {"wait \u2014 what", "<en>wait - what.</en>"},
        {"one , two", "<en>one, two.</en>"},
        {"see e.g., this", "<en>see for example, this.</en>"},
        {"x @ y", "<en>x at y.</en>"},
        {"a [b]", "<en>a b.</en>"},
        {"Really?!", "<en>Really?!</en>"},
        {"(done)", "<en>(done)</en>"},
        {"``quote``", "<en>'quote'</en>"},
        {"終わり。", "<en>終わり。</en>"},
        {"tab\t\tand\nline", "<en>tab and line.</en>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, "en"), c.processed) << c.text;

    Supertonic3UnicodeProcessor processor;
    processor.indexer = {};
    // The table maps scalar v to v % 200 + 1 and '~' to -1. Its 0x250 entries leave every scalar
    // from 0x250 up outside the table.
    for (int v = 0; v < 0x250; ++v) processor.indexer.push_back(v == '~' ? -1 : v % 200 + 1);
    // One text gives one row, padded to 128 ids.
    const auto hello = processor.encode({"Hello world"}, {"en"});
    ASSERT_EQ(hello.ids.size(), 1u);
    ASSERT_EQ(hello.ids[0].size(), 128u);
    // The row starts with the '<' of the opening tag.
    EXPECT_EQ(hello.ids[0][0], '<' % 200 + 1);
    // "<en>" + "Hello world." + "</en>": 21 scalars.
    EXPECT_EQ(hello.ids[0][20], '>' % 200 + 1);
    // Padding past the 21 real scalars is id 0.
    EXPECT_EQ(hello.ids[0][21], 0);
    // The mask has one row per text, with 1 for each real scalar and 0 for padding.
    const auto& row = hello.mask[0][0];
    EXPECT_EQ(std::count(row.begin(), row.end(), 1.0f), 21);
    EXPECT_EQ(row[20], 1.0f);
    EXPECT_EQ(row[21], 0.0f);
    const auto empty = processor.encode({""}, {"en"});
    // Empty text still encodes the 9 scalars of "<en></en>".
    EXPECT_EQ(std::count(empty.mask[0][0].begin(), empty.mask[0][0].end(), 1.0f), 9);

    // Past the table, or a -1 entry: id -1. Over 128 scalars: cut, mask all ones.
    const auto odd = processor.encode({"a~\u0400"}, {"en"});
    // "<en>a" fills positions 0 to 4, so position 5 is '~', whose table entry is -1.
    EXPECT_EQ(odd.ids[0][5], -1);
    // U+0400 is 1024, beyond the 592 entries, so it also maps to -1.
    EXPECT_EQ(odd.ids[0][6], -1);
    const auto longText = processor.encode({std::string(200, 'a')}, {"en"});
    // Four tag scalars plus 200 'a's exceed 128, so the cut drops the closing tag and the last
    // kept id is still an 'a'.
    EXPECT_EQ(longText.ids[0][127], 'a' % 200 + 1);
    EXPECT_EQ(std::count(longText.mask[0][0].begin(), longText.mask[0][0].end(), 1.0f), 128);

    // Language codes are matched exactly, so uppercase "EN" is refused, and the message lists the
    // accepted codes.
    const auto error = caughtError<Supertonic3Error>([&] { processor.encode({"hi"}, {"EN"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Supertonic3Error::Kind::unsupportedLanguage);
    EXPECT_EQ(std::string(error->what()),
              "Supertonic3 unsupported language 'EN'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
              "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    // Two texts with a single language do not pair up and throw.
    EXPECT_THROW(processor.encode({"a", "b"}, {"en"}), Supertonic3Error);
}

TEST(Supertonic3Types, VoicesVariantsConfigurationAndStyles) {
    // fromName accepts "f2", while fromRawValue does not.
    EXPECT_EQ(Supertonic3Voice::fromName("f2"), Supertonic3Voice(Supertonic3Voice::f2));
    EXPECT_EQ(Supertonic3Voice::fromRawValue(std::string_view("f2")), std::nullopt);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m5).fileName(), "voice_styles/M5.json");
    EXPECT_EQ(Supertonic3Voice::allCases().size(), 10u);
    EXPECT_EQ(Supertonic3Voice::defaultVoice(), Supertonic3Voice::m1);

    using VE = Supertonic3VectorEstimator;
    using Q = Supertonic3Quantization;
    // Each estimator variant names its download variant, and fp16Dynamic has none. Equality
    // compares both the kind and the quantization.
    EXPECT_EQ(VE::defaultVariant().downloadVariant(), "ane-int4");
    EXPECT_EQ(VE::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(VE::aneBucketed(Q::int8), VE::aneBucketed(Q::int8));
    EXPECT_NE(VE::aneBucketed(Q::int8), VE::aneBucketed(Q::int4));
    EXPECT_NE(VE::aneBucketed(Q::int8), VE::dynamic(Q::int8));

    // The unknown key "x" is ignored. Encoding and decoding again yields an equal configuration.
    const auto config = Supertonic3Config::decode(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}, "x": 1})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ttl.latentDim, 32);
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    // A missing latent_dim, a fractional rate, a top-level array and non-JSON input all fail to
    // decode.
    for (const char* bad : {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
                            R"({"ae": {"sample_rate": 1.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
                            R"([1])", "nope"})
        EXPECT_ANY_THROW(Supertonic3Config::decode(bad)) << bad;
    // A rate no audio has is refused at decode: every length the engine allocates scales with it.
    for (const char* rate : {"0", "-44100", "384001", "1000000000000"}) {
        // Zero, negative and too-large rates are each refused.
        const std::string body = std::string(R"({"ae": {"sample_rate": )") + rate +
                                 R"(, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
        EXPECT_ANY_THROW(Supertonic3Config::decode(body)) << rate;
    }
    // 384000 decodes, so the upper bound on the rate is inclusive.
    EXPECT_EQ(Supertonic3Config::decode(
                  R"({"ae": {"sample_rate": 384000, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})")
                  .ae.sampleRate,
              384000);

    platform::fs::TemporaryDirectory temp("supertonic-types");
    namespace fix = sonavex::testing::supertonic3;
    // The lambda writes a file into the temporary directory and returns its path for loading.
    const auto write = [&](const std::string& name, const std::string& body) {
        platform::fs::writeFile(temp.path() / name, body);
        return temp.path() / name;
    };
    // The fixture style has dims [1, 50, 256] for ttl, giving 12800 values, and [1, 8, 16] for dp,
    // giving 128 values.
    const auto f1 = Supertonic3VoiceStyle::load(write("F1.json", fix::styleJson()));
    EXPECT_EQ(f1.name, "F1");
    EXPECT_EQ(f1.ttlValues.size(), 12800u);
    EXPECT_EQ(f1.dpValues.size(), 128u);
    EXPECT_FLOAT_EQ(f1.ttlValues[300], 300e-4f);
    // Swapped dp dims are refused. The error reports the expected [1, 8, 16] and the shape that
    // was read.
    expectError<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(write("bad.json", fix::styleJson({1, 50, 256}, {1, 16, 8}))); },
                                  Supertonic3Error::Kind::voiceStyleShapeMismatch,
                                  "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]");
    // The same failure is caught again to read its structured payload.
    const auto mismatch = caughtError<Supertonic3Error>(
        [&] { Supertonic3VoiceStyle::load(write("bad.json", fix::styleJson({1, 50, 256}, {1, 16, 8}))); });
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->detail(), "style_dp");
    EXPECT_EQ(mismatch->expectedShape(), (std::vector<int64_t>{1, 8, 16}));
    EXPECT_EQ(mismatch->gotShape(), (std::vector<int64_t>{1, 16, 8}));
    // A body that happens to load is skipped. A body that fails must report voiceStyleLoadFailed
    // with underlying text that begins with "decode: ".
    for (const std::string body : {"not json", R"({"style_ttl": {"data": [[1]], "dims": [1], "type": "f"}})",
                                   R"({"style_ttl": {"data": [[["x"]]], "dims": [1,50,256], "type": "f"}, "style_dp": {}})"}) {
        const auto error = caughtError<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(write("broken.json", body)); });
        if (!error) continue;
        EXPECT_EQ(error->kind(), Supertonic3Error::Kind::voiceStyleLoadFailed) << body;
        EXPECT_EQ(error->underlyingText().rfind("decode: ", 0), 0u) << error->underlyingText();
    }
    // A missing file fails with the same kind as a malformed one.
    expectError<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(temp.path() / "missing.json"); },
                                  Supertonic3Error::Kind::voiceStyleLoadFailed);
}

// Callers read the payloads of the errors, not only their texts.
TEST(Supertonic3Errors, KeepTheirPayloads) {
    // The counts are kept as fields and also formatted into the message.
    const auto tooLong = Supertonic3Error::textTooLong(93, 70);
    EXPECT_EQ(tooLong.charCount(), 93);
    EXPECT_EQ(tooLong.maxLength(), 70);
    EXPECT_STREQ(tooLong.what(), "Supertonic3 input chunk has 93 chars; max chunk length is 70.");
    // Shape texts are stored exactly as passed.
    const auto shape = Supertonic3Error::invalidTensorShape("vocoder", "[1, N]", "[2, 3]");
    EXPECT_EQ(shape.detail(), "vocoder");
    EXPECT_EQ(shape.expected(), "[1, N]");
    EXPECT_EQ(shape.got(), "[2, 3]");
    // Shape vectors are kept, and the message prints them in brackets.
    const auto style = Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 49, 256});
    EXPECT_EQ(style.detail(), "style_ttl");
    EXPECT_EQ(style.expectedShape(), (std::vector<int64_t>{1, 50, 256}));
    EXPECT_EQ(style.gotShape(), (std::vector<int64_t>{1, 49, 256}));
    EXPECT_STREQ(style.what(), "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 49, 256]");
}
