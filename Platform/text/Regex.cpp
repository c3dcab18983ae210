#include "Platform/text/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "Platform/system/Error.hpp"
#include "Platform/text/Unicode.hpp"

namespace platform::text {

namespace {

// The UTF-16 form of a UTF-8 text and, for every UTF-16 position, the byte offset it starts at (one entry past
// the end). Ill-formed bytes read as U+FFFD per maximal subpart, so every byte belongs to exactly one code point;
// the trailing half of a surrogate pair maps to the start of its code point.
struct Utf16Text {
    icu::UnicodeString text;
    std::vector<size_t> byteOffset;
};

Utf16Text toUtf16WithOffsets(std::string_view s) {
    Utf16Text out;
    out.byteOffset.reserve(s.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, n, c);
        out.text.append(c);
        out.byteOffset.push_back(static_cast<size_t>(start));
        if (c > 0xFFFF) out.byteOffset.push_back(static_cast<size_t>(start));
    }
    out.byteOffset.push_back(s.size());
    return out;
}

}  // namespace

struct Regex::Impl {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> compiled;
    size_t groupCount = 0;
    std::optional<RegexLimits> limits;
};

RegexLimitError::RegexLimitError(std::string pattern)
    : Error("Regular expression \"" + pattern + "\" exceeded its time or stack limit", "ICU", U_REGEX_TIME_OUT) {}

RegexLimitError::RegexLimitError(std::string pattern, std::string reason)
    : Error("Regular expression \"" + pattern + "\" " + reason, "ICU", U_REGEX_TIME_OUT) {}

Regex::Regex(std::string_view pattern, RegexLimits limits) {
    // Checked before ICU sees the pattern: compiling is itself work proportional to the pattern.
    if (pattern.size() > RegexLimits::maxLimitedPatternBytes)
        throw RegexLimitError(excerpt(pattern, 64),
                              "is " + std::to_string(pattern.size()) + " bytes long, over the " +
                                  std::to_string(RegexLimits::maxLimitedPatternBytes) + " a file may give");
    *this = Regex(pattern, false);
    if (impl_->groupCount > RegexLimits::maxLimitedGroups)
        throw RegexLimitError(impl_->pattern, "has " + std::to_string(impl_->groupCount) + " capture groups, over the " +
                                                  std::to_string(RegexLimits::maxLimitedGroups) + " a file may give");
    auto impl = std::make_shared<Impl>();
    impl->pattern = impl_->pattern;
    impl->compiled.reset(impl_->compiled->clone());
    impl->groupCount = impl_->groupCount;
    impl->limits = limits;
    impl_ = std::move(impl);
}

Regex::Regex(std::string_view pattern, bool caseInsensitive) {
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    impl->compiled.reset(icu::RegexPattern::compile(source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0,
                                                    parseError, status));
    if (U_FAILURE(status) || !impl->compiled) {
        throw Error("Invalid regular expression \"" + impl->pattern + "\": " + u_errorName(status), "ICU", status);
    }
    std::unique_ptr<icu::RegexMatcher> probe(impl->compiled->matcher(status));
    if (U_FAILURE(status) || !probe) throw Error("Regular expression matcher unavailable", "ICU", status);
    impl->groupCount = static_cast<size_t>(probe->groupCount());
    impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

const std::string& Regex::pattern() const { return impl_->pattern; }

size_t Regex::groupCount() const { return impl_->groupCount; }

namespace {

// ICU counts its backtracking operations in steps of this many.
constexpr int64_t operationsPerStep = 10000;

// The steps one search of a limited pattern may spend in all: the per-match limit once, plus the text's share. Each
// backtracking operation copies every capture group, so a pattern with many pays for them from the same share.
struct WorkBudget {
    int64_t stepsLeft = 0;

    static UBool U_CALLCONV onStep(const void* context, int32_t) {
        auto* budget = static_cast<WorkBudget*>(const_cast<void*>(context));
        return --budget->stepsLeft >= 0;
    }
};

int64_t searchSteps(const RegexLimits& limits, size_t groups, size_t textUnits) {
    const int64_t groupWeight = 1 + static_cast<int64_t>(groups) / 8;
    const int64_t share = (static_cast<int64_t>(textUnits) + 1) * RegexLimits::workPerCharacter / groupWeight;
    return limits.timeLimit + share / operationsPerStep + 1;
}

// What a search needs of a Regex.
struct Searched {
    const icu::RegexPattern& compiled;
    const std::optional<RegexLimits>& limits;
    size_t groupCount;
    const std::string& pattern;
};

// Every non-overlapping match, left to right, until `visit` declines. Each match is searched afresh from where the
// last one ended, so the per-match time limit is ICU's and holds for each match on its own.
void search(const Searched& impl, std::string_view text, const std::function<bool(RegexMatch&&)>& visit) {
    Utf16Text u = toUtf16WithOffsets(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl.compiled.matcher(u.text, status));
    if (U_FAILURE(status)) throw Error("Regular expression matcher unavailable", "ICU", status);
    WorkBudget budget;
    if (impl.limits) {
        if (impl.limits->timeLimit > 0) matcher->setTimeLimit(impl.limits->timeLimit, status);
        if (impl.limits->stackLimit > 0) matcher->setStackLimit(impl.limits->stackLimit, status);
        budget.stepsLeft = searchSteps(*impl.limits, impl.groupCount, static_cast<size_t>(u.text.length()));
        matcher->setMatchCallback(&WorkBudget::onStep, &budget, status);
    }
    if (U_FAILURE(status)) throw Error("Regular expression limits unavailable", "ICU", status);
    const int32_t groups = matcher->groupCount();
    const int32_t length = u.text.length();
    int32_t from = 0;
    while (from <= length && matcher->find(from, status) && U_SUCCESS(status)) {
        RegexMatch m;
        m.groups.resize(static_cast<size_t>(groups) + 1);
        for (int32_t g = 0; g <= groups; ++g) {
            int32_t b = matcher->start(g, status);
            int32_t e = matcher->end(g, status);
            if (U_FAILURE(status)) throw Error("Regular expression group unavailable", "ICU", status);
            if (b < 0 || e < 0) continue;
            m.groups[static_cast<size_t>(g)] = RegexGroup{static_cast<size_t>(b), static_cast<size_t>(e),
                                                          u.byteOffset[static_cast<size_t>(b)],
                                                          u.byteOffset[static_cast<size_t>(e)]};
        }
        const int32_t begin = matcher->start(status);
        from = matcher->end(status);
        // An empty match moves on by one code point, as find() does, so the search never stands still.
        if (from == begin) from = from < length ? u.text.moveIndex32(from, 1) : length + 1;
        if (!visit(std::move(m))) return;
    }
    const bool limited = impl.limits.has_value();
    if (limited && (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER))
        throw RegexLimitError(impl.pattern);
    if (status == U_REGEX_STACK_OVERFLOW)
        throw Error("Regular expression \"" + impl.pattern + "\" ran out of backtracking stack", "ICU", status);
    if (U_FAILURE(status)) throw Error("Regular expression search failed", "ICU", status);
}

}  // namespace

void Regex::forEachMatch(std::string_view text, const std::function<bool(RegexMatch&&)>& visit) const {
    search(Searched{*impl_->compiled, impl_->limits, impl_->groupCount, impl_->pattern}, text, visit);
}

std::vector<RegexMatch> Regex::matches(std::string_view text) const {
    std::vector<RegexMatch> out;
    search(Searched{*impl_->compiled, impl_->limits, impl_->groupCount, impl_->pattern}, text, [&](RegexMatch&& m) {
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    std::optional<RegexMatch> first;
    search(Searched{*impl_->compiled, impl_->limits, impl_->groupCount, impl_->pattern}, text, [&](RegexMatch&& m) {
        first = std::move(m);
        return false;
    });
    return first;
}

std::string_view RegexMatch::text(std::string_view source, size_t group) const {
    if (!participated(group)) return {};
    const auto& g = *groups[group];
    if (g.byteEnd > source.size() || g.byteBegin > g.byteEnd) return {};
    return source.substr(g.byteBegin, g.byteEnd - g.byteBegin);
}

}  // namespace platform::text
