/*
 * Supplies the g2pW polyphone model and what it needs: a BERT-style tokenizer that maps characters
 * to vocabulary ids, a catalog of polyphonic characters whose sorted, de-duplicated bopomofo
 * readings give the label indices, and the model wrapper. `disambiguate` encodes the whole text
 * once. For each target character that the catalog knows, it runs the model at that character's
 * token position and keeps the highest-scoring label among that character's candidates. A mutex
 * serialises `disambiguate`, so one model object can be shared across threads.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinG2pw.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace {

// The file's text; bytes that are not UTF-8 fail as the platform's text reading does.
std::string readUtf8(const std::filesystem::path& path) {
    std::string bytes = platform::fs::readFile(path);
    if (!platform::text::isValidUtf8(bytes)) {
        throw Error("The file \u201C" + path.filename().string() +
                        "\u201D couldn\u2019t be opened because the text encoding of its contents can\u2019t be "
                        "determined.",
                    platform::kDataErrorDomain, platform::DataErrorCode::unknownTextEncoding);
    }
    return bytes;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed, not other whitespace.
std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// The error code is the numeric value of `kind`, so callers can tell the failures apart.
MandarinBertTokenizer::LoadError::LoadError(Kind kind, std::string description, std::string payload)
    : Error(std::move(description), "Sonavex.MandarinBertTokenizer.LoadError", static_cast<long>(kind)),
      kind_(kind), payload_(std::move(payload)) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'", token);
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(std::filesystem::path location) {
    return LoadError(Kind::emptyVocab, "BERT vocab at " + location.string() + " is empty", location.string());
}

// All four special-token ids are resolved once here; a vocabulary without any one of them throws
// `missingSpecialToken`.
MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab) : vocab_(std::move(vocab)) {
    auto special = [this](const char* token) {
        auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = special("[CLS]");
    sepId_ = special("[SEP]");
    padId_ = special("[PAD]");
    unkId_ = special("[UNK]");
}

// Each line's id is its zero-based line number. For example, "[PAD]\n[UNK]\n" gives {[PAD]: 0,
// [UNK]: 1}, and the empty text after the final LF is skipped. Empty lines elsewhere still use up
// an id, stored under "".
MandarinBertTokenizer::Vocab MandarinBertTokenizer::parseVocab(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t begin = 0;
    while (true) {
        const size_t lf = text.find('\n', begin);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, lf - begin));
        begin = lf + 1;
    }
    Vocab vocab;
    vocab.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // A CR is dropped so that CRLF files give the same tokens as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() && i + 1 == lines.size()) continue;
        // Ids must fit int32: lines past that range cannot be addressed by the model anyway.
        if (i > static_cast<size_t>(std::numeric_limits<int32_t>::max())) break;
        // A repeated token ends with the id of its last line.
        vocab[std::string(line)] = static_cast<int32_t>(i);
    }
    return vocab;
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    return MandarinBertTokenizer(parseVocab(readUtf8(vocabURL)));
}

// Layout is [CLS], up to maxLength−2 characters, [SEP], then padding. For example, three
// characters with maxLength 6 give ids [CLS a b c SEP PAD], mask [1 1 1 1 1 0] and positions [1 2
// 3]. Characters cut off get no position, and characters missing from the vocabulary map to [UNK].
MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int64_t maxLength) const {
    if (maxLength < 2) throw std::invalid_argument("MandarinBertTokenizer: maxLength must be at least 2");
    const size_t kept = std::min(chars.size(), static_cast<size_t>(maxLength - 2));
    Encoded out;
    out.inputIds.reserve(static_cast<size_t>(maxLength));
    out.inputIds.push_back(clsId_);
    for (size_t i = 0; i < kept; ++i) {
        out.tokenPositionForChar.push_back(static_cast<int64_t>(out.inputIds.size()));
        auto found = vocab_.find(chars[i]);
        out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    out.inputIds.push_back(sepId_);
    out.attentionMask.assign(out.inputIds.size(), 1);
    while (static_cast<int64_t>(out.inputIds.size()) < maxLength) {
        out.inputIds.push_back(padId_);
        out.attentionMask.push_back(0);
    }
    // Every token gets segment id 0.
    out.tokenTypeIds.assign(static_cast<size_t>(maxLength), 0);
    return out;
}

MandarinPolyphoneCatalog::LoadError::LoadError(std::string detail)
    : Error("POLYPHONIC_CHARS.txt parse error: " + detail, "Sonavex.MandarinPolyphoneCatalog.LoadError", 0),
      detail_(std::move(detail)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string detail) {
    return LoadError(std::move(detail));
}

// Lines split at CR or LF, so a CRLF pair leaves an empty line, which is then skipped. The first
// column must be exactly one character, and the rest of the line is its reading. Characters keep
// their first-appearance order, and a character on several lines gathers all its readings.
MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::map<std::string, std::vector<std::string>> readingsByChar;
    std::set<std::string> allReadings;
    size_t p = 0;
    while (p < text.size()) {
        const size_t end = text.find_first_of("\r\n", p);
        const std::string_view raw = text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
        p = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = trimSpacesAndTabs(raw);
        if (line.empty() || line.front() == '#') continue;
        const size_t sep = line.find_first_of(" \t");
        if (sep == std::string_view::npos) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        }
        const std::string column1(line.substr(0, sep));
        const std::string column2(trimSpacesAndTabs(line.substr(sep + 1)));
        if (platform::text::characterCount(column1) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + column1 + "'");
        }
        if (column2.empty()) throw LoadError::malformed("empty bopomofo for '" + column1 + "'");
        if (!readingsByChar.count(column1)) chars_.push_back(column1);
        readingsByChar[column1].push_back(column2);
        allReadings.insert(column2);
    }
    // std::string orders by bytes, which for UTF-8 is code point order.
    labels_.assign(allReadings.begin(), allReadings.end());
    for (size_t i = 0; i < chars_.size(); ++i) {
        std::vector<int64_t> indices;
        for (const auto& reading : readingsByChar[chars_[i]]) {
            // Every reading is in `allReadings`, so `lower_bound` lands on its exact index.
            const auto index =
                static_cast<int64_t>(std::lower_bound(labels_.begin(), labels_.end(), reading) - labels_.begin());
            // Skips a reading that is listed twice for the same character.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        candidatesByChar_[chars_[i]] = std::move(indices);
        charIndex_[chars_[i]] = static_cast<int64_t>(i);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(readUtf8(fileURL));
}

// Null for a character that is not in the catalog.
const std::vector<int64_t>* MandarinPolyphoneCatalog::candidates(const std::string& character) const {
    auto found = candidatesByChar_.find(character);
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

// Out-of-range labels, negative ones included, give nullopt instead of throwing.
std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int64_t label) const {
    if (label < 0 || label >= static_cast<int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int64_t label) const {
    auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

// If the last character is one of the four tone marks in the table, it is replaced by its digit;
// otherwise "1" is appended. An empty label is returned as it is.
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return std::string(label);
    auto characters = platform::text::graphemes(label);
    static const std::map<std::string, char, std::less<>> marks = {
        {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    auto found = marks.find(characters.back());
    if (found == marks.end()) return std::string(label) + "1";
    // Removes exactly the last grapheme's bytes before adding the digit.
    std::string out(label.substr(0, label.size() - characters.back().size()));
    out += found->second;
    return out;
}

MandarinG2pwModel::InferenceError::InferenceError(Kind kind, std::string description, std::string payload)
    : Error(std::move(description), "Sonavex.MandarinG2pwModel.InferenceError", static_cast<long>(kind)),
      kind_(kind), payload_(std::move(payload)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing", name);
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string detail) {
    return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + detail, detail);
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<platform::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                               const std::vector<int64_t>& targets) const {
    // The lock covers the whole call, so encoding and every model run for one text happen
    // together.
    std::lock_guard lock(mutex_);
    std::map<int64_t, std::string> out;
    if (targets.empty()) return out;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    const auto& labels = catalog_.labels();
    for (int64_t p : targets) {
        // Targets outside `chars`, or past what the tokenizer kept, are skipped and get no entry.
        if (p < 0 || p >= static_cast<int64_t>(chars.size()) ||
            p >= static_cast<int64_t>(encoded.tokenPositionForChar.size())) {
            continue;
        }
        const auto* candidates = catalog_.candidates(chars[static_cast<size_t>(p)]);
        if (!candidates || candidates->empty()) continue;
        // One model run for each target, reusing the same encoded inputs with a different target
        // position.
        const auto scores = runOne(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                   encoded.tokenPositionForChar[static_cast<size_t>(p)]);
        // Starts from the first candidate. Candidates with no score are skipped, and a tie keeps
        // the earlier candidate because the comparison is strict.
        int64_t chosen = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (int64_t index : *candidates) {
            if (index < 0 || index >= static_cast<int64_t>(scores.size())) continue;
            if (scores[static_cast<size_t>(index)] > best) {
                best = scores[static_cast<size_t>(index)];
                chosen = index;
            }
        }
        if (chosen >= 0 && chosen < static_cast<int64_t>(labels.size())) out[p] = labels[static_cast<size_t>(chosen)];
    }
    return out;
}

namespace {

// Throws `shapeMismatch` when the number of values differs from the product of `shape`; for
// example shape {1, 6} needs exactly 6 values.
std::shared_ptr<platform::MLMultiArray> makeInt32Array(const std::vector<int64_t>& shape,
                                                       const std::vector<int32_t>& values) {
    auto array = platform::MLMultiArray::make(shape, platform::MLMultiArrayDataType::int32);
    int64_t product = 1;
    for (int64_t d : shape) product *= d;
    if (product != static_cast<int64_t>(values.size())) {
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                               " elements for shape " + platform::formatShape(shape) +
                                                               ", got " + std::to_string(values.size()));
    }
    for (size_t i = 0; i < values.size(); ++i) array->set(static_cast<int64_t>(i), values[i]);
    return array;
}

}  // namespace

// Runs one batch-1 prediction. `target_position` is a one-element array narrowed to int32, and the
// `logits` output, read as floats, is returned as per-label scores.
std::vector<float> MandarinG2pwModel::runOne(const std::vector<int32_t>& inputIds,
                                             const std::vector<int32_t>& attentionMask,
                                             const std::vector<int32_t>& tokenTypeIds, int64_t targetPosition) const {
    const int64_t n = static_cast<int64_t>(inputIds.size());
    using platform::MLFeatureValue;
    platform::MLDictionaryFeatureProvider inputs({
        {"input_ids", MLFeatureValue(makeInt32Array({1, n}, inputIds))},
        {"attention_mask", MLFeatureValue(makeInt32Array({1, n}, attentionMask))},
        {"token_type_ids", MLFeatureValue(makeInt32Array({1, n}, tokenTypeIds))},
        {"target_position", MLFeatureValue(makeInt32Array({1}, {static_cast<int32_t>(targetPosition)}))},
    });
    const auto output = model_->prediction(inputs);
    const auto value = output->featureValue("logits");
    if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue()) {
        // Also raised when `logits` exists but is not a multi-array.
        throw InferenceError::missingOutput("logits");
    }
    const auto& logits = *value->multiArrayValue();
    // Logical order through the strides, whatever the element type.
    std::vector<float> scores(static_cast<size_t>(logits.count()));
    for (int64_t i = 0; i < logits.count(); ++i) scores[static_cast<size_t>(i)] = static_cast<float>(logits.get(i));
    return scores;
}

}  // namespace sonavex
