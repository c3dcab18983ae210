// The rescoring passes: term-centric (the default), word-centric (with candidate matching) and the
// spotter-anchored rescue that anchors keyword detections to the words heard at the same time.
#include <algorithm>
#include <cmath>

#include "Sonavex/vocabulary/CharacterText.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

namespace {

// Similarity at or above which a following word already matches one of the term's one-word forms
// by itself. Such a word is not glued onto the current word to build a compound.
constexpr float kCompoundBlock = 0.9f;

// Joins the raw words [from, from + count) with single spaces. Callers keep from + count within
// the vector; for example, words "new" and "york" with from 0 and count 2 give "new york".
std::string joinWords(const std::vector<VocabularyRescorer::WordTiming>& words, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count; ++i) {
        if (i > from) out += ' ';
        out += words[i].word;
    }
    return out;
}

// Lists the indices from … from + count - 1 as int64_t; for example, (3, 2) gives {3, 4}. The
// result becomes a candidate's spanIndices.
std::vector<int64_t> indexRange(size_t from, size_t count) {
    std::vector<int64_t> out;
    for (size_t i = from; i < from + count; ++i) out.push_back(static_cast<int64_t>(i));
    return out;
}

// Makes one editable entry per timing, in the same order, holding the word and its start and end
// times. finalizeReplacements rewrites these entries.
std::vector<VocabularyRescorer::ModifiedWord> modifiedWordsOf(const std::vector<VocabularyRescorer::WordTiming>& w) {
    std::vector<VocabularyRescorer::ModifiedWord> out;
    out.reserve(w.size());
    for (const auto& x : w) out.push_back({x.word, x.startTime, x.endTime});
    return out;
}

// Raises `best` (and takes the form's alias) when a form is more similar to `text`; true when it did.
bool raiseBestForm(const std::string& text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms,
                   float& best, std::optional<std::string>& alias) {
    bool raised = false;
    for (const auto* f : forms) {
        const float s = VocabularyRescorer::stringSimilarity(text, f->normalized);
        // The comparison is strict, so the earliest form keeps a tie, and a form that only equals
        // the current best does not count as a raise.
        if (s > best) {
            best = s;
            alias = f->matchedAlias;
            raised = true;
        }
    }
    return raised;
}

}  // namespace

// Evaluates one candidate against the log-probs and records its evidence whether or not it passes.
// Only a passing candidate is queued with its evidence id, so finalizeReplacements can later
// choose among overlapping queued candidates.
void VocabularyRescorer::evaluateAndCollect(const CTCMatchCandidate& candidate,
                                            const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                            float cbw, double marginSeconds, std::vector<PendingReplacement>& pending,
                                            CandidateEvidenceCollector* candidateEvidence) const {
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace) {
        const float similarity = candidate.similarity;
        pending.push_back(PendingReplacement{id, candidate, std::move(result), similarity});
    }
}

// Term-centric pass: for each vocabulary term, it tests every word span of two to four words
// against the term's multi-word forms. It then tests every single word, optionally glued to one or
// two following words, against the one-word forms. Each span that is similar enough goes through
// CTC evaluation into one shared pending list.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    // With no words or no frames there is nothing to align, so the transcript comes back unchanged
    // with no replacements.
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    if (debugMode) {
        logger.debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()));
        logger.debug("CBW: " + std::to_string(cbw) + ", Margin: " + std::to_string(marginSeconds) +
                     "s, MinSimilarity: " + std::to_string(minSimilarity));
    }
    std::vector<ModifiedWord> modified = modifiedWordsOf(wordTimings);
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    // Normalized text of every term and alias. It stops a term from overwriting words that already
    // spell a different vocabulary entry.
    const auto vocabularySet = buildVocabularyNormalizedSet();
    const size_t wordCount = wordTimings.size();
    std::vector<std::string> norm;
    norm.reserve(wordCount);
    // Each word is normalized once; the single-word scan and the compound gluing read this vector
    // by word position.
    for (const auto& w : wordTimings) norm.push_back(normalizeForSimilarity(w.word));

    for (const auto& term : vocabulary.terms) {
        const int64_t termChars = charactertext::characterCount(term.text());
        // characterCount counts characters rather than bytes, so a term written with multi-byte
        // characters is measured by its visible length.
        if (termChars < vocabulary.minTermLength) {
            if (debugMode) {
                logger.debug("Skipping '" + term.text() + "' (" + std::to_string(termChars) + " chars < " +
                             std::to_string(vocabulary.minTermLength) + ")");
            }
            continue;
        }
        const auto tokens = termTokens(term);
        // A term without tokens or without non-empty normalized forms cannot be evaluated, so it
        // is skipped.
        if (tokens.empty()) continue;
        const auto forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        // Forms of two or more words go to the span scan and one-word forms to the word scan.
        // formSet holds all of them, so this term's own aliases are not mistaken for other terms.
        std::vector<const NormalizedForm*> multi, single;
        std::unordered_set<std::string> formSet;
        for (const auto& f : forms) {
            (f.wordCount > 1 ? multi : single).push_back(&f);
            formSet.insert(f.normalized);
        }
        const std::string termNorm = normalizeForSimilarity(term.text());
        // A term's own minimum similarity replaces the pass-wide minSimilarity as the base
        // threshold.
        const float base = term.minSimilarity() ? *term.minSimilarity() : minSimilarity;
        // True when n is some vocabulary entry that is not one of this term's forms.
        const auto otherTerm = [&](const std::string& n) { return vocabularySet.count(n) && !formSet.count(n); };
        // The term as a candidate for words [i, i + span), heard as `phrase`.
        const auto collectSpan = [&](CandidateOrigin origin, std::string phrase, std::optional<std::string> alias,
                                     float similarity, size_t i, size_t span) {
            // The candidate's time runs from the start of the first span word to the end of the
            // last; tokenRange is filled in from the span indices right after.
            CTCMatchCandidate candidate{origin,
                                        std::move(phrase),
                                        term.text(),
                                        std::move(alias),
                                        tokens,
                                        similarity,
                                        static_cast<int64_t>(span),
                                        indexRange(i, span),
                                        std::nullopt,
                                        wordTimings[i].startTime,
                                        wordTimings[i + span - 1].endTime};
            candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
            evaluateAndCollect(candidate, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
        };

        if (!multi.empty()) {
            int64_t smallest = multi.front()->wordCount, largest = smallest;
            for (const auto* f : multi) {
                smallest = std::min(smallest, f->wordCount);
                largest = std::max(largest, f->wordCount);
            }
            // Span lengths run from the shortest multi-word form (at least 2) to one word longer
            // than the longest form, capped at 4. For example, forms of 2 and 3 words try spans 2,
            // 3 and 4, while a single 2-word form tries 2 and 3.
            const int64_t first = std::max<int64_t>(smallest, 2);
            const int64_t last = std::min<int64_t>(largest + 1, 4);
            // When every multi-word form has five or more words no span is tried (first > last); the one-word
            // forms below still are.
            for (int64_t L = first; L <= last && static_cast<int64_t>(wordCount) >= L; ++L) {
                const auto span = static_cast<size_t>(L);
                for (size_t i = 0; i + span <= wordCount; ++i) {
                    const std::string phrase = joinWords(wordTimings, i, span);
                    const std::string n = normalizeForSimilarity(phrase);
                    // A span made only of punctuation normalizes to empty and is skipped.
                    if (n.empty()) continue;
                    float best = 0;
                    std::optional<std::string> alias;
                    raiseBestForm(n, multi, best, alias);
                    // A span that already reads as the term needs no replacement.
                    if (n == termNorm) continue;
                    if (otherTerm(n)) {
                        if (debugMode) {
                            logger.debug("[MULTI] Skipping '" + term.text() + "': phrase '" + phrase +
                                         "' matches another vocab term");
                        }
                        continue;
                    }
                    // The threshold for an L-word span is derived from base; here no span words
                    // are passed and the returned value is used directly.
                    const float required = *requiredSimilarity(base, L, {}, term.text(), false);
                    if (best < required) continue;
                    collectSpan(CandidateOrigin::termCentricMultiWord, phrase, alias, best, i, span);
                }
            }
        }

        if (single.empty()) continue;
        // True when a word alone is at least 0.9 similar to a one-word form. That word is then
        // left as a match of its own instead of being merged into its neighbour.
        const auto blocksCompound = [&](const std::string& x) {
            return std::any_of(single.begin(), single.end(),
                               [&](const NormalizedForm* f) { return stringSimilarity(x, f->normalized) >= kCompoundBlock; });
        };
        for (size_t i = 0; i < wordCount; ++i) {
            const std::string& w = norm[i];
            // Empty words and words that already equal the term are skipped.
            if (w.empty() || w == termNorm) continue;
            if (otherTerm(w)) {
                if (debugMode) {
                    logger.debug("Skipping '" + term.text() + "': word '" + w + "' matches another vocab term");
                }
                continue;
            }
            float best = 0;
            std::optional<std::string> alias;
            // g counts the words the best match covers. It becomes 2 or 3 only when gluing
            // strictly raised the best similarity.
            int64_t g = 1;
            raiseBestForm(w, single, best, alias);
            // Gluing the next word without a space is tried only for terms of four or more
            // characters; for example, "data" and "base" become "database", which is compared with
            // a form "database".
            if (i + 1 < wordCount && !norm[i + 1].empty() && termChars >= 4 && !blocksCompound(norm[i + 1])) {
                if (raiseBestForm(w + norm[i + 1], single, best, alias)) g = 2;
            }
            // A three-word glue is tried only for terms of at least eight characters, and only
            // when both following words pass the block test.
            if (i + 2 < wordCount && !norm[i + 1].empty() && !norm[i + 2].empty() && termChars >= 8 &&
                !blocksCompound(norm[i + 1]) && !blocksCompound(norm[i + 2])) {
                if (raiseBestForm(w + norm[i + 1] + norm[i + 2], single, best, alias)) g = 3;
            }
            const auto span = static_cast<size_t>(g);
            const std::vector<std::string> spanWords(norm.begin() + static_cast<long>(i),
                                                     norm.begin() + static_cast<long>(i + span));
            // An empty result here vetoes the candidate, just as a similarity below the returned
            // threshold does.
            const auto required = requiredSimilarity(base, g, spanWords, term.text(), true);
            if (!required || best < *required) continue;
            // A one-word candidate keeps the original word's text, while a glued one joins the
            // original words with spaces.
            collectSpan(CandidateOrigin::termCentricSingleWord,
                        g == 1 ? wordTimings[i].word : joinWords(wordTimings, i, span), alias, best, i, span);
        }
    }

    // Spotter rescue runs only when it is enabled and the vocabulary has at most 10 terms. Its
    // candidates join the same pending list.
    if (config.spotterRescueEnabled && vocabulary.terms.size() <= 10) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularySet,
                                         pending, candidateEvidence);
    }
    // Every candidate from this pass and from the rescue is resolved together here, so overlaps
    // between them are settled in one place.
    return finalizeReplacements(pending, modified, replacedIndices, replacements, candidateEvidence);
}

// Word-centric pass: it walks the words and asks findCandidateTermsForWord for terms close to each
// word, passing up to three following words for multi-word matches. It then checks each match's
// span and threshold before CTC evaluation.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    std::vector<ModifiedWord> modified = modifiedWordsOf(wordTimings);
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularySet = buildVocabularyNormalizedSet();
    // searchFloor is the lowest threshold any term may use, so the lookup does not drop a term
    // whose own threshold is below the default; for example, a default of 0.8 with one term at 0.7
    // gives 0.7.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary.terms) {
        searchFloor = std::min(searchFloor, term.minSimilarity() ? *term.minSimilarity() : minSimilarity);
    }
    const size_t wordCount = wordTimings.size();
    std::vector<std::string> norm;
    norm.reserve(wordCount);
    for (const auto& w : wordTimings) norm.push_back(normalizeForSimilarity(w.word));
    if (debugMode) {
        logger.debug("Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(logProbs.size()) +
                     ", Vocab: " + std::to_string(vocabulary.terms.size()));
        logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }

    for (size_t k = 0; k < wordCount; ++k) {
        const std::string& w = norm[k];
        if (w.empty()) continue;
        std::vector<std::string> following;
        // Collects up to three following words and stops at the first empty one, so a multi-word
        // match cannot jump over a punctuation-only word.
        for (size_t j = k + 1; j < wordCount && j <= k + 3 && !norm[j].empty(); ++j) following.push_back(norm[j]);
        const auto candidates = findCandidateTermsForWord(w, following, minSimilarity, searchFloor);
        for (const auto& match : candidates) {
            const auto& term = match.term;
            if (charactertext::characterCount(term.text()) < vocabulary.minTermLength) continue;
            const auto tokens = termTokens(term);
            if (tokens.empty()) continue;
            const int64_t L = match.spanLength;
            // Rejects a match whose span length is non-positive or would run past the last word.
            if (L < 1 || k + static_cast<size_t>(L) > wordCount) continue;
            const auto span = static_cast<size_t>(L);
            const std::string phrase = L == 1 ? wordTimings[k].word : joinWords(wordTimings, k, span);
            const std::vector<std::string> spanWords(norm.begin() + static_cast<long>(k),
                                                     norm.begin() + static_cast<long>(k + span));
            std::string normalizedSpan;
            // The span is joined with single spaces so it can be compared with normalized term and
            // form text.
            for (const auto& x : spanWords) normalizedSpan += (normalizedSpan.empty() ? "" : " ") + x;
            if (normalizedSpan == normalizeForSimilarity(term.text())) continue;
            // A span equal to some vocabulary entry is skipped unless it is one of this term's own
            // forms. A correctly heard alias therefore still goes on to evaluation for its
            // canonical term.
            if (vocabularySet.count(normalizedSpan)) {
                bool own = false;
                for (const auto& f : buildNormalizedForms(term)) own = own || f.normalized == normalizedSpan;
                if (!own) {
                    if (debugMode) {
                        logger.debug("  Skipping '" + term.text() + "': phrase '" + phrase +
                                     "' matches another vocab term");
                    }
                    continue;
                }
            }
            const float base = term.minSimilarity() ? *term.minSimilarity() : minSimilarity;
            const auto required = requiredSimilarity(base, L, spanWords, term.text(), true);
            if (!required || match.similarity < *required) continue;
            // Word-centric candidates record no alias.
            CTCMatchCandidate candidate{CandidateOrigin::wordCentric,
                                        phrase,
                                        term.text(),
                                        std::nullopt,
                                        tokens,
                                        match.similarity,
                                        L,
                                        indexRange(k, span),
                                        std::nullopt,
                                        wordTimings[k].startTime,
                                        wordTimings[k + span - 1].endTime};
            candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
            evaluateAndCollect(candidate, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
        }
    }
    return finalizeReplacements(pending, modified, replacedIndices, replacements, candidateEvidence);
}

// Spotter rescue: it runs the keyword spotter over the log-probs and maps each detection's time to
// transcript words. A candidate is queued only when those words are not already the term or
// another entry, are not all stopwords, and are similar enough to one of the term's forms.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const std::vector<std::vector<float>>& logProbs,
    double frameDuration, float cbw, double marginSeconds,
    const std::unordered_set<std::string>& vocabularyNormalizedSet, std::vector<PendingReplacement>& pendingReplacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotter.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary, -10.0f).detections;
    if (detections.empty()) return;
    // Sorts the detections by score, highest first; the sort is stable, so equal scores keep the
    // spotter's order. Together with the key set, this means the best detection for a given term
    // and word span is the one evaluated.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::unordered_set<std::string> keys;
    for (const auto& detection : detections) {
        const auto& term = detection.term;
        if (charactertext::characterCount(term.text()) < vocabulary.minTermLength) continue;
        // Words overlapping the detection or, when none overlap, the nearest word within 0.5 s of
        // its centre.
        const auto indices = wordIndices(wordTimings, detection.startTime, detection.endTime, 0.5);
        // Detections covering no words or more than four words are skipped.
        if (indices.empty() || indices.size() > 4) continue;
        // Key made of the lowercased term, the first word index and the word count; a repeated key
        // is ignored.
        const std::string key =
            term.textLowercased() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!keys.insert(key).second) continue;
        const auto first = static_cast<size_t>(indices.front());
        const std::string phrase = joinWords(wordTimings, first, indices.size());
        const std::string n = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        std::unordered_set<std::string> formSet;
        for (const auto& f : forms) formSet.insert(f.normalized);
        // Words that already spell a different vocabulary entry are left alone.
        if (vocabularyNormalizedSet.count(n) && !formSet.count(n)) continue;
        // Words that already read as the term or one of its forms need no rescue.
        if (n == normalizeForSimilarity(term.text()) || formSet.count(n)) continue;
        const auto tokens = termTokens(term);
        if (tokens.empty()) continue;
        // Spans made only of stopwords are skipped. A single non-stopword anywhere in the span
        // lets the span through.
        bool allStopwords = true;
        for (int64_t i : indices) {
            allStopwords = allStopwords &&
                           stopwords().count(normalizeForSimilarity(wordTimings[static_cast<size_t>(i)].word)) > 0;
        }
        if (allStopwords) continue;
        float sim = 0;
        std::optional<std::string> alias;
        for (const auto& f : forms) {
            const float s = stringSimilarity(n, f.normalized);
            if (s > sim) {
                sim = s;
                alias = f.matchedAlias;
            }
        }
        // The minimum similarity depends on span size: one setting for a single word and another
        // for multi-word spans.
        float floor = indices.size() == 1 ? config.spotterRescueMinSimilarity
                                          : config.spotterRescueMultiWordMinSimilarity;
        // A term's own threshold can only raise this minimum, never lower it.
        if (term.minSimilarity() && *term.minSimilarity() > floor) floor = *term.minSimilarity();
        if (sim < floor) {
            if (debugMode) {
                logger.debug("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' for '" + phrase +
                             "' (sim=" + std::to_string(sim) + " < " + std::to_string(floor) +
                             ", span=" + std::to_string(indices.size()) + ")");
            }
            continue;
        }
        CTCMatchCandidate candidate{CandidateOrigin::spotterRescue,
                                    phrase,
                                    term.text(),
                                    alias,
                                    tokens,
                                    sim,
                                    static_cast<int64_t>(indices.size()),
                                    indices,
                                    tokenRange(indices, wordTimings),
                                    wordTimings[first].startTime,
                                    wordTimings[static_cast<size_t>(indices.back())].endTime};
        // Comparing the list size before and after tells whether evaluation queued the candidate,
        // which is used only for the debug line.
        const auto before = pendingReplacements.size();
        evaluateAndCollect(candidate, logProbs, frameDuration, cbw, marginSeconds, pendingReplacements,
                           candidateEvidence);
        if (debugMode && pendingReplacements.size() > before) {
            logger.debug("  [SPOTTER-RESCUE] '" + phrase + "' -> '" + term.text() + "' (score " +
                         std::to_string(detection.score) + ", sim " + std::to_string(sim) + ")");
        }
    }
}

// Collects the words whose interval touches [start, end], counting a word that ends exactly at
// start or starts exactly at end. The loop stops at the first word starting after end, so it
// relies on words ordered by time. Only the first run of consecutive indices is kept.
std::vector<int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                                     double fallbackRadius) {
    // An empty list, or a span whose start is not before its end, yields no words.
    if (words.empty() || !(start < end)) return {};
    std::vector<int64_t> collected;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int64_t>(i));
    }
    if (!collected.empty()) {
        size_t run = 1;
        while (run < collected.size() && collected[run] == collected[run - 1] + 1) ++run;
        collected.resize(run);
        return collected;
    }
    // With no overlap, it falls back to the word whose midpoint is nearest the detection's centre,
    // if that distance is within fallbackRadius. For example, a detection at 1.0–1.2 s has centre
    // 1.1, and a word spanning 1.4–1.6 s is 0.4 away, so it is taken with radius 0.5.
    const auto nearest = nearestWord(words, (start + end) / 2);
    if (nearest && nearest->second <= fallbackRadius) return {nearest->first};
    return {};
}

// Returns the index and distance of the word whose midpoint is closest to center. The strict
// comparison gives a tie to the earlier word, and an empty list gives no value.
std::optional<std::pair<int64_t, double>> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& words,
                                                                          double center) {
    if (words.empty()) return std::nullopt;
    std::pair<int64_t, double> best{0, std::fabs(center - (words[0].startTime + words[0].endTime) / 2)};
    for (size_t i = 1; i < words.size(); ++i) {
        const double d = std::fabs(center - (words[i].startTime + words[i].endTime) / 2);
        if (d < best.second) best = {static_cast<int64_t>(i), d};
    }
    return best;
}

}  // namespace sonavex
