#include "Platform/text/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/system/Error.hpp"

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
    RegexLimits limits;
};

RegexLimitError::RegexLimitError(std::string pattern)
    : Error("Regular expression \"" + pattern + "\" exceeded its time or stack limit", "ICU", U_REGEX_TIME_OUT) {}

Regex::Regex(std::string_view pattern, RegexLimits limits) : Regex(pattern, false) {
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

// Up to `limit` non-overlapping matches, left to right.
std::vector<RegexMatch> search(const icu::RegexPattern& pattern, const RegexLimits& limits, const std::string& source,
                               std::string_view text, size_t limit) {
    std::vector<RegexMatch> out;
    Utf16Text u = toUtf16WithOffsets(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(u.text, status));
    if (U_FAILURE(status)) throw Error("Regular expression matcher unavailable", "ICU", status);
    if (limits.timeLimit > 0) matcher->setTimeLimit(limits.timeLimit, status);
    if (limits.stackLimit > 0) matcher->setStackLimit(limits.stackLimit, status);
    if (U_FAILURE(status)) throw Error("Regular expression limits unavailable", "ICU", status);
    const int32_t groups = matcher->groupCount();
    while (out.size() < limit && matcher->find(status) && U_SUCCESS(status)) {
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
        out.push_back(std::move(m));
    }
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) throw RegexLimitError(source);
    if (U_FAILURE(status)) throw Error("Regular expression search failed", "ICU", status);
    return out;
}

}  // namespace

std::vector<RegexMatch> Regex::matches(std::string_view text) const {
    return search(*impl_->compiled, impl_->limits, impl_->pattern, text, static_cast<size_t>(-1));
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    auto first = search(*impl_->compiled, impl_->limits, impl_->pattern, text, 1);
    if (first.empty()) return std::nullopt;
    return std::move(first.front());
}

std::string_view RegexMatch::text(std::string_view source, size_t group) const {
    if (!participated(group)) return {};
    const auto& g = *groups[group];
    if (g.byteEnd > source.size() || g.byteBegin > g.byteEnd) return {};
    return source.substr(g.byteBegin, g.byteEnd - g.byteBegin);
}

}  // namespace platform::text
