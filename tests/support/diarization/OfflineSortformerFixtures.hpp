#pragma once
// A bundle with the offline Sortformer model's features ("mel" [1, 128, 3072] float32, "mel_length" [1] int32,
// "speaker_preds" [1, 384, 4] float32) for a kernel of the test's choosing (usually a ScriptedKernel).
#include <filesystem>
#include <string>

namespace sonavex::testsupport {

// folder/name.mlmodelc running `kernelId`.
std::filesystem::path writeOfflineSortformerBundle(const std::filesystem::path& folder, const std::string& name,
                                                   const std::string& kernelId);

}  // namespace sonavex::testsupport
