#pragma once
// The Warble vocabulary: 178 Unicode scalars whose positions are the encoder's ids, walked scalar by scalar.
#include <cstdint>
#include <string_view>
#include <vector>

namespace sonavex::WarbleSymbols {

const std::vector<char32_t>& symbols();
// Ids of the known scalars; others are dropped.
std::vector<int32_t> sequence(std::string_view phonemes);
// [0, a1, 0, a2, …, an, 0]; [0] for no ids.
std::vector<int32_t> intersperse(const std::vector<int32_t>& ids);

}  // namespace sonavex::WarbleSymbols
