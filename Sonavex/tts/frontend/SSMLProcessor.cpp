#include "Sonavex/tts/frontend/SSMLProcessor.hpp"

#include <algorithm>
#include <set>

#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/tts/frontend/SayAsInterpreter.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"

namespace sonavex {

namespace {

namespace ptext = platform::text;

// The three tags are found by a scanner that matches exactly what the patterns
//   <phoneme\s+([^>]+)>([^<]*)</phoneme>   <sub\s+([^>]+)>([^<]*)</sub>   <say-as\s+([^>]+)>([^<]*)</say-as>
// match case-insensitively (non-overlapping, left to right), in time linear in the text. The regular expressions
// retried every tag opening up to the next ">" and backtracked over the attribute text: quadratic on a long run of
// blanks after "<phoneme" or on many openings without a ">".
struct TagMatch {
    size_t begin, end;                      // the whole tag
    size_t attributesBegin, attributesEnd;  // group 1
    size_t contentBegin, contentEnd;        // group 2
};

// The scalar starting at byte `i` and its length (an ill-formed sequence reads as U+FFFD, one byte at a time).
std::pair<char32_t, size_t> scalarAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || i + length > text.size()) return {lead < 0x80 ? char32_t{lead} : U'\uFFFD', 1};
    const auto cs = ptext::scalars(text.substr(i, length));
    if (cs.size() != 1) return {U'\uFFFD', 1};
    return {cs.front(), length};
}

// The end of `name` (lower-case ASCII) matched case-insensitively at `i`, as the regular-expression engine folds
// case: ASCII letters in either case, and U+017F LATIN SMALL LETTER LONG S for "s".
std::optional<size_t> nameEnd(std::string_view text, size_t i, std::string_view name) {
    for (char want : name) {
        if (i >= text.size()) return std::nullopt;
        const char got = text[i];
        if (got == want || (want >= 'a' && want <= 'z' && got == want - 'a' + 'A')) {
            ++i;
        } else if (want == 's' && text.substr(i, 2) == "\u017F") {
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return i;
}

std::vector<TagMatch> findTags(std::string_view text, std::string_view name) {
    std::vector<TagMatch> found;
    size_t from = 0;
    // The first ">" at or after `scannedFrom`, kept while openings are tried up to it.
    size_t scannedFrom = std::string_view::npos, close = std::string_view::npos;
    while (from < text.size()) {
        const size_t open = text.find('<', from);
        if (open == std::string_view::npos) break;
        from = open + 1;
        const auto afterName = nameEnd(text, open + 1, name);
        if (!afterName) continue;
        if (scannedFrom == std::string_view::npos || *afterName < scannedFrom || *afterName > close) {
            scannedFrom = *afterName;
            close = text.find('>', *afterName);
        }
        if (close == std::string_view::npos) break;
        // "\s+([^>]+)": a blank first, and at least one more character before the ">".
        if (*afterName >= close) continue;
        auto [first, firstLength] = scalarAt(text, *afterName);
        if (!ptext::isWhitespace(first) || *afterName + firstLength >= close) continue;
        // The blank run is greedy but leaves the attribute text at least its last character.
        size_t attributes = *afterName + firstLength;
        size_t lastStart = *afterName;
        while (attributes < close) {
            auto [c, length] = scalarAt(text, attributes);
            if (!ptext::isWhitespace(c)) break;
            lastStart = attributes;
            attributes += length;
        }
        if (attributes == close) attributes = lastStart;
        // The rest depends only on the ">": when it fails, every opening before that ">" fails too.
        const size_t next = text.find('<', close + 1);
        const auto closingName =
            next != std::string_view::npos && text.substr(next, 2) == "</" ? nameEnd(text, next + 2, name) : std::nullopt;
        if (!closingName || *closingName >= text.size() || text[*closingName] != '>') {
            from = close + 1;
            continue;
        }
        found.push_back({open, *closingName + 1, attributes, close, close + 1, next});
        from = *closingName + 1;
    }
    return found;
}

const ptext::Regex& attributePattern(std::string_view name) {
    // A value ends at the first quote of either kind, whatever quote opened it.
    static const ptext::Regex ph(R"(\bph\s*=\s*["']([^"']*)["'])", true);
    static const ptext::Regex alphabet(R"(\balphabet\s*=\s*["']([^"']*)["'])", true);
    static const ptext::Regex alias(R"(\balias\s*=\s*["']([^"']*)["'])", true);
    static const ptext::Regex interpretAs(R"(\binterpret-as\s*=\s*["']([^"']*)["'])", true);
    static const ptext::Regex format(R"(\bformat\s*=\s*["']([^"']*)["'])", true);
    if (name == "ph") return ph;
    if (name == "alphabet") return alphabet;
    if (name == "alias") return alias;
    if (name == "interpret-as") return interpretAs;
    return format;
}

std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    auto m = attributePattern(name).firstMatch(attributes);
    if (!m || !m->participated(1)) return std::nullopt;
    return std::string(m->text(attributes, 1));
}

const std::set<std::string, std::less<>>& phoneticApostropheCharacters() {
    static const std::set<std::string, std::less<>> marks = {"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return marks;
}

bool isEmojiCharacter(std::string_view character) {
    for (char32_t c : ptext::scalars(character)) {
        if (ptext::isEmojiPresentation(c) || ptext::isEmoji(c)) return true;
    }
    return false;
}

bool isWordCharacter(std::string_view character) {
    auto cs = ptext::scalars(character);
    if (cs.empty()) return false;
    return ptext::isAlphabetic(cs.front()) || ptext::hasNumericType(cs.front()) ||
           phoneticApostropheCharacters().count(character) > 0 || isEmojiCharacter(character);
}

using Builder = std::optional<SSMLParsedTag::TagType> (*)(std::string_view attributes, std::string content);

std::optional<SSMLParsedTag::TagType> buildPhoneme(std::string_view attributes, std::string content) {
    auto ph = attribute(attributes, "ph");
    if (!ph) return std::nullopt;
    auto alphabet = attribute(attributes, "alphabet").value_or("ipa");
    return SSMLParsedTag::Phoneme{std::move(alphabet), std::move(*ph), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> buildSub(std::string_view attributes, std::string content) {
    auto alias = attribute(attributes, "alias");
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> buildSayAs(std::string_view attributes, std::string content) {
    auto interpretAs = attribute(attributes, "interpret-as");
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(attributes, "format"), std::move(content)};
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    const auto boundaries = ptext::graphemeBoundaries(text);
    auto onBoundary = [&](size_t offset) { return std::binary_search(boundaries.begin(), boundaries.end(), offset); };
    const std::pair<std::string_view, Builder> kinds[] = {
        {"phoneme", buildPhoneme}, {"sub", buildSub}, {"say-as", buildSayAs}};
    for (const auto& [name, build] : kinds) {
        for (const auto& m : findTags(text, name)) {
            // A match edge inside a character (a combining mark right after ">") has no position in the text.
            if (!onBoundary(m.begin) || !onBoundary(m.end)) continue;
            auto type = build(text.substr(m.attributesBegin, m.attributesEnd - m.attributesBegin),
                              std::string(text.substr(m.contentBegin, m.contentEnd - m.contentBegin)));
            if (!type) continue;
            tags.push_back(SSMLParsedTag{std::move(*type), m.begin, m.end});
        }
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.begin > b.begin; });
    // The patterns cannot produce overlapping tags; should one ever overlap a later tag, replacing both would
    // corrupt the text, so it is left as written.
    std::vector<SSMLParsedTag> kept;
    for (auto& tag : tags) {
        if (!kept.empty() && tag.end > kept.back().begin) continue;
        kept.push_back(std::move(tag));
    }
    return kept;
}

int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, size_t position) {
    int64_t count = 0;
    bool inWord = false;
    for (const auto& character : ptext::graphemes(text.substr(0, std::min(position, text.size())))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    std::string t = ttstext::trimmed(ph);
    if (t.find(' ') == std::string::npos) return {t};
    return ttstext::splitDroppingEmpty(t, ' ');
}

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    const auto tags = SSMLTagParser::parse(input);

    // The returned text is built in one pass, first tag to last; each override remembers where its content starts
    // in it, and the words in front of every override are then counted in one walk over that text. (Counting the
    // whole text before each override, and replacing tags in place, was quadratic in the number of tags.)
    struct Pending {
        TtsPhoneticOverride value;
        size_t contentStart;
    };
    std::vector<Pending> pending;
    std::string working;
    working.reserve(input.size());
    size_t last = 0;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        working.append(input.substr(last, tag->begin - last));
        last = tag->end;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag->type)) {
            working += sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag->type)) {
            working += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag->type);
            TtsPhoneticOverride o;
            o.tokens = tokenizePhonemes(phoneme.ph);
            for (char32_t c : ptext::scalars(phoneme.ph)) o.scalarTokens.push_back(ptext::fromScalar(c));
            o.raw = phoneme.ph;
            o.word = ttstext::trimmed(phoneme.content);
            pending.push_back({std::move(o), working.size()});
            working += phoneme.content;
        }
    }
    working.append(input.substr(last));

    // The words that have ended before each position, as countWordsBeforeIndex counts them on the text cut there.
    const auto boundaries = ptext::graphemeBoundaries(working);
    size_t k = 0;  // boundaries[k] is the last boundary at or before the current position
    int64_t count = 0;
    bool inWord = false;
    for (auto& p : pending) {
        const size_t position = std::min(p.contentStart, working.size());
        while (k + 1 < boundaries.size() && boundaries[k + 1] <= position) {
            if (isWordCharacter(working.substr(boundaries[k], boundaries[k + 1] - boundaries[k]))) {
                inWord = true;
            } else if (inWord) {
                ++count;
                inWord = false;
            }
            ++k;
        }
        // A position inside a character (content starting with a combining mark) cuts it: the cut piece is the
        // last character of the text in front.
        const bool endsWord = boundaries[k] < position && inWord &&
                              !isWordCharacter(working.substr(boundaries[k], position - boundaries[k]));
        p.value.wordIndex = count + (endsWord ? 1 : 0);
    }

    SSMLProcessingResult result;
    // Overrides made later in the text come first among equal indices, as when the tags are handled last to first.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) result.phoneticOverrides.push_back(std::move(it->value));
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    result.text = std::move(working);
    return result;
}

}  // namespace sonavex
