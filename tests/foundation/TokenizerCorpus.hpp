#pragma once
// Deterministic text for the tokenizer tests and benchmark: many scripts, digits, punctuation and emoji, and
// SentencePiece models trained on it with the reference trainer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tokenizer_fixtures {

// Lines of words from every pool, single blanks between words, no blank at either end, and only characters that
// NFKC leaves alone. With `withRareCharacters`, about one line in six also holds characters that the training
// text never has (so a trained model has no piece for them).
std::vector<std::string> makeLines(std::size_t count, std::uint32_t seed, bool withRareCharacters);

// Characters that training lines never contain.
const std::vector<std::string>& rareCharacters();

enum class ModelType { unigram, bpe };

struct TrainedModel {
    std::filesystem::path path;  // the ".model" file
    ModelType type;
    bool byteFallback;
};

// Trains a small model on `lines` into `folder` with the reference trainer and returns it. Throws on failure.
TrainedModel trainModel(const std::filesystem::path& folder, ModelType type, bool byteFallback,
                        const std::vector<std::string>& lines);

}  // namespace tokenizer_fixtures
