#include "Platform/text/SpellOut.hpp"

#include <unicode/decimfmt.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "Platform/system/Error.hpp"

namespace platform::text {

namespace {

// One prototype built once; every thread formats with a clone of it, since a formatter is not safe to share.
const icu::RuleBasedNumberFormat& prototype() {
    static const std::unique_ptr<icu::RuleBasedNumberFormat> rules = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto f = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) throw Error("Spell-out rules unavailable", "ICU", status);
        f->setMaximumFractionDigits(0);
        f->setRoundingMode(icu::DecimalFormat::kRoundDown);
        return f;
    }();
    return *rules;
}

icu::RuleBasedNumberFormat& threadFormatter() {
    thread_local std::unique_ptr<icu::RuleBasedNumberFormat> mine(prototype().clone());
    return *mine;
}

}  // namespace

std::string spellOut(int64_t value) {
    icu::UnicodeString words;
    threadFormatter().format(static_cast<int64_t>(value), words);
    std::string out;
    words.toUTF8String(out);
    return out;
}

}  // namespace platform::text
