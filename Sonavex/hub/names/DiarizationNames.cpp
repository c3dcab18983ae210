/*
 * Builds the required bundle sets of the diarization families. The fixed sets are built once and
 * returned by reference. Sortformer and LSEEND build theirs on each call from all their variant
 * cases, and for LSEEND all step sizes, so a new case adds its file to the set.
 */
#include "Sonavex/hub/names/DiarizationNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, embeddingFile});
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
}  // namespace OfflineDiarizer

namespace CampPlus {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, modelFile});
    return set;
}
}  // namespace CampPlus

namespace Sortformer {
// The precision picks the subdirectory: a variant named X becomes the precision's subdirectory,
// then "/X.mlmodelc".
std::string Variant::fileName(ModelPrecision precision) const {
    return std::string(precision.subdirectory()) + "/" + std::string(name()) + ".mlmodelc";
}
std::string Variant::fileName() const { return fileName(ModelPrecision::fp16); }
std::string bundle(Variant variant) { return variant.fileName(); }
std::string bundle(Variant variant, ModelPrecision precision) { return variant.fileName(precision); }
std::string offlineBundle(ModelPrecision precision) {
    return std::string(precision.subdirectory()) + "/" + std::string(offlineModelName) + ".mlmodelc";
}
// Only the fp16 bundle of each variant is listed; other precisions and the offline bundle are not
// in this set.
NameSet requiredModels() {
    NameSet out;
    for (Variant v : Variant::allCases()) out.insert(bundle(v));
    return out;
}
}  // namespace Sortformer

namespace LSEEND {
Repo Variant::repo() const {
    switch (value_) {
        case ami: return Repo::lseendAmi;
        case callhome: return Repo::lseendCallHome;
        case dihard2: return Repo::lseendDihard2;
        case dihard3: return Repo::lseendDihard3;
    }
    // Reached only for a value outside the four cases, which falls back to the dihard3 repo.
    return Repo::lseendDihard3;
}
std::string Variant::name(StepSize step) const { return std::string(name()) + "_" + step.description(); }
// The step's description serves as both folder and name suffix: variant N at step S gives
// "S/N_S.mlmodelc".
std::string Variant::fileName(StepSize step) const { return step.description() + "/" + name(step) + ".mlmodelc"; }
std::vector<std::string> bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }
// One file for each pair of variant and step size.
NameSet requiredModels() {
    NameSet out;
    for (Variant v : Variant::allCases()) {
        for (StepSize s : StepSize::allCases()) out.insert(v.fileName(s));
    }
    return out;
}
}  // namespace LSEEND

}  // namespace sonavex::ModelNames
