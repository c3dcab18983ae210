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

const ptext::Regex& phonemePattern() {
    static const ptext::Regex r(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", true);
    return r;
}
const ptext::Regex& subPattern() {
    static const ptext::Regex r(R"(<sub\s+([^>]+)>([^<]*)</sub>)", true);
    return r;
}
const ptext::Regex& sayAsPattern() {
    static const ptext::Regex r(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", true);
    return r;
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

bool isWordCharacter(const std::string& character) {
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
    const std::pair<const ptext::Regex*, Builder> kinds[] = {
        {&phonemePattern(), buildPhoneme}, {&subPattern(), buildSub}, {&sayAsPattern(), buildSayAs}};
    for (const auto& [pattern, build] : kinds) {
        for (const auto& m : pattern->matches(text)) {
            const auto& whole = *m.groups[0];
            // A match edge inside a character (a combining mark right after ">") has no position in the text.
            if (!onBoundary(whole.byteBegin) || !onBoundary(whole.byteEnd)) continue;
            if (!m.participated(1) || !m.participated(2)) continue;
            auto type = build(m.text(text, 1), std::string(m.text(text, 2)));
            if (!type) continue;
            tags.push_back(SSMLParsedTag{std::move(*type), whole.byteBegin, whole.byteEnd});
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
    std::string working(input);

    // Each override remembers where its content starts in the working text; replacing an earlier tag shifts that
    // position, so once every tag is replaced the words are counted in the returned text. (Counting at replacement
    // time would count the markup of earlier tags, still in place then, as words.)
    struct Pending {
        TtsPhoneticOverride value;
        size_t contentStart;
    };
    std::vector<Pending> pending;
    for (const auto& tag : tags) {
        const size_t length = tag.end - tag.begin;
        std::string replacement;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            replacement = phoneme.content;
            TtsPhoneticOverride o;
            o.tokens = tokenizePhonemes(phoneme.ph);
            for (char32_t c : ptext::scalars(phoneme.ph)) o.scalarTokens.push_back(ptext::fromScalar(c));
            o.raw = phoneme.ph;
            o.word = ttstext::trimmed(phoneme.content);
            pending.push_back({std::move(o), tag.begin});
        }
        working.replace(tag.begin, length, replacement);
        // Tags are handled last to first and never overlap, so every override made so far lies after this tag.
        for (auto& p : pending) {
            if (p.contentStart > tag.begin) p.contentStart = p.contentStart + replacement.size() - length;
        }
    }

    SSMLProcessingResult result;
    for (auto& p : pending) {
        p.value.wordIndex = countWordsBeforeIndex(working, p.contentStart);
        result.phoneticOverrides.push_back(std::move(p.value));
    }
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    result.text = std::move(working);
    return result;
}

}  // namespace sonavex
