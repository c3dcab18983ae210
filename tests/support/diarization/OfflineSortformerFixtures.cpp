/*
 * Writes a compiled bundle declaring the offline Sortformer model's fixed input and output
 * geometry, so that whatever kernel is registered under kernelId answers for it.
 */
#include "tests/support/diarization/OfflineSortformerFixtures.hpp"

#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

std::filesystem::path writeOfflineSortformerBundle(const std::filesystem::path& folder, const std::string& name,
                                                   const std::string& kernelId) {
    using platform::MLMultiArrayDataType;
    return MLBundleWriter(kernelId)
        .input(MLFeatureSpec::array("mel", MLMultiArrayDataType::float32, {1, 128, 3072}))
        .input(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
        .output(MLFeatureSpec::array("speaker_preds", MLMultiArrayDataType::float32, {1, 384, 4}))
        .writeCompiled(folder, name);
}

}  // namespace sonavex::testsupport
