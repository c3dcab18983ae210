#pragma once
// The localised standard order of texts, as a file browser lists names: the current locale's collation with digit
// runs compared by their numeric value ("Mic 2" before "Mic 10"), case and accents as secondary differences.
#include <algorithm>
#include <string_view>
#include <vector>

namespace platform::text {

/// Negative, zero or positive as `a` sorts before, with or after `b` (ICU collator of the default locale, numeric
/// ordering on). Texts that differ only in ways the collator ignores compare by their bytes, so the order is total.
int localizedStandardCompare(std::string_view a, std::string_view b);

/// Stable sort by `key(element)` in the localised standard order: elements with equal keys keep their order.
template <class T, class Key>
void localizedStandardSort(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return localizedStandardCompare(key(a), key(b)) < 0; });
}

}  // namespace platform::text
