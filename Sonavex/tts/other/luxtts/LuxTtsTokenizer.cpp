/*
 * Loads a vocabulary of token-to-id lines into a hash map and turns phoneme strings or token lists
 * into encoder ids. The constructor reads the whole file, requires valid UTF-8, parses every
 * non-empty line as token, tab, signed decimal id, refuses duplicate tokens and requires the "_"
 * entry, whose id becomes the pad id. Both lookup overloads only read the finished map.
 */
#include "Sonavex/tts/other/luxtts/LuxTtsTokenizer.hpp"

#include <optional>
#include <set>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Lines.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"

namespace sonavex::luxtts {

namespace {

// Built once on first use; function-local static initialization is thread-safe.
const AppLogger& luxTtsTokenizerLogger() {
    static const AppLogger log("LuxTtsTokenizer");
    return log;
}

// Optional sign, then decimal digits only; must fit in 64 bits.
std::optional<int64_t> parseId(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    // Only a leading '-' makes the value negative; a leading '+' is consumed and ignored.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // An empty string or a lone sign has no digits and is refused.
    if (i == s.size()) return std::nullopt;
    // The bound is on the magnitude: 2^63 for negatives so the minimum int64_t parses, 2^63 − 1
    // otherwise.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests v·10 + d ≤ limit without overflowing: for a positive value v = 922337203685477580
        // gives (limit − 7) / 10 = v, so digit 7 passes and digit 8 is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negating in unsigned arithmetic wraps modulo 2^64, so a magnitude of 2^63 becomes the
    // minimum int64_t with no signed overflow.
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    std::string text;
    try {
        // Any exception from the read is rewrapped with the path and its own description.
        text = platform::fs::readFile(tokensFileURL);
    } catch (...) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " +
                                           platform::describe(std::current_exception()));
    }
    if (!platform::text::isValidUtf8(text))
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() +
                                           ": the file is not valid UTF-8 text");
    platform::text::forEachNonEmptyLine(text, [&](std::string_view line) {
        const size_t tab = line.find('\t');
        // The id is everything after the first tab, so the token cannot contain a tab and a line
        // without one is malformed.
        const auto id = tab == std::string_view::npos ? std::nullopt : parseId(line.substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        std::string token(line.substr(0, tab));
        // A repeated token stops loading at its second occurrence.
        if (tokenToId_.contains(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenToId_.emplace(std::move(token), *id);
    });
    const auto pad = tokenToId_.find("_");
    if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    padId_ = pad->second;
}

std::vector<int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes,
                                               const std::function<void(const std::string&)>& report) const {
    std::vector<int64_t> ids;
    std::set<std::string> missing;
    // Each Unicode scalar is looked up alone, so map entries longer than one scalar never match in
    // this overload.
    for (char32_t c : platform::text::scalars(phonemes)) {
        std::string s = platform::text::fromScalar(c);
        if (const auto it = tokenToId_.find(s); it != tokenToId_.end()) ids.push_back(it->second);
        else missing.insert(std::move(s));
    }
    // The std::set gives each unknown symbol once, in sorted order, in a single message per call.
    if (!missing.empty()) {
        std::string message = "Skipped OOV phoneme tokens:";
        for (const auto& m : missing) message += " " + m;
        if (report) report(message);
        else luxTtsTokenizerLogger().warning(message);
    }
    return ids;
}

// Whole strings are looked up as they are; unknown ones vanish without any report.
std::vector<int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<int64_t> ids;
    for (const auto& t : tokens)
        if (const auto it = tokenToId_.find(t); it != tokenToId_.end()) ids.push_back(it->second);
    return ids;
}

}  // namespace sonavex::luxtts
