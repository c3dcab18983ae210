// The clause pass: units (phrases first), homograph windows and pause flags, then variants chosen right to left.
#include <utility>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2pInternal.hpp"

namespace sonavex::luxtts {

namespace detail {

// Lower-cases the word and turns each ’ into ', so "Don’t" gives "don't" before the contraction
// and flag-set lookups.
std::string lowerApostrophe(std::string_view w) {
    std::string s = platform::text::lowercased(w);
    // 3 is the UTF-8 byte length of ’; the search restarts from the front after each replacement.
    for (size_t p; (p = s.find("\u2019")) != std::string::npos;) s.replace(p, 3, "'");
    return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Byte offset where the last UTF-8 scalar starts, found by stepping back over continuation bytes
// (10xxxxxx); 0 for an empty string. For "aɹ" (bytes 61 C9 B9) it returns 1.
size_t lastScalarOffset(std::string_view s) {
    if (s.empty()) return 0;
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

bool containsPrimaryStress(std::string_view s) { return s.find("\u02C8") != std::string_view::npos; }

// True for two or more scalars that are all letters or marks and that upper-casing leaves
// unchanged: "NASA" passes, while "A", "Nasa" and "U.S" do not.
bool isAcronym(std::string_view w) {
    const auto cs = platform::text::scalars(w);
    if (cs.size() < 2) return false;
    for (char32_t c : cs)
        if (!platform::text::isLetter(c) && !platform::text::isMark(c)) return false;
    return platform::text::uppercased(w) == w;
}

}  // namespace detail

using namespace detail;

namespace {

enum class UnitKind { phrase, word, hyph, literal };
struct Unit {
    UnitKind kind;
    const LuxTtsPhraseEntry* entry = nullptr;
    size_t start = 0, length = 1;
};

std::string contractionBaseOf(const std::string& lw) {
    if (lw == "won't") return "will";
    if (lw == "can't") return "can";
    if (lw == "shan't") return "shall";
    if (endsWith(lw, "n't")) return lw.substr(0, lw.size() - 3);
    if (endsWith(lw, "'ll")) return "will";
    if (endsWith(lw, "'ve")) return "have";
    if (endsWith(lw, "'s")) return "is";
    return lw;
}

}  // namespace

// Linear scan over the vowel set, which is decoded into scalars once on first use.
bool LuxTtsG2p::isVowel(char32_t c) {
    static const auto set = platform::text::scalars(vowelScalars);
    for (char32_t v : set)
        if (v == c) return true;
    return false;
}

// The first scalar that is not a stress mark; nullopt for an empty string or one made only of
// marks.
std::optional<char32_t> LuxTtsG2p::firstPhone(std::string_view phonemes) {
    for (char32_t c : platform::text::scalars(phonemes))
        if (c != primaryStress && c != secondaryStress) return c;
    return std::nullopt;
}

// Fixed priority: an open verb window wins, then a verbs window (only for a token ending in s),
// then past, then noun.
std::optional<std::string> LuxTtsG2p::Counters::homographKey(std::string_view token) const {
    if (verbWindow > 0) return "verb";
    if (verbsWindow > 0 && endsWith(platform::text::lowercased(token), "s")) return "verb";
    if (pastWindow > 0) return "past";
    if (nounWindow > 0) return "noun";
    return std::nullopt;
}

// Rules shared by single words and the last part of a compound, from the clause end on.
std::string LuxTtsG2p::rowFor(const Row& row, const Context& ctx, bool useStart) const {
    // Clause end beats every other rule; a row without a final form falls back to mid.
    if (ctx.atEnd) return row.final.value_or(row.mid);
    // The unstressed form applies only when no later unit in the clause carries primary stress and
    // no break follows.
    if (row.unstr && !ctx.stressedAfter && !ctx.nextIsBreak) {
        const std::string& unstr = *row.unstr;
        // Without a vowel variant, or when the next unit does not start with a vowel, the
        // unstressed form is used as is.
        if (!row.vowel || !ctx.nextFirstPhone || !isVowel(*ctx.nextFirstPhone)) return unstr;
        if (row.mid.empty()) return unstr;
        // c is the last scalar of mid, as a string; it is used to check that the unstressed form
        // ends the same way.
        const std::string c = row.mid.substr(lastScalarOffset(row.mid));
        const std::string midButLast = row.mid.substr(0, lastScalarOffset(row.mid));
        // When the vowel variant is mid plus ɹ, the same linking ɹ is added to the unstressed
        // form.
        if (*row.vowel == row.mid + "\u0279" && endsWith(unstr, c)) return unstr + "\u0279";
        // When the vowel variant replaces mid's last scalar with ɾ, the unstressed form's last
        // scalar is replaced in the same way.
        if (*row.vowel == midButLast + "\u027E" && endsWith(unstr, c))
            return unstr.substr(0, lastScalarOffset(unstr)) + "\u027E";
        return unstr;
    }
    if (ctx.nextIsBreak) return row.pause.value_or(row.mid);
    if (ctx.nextFirstPhone == U'\u0279' && row.rvar) return *row.rvar;
    if (ctx.nextFirstPhone && isVowel(*ctx.nextFirstPhone) && row.vowel) return *row.vowel;
    // The start form is only considered when useStart is set; the last part of a compound never
    // uses it.
    if (useStart && ctx.atStart && row.start) return *row.start;
    return row.mid;
}

std::string LuxTtsG2p::selectWord(std::string_view word, const std::optional<std::string>& flag,
                                  const Context& ctx) const {
    // Acronyms are spelled letter by letter unless the lower-cased word is listed as one said as a
    // word.
    if (isAcronym(word) && !t_->allcapsWords.contains(platform::text::lowercased(word))) return spellLetters(word);
    if (flag) {
        // A homograph pronunciation for the flag is returned directly, skipping every context rule
        // below.
        if (const auto it = t_->homographs.find(platform::text::lowercased(word)); it != t_->homographs.end())
            if (const auto f = it->second.find(*flag); f != it->second.end()) return f->second;
    }
    const Row* row = lookup(word);
    if (!row) return oovPron(word);
    return rowFor(*row, ctx, true);
}

std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag,
                                  const Context& ctx) const {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "-" : "") + parts[i];
    // A compound listed whole in the lexicon is handled as a single word, with its homograph flag.
    if (lookup(joined)) return selectWord(joined, flag, ctx);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        // Parts before the last always take their mid form, or the out-of-vocabulary path, and are
        // not checked as acronyms. The part pronunciations are joined with no separator.
        if (!last) {
            const Row* row = lookup(part);
            out += row ? row->mid : oovPron(part);
            continue;
        }
        if (isAcronym(part) && !t_->allcapsWords.contains(platform::text::lowercased(part))) {
            out += spellLetters(part);
        } else if (const Row* row = lookup(part)) {
            out += rowFor(*row, ctx, false);
        } else {
            out += oovPron(part);
        }
    }
    return out;
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
    const size_t n = items.size();
    if (n == 0) return {};
    // Indexes beyond breakBefore count as having no break.
    const auto brk = [&](size_t i) { return i < breakBefore.size() && breakBefore[i]; };
    const auto wordAt = [&](size_t i) -> const std::string* {
        const auto* w = std::get_if<Word>(&items[i]);
        return w ? &w->text : nullptr;
    };

    // Pass 1: units, the longest usable phrase first.
    std::vector<Unit> units;
    for (size_t i = 0; i < n;) {
        if (std::holds_alternative<Hyph>(items[i])) {
            units.push_back({UnitKind::hyph, nullptr, i, 1});
            ++i;
            continue;
        }
        if (std::holds_alternative<Literal>(items[i])) {
            units.push_back({UnitKind::literal, nullptr, i, 1});
            ++i;
            continue;
        }
        // Phrase lengths are tried from the longest the table allows, capped by the words left,
        // down to 2. A single word never becomes a phrase unit.
        const size_t m = std::min<size_t>(static_cast<size_t>(std::max(t_->maxPhraseLength, 1)), n - i);
        bool found = false;
        for (size_t L = m; L >= 2 && !found; --L) {
            std::string key;
            bool ok = true;
            for (size_t k = i; k < i + L && ok; ++k) {
                const std::string* w = wordAt(k);
                // A phrase may not span a hyphenated or literal item, or a break before any word
                // after its first.
                if (!w || (k > i && brk(k))) ok = false;
                else key += (k > i ? " " : "") + platform::text::lowercased(*w);
            }
            if (!ok) continue;
            const auto it = t_->phrases.find(key);
            if (it == t_->phrases.end()) continue;
            const PhraseEntry& e = it->second;
            const bool atEnd = i + L == n, atStart = clauseInitial && i == 0;
            // A phrase is kept only if it has a variant it could use at this position. Otherwise
            // shorter lengths are tried, and then the plain word.
            const bool usable = e.mid || e.midcap || e.vowel || e.rvar || (atEnd && e.final) ||
                                (atStart && (e.start || e.startcap) && (atEnd || !e.atEndOnly));
            if (!usable) continue;
            units.push_back({UnitKind::phrase, &e, i, L});
            i += L;
            found = true;
        }
        if (!found) {
            units.push_back({UnitKind::word, nullptr, i, 1});
            ++i;
        }
    }

    // Pass 2: homograph keys and pause flags.
    const size_t u = units.size();
    std::vector<std::optional<std::string>> keys(u);
    std::vector<bool> pause(u, false);
    Counters ctr;
    // c counts items since the last break or pause, and decides when a pause word may take a
    // pause.
    int c = 0;
    for (size_t k = 0; k < u; ++k) {
        const size_t s = units[k].start;
        if (brk(s)) c = 0;
        if (units[k].kind == UnitKind::word) {
            const std::string& w = *wordAt(s);
            // The key is taken before this unit's own words update the windows, so it reflects
            // only the words before it.
            keys[k] = ctr.homographKey(w);
            // A pause word is flagged only after at least two counted items and not as the
            // clause's last item. The flag resets the count.
            if (t_->pauseWords.contains(platform::text::lowercased(w)) && c >= 2 && s != n - 1) {
                pause[k] = true;
                c = 0;
            }
        }
        for (size_t i = s; i < s + units[k].length; ++i) {
            if (const std::string* w = wordAt(i)) {
                const std::string lw = lowerApostrophe(*w);
                bool extend = false;
                // A lower-case "i" not written "I" skips the flag sets, but it still counts down
                // the windows.
                if (!(lw == "i" && *w != "I")) {
                    const std::string base = contractionBaseOf(lw);
                    if (t_->pastf.contains(base)) {
                        ctr.verbWindow = ctr.nounWindow = 0;
                        ctr.pastWindow = 3;
                    } else if (t_->verbf.contains(base)) {
                        ctr.nounWindow = ctr.verbsWindow = 0;
                        ctr.verbWindow = 2;
                    } else if (t_->verbsf.contains(base)) {
                        ctr.pastWindow = ctr.nounWindow = ctr.verbWindow = 0;
                        ctr.verbsWindow = 2;
                    } else if (t_->nounf.contains(base)) {
                        ctr.pastWindow = ctr.verbsWindow = ctr.verbWindow = 0;
                        ctr.nounWindow = 2;
                    }
                    // A verbextend word holds every window open. Any other word, including the one
                    // that just opened a window, counts all of them down by one. So verbf's 2
                    // covers the next word only, and pastf's 3 covers the next two.
                    extend = t_->verbextend.contains(base);
                }
                if (!extend)
                    for (int* win : {&ctr.verbWindow, &ctr.verbsWindow, &ctr.nounWindow, &ctr.pastWindow})
                        if (*win > 0) --*win;
            }
            // Every item of the unit is counted, words or not, unless the unit itself took the
            // pause.
            if (!pause[k]) ++c;
        }
    }

    // Pass 3: pronunciations, right to left.
    std::vector<std::string> out(u);
    Context next;  // what follows the current unit
    // Right to left, so each unit sees the first phone, the break state and the stress of the
    // pronunciation already chosen for the unit after it.
    for (size_t k = u; k-- > 0;) {
        const Unit& unit = units[k];
        const size_t s = unit.start;
        Context ctx = next;
        ctx.atEnd = s + unit.length == n;
        ctx.atStart = clauseInitial && s == 0;
        std::string pron;
        switch (unit.kind) {
            case UnitKind::literal: pron = std::get<Literal>(items[s]).phonemes; break;
            case UnitKind::word: pron = selectWord(*wordAt(s), keys[k], ctx); break;
            case UnitKind::hyph: pron = selectHyph(std::get<Hyph>(items[s]).parts, std::nullopt, ctx); break;
            case UnitKind::phrase: {
                const PhraseEntry& e = *unit.entry;
                const std::string& w1 = *wordAt(s);
                const auto first = platform::text::scalars(w1);
                // Capital only if the first scalar is a letter that upper-casing keeps and
                // lower-casing changes, so an uncased letter does not count.
                const bool cap = !first.empty() && platform::text::isLetter(first[0]) &&
                                 platform::text::uppercased(platform::text::fromScalar(first[0])) ==
                                     platform::text::fromScalar(first[0]) &&
                                 platform::text::lowercased(platform::text::fromScalar(first[0])) !=
                                     platform::text::fromScalar(first[0]);
                std::optional<std::string> r;
                // At clause start the capitalised start form is preferred, then the plain start
                // form.
                if (ctx.atStart) {
                    if (cap) r = e.startcap;
                    if (!r) r = e.start;
                }
                if (!r && ctx.atEnd && e.final) r = e.final;
                if (!r && !ctx.atEnd && !ctx.nextIsBreak && ctx.nextFirstPhone) {
                    if (*ctx.nextFirstPhone == U'\u0279' && e.rvar) r = e.rvar;
                    else if (isVowel(*ctx.nextFirstPhone) && e.vowel) r = e.vowel;
                }
                // The mid forms are never used at clause end: a phrase there without final or
                // start falls through to reading its words one by one.
                if (!r && !ctx.atEnd) r = cap ? (e.midcap ? e.midcap : e.mid) : e.mid;
                // Word-by-word fallback: each word's mid, or the final form for the last word at
                // clause end, or the out-of-vocabulary path. The words are separated by spaces.
                if (!r) {
                    std::string joined;
                    for (size_t i = s; i < s + unit.length; ++i) {
                        const std::string& w = *wordAt(i);
                        const Row* row = lookup(w);
                        std::string p;
                        if (!row) p = oovPron(w);
                        else if (i + 1 == s + unit.length && ctx.atEnd) p = row->final.value_or(row->mid);
                        else p = row->mid;
                        joined += (i > s ? " " : "") + p;
                    }
                    r = std::move(joined);
                }
                pron = std::move(*r);
                break;
            }
        }
        next.nextFirstPhone = firstPhone(pron);
        // The unit before a paused word or a break sees nextIsBreak.
        next.nextIsBreak = pause[k] || brk(s);
        // Once set, this stays true for every earlier unit in the clause.
        if (containsPrimaryStress(pron)) next.stressedAfter = true;
        out[k] = std::move(pron);
    }
    return out;
}

}  // namespace sonavex::luxtts
