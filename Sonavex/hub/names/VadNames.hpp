#pragma once
// Model file names of the voice activity detectors. Part of the catalogue (Sonavex/hub/ModelNames.hpp): engines include
// only their own family's names, so a change here rebuilds only that family and the catalogue.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex {

namespace ModelNames {

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

}  // namespace ModelNames
}  // namespace sonavex
