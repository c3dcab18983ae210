#include "Platform/text/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>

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

RegexTextLimitError::RegexTextLimitError(size_t textBytes)
    : Error("The text of " + std::to_string(textBytes) + " bytes holds a run longer than a pattern from a file may " +
                "search (about " + std::to_string(RegexLimits::maxRunUnits / 1'000'000) + " million characters)",
            "ICU", U_REGEX_STACK_OVERFLOW) {}

namespace {

// The first back-reference of a pattern (\1 to \9, or \k in any form); empty when there is none. The pattern is read
// escape by escape and nothing else: ICU quotes with \Q...\E inside "(?#...)" comments and sets but not inside a
// free-spacing "#" comment, so a reading that skipped what it took for quoting let a reference through. A reference
// written inside a quote or a comment is refused too: no split pattern needs one there.
std::string_view firstBackReference(std::string_view pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '\\') continue;
        const char next = pattern[i + 1];
        if (next >= '1' && next <= '9') return pattern.substr(i, 2);
        if (next == 'k') {
            // \k<name>, or any other bracket ICU may take, shown up to its closing bracket when there is one.
            const char open = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
            const size_t close = open == '<' ? pattern.find('>', i + 3) : open == '{' ? pattern.find('}', i + 3)
                                                                                     : std::string_view::npos;
            return pattern.substr(i, close == std::string_view::npos ? 2 : close - i + 1);
        }
        // The escaped character is skipped (an escaped backslash before a digit is no reference); \cX takes the
        // character after it too, whatever it is, so "\c\" is one escape and a reference may follow it.
        i += next == 'c' ? 2 : 1;
    }
    return {};
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexLimits limits) {
    // Checked before ICU sees the pattern: compiling is itself work proportional to the pattern.
    if (pattern.size() > RegexLimits::maxLimitedPatternBytes)
        throw RegexLimitError(excerpt(pattern, 64),
                              "is " + std::to_string(pattern.size()) + " bytes long, over the " +
                                  std::to_string(RegexLimits::maxLimitedPatternBytes) + " a file may give");
    // A back-reference compares the text a group matched, so one counted step can cost the whole text; no split
    // pattern needs one.
    if (const std::string_view reference = firstBackReference(pattern); !reference.empty())
        throw RegexLimitError(std::string(pattern),
                              "uses the back-reference " + std::string(reference) + ", which a file may not give");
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

int64_t clockNanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What one search of a limited pattern may spend: backtracking steps, and processor time in ICU.
//
// ICU counts the steps on the matcher, across every find() of the search, so many cheap matches add up as one long
// one does. Each backtracking operation copies every capture group, so a pattern with many pays for them from the
// same share.
//
// A loop that only scans forward saves almost no state, so it costs nothing in steps: "(?=[^\x{E000}]*)" scans to
// the end of the text from every position. Processor time catches it: the thread's time since the search began,
// less the time spent in the caller's visits between finds, is checked at ICU's steps and after finds, whenever the
// coarse clock has moved since the last check (reading the thread's clock is a system call, microseconds on some
// machines: too dear for every short find).
struct WorkBudget {
    int64_t stepsLeft = 0;
    int64_t cpuStart = 0;     // the thread's processor time when the search began
    int64_t cpuAllowed = 0;   // processor time the search may spend in ICU
    int64_t visiting = 0;     // coarse wall time spent in visits, not the search's
    int64_t lastCheck = 0;    // coarse time of the last processor-time check
    bool overTime = false;

    bool withinTime() {
        const int64_t spent = clockNanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart - visiting;
        overTime = overTime || spent > cpuAllowed;
        return !overTime;
    }
    // After a find: the processor time is read only when the coarse clock has moved since the last reading.
    bool withinTimeAt(int64_t coarseNow) {
        if (coarseNow == lastCheck) return !overTime;
        lastCheck = coarseNow;
        return withinTime();
    }

    static UBool U_CALLCONV onStep(const void* context, int32_t) {
        auto* budget = static_cast<WorkBudget*>(const_cast<void*>(context));
        return --budget->stepsLeft >= 0 && budget->withinTimeAt(clockNanoseconds(CLOCK_MONOTONIC_COARSE));
    }
};

int64_t searchSteps(const RegexLimits& limits, size_t groups, size_t textUnits) {
    const int64_t groupWeight = 1 + static_cast<int64_t>(groups) / 2;
    const int64_t share = (static_cast<int64_t>(textUnits) + 1) * RegexLimits::workPerCharacter / groupWeight;
    return limits.timeLimit + share / operationsPerStep + 1;
}

int64_t searchProcessorTime(size_t textBytes) {
    return RegexLimits::searchNanoseconds +
           static_cast<int64_t>(std::min<size_t>(textBytes, INT64_MAX / RegexLimits::searchNanosecondsPerByte / 2)) *
               RegexLimits::searchNanosecondsPerByte;
}

// The backtracking stack one search of a limited pattern may use: the stack limit, or the text's share when that is
// more, up to what ICU can be given (RegexLimits::maxStackLimit). A greedy loop keeps a frame per character it
// takes, so "\s+(?!\S)" over a long blank run needs a stack that grows with the run. `capped` tells that the share
// was more than ICU takes.
int32_t searchStack(const RegexLimits& limits, size_t textUnits, bool& capped) {
    capped = false;
    if (limits.stackLimit <= 0) return limits.stackLimit;
    const int64_t share = (static_cast<int64_t>(textUnits) + 1) * RegexLimits::stackPerCharacter;
    capped = share > RegexLimits::maxStackLimit;
    return static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(limits.stackLimit, share), RegexLimits::maxStackLimit));
}

// What a search needs of a Regex.
struct Searched {
    const icu::RegexPattern& compiled;
    const std::optional<RegexLimits>& limits;
    size_t groupCount;
    const std::string& pattern;
};

// Every non-overlapping match, left to right, until `visit` declines. The matcher carries on from each match (an
// empty one moves on by one code point), so the work budget counts the whole search.
void search(const Searched& impl, std::string_view text, const std::function<bool(RegexMatch&&)>& visit) {
    Utf16Text u = toUtf16WithOffsets(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl.compiled.matcher(u.text, status));
    if (U_FAILURE(status)) throw Error("Regular expression matcher unavailable", "ICU", status);
    WorkBudget budget;
    bool stackCapped = false;
    if (impl.limits) {
        const auto units = static_cast<size_t>(u.text.length());
        if (impl.limits->stackLimit > 0) matcher->setStackLimit(searchStack(*impl.limits, units, stackCapped), status);
        budget.stepsLeft = searchSteps(*impl.limits, impl.groupCount, units);
        budget.cpuAllowed = searchProcessorTime(text.size());
        budget.lastCheck = clockNanoseconds(CLOCK_MONOTONIC_COARSE);
        budget.cpuStart = clockNanoseconds(CLOCK_THREAD_CPUTIME_ID);
        matcher->setMatchCallback(&WorkBudget::onStep, &budget, status);
    }
    if (U_FAILURE(status)) throw Error("Regular expression limits unavailable", "ICU", status);
    const bool limited = impl.limits.has_value();
    const int32_t groups = matcher->groupCount();
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int64_t found = limited ? clockNanoseconds(CLOCK_MONOTONIC_COARSE) : 0;
        if (limited && !budget.withinTimeAt(found)) {
            status = U_REGEX_TIME_OUT;
            break;
        }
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
        if (!visit(std::move(m))) return;
        if (limited) budget.visiting += clockNanoseconds(CLOCK_MONOTONIC_COARSE) - found;
    }
    if (limited && status == U_REGEX_STACK_OVERFLOW && stackCapped)
        throw RegexTextLimitError(text.size());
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
