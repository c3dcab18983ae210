/*
 * Builds the two fixed detector sets, the FSMN preprocessor and scorer pair and the single Silero
 * bundle, each held in a function-local static.
 */
#include "Sonavex/hub/names/VadNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace FsmnVad {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, scorerFile});
    return set;
}
}  // namespace FsmnVad

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet set = names({sileroVadFile});
    return set;
}
}  // namespace VAD

}  // namespace sonavex::ModelNames
