/*
 * Returns the required bundle sets of each Chatterbox family; fixed sets are built once on first
 * use and returned by reference, and the extended Nano set is built on each call.
 */
#include "Sonavex/hub/names/ChatterboxNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace Chatterbox {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
}  // namespace Chatterbox

namespace ChatterboxNano {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return names({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    // Standard capacity copies the cached standard set into the returned value.
    return requiredModels();
}
}  // namespace ChatterboxNano

}  // namespace sonavex::ModelNames
