#include "Sonavex/foundation/Tokenizer.hpp"

#include <charconv>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex {

namespace {

// An optional "+" or "-" followed by one or more ASCII digits whose value fits a signed 64-bit integer; leading
// zeros are allowed ("012" is 12).
std::optional<std::int64_t> parseIntegerText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') {
        ++first;
        // from_chars takes a "-" itself but never a "+"; a sign followed by another sign is no integer text.
        if (first == last || *first == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec != std::errc() || end != last) return std::nullopt;
    // from_chars accepts "-" followed by digits only, so a lone "-" or "-+" has failed above.
    return value;
}

[[noreturn]] void throwNotAVocabulary() {
    // The same error the platform's JSON reader reports for a document of the wrong shape.
    throw platform::Error("The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                          platform::kDataErrorDomain, platform::DataErrorCode::corruptJson);
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const std::string data = platform::fs::readFile(vocabPath);
    const auto json = platform::json::parse(data);
    if (!json.is_object()) throwNotAVocabulary();
    // Members come in name order, so when two names denote one integer ("07" and "7") the choice is stable.
    for (const auto& [name, value] : json.items()) {
        if (!value.is_string()) throwNotAVocabulary();
        if (auto id = parseIntegerText(name)) idToToken_[*id] = value.get<std::string>();
    }
}

template <typename Id>
std::string Tokenizer::decodeIds(std::span<const Id> ids) const {
    std::string joined;
    for (Id id : ids) {
        auto it = idToToken_.find(static_cast<std::int64_t>(id));
        if (it != idToToken_.end()) joined += it->second;
    }
    std::string text;
    text.reserve(joined.size());
    const std::string_view mark = TextConstants::sentencePieceWordBoundary;
    for (size_t i = 0; i < joined.size();) {
        if (joined.compare(i, mark.size(), mark) == 0) {
            text += ' ';
            i += mark.size();
        } else {
            text += joined[i++];
        }
    }
    return platform::text::trimmedSpacesAndTabs(text);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeIds(ids); }
std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(ids); }

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    auto it = idToToken_.find(id);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Tokenizer::rawToken(std::int64_t id) const { return piece(id); }

}  // namespace sonavex
