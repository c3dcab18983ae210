/*
 * Loads custom vocabulary terms from either a JSON document or a plain word list, cleans each
 * term, and can attach CTC token ids. Every loader reads the file through readVocabularyBytes,
 * which admits only regular files of at most 16 MiB. loadVocabularyFile chooses JSON when the
 * first non-whitespace byte is '{' and the word list otherwise. The JSON path decodes a
 * CustomVocabularyConfig, sanitizes terms and aliases, logs warnings and fills missing thresholds
 * from ContextBiasingConstants. loadWithCtcTokens loads the CTC models first, then re-encodes each
 * kept term with the variant's tokenizer.
 */
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace text = platform::text;
using json::DecodingError;
using json::Json;

namespace {

// A function-local static, so the logger is built on first use and then shared.
const AppLogger& customVocabularyContextLogger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

// Keeps a similarity within [0, 1]: NaN and negative values become 0 and values above 1 become 1.
// For example, 1.7 becomes 1.0 and -0.2 becomes 0.0. An absent value stays absent.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    if (*value > 1.0f) return 1.0f;
    return value;
}

// A JSON number as a 32-bit float; a finite value outside the float range does not fit.
float toFloat(double value, std::string_view key) {
    // Infinities and NaN are passed through unchanged. Only finite magnitudes above the float
    // maximum, such as 1e39, are rejected as dataCorrupted, naming the key.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(key));
    }
    return static_cast<float>(value);
}

std::optional<float> optionalFloat(const Json& object, std::string_view key) {
    auto value = json::decodeOptionalDouble(object, key);
    if (!value) return std::nullopt;
    return toFloat(*value, key);
}

const Json* optionalArray(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    // A missing key and an explicit null both count as absent. Any other non-array value is a
    // typeMismatch naming the key.
    if (!value || value->is_null()) return nullptr;
    if (!value->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    return value;
}

std::optional<std::vector<int64_t>> optionalIds(const Json& object, std::string_view key) {
    const Json* array = optionalArray(object, key);
    if (!array) return std::nullopt;
    std::vector<int64_t> ids;
    for (const Json& element : *array) {
        // A single element that json::asInt rejects fails the whole list.
        auto id = json::asInt(element);
        if (!id) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
        ids.push_back(*id);
    }
    return ids;
}

CustomVocabularyTerm decodeTerm(const Json& object) {
    // Errors name the enclosing field ("terms" or "aliases"), not the position of the element.
    if (!object.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "terms");
    // "text" is the only member a term must have.
    std::string termText = json::requireString(object, "text");
    std::optional<float> weight = optionalFloat(object, "weight");
    std::optional<std::vector<std::string>> aliases;
    if (const Json* array = optionalArray(object, "aliases")) {
        aliases.emplace();
        for (const Json& element : *array) {
            if (!element.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "aliases");
            aliases->push_back(element.get<std::string>());
        }
    }
    auto tokenIds = optionalIds(object, "tokenIds");
    auto ctcTokenIds = optionalIds(object, "ctcTokenIds");
    std::optional<float> minSimilarity = optionalFloat(object, "minSimilarity");
    // The constructor clamps minSimilarity, so a decoded 1.5 is stored as 1.0.
    return CustomVocabularyTerm(std::move(termText), weight, std::move(aliases), std::move(tokenIds),
                                std::move(ctcTokenIds), minSimilarity);
}

// A 32-bit float as JSON: the float's own shortest digits ("0.52"), not those of its double widening.
Json floatJson(float value) {
    // JSON has no NaN or infinity, so non-finite values throw. formatFloat gives the float's
    // shortest digits and strtod reads them back as a double, so 0.52f is written as 0.52 rather
    // than its widened digits.
    if (!std::isfinite(value)) throw std::invalid_argument("A non-finite number cannot be written as JSON");
    return Json(std::strtod(text::formatFloat(value).c_str(), nullptr));
}

json::OrderedJson termJson(const CustomVocabularyTerm& term) {
    // Keys keep their insertion order (text, weight, aliases, tokenIds, ctcTokenIds,
    // minSimilarity), and absent optionals are left out.
    json::OrderedJson out = json::OrderedJson::object();
    out["text"] = term.text();
    if (term.weight()) out["weight"] = floatJson(*term.weight());
    if (term.aliases()) out["aliases"] = *term.aliases();
    if (term.tokenIds()) out["tokenIds"] = *term.tokenIds();
    if (term.ctcTokenIds()) out["ctcTokenIds"] = *term.ctcTokenIds();
    if (term.minSimilarity()) out["minSimilarity"] = floatJson(*term.minSimilarity());
    return out;
}

// A vocabulary is a list of terms: far below this. The bound keeps a mistaken path (a device, a pipe, a huge file)
// from reading until memory runs out.
constexpr size_t maxVocabularyFileBytes = size_t{16} << 20;

// errno values are reported under the "POSIX" domain, with the reason placed in the message.
platform::Error vocabularyReadError(const fs::path& file, const std::string& reason, int code) {
    return platform::Error("Could not read " + file.string() + ": " + reason, "POSIX", code);
}

// The whole file, which must be a regular file of at most maxVocabularyFileBytes (also checked while reading, as a
// file can grow after its size was taken).
std::string readVocabularyBytes(const fs::path& file) {
    int fd;
    do {
        // O_NONBLOCK stops the open from waiting on a FIFO with no writer, and O_CLOEXEC keeps the
        // descriptor out of child processes. The open is retried when a signal interrupts it.
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        throw vocabularyReadError(file, std::strerror(code), code);
    }
    // Closes the descriptor on every exit, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checking the open descriptor inspects the very file that is then read, not whatever the path
    // names later.
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        throw vocabularyReadError(file, std::strerror(code), code);
    }
    if (!S_ISREG(info.st_mode)) {
        // Directories report EISDIR; other non-regular files, such as devices, pipes and sockets,
        // report EINVAL.
        throw vocabularyReadError(file, "not a regular file", S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    const std::string tooLarge =
        "larger than " + std::to_string(maxVocabularyFileBytes) + " bytes (16 MiB), the limit for a vocabulary file";
    // Rejects early using the reported size; the loop below checks again because that size can
    // change.
    if (static_cast<uintmax_t>(info.st_size) > maxVocabularyFileBytes) throw vocabularyReadError(file, tooLarge, EFBIG);
    std::string bytes;
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            throw vocabularyReadError(file, std::strerror(code), code);
        }
        if (got == 0) break;
        // Checked before appending, so the string never exceeds the limit. A file of exactly 16
        // MiB is accepted.
        if (bytes.size() + static_cast<size_t>(got) > maxVocabularyFileBytes) {
            throw vocabularyReadError(file, tooLarge, EFBIG);
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

void requireUtf8Text(const fs::path& file, std::string_view bytes) {
    // Must hold before the text is split, since forEachLine's byte scan relies on valid UTF-8.
    if (!text::isValidUtf8(bytes)) {
        throw platform::Error("The file \xE2\x80\x9C" + file.filename().string() +
                                  "\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding Unicode (UTF-8).",
                              platform::kDataErrorDomain, platform::DataErrorCode::notUtf8);
    }
}

// Calls `line` with each non-empty line of valid UTF-8 text, split at every Unicode line break (LF, VT, FF, CR,
// CR LF, NEL, LS, PS). The text is scanned once as bytes and each line is a view into it: the lead bytes of NEL
// (C2 85), LS and PS (E2 80 A8/A9) never occur inside another character of valid UTF-8.
template <class Line>
void forEachLine(std::string_view content, Line line) {
    size_t start = 0, i = 0;
    const size_t n = content.size();
    // Hands over the slice [start, end) only when it is non-empty, then resumes after the break.
    // This means runs of breaks produce no empty lines.
    auto emit = [&](size_t end, size_t breakLength) {
        if (end > start) line(content.substr(start, end - start));
        i = end + breakLength;
        start = i;
    };
    while (i < n) {
        const auto c = static_cast<unsigned char>(content[i]);
        // Bytes 0x0A to 0x0D are LF, VT, FF and CR. A CR directly followed by LF counts as one
        // break of length 2, so "a\r\nb" gives "a" and then "b".
        if (c >= 0x0A && c <= 0x0D) {
            emit(i, c == '\r' && i + 1 < n && content[i + 1] == '\n' ? 2 : 1);
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(content[i + 1]) == 0x85) {
            emit(i, 2);
        } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(content[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(content[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(content[i + 2]) == 0xA9)) {
            emit(i, 3);
        } else {
            ++i;
        }
    }
    // The last line is emitted even when the text does not end with a break.
    if (n > start) line(content.substr(start));
}

// Aliases that sanitize to empty are dropped and their warnings discarded. A list left empty
// becomes absent; for example, ["", "NASA"] becomes ["NASA"].
std::optional<std::vector<std::string>> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& alias : *aliases) {
        auto [clean, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(alias);
        if (!clean.empty()) kept.push_back(std::move(clean));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// General category values (UCharCategory) of the checks below.
constexpr int categoryDecimalDigit = 9;  // Nd
constexpr int categoryControl = 15;      // Cc
constexpr int categoryFormat = 16;       // Cf

// Covers control codes, such as tab and newline, as well as format characters, such as the
// zero-width joiner.
bool isControlOrFormat(char32_t c) {
    const int category = text::generalCategory(c);
    return category == categoryControl || category == categoryFormat;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int64_t>> tokenIds,
                                           std::optional<std::vector<int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text_)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampedSimilarity(minSimilarity)),
      textLowercased_(text::lowercased(this->text_)) {}

// The root must be an object with a "terms" array; every other setting is optional, and keys other
// than these are not read.
CustomVocabularyConfig CustomVocabularyConfig::decode(std::string_view jsonText) {
    const Json root = json::parse(jsonText);
    // An empty key names the root itself in the error.
    if (!root.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "");
    CustomVocabularyConfig config;
    config.alpha = optionalFloat(root, "alpha");
    const Json& terms = json::require(root, "terms");
    if (!terms.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "terms");
    for (const Json& term : terms) config.terms.push_back(decodeTerm(term));
    config.minCtcScore = optionalFloat(root, "minCtcScore");
    config.minSimilarity = optionalFloat(root, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(root, "minCombinedConfidence");
    // Decoded as an integer, not through toFloat.
    config.minTermLength = json::decodeOptionalInt(root, "minTermLength");
    return config;
}

std::string CustomVocabularyConfig::encode() const {
    json::OrderedJson out = json::OrderedJson::object();
    if (alpha) out["alpha"] = floatJson(*alpha);
    out["terms"] = json::OrderedJson::array();
    for (const auto& term : terms) out["terms"].push_back(termJson(term));
    if (minCtcScore) out["minCtcScore"] = floatJson(*minCtcScore);
    if (minSimilarity) out["minSimilarity"] = floatJson(*minSimilarity);
    if (minCombinedConfidence) out["minCombinedConfidence"] = floatJson(*minCombinedConfidence);
    if (minTermLength) out["minTermLength"] = *minTermLength;
    // Compact output with no indentation. The replace handler substitutes invalid UTF-8 in strings
    // instead of throwing.
    return out.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_,
                                                 float minCombinedConfidence_, int64_t minTermLength_)
    : terms(std::move(terms_)),
      alpha(alpha_),
      minCtcScore(minCtcScore_),
      minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_),
      minTermLength(minTermLength_) {}

namespace {

// Terms keep their document order. Warnings are logged joined by ", ", for example "Term 'Café':
// contains diacritics - consider adding ASCII alias".
CustomVocabularyContext fromJsonDocument(std::string_view bytes) {
    const CustomVocabularyConfig config = CustomVocabularyConfig::decode(bytes);
    std::vector<CustomVocabularyTerm> kept;
    for (const auto& term : config.terms) {
        auto [clean, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(term.text());
        if (!warnings.empty()) {
            std::string joined;
            for (const auto& w : warnings) joined += (joined.empty() ? "" : ", ") + w;
            customVocabularyContextLogger().warning("Term '" + term.text() + "': " + joined);
        }
        if (clean.empty()) {
            customVocabularyContextLogger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        // Only the text and aliases are sanitized. Weight, token ids and the already clamped
        // minSimilarity are carried over as decoded.
        kept.emplace_back(std::move(clean), term.weight(), sanitizedAliases(term.aliases()), term.tokenIds(),
                          term.ctcTokenIds(), term.minSimilarity());
    }
    // Each missing setting falls back to its ContextBiasingConstants default, and minTermLength
    // falls back to 3.
    return CustomVocabularyContext(std::move(kept), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
                                   config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
                                   config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
                                   config.minCombinedConfidence.value_or(
                                       ContextBiasingConstants::defaultMinCombinedConfidence),
                                   config.minTermLength.value_or(3));
}

// Each line is taken up as it is found, so the file is held once and the terms are built as it is read.
CustomVocabularyContext fromWordList(const fs::path& file, std::string_view bytes) {
    requireUtf8Text(file, bytes);
    // Sized once: growing a vector of a million terms moved every term again at each doubling.
    size_t lines = 0;
    // Counts every non-empty line, comment lines included, so the reservation is an upper bound.
    forEachLine(bytes, [&](std::string_view) { ++lines; });
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(lines);
    forEachLine(bytes, [&](std::string_view rawLine) {
        // Trimming happens before the '#' test, so indented comment lines are skipped as well.
        const std::string line = text::trimmedWhitespace(rawLine);
        if (line.empty() || line[0] == '#') return;
        std::string termText;
        std::optional<std::vector<std::string>> aliases;
        // Only the first colon splits, so "Kubernetes: kube, kubes" gives the term "Kubernetes"
        // with aliases ["kube", "kubes"], and any later colon stays inside an alias.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            termText = line;
        } else {
            termText = text::trimmedSpacesAndTabs(std::string_view(line).substr(0, colon));
            std::vector<std::string> pieces;
            std::string_view rest = std::string_view(line).substr(colon + 1);
            while (true) {
                const size_t comma = rest.find(',');
                // When no comma is left, substr(0, npos) takes the rest, so the last piece needs
                // no special case. Empty pieces, as from ",,", are dropped.
                std::string piece = text::trimmedSpacesAndTabs(rest.substr(0, comma));
                if (!piece.empty()) pieces.push_back(std::move(piece));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            if (!pieces.empty()) aliases = std::move(pieces);
        }
        auto [clean, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(termText);
        if (clean.empty()) return;
        // Word-list terms get a fixed weight of 10 and no token ids or similarity. Unlike the JSON
        // path, their sanitize warnings are not logged.
        terms.emplace_back(std::move(clean), 10.0f, sanitizedAliases(aliases));
    });
    // Built with the constructor's default settings, since a word list carries none.
    return CustomVocabularyContext(std::move(terms));
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    return fromJsonDocument(readVocabularyBytes(file));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    return fromWordList(file, readVocabularyBytes(file));
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& file) {
    // Read once: the sniffed bytes are the ones parsed.
    const std::string bytes = readVocabularyBytes(file);
    // Only space, tab, LF and CR are skipped while sniffing. An empty or all-whitespace file
    // therefore goes to the word list and yields no terms.
    for (char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '{') return fromJsonDocument(bytes);
        break;
    }
    return fromWordList(file, bytes);
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                  CtcModelVariant ctcVariant) {
    // The models are made present and loaded before the vocabulary file is read, so a model
    // failure throws before the file is touched.
    const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(path);
    // Reads the tokenizer from the variant's default cache folder, which is the folder download
    // returns when given no directory.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : vocabulary.terms) {
        std::vector<int64_t> ids = tokenizer->encode(term.text());
        // Terms that encode to no ids are dropped. Kept terms lose their tokenIds and carry the
        // CTC ids instead.
        if (ids.empty()) continue;
        terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                           term.minSimilarity());
    }
    vocabulary.terms = std::move(terms);
    return WithCtcModels{std::move(vocabulary), std::move(models)};
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    std::string_view input) {
    std::vector<std::string> warnings;
    std::string result(input);

    bool hasControl = false;
    // Stops scanning at the first scalar that is a control or format character.
    text::forEachScalar(result, [&](char32_t c) {
        hasControl = isControlOrFormat(c);
        return !hasControl;
    });
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        std::string rebuilt;
        // Each grapheme is judged by its first scalar: newlines and any whitespace other than a
        // plain space are removed. For example, "New\tYork" becomes "NewYork".
        for (const std::string& character : text::graphemes(result)) {
            const char32_t first = text::scalars(character).front();
            if (text::isNewline(first)) continue;
            if (text::isWhitespace(first) && character != " ") continue;
            rebuilt += character;
        }
        result = std::move(rebuilt);
    }
    // Only a warning; the term keeps its diacritics.
    if (text::foldingDiacritics(result) != result) {
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    bool hasDigit = false;
    bool hasUnusual = false;
    // Digits are not in the usual set either, so "R2D2" raises both warnings. The scan stops once
    // both flags are set.
    text::forEachScalar(result, [&](char32_t c) {
        hasDigit = hasDigit || text::generalCategory(c) == categoryDecimalDigit;
        const bool usual = text::isLetter(c) || text::isMark(c) || text::isSpaceOrTab(c) || c == U'-' || c == U'\'';
        hasUnusual = hasUnusual || !usual;
        return !(hasDigit && hasUnusual);
    });
    if (hasDigit) warnings.emplace_back("contains numbers");
    if (hasUnusual) warnings.emplace_back("contains unusual characters");
    // The result can be empty when everything was stripped; the callers skip such terms.
    return {std::move(result), std::move(warnings)};
}

}  // namespace sonavex
