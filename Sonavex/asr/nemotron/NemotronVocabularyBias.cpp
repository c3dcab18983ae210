/*
 * Builds and runs the custom-vocabulary bias. make turns each usable term surface into a piece
 * form, indexes the forms in a character trie and the vocabulary pieces by normalised text, and
 * precomputes the ids that could open any term. While decoding, observe appends each emitted piece
 * to a tail bounded by the longest form. candidates walks the tail's suffixes through the trie,
 * merges the next-piece ids of terms already begun with the fresh-start ids, and memoises the list
 * until the tail changes. A process-wide flag read once from the environment gates bias logging.
 */
#include "Sonavex/asr/nemotron/NemotronVocabularyBias.hpp"

#include <cmath>
#include <mutex>

#include "Platform/system/Env.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace text = platform::text;

namespace {
// The word-start mark that vocabulary pieces and piece forms carry.
constexpr char32_t kBoundary = U'\u2581';

bool isWhitespaceCharacter(const std::string& character) {
    const auto scalars = text::scalars(character);
    // A grapheme counts as whitespace by its first scalar alone.
    return !scalars.empty() && text::isWhitespace(scalars.front());
}

bool startsAndEndsWithBrackets(const std::string& piece) {
    return !piece.empty() && piece.front() == '<' && piece.back() == '>';
}
}  // namespace

bool NemotronVocabularyBias::isCJK(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

float NemotronVocabularyBias::termBoost(const CustomVocabularyTerm& term, float defaultBoost) {
    const auto& weight = term.weight();
    // A missing weight, or one above the limit, takes the default. A weight of 0 or below passes
    // through, and usableSurfaces then drops the whole term.
    return weight && *weight <= weightLimit ? *weight : defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    const float boost = termBoost(term, defaultBoost);
    // Written as !(boost > 0) so that a NaN boost also yields no surfaces.
    if (!(boost > 0)) return {};
    std::vector<std::string> surfaces{term.text()};
    if (term.aliases()) surfaces.insert(surfaces.end(), term.aliases()->begin(), term.aliases()->end());
    std::vector<std::string> usable;
    for (const auto& surface : surfaces) {
        size_t characters = 0;
        for (const auto& character : text::graphemes(surface))
            if (!isWhitespaceCharacter(character)) ++characters;
        bool cjk = false;
        for (char32_t c : text::scalars(surface)) cjk = cjk || isCJK(c);
        // Graphemes are counted, not bytes or scalars. One CJK scalar anywhere in the surface
        // lowers the bar to 2, so "東京" passes while "ab" does not.
        if (characters >= (cjk ? 2u : 3u)) usable.push_back(surface);
    }
    return usable;
}

std::vector<char32_t> NemotronVocabularyBias::pieceForm(const std::string& surface) {
    // Lower case then NFC, the same normalisation make applies to vocabulary pieces, so lookups
    // compare like with like.
    const std::string normalized = text::nfc(text::lowercased(surface));
    const auto all = text::scalars(normalized);
    const bool cjkStart = !all.empty() && isCJK(all.front());
    std::vector<char32_t> form;
    bool atWordStart = true;
    for (const auto& character : text::graphemes(normalized)) {
        if (isWhitespaceCharacter(character)) {
            atWordStart = true;
            continue;
        }
        // Each word gets a leading U+2581 unless the surface starts with a CJK scalar, in which
        // case no word gets one. "New York" becomes ▁new▁york; "東京 駅" becomes 東京駅.
        if (atWordStart && !cjkStart) form.push_back(kBoundary);
        atWordStart = false;
        for (char32_t c : text::scalars(character)) form.push_back(c);
    }
    return form;
}

// Adds every vocabulary id whose piece equals a prefix of the entry's form starting at offset,
// where offset is how much of the form the tail has already matched. Each id keeps the largest
// boost seen.
void NemotronVocabularyBias::accumulate(const Entry& entry, size_t offset,
                                        const std::map<std::string, std::vector<int64_t>>& idsByPiece,
                                        std::map<int64_t, float>& into) {
    const auto& form = entry.pieceForm;
    // A fully matched form has nothing left to continue.
    if (offset >= form.size()) return;
    const bool wordInitial = offset == 0 && form.front() == kBoundary;
    std::vector<char32_t> prefix;
    size_t letters = 0;
    for (size_t i = offset; i < form.size(); ++i) {
        prefix.push_back(form[i]);
        if (form[i] != kBoundary) ++letters;
        // The bare word mark is never looked up alone.
        if (prefix.size() == 1 && prefix.front() == kBoundary) continue;
        // A lone letter after the word mark does not start a term.
        if (wordInitial && letters < 2) continue;
        // For ▁new at offset 0 the lookups are ▁ne and ▁new. At offset 2 (the tail ended in ▁n)
        // they are e and ew, and even a single letter counts there.
        auto it = idsByPiece.find(text::fromScalars(prefix));
        if (it == idsByPiece.end()) continue;
        for (int64_t id : it->second) {
            auto [slot, inserted] = into.emplace(id, entry.boost);
            // An id reached from several entries keeps the highest boost, not the sum.
            if (!inserted) slot->second = std::max(slot->second, entry.boost);
        }
    }
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
    // Plain new is used because the constructor is private.
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const auto& term : terms) {
        const float boost = termBoost(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            Entry entry{pieceForm(surface), boost};
            // No match can span more than the longest form, so the tail never needs more scalars
            // than that.
            bias->tailCap_ = std::max(bias->tailCap_, entry.pieceForm.size());
            bias->entries_.push_back(std::move(entry));
        }
    }
    // Returning before indexing spares building the piece maps when nothing can be biased.
    if (bias->entries_.empty()) return nullptr;
    for (const auto& [id, piece] : pieces) {
        // Bracketed pieces enter neither map, so they never become candidates and observe skips
        // them.
        if (startsAndEndsWithBrackets(piece)) continue;
        std::string normalized = text::nfc(text::lowercased(piece));
        // Several ids can share one normalised piece, for instance after lowercasing, so each
        // piece keeps a list of ids.
        bias->idsByPiece_[normalized].push_back(id);
        bias->pieceById_[id] = std::move(normalized);
    }
    for (size_t k = 0; k < bias->entries_.size(); ++k) {
        TrieNode* node = &bias->trieRoot_;
        for (char32_t c : bias->entries_[k].pieceForm) {
            auto& child = node->children[static_cast<uint32_t>(c)];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
            // Every node on the path lists the entry. A node reached by a tail suffix therefore
            // names all entries whose form begins with that suffix.
            node->entryIndices.push_back(k);
        }
    }
    // Offset 0 for every entry gives the ids that would open a term whatever the tail holds. They
    // seed every candidates() result.
    for (const auto& entry : bias->entries_) accumulate(entry, 0, bias->idsByPiece_, bias->freshStartCandidates_);
    return bias;
}

void NemotronVocabularyBias::observe(int64_t tokenId) {
    auto it = pieceById_.find(tokenId);
    if (it == pieceById_.end()) return;
    // The piece's scalars, its U+2581 included, so the tail lines up with the piece forms.
    for (char32_t c : text::scalars(it->second)) tail_.push_back(c);
    // Keeps only the last tailCap_ scalars.
    if (tail_.size() > tailCap_) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(tailCap_));
    // Any change to the tail drops the memoised list.
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    // Starts from the fresh-start ids and adds continuations to them.
    std::map<int64_t, float> found = freshStartCandidates_;
    const size_t length = tail_.size();
    // Tries every suffix of the tail, from longest to shortest. A suffix that follows a full path
    // in the trie means the entries at its last node have begun.
    for (size_t i = length - std::min(tailCap_, length); i < length; ++i) {
        const TrieNode* node = &trieRoot_;
        for (size_t j = i; j < length && node; ++j) {
            auto child = node->children.find(static_cast<uint32_t>(tail_[j]));
            node = child == node->children.end() ? nullptr : child->second.get();
        }
        if (!node) continue;
        // length − i is the suffix length, which is how far into each entry's form the match
        // already runs. A suffix that covers a whole form adds nothing, because accumulate returns
        // early.
        for (size_t k : node->entryIndices) accumulate(entries_[k], length - i, idsByPiece_, found);
    }
    std::vector<Candidate> list;
    list.reserve(found.size());
    // Iterating the std::map gives ascending id order.
    for (const auto& [id, boost] : found) list.push_back({id, boost});
    cached_ = std::move(list);
    return *cached_;
}

namespace {
std::mutex gBiasLogMutex;
// Unset until the first call. The mutex covers both the check and the lazy read of the
// environment.
std::optional<bool> gBiasLog;
}  // namespace

bool nemotronBiasLogEnabled() {
    std::lock_guard lock(gBiasLogMutex);
    if (!gBiasLog) {
        const auto value = platform::env::get("SONAVEX_BIAS_LOG");
        if (!value) {
            gBiasLog = false;
        } else {
            const std::string lower = text::lowercased(*value);
            gBiasLog = !(lower.empty() || lower == "0" || lower == "false");
        }
    }
    return *gBiasLog;
}

void resetNemotronBiasLogForTesting() {
    std::lock_guard lock(gBiasLogMutex);
    gBiasLog.reset();
}

}  // namespace sonavex
