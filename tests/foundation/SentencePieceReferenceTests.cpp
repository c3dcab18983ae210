// Our SentencePiece reader and tokenizer against the reference library on models trained here, over a few thousand
// lines of mixed scripts, digits, punctuation, emoji and characters the models have never seen. Where our tokenizer
// deliberately behaves otherwise (no normalisation, a best-score search for BPE models too, unknown characters
// dropped rather than marked, control and byte pieces matched by their text), the difference is asserted as
// expected.
#include <gtest/gtest.h>

#include <sentencepiece_processor.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/SentencePieceTokenizer.hpp"
#include "Sonavex/foundation/TextConstants.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "tests/foundation/TokenizerCorpus.hpp"

namespace {

using sonavex::SentencePieceTokenizer;
using tokenizer_fixtures::ModelType;
namespace text = platform::text;

struct Model {
    std::string name;
    tokenizer_fixtures::TrainedModel trained;
    std::unique_ptr<SentencePieceTokenizer> ours;
    std::unique_ptr<sentencepiece::SentencePieceProcessor> reference;
    std::unique_ptr<sonavex::Tokenizer> vocabulary;  // the same pieces as a vocabulary file
};

std::string marked(const std::string& line) {
    std::string out(sonavex::TextConstants::sentencePieceWordBoundary);
    for (char c : line) {
        if (c == ' ') {
            out += sonavex::TextConstants::sentencePieceWordBoundary;
        } else {
            out += c;
        }
    }
    return out;
}

std::string join(const std::vector<int>& ids) {
    std::ostringstream out;
    for (size_t i = 0; i < ids.size(); ++i) out << (i ? " " : "") << ids[i];
    return out.str();
}

// Ids with their pieces and scores, for failure messages.
std::string describe(const Model& m, const std::vector<int>& ids) {
    std::ostringstream out;
    for (int id : ids) {
        const auto& p = m.ours->pieces()[static_cast<size_t>(id)];
        out << id << "«" << p.piece << "»" << p.score << " ";
    }
    return out.str();
}

class SentencePieceReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new platform::fs::TemporaryDirectory("sonavex-spm-reference");
        const auto training = tokenizer_fixtures::makeLines(3000, 11, false);
        lines_ = new std::vector<std::string>(tokenizer_fixtures::makeLines(3000, 23, true));
        models_ = new std::vector<Model>();
        for (auto type : {ModelType::unigram, ModelType::bpe}) {
            for (bool bytes : {false, true}) {
                Model m;
                m.trained = tokenizer_fixtures::trainModel(folder_->path(), type, bytes, training);
                m.name = m.trained.path.stem().string();
                m.ours = std::make_unique<SentencePieceTokenizer>(platform::fs::readFile(m.trained.path));
                m.reference = std::make_unique<sentencepiece::SentencePieceProcessor>();
                const auto status = m.reference->Load(m.trained.path.string());
                if (!status.ok()) throw std::runtime_error(status.ToString());
                platform::json::Json vocab = platform::json::Json::object();
                for (size_t id = 0; id < m.ours->pieces().size(); ++id) {
                    vocab[std::to_string(id)] = m.ours->pieces()[id].piece;
                }
                const auto vocabPath = folder_->path() / (m.name + "-vocab.json");
                platform::fs::writeFile(vocabPath, vocab.dump());
                m.vocabulary = std::make_unique<sonavex::Tokenizer>(vocabPath);
                models_->push_back(std::move(m));
            }
        }
    }
    static void TearDownTestSuite() {
        delete models_;
        delete lines_;
        delete folder_;
    }

    static std::vector<int> reference(const Model& m, const std::string& line) {
        std::vector<int> ids;
        const auto status = m.reference->Encode(line, &ids);
        if (!status.ok()) ADD_FAILURE() << status.ToString();
        return ids;
    }

    // Scalars of the line that have no piece of their own in the model.
    static std::vector<std::string> unknownCharacters(const Model& m, const std::string& line) {
        std::vector<std::string> unknown;
        for (char32_t c : text::scalars(line)) {
            auto s = text::fromScalar(c);
            if (c != U' ' && !m.ours->pieceId(s)) unknown.push_back(s);
        }
        return unknown;
    }

    // The score of a segmentation of the line, summed as the search sums it (left to right, single precision),
    // with the unknown score for each character that has no piece (spelled in byte pieces, or absent from the ids
    // when the model has none). Absent when the ids do not spell the line.
    static std::optional<float> pathScore(const Model& m, const std::string& line, const std::vector<int>& ids) {
        const std::string text = marked(line);
        const auto& pieces = m.ours->pieces();
        float total = 0;
        size_t at = 0, k = 0;
        while (at < text.size()) {
            const auto lead = static_cast<unsigned char>(text[at]);
            const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (!m.ours->pieceId(text.substr(at, length))) {
                total = total + m.ours->unknownScore();
                for (size_t b = at; b < at + length && m.trained.byteFallback; ++b, ++k) {
                    if (k >= ids.size() || m.ours->byteId(static_cast<std::uint8_t>(text[b])) != ids[k]) return {};
                }
                at += length;
                continue;
            }
            if (k >= ids.size()) return {};
            const auto& piece = pieces[static_cast<size_t>(ids[k])];
            if (text.compare(at, piece.piece.size(), piece.piece) != 0) return {};
            total = piece.score + total;
            at += piece.piece.size();
            ++k;
        }
        if (k != ids.size()) return {};
        return total;
    }

    // The reference's ids as ours would write them: without byte fallback, the reference marks a run of
    // characters it cannot spell with one unknown id, where ours drops them.
    static std::vector<int> referenceAsOurs(const Model& m, const std::string& line) {
        auto ids = reference(m, line);
        if (!m.trained.byteFallback) std::erase(ids, m.reference->unk_id());
        return ids;
    }

    // Both segmentations spell the line and score the same to single-precision rounding, ours not below.
    static bool isRoundingTie(const Model& m, const std::string& line, const std::vector<int>& ours,
                              const std::vector<int>& theirs) {
        const auto ourScore = pathScore(m, line, ours), theirScore = pathScore(m, line, theirs);
        return ourScore && theirScore && *ourScore >= *theirScore &&
               *ourScore - *theirScore <= 1e-6f * std::abs(*ourScore);
    }

    static platform::fs::TemporaryDirectory* folder_;
    static std::vector<std::string>* lines_;
    static std::vector<Model>* models_;
};

platform::fs::TemporaryDirectory* SentencePieceReference::folder_ = nullptr;
std::vector<std::string>* SentencePieceReference::lines_ = nullptr;
std::vector<Model>* SentencePieceReference::models_ = nullptr;

TEST_F(SentencePieceReference, PiecesAndScoresAreReadAsTheReferenceReadsThem) {
    for (const auto& m : *models_) {
        ASSERT_EQ(m.ours->pieces().size(), static_cast<size_t>(m.reference->GetPieceSize())) << m.name;
        for (int id = 0; id < m.reference->GetPieceSize(); ++id) {
            const auto& piece = m.ours->pieces()[static_cast<size_t>(id)];
            ASSERT_EQ(piece.piece, m.reference->IdToPiece(id)) << m.name << " id " << id;
            ASSERT_EQ(piece.score, m.reference->GetScore(id)) << m.name << " id " << id;
        }
        for (int b = 0; b < 256; ++b) {
            char text[8];
            std::snprintf(text, sizeof text, "<0x%02X>", b);
            const int referenceId = m.reference->PieceToId(text);
            const bool referenceHas = m.reference->IsByte(referenceId);
            EXPECT_EQ(m.ours->byteId(static_cast<std::uint8_t>(b)).has_value(), referenceHas) << m.name << " " << text;
            if (referenceHas) {
                EXPECT_EQ(*m.ours->byteId(static_cast<std::uint8_t>(b)), referenceId) << m.name;
            }
        }
    }
}

// Unigram models: the same ids for ordinary text. Unknown characters: see referenceAsOurs. The one further
// difference is arithmetic: the reference adds a piece's score in double precision and compares that with a sum
// kept in single precision, so where two segmentations tie in single precision it may keep the other one. Ours
// then must have the same single-precision score, to rounding.
TEST_F(SentencePieceReference, UnigramIdsMatchTheReference) {
    for (const auto& m : *models_) {
        if (m.trained.type != ModelType::unigram) continue;
        size_t linesWithUnknown = 0, roundingTies = 0, mismatches = 0;
        for (const auto& line : *lines_) {
            if (!unknownCharacters(m, line).empty()) ++linesWithUnknown;
            const auto expected = referenceAsOurs(m, line);
            const auto ours = m.ours->encode(line);
            if (ours == expected) continue;
            if (isRoundingTie(m, line, ours, expected)) {
                ++roundingTies;
            } else if (++mismatches <= 5) {
                ADD_FAILURE() << m.name << ": «" << line << "»\n ours      " << describe(m, ours) << "\n expected  "
                              << describe(m, expected);
            }
        }
        EXPECT_EQ(mismatches, 0u) << m.name;
        EXPECT_LE(roundingTies, lines_->size() / 100) << m.name << ": ties should be rare";
        EXPECT_GT(linesWithUnknown, 100u) << m.name << ": the corpus should exercise unknown characters";
        std::cout << m.name << ": " << lines_->size() - roundingTies << " of " << lines_->size()
                  << " lines as the reference, " << roundingTies << " single-precision ties kept the other way\n";
    }
}

// BPE models: the reference applies merges, ours searches for the best score over the same pieces. Ours must spell
// the same text and never score below the reference's segmentation.
TEST_F(SentencePieceReference, BpeModelsGetTheBestScoringSegmentationOfTheSameText) {
    for (const auto& m : *models_) {
        if (m.trained.type != ModelType::bpe) continue;
        size_t identical = 0;
        for (const auto& line : *lines_) {
            const auto ours = m.ours->encode(line);
            const auto theirs = referenceAsOurs(m, line);
            const auto ourScore = pathScore(m, line, ours), theirScore = pathScore(m, line, theirs);
            ASSERT_TRUE(ourScore) << m.name << ": «" << line << "» " << describe(m, ours);
            ASSERT_TRUE(theirScore) << m.name << ": «" << line << "» " << describe(m, theirs);
            ASSERT_GE(*ourScore, *theirScore)
                << m.name << ": «" << line << "»\n ours   " << describe(m, ours) << "\n theirs " << describe(m, theirs);
            identical += ours == theirs;
        }
        std::cout << m.name << ": " << identical << " of " << lines_->size()
                  << " lines segment exactly as the reference's merges\n";
    }
}

// The vocabulary tokenizer decodes the reference's ids to the reference's text; byte and unknown pieces are copied
// as their text, where the reference turns them into bytes or " ⁇ ".
TEST_F(SentencePieceReference, VocabularyTokenizerDecodesReferenceIds) {
    for (const auto& m : *models_) {
        if (m.trained.type != ModelType::unigram) continue;
        for (const auto& line : *lines_) {
            const auto ids = reference(m, line);
            std::string expected;
            if (unknownCharacters(m, line).empty()) {
                ASSERT_TRUE(m.reference->Decode(ids, &expected).ok());
                ASSERT_EQ(expected, line);
            } else {
                // Each unknown scalar as its byte pieces, or each run of unknown scalars as one "<unk>".
                bool inUnknownRun = false;
                for (char32_t c : text::scalars(line)) {
                    const auto s = text::fromScalar(c);
                    const bool unknown = c != U' ' && !m.ours->pieceId(s);
                    if (unknown && m.trained.byteFallback) {
                        for (unsigned char b : s) {
                            char piece[8];
                            std::snprintf(piece, sizeof piece, "<0x%02X>", b);
                            expected += piece;
                        }
                    } else if (unknown && !inUnknownRun) {
                        expected += m.reference->IdToPiece(m.reference->unk_id());
                    } else if (!unknown) {
                        expected += s;
                    }
                    inUnknownRun = unknown;
                }
            }
            ASSERT_EQ(m.vocabulary->decode(ids), expected) << m.name << ": " << join(ids);
        }
    }
}

std::string collapseBlanks(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string fullWidth(const std::string& line) {
    std::string out;
    for (char32_t c : text::scalars(line)) {
        out += text::fromScalar(c >= U'!' && c <= U'~' ? c + 0xFEE0 : c);
    }
    return out;
}

// The reference normalises (NFKC, blank runs collapsed, blanks trimmed); ours takes the text as it stands. On text
// the reference normalised first, ours gives the reference's ids; on the raw text it does not.
TEST_F(SentencePieceReference, NormalisationIsTheCallersJob) {
    std::vector<std::string> raw;
    const auto& lines = *lines_;
    for (size_t i = 0; i < 400; ++i) {
        const auto& line = lines[i];
        switch (i % 4) {
            case 0: raw.push_back("  " + line); break;
            case 1: raw.push_back(line + " "); break;
            case 2: {
                std::string doubled;
                for (char c : line) doubled += c == ' ' ? std::string("   ") : std::string(1, c);
                raw.push_back(doubled + (line.find(' ') == std::string::npos ? "  x" : ""));
                break;
            }
            default: raw.push_back(fullWidth(line)); break;
        }
    }
    raw.push_back("\uFB01le the o\uFB03ce");  // ligatures
    raw.push_back("\u2460 \u00BD \u2122");    // circled one, one half, trade mark
    for (const auto& m : *models_) {
        if (m.trained.type != ModelType::unigram) continue;
        for (const auto& line : raw) {
            const auto expected = referenceAsOurs(m, line);
            const auto normalised = collapseBlanks(text::nfkc(line));
            const auto ours = m.ours->encode(normalised);
            if (ours != expected) {
                EXPECT_TRUE(isRoundingTie(m, normalised, ours, expected))
                    << m.name << ": «" << line << "»\n ours      " << describe(m, ours) << "\n expected  "
                    << describe(m, expected);
            }
            if (normalised != line) {
                EXPECT_NE(m.ours->encode(line), expected) << m.name << ": «" << line << "»";
            }
        }
    }
}

// Control and byte pieces are pieces like any other for ours, so their spelling in the text finds them; the
// reference never matches them from text.
TEST_F(SentencePieceReference, ControlAndBytePiecesMatchTheirText) {
    for (const auto& m : *models_) {
        const int start = m.reference->bos_id(), end = m.reference->eos_id(), unk = m.reference->unk_id();
        const auto ours = m.ours->encode("<s>hello</s> <unk>");
        for (int control : {start, end, unk}) {
            EXPECT_NE(std::find(ours.begin(), ours.end(), control), ours.end()) << m.name << " " << control;
        }
        const auto theirs = reference(m, "<s>hello</s> <unk>");
        EXPECT_EQ(std::find(theirs.begin(), theirs.end(), start), theirs.end()) << m.name;
        EXPECT_EQ(std::find(theirs.begin(), theirs.end(), end), theirs.end()) << m.name;
        if (m.trained.byteFallback) {
            const auto a = *m.ours->byteId(0x41);
            const auto withByte = m.ours->encode("<0x41>");
            EXPECT_NE(std::find(withByte.begin(), withByte.end(), a), withByte.end()) << m.name;
            const auto referenceIds = reference(m, "<0x41>");
            EXPECT_EQ(std::find(referenceIds.begin(), referenceIds.end(), a), referenceIds.end()) << m.name;
        }
    }
}

}  // namespace
