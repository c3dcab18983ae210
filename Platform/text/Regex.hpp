#pragma once
// Compiled regular expressions in ICU syntax (look-behind, look-ahead, \b, \d, \s, classes), matched over the
// UTF-16 form of a UTF-8 text. A match reports every group both as a UTF-16 range and as a UTF-8 byte range of the
// text it was run on; a group that took no part in the match is absent.
//
// A Regex is immutable once built and may be shared by any number of threads: each search makes its own matcher.
// Fixed patterns are meant to be compiled once (a function-local static) and reused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/system/Error.hpp"

namespace platform::text {

struct RegexGroup {
    size_t utf16Begin = 0;  // half-open range in UTF-16 code units
    size_t utf16End = 0;
    size_t byteBegin = 0;   // half-open range in bytes of the UTF-8 text searched
    size_t byteEnd = 0;

    bool operator==(const RegexGroup&) const = default;
};

struct RegexMatch {
    // Index 0 is the whole match, then one entry per capture group; absent where the group did not participate.
    std::vector<std::optional<RegexGroup>> groups;

    // The group's text in `source` (the text that was searched); empty for an absent or out-of-range group.
    std::string_view text(std::string_view source, size_t group = 0) const;
    bool participated(size_t group) const { return group < groups.size() && groups[group].has_value(); }
};

// Bounds for a pattern that comes from a file rather than from the code. One search over a text of n characters may
// spend `timeLimit` steps of about ten thousand backtracking operations (ICU's unit) plus a share that grows with n
// (workPerCharacter operations per character, fewer for a pattern with many capture groups, whose every
// backtracking step copies them all), counted over the whole search however many matches it makes; processor time
// in the search (not in the caller's visits) of searchNanoseconds plus searchNanosecondsPerByte for each byte of the
// text, which stops loops that scan forward and so save no backtracking state; and a backtracking stack of
// `stackLimit` bytes, or stackPerCharacter bytes per character when that is more. 0 means no step or stack limit.
// A pattern given limits is also held to maxLimitedPatternBytes and maxLimitedGroups, and may not use a
// back-reference (\1 to \9, \k), when it is compiled. Every search then ends in time linear in the text, with
// RegexLimitError when the pattern needs more.
struct RegexLimits {
    int32_t timeLimit = 0;
    int32_t stackLimit = 0;

    // Tokenizer split patterns are a few hundred bytes with no capture group and spend at most about a dozen
    // operations per character (digits under "\p{N}", three to seven elsewhere); these leave ample room while keeping
    // a hostile pattern's work small (a megabyte costs it a few seconds at most).
    static constexpr size_t maxLimitedPatternBytes = 2048;
    static constexpr size_t maxLimitedGroups = 32;
    static constexpr int64_t workPerCharacter = 128;
    // The common split patterns (GPT-2's, Llama 3's, Qwen2's, o200k's) spend 0.01 to 0.6 s per megabyte in ICU, the
    // most on long blank runs: ten times that is allowed, since a loaded machine (memory reclaimed, the stack's pages
    // faulted in) can charge a search several times its own work.
    static constexpr int64_t searchNanoseconds = 1'000'000'000;
    static constexpr int64_t searchNanosecondsPerByte = 8'000;
    // Over a blank run those patterns take 20 (GPT-2's) to 36 (o200k's) bytes of ICU's stack limit per character.
    static constexpr int64_t stackPerCharacter = 64;
    // The most stack ICU can be given: from 2^30 on, its stack overflows at once (it holds 8-byte slots and counts
    // their bytes in 32 bits).
    static constexpr int64_t maxStackLimit = (int64_t{1} << 30) - 1;
    // The longest run a search is surely given stack for (about 16.7 million characters).
    static constexpr int64_t maxRunUnits = maxStackLimit / stackPerCharacter;
};

// Thrown when a pattern given RegexLimits is over its size bounds or uses a back-reference, or a search runs over its
// limits (a pattern that backtracks or scans without bound on this text): the pattern's fault.
class RegexLimitError : public Error {
public:
    explicit RegexLimitError(std::string pattern);
    RegexLimitError(std::string pattern, std::string reason);
};

// Thrown when a search of a pattern given RegexLimits needs more backtracking stack than ICU can be given, which only
// a text with a run of more than about RegexLimits::maxRunUnits characters asks for: the text's fault, not the
// pattern's.
class RegexTextLimitError : public Error {
public:
    explicit RegexTextLimitError(size_t textBytes);
};

class Regex {
public:
    // Throws platform::Error (domain "ICU") when the pattern does not compile.
    explicit Regex(std::string_view pattern, bool caseInsensitive = false);
    // A pattern searched within `limits`; throws RegexLimitError when the pattern is over the size bounds or uses a
    // back-reference, and a search that runs over them throws it too (RegexTextLimitError when the text is at fault).
    Regex(std::string_view pattern, RegexLimits limits);
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    const std::string& pattern() const;
    size_t groupCount() const;

    // Every non-overlapping match, left to right (an empty match advances by one position, as ICU's find does).
    std::vector<RegexMatch> matches(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    // The same matches handed to `visit` one by one, stopping as soon as it returns false (a caller that needs only
    // the first few pieces of a long text does not search the rest).
    void forEachMatch(std::string_view text, const std::function<bool(RegexMatch&&)>& visit) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::text
