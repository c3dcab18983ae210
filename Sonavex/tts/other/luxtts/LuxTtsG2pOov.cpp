// Words the lexicon lacks: a known stem with 's, s' or s, the parts of a mixed-case word, or the letter names.
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2pInternal.hpp"

namespace sonavex::luxtts {

using namespace detail;

namespace {

// A scalar counts as upper case only if upper-casing leaves it unchanged and lower-casing changes
// it, so digits, apostrophes and uncased letters are neither upper nor lower.
bool isUpper(char32_t c) {
    const std::string s = platform::text::fromScalar(c);
    return platform::text::uppercased(s) == s && platform::text::lowercased(s) != s;
}

bool isLower(char32_t c) {
    const std::string s = platform::text::fromScalar(c);
    return platform::text::lowercased(s) == s && platform::text::uppercased(s) != s;
}

// Compares whole scalars, so multi-byte IPA symbols such as ʃ match as one unit.
bool contains(std::string_view set, char32_t c) {
    for (char32_t s : platform::text::scalars(set))
        if (s == c) return true;
    return false;
}

}  // namespace

// Tries a lexicon stem with 's or s', then a stem with plain s, then letter spelling for all-caps
// words, then the case-split parts. A word giving fewer than two parts is spelled. With "cat" in
// the lexicon, "cats" returns cat's mid form through suffixS. Stem lookups use the lower-cased
// form.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const std::string lw = lowerApostrophe(word);
    for (std::string_view ending : {std::string_view("'s"), std::string_view("s'")}) {
        if (!endsWith(lw, ending)) continue;
        if (const Row* row = lookup(std::string_view(lw).substr(0, lw.size() - ending.size())))
            return suffixS(row->mid);
    }
    if (endsWith(lw, "s"))
        if (const Row* row = lookup(std::string_view(lw).substr(0, lw.size() - 1))) return suffixS(row->mid);
    const auto cs = platform::text::scalars(word);
    const bool apostrophe = word.find('\'') != std::string_view::npos || word.find("\u2019") != std::string_view::npos;
    // The word must have more than one scalar, be unchanged by upper-casing and hold no apostrophe
    // of either kind: "NASA" is spelled letter by letter.
    if (cs.size() > 1 && platform::text::uppercased(word) == word && !apostrophe) return spellLetters(word);
    // "iPhone" gives "i" and "Phone". The single letter takes its name with primary stress, and
    // "Phone" comes from the lexicon or from this function again. With two or more parts, each
    // part is shorter than the word, so the recursion ends.
    const auto parts = camelParts(word);
    if (parts.size() < 2) return spellLetters(word);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const auto ps = platform::text::scalars(part);
        std::string p;
        if (ps.size() == 1 && platform::text::isLetter(ps[0])) {
            const auto it = t_->letters.find(platform::text::lowercased(part));
            p = letterNameWithStress(it == t_->letters.end() ? std::string() : it->second, primaryStress);
        } else if (const Row* row = lookup(part)) {
            p = row->mid;
        } else {
            p = oovPron(part);
        }
        out += (i ? " " : "") + p;
    }
    return out;
}

// Keeps only letters, lower-cased, and joins their names without spaces. Every name gets secondary
// stress except the last, which gets primary. A letter missing from the table contributes only its
// stress mark.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::vector<char32_t> letters;
    for (char32_t c : platform::text::scalars(platform::text::lowercased(word)))
        if (platform::text::isLetter(c)) letters.push_back(c);
    std::string out;
    for (size_t i = 0; i < letters.size(); ++i) {
        const auto it = t_->letters.find(platform::text::fromScalar(letters[i]));
        out += letterNameWithStress(it == t_->letters.end() ? std::string() : it->second,
                                    i + 1 == letters.size() ? primaryStress : secondaryStress);
    }
    return out;
}

// Drops any stress marks already in the name, then inserts mark before its first vowel, or at the
// front when no scalar is a vowel.
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, char32_t mark) {
    std::vector<char32_t> cs;
    for (char32_t c : platform::text::scalars(name))
        if (c != primaryStress && c != secondaryStress) cs.push_back(c);
    size_t at = 0;
    for (size_t i = 0; i < cs.size(); ++i)
        if (isVowel(cs[i])) {
            at = i;
            break;
        }
    cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(at), mark);
    return platform::text::fromScalars(cs);
}

// Chooses the ending from the last phoneme: s, z, ʃ and ʒ take ɪz, p, t, k, f and θ take s, and
// all others take z. "kæt" gives "kæts", "dɔɡ" gives "dɔɡz", "bʌs" gives "bʌsɪz". Empty input
// stays empty.
std::string LuxTtsG2p::suffixS(std::string_view phonemes) {
    if (phonemes.empty()) return {};
    const char32_t c = platform::text::scalars(phonemes.substr(lastScalarOffset(phonemes))).front();
    if (contains("szʃʒ", c)) return std::string(phonemes) + "ɪz";
    if (contains("ptkfθsʃ", c)) return std::string(phonemes) + "s";
    return std::string(phonemes) + "z";
}

// A part is one leading scalar plus the lower-case letters and apostrophes after it. A run of
// capitals stands alone, but when lower case follows, its last capital starts the next part:
// "HTMLParser" gives "HTML" and "Parser".
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto cs = platform::text::scalars(word);
    const size_t n = cs.size();
    std::vector<std::string> parts;
    const auto span = [&](size_t a, size_t b) {
        return platform::text::fromScalars(std::vector<char32_t>(cs.begin() + static_cast<std::ptrdiff_t>(a),
                                                                 cs.begin() + static_cast<std::ptrdiff_t>(b)));
    };
    const auto lowerOrApostrophe = [&](size_t k) { return isLower(cs[k]) || cs[k] == U'\''; };
    size_t j = 0;
    while (j < n) {
        size_t begin = j;
        if (isUpper(cs[j])) {
            size_t k = j;
            while (k < n && isUpper(cs[k])) ++k;
            // Capitals running to the end form the last part: "getURL" gives "get" and "URL".
            if (k == n) {
                parts.push_back(span(j, n));
                break;
            }
            // Capitals followed by a digit or other uncased scalar become a part, and scanning
            // resumes at that scalar.
            if (!lowerOrApostrophe(k)) {
                parts.push_back(span(j, k));
                j = k;
                continue;
            }
            if (k - 1 > j) parts.push_back(span(j, k - 1));
            begin = k - 1;  // the run's last capital begins the next part
            j = k;
        } else {
            // A lower-case or uncased scalar starts a part and absorbs the lower-case scalars
            // after it.
            j = begin + 1;
        }
        while (j < n && lowerOrApostrophe(j)) ++j;
        parts.push_back(span(begin, j));
    }
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

}  // namespace sonavex::luxtts
