#pragma once
// The Ombrel multiple-choice scorer: a byte-level model that scores 2 to 32 options against a context. Inputs are
// UTF-8 bytes shifted by one (0 is padding), the context cut to 224 bytes and every option to 96; all 32 option
// slots are always filled. The model's signature is checked at construction and its outputs on every call.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class OmbrelError : public Error {
public:
    enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };
    static OmbrelError invalidOptionCount(int64_t count);
    static OmbrelError emptyOption(int64_t index);
    static OmbrelError invalidModel(std::string detail);
    static OmbrelError invalidOutput(std::string detail);
    static OmbrelError emptyContext();
    Kind kind() const { return kind_; }
    // The count of invalidOptionCount or the index of emptyOption; 0 otherwise.
    int64_t number() const { return number_; }
    const std::string& detail() const { return detail_; }
    bool operator==(const OmbrelError& other) const {
        return kind_ == other.kind_ && number_ == other.number_ && detail_ == other.detail_;
    }

private:
    OmbrelError(Kind kind, int64_t number, std::string detail);
    Kind kind_;
    int64_t number_;
    std::string detail_;
};

struct OmbrelInput {
    static constexpr int64_t contextByteLimit = 224;
    static constexpr int64_t optionByteLimit = 96;
    static constexpr int64_t maximumOptions = 32;
    static constexpr int64_t minimumOptions = 2;

    // Throws OmbrelError: emptyContext, invalidOptionCount, emptyOption (the first empty one), in that order.
    OmbrelInput(const std::string& context, const std::vector<std::string>& options);

    std::vector<int32_t> contextIds;  // 224
    std::vector<int32_t> optionIds;   // 32 × 96
    std::vector<int32_t> optionMask;  // 32
    bool contextWasTruncated = false;
    std::vector<int64_t> truncatedOptionIndices;
};

struct OmbrelOutput {
    // Throws OmbrelError::invalidOutput when the model's values cannot be trusted.
    OmbrelOutput(const std::vector<float>& logits, const std::vector<float>& rawProbabilities, int64_t optionCount);

    int64_t selectedIndex = 0;
    std::vector<float> logits;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;
};

struct OmbrelResult {
    int64_t selectedIndex = 0;
    std::string selectedOption;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<int64_t> truncatedOptionIndices;
};

// A package made ready for the model compiler, which must never meet a symbolic link.
struct OmbrelPackage {
    std::filesystem::path url;
    std::optional<std::filesystem::path> temporaryDirectory;

    // Without links the package is used in place. Otherwise it is copied, links resolved, under a new private (0700)
    // UUID folder of the temporary folder; a cycle of links, or a link to anything but a regular file or a folder,
    // is OmbrelError::invalidModel, and the UUID folder is removed again when the copy fails.
    static OmbrelPackage prepare(const std::filesystem::path& package);
    // Removes the temporary folder, if any; never throws.
    void cleanup() const noexcept;
};

class OmbrelManager {
public:
    static constexpr int64_t contextByteLimit = OmbrelInput::contextByteLimit;
    static constexpr int64_t optionByteLimit = OmbrelInput::optionByteLimit;
    static constexpr int64_t maximumOptions = OmbrelInput::maximumOptions;

    // Throws OmbrelError::invalidModel when the model's description does not match the signature.
    explicit OmbrelManager(std::shared_ptr<platform::MLModel> model);

    // Through the hub's load-or-download policy, from `cacheDirectory` (default: the models root).
    static std::unique_ptr<OmbrelManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::MLComputeUnits computeUnits,
                                               const DownloadProgressHandler& progressHandler = {});
    // A local ".mlpackage" (compiled first) or ".mlmodelc" bundle.
    static std::unique_ptr<OmbrelManager> loadFrom(const std::filesystem::path& url,
                                                   platform::MLComputeUnits computeUnits);

    OmbrelResult score(const std::string& context, const std::vector<std::string>& options);

    const platform::MLModel& model() const { return *model_; }

private:
    std::shared_ptr<platform::MLModel> model_;
    std::mutex mutex_;
};

}  // namespace sonavex
