/*
 * Scores a context against 2 to 32 text options with a Core ML style model and returns the best
 * option with its probabilities. score builds an OmbrelInput (byte encoding, padding, mask), runs
 * the model under a mutex, and passes both float outputs through OmbrelOutput, which validates
 * them and recomputes a softmax from the logits. Models come from the hub (load) or from a local
 * bundle (loadFrom). A .mlpackage that contains symbolic links is first copied with links resolved
 * by OmbrelPackage, and that temporary copy is removed once compiling ends. The constructor checks
 * the model's input and output signature before any scoring.
 */
#include "Sonavex/asr/offline/Ombrel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/Uuid.hpp"
#include "Sonavex/asr/offline/OfflineArrays.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/OfflineAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {
// Builds the human-readable message; the final return covers a Kind value outside the enum.
std::string describe(OmbrelError::Kind kind, int64_t number, const std::string& detail) {
    switch (kind) {
        case OmbrelError::Kind::invalidOptionCount:
            return "OMBREL requires 2\u201332 options; received " + std::to_string(number) + ".";
        case OmbrelError::Kind::emptyOption: return "OMBREL option " + std::to_string(number) + " is empty.";
        case OmbrelError::Kind::invalidModel: return "Invalid OMBREL model: " + detail;
        case OmbrelError::Kind::invalidOutput: return "Invalid OMBREL output: " + detail;
        case OmbrelError::Kind::emptyContext: return "OMBREL requires a nonempty context.";
    }
    return detail;
}
}  // namespace

// The Kind's integer value doubles as the error code passed to Error.
OmbrelError::OmbrelError(Kind kind, int64_t number, std::string detail)
    : Error(describe(kind, number, detail), "Sonavex.OmbrelError", static_cast<long>(kind)), kind_(kind),
      number_(number), detail_(std::move(detail)) {}

OmbrelError OmbrelError::invalidOptionCount(int64_t count) { return {Kind::invalidOptionCount, count, {}}; }
OmbrelError OmbrelError::emptyOption(int64_t index) { return {Kind::emptyOption, index, {}}; }
OmbrelError OmbrelError::invalidModel(std::string detail) { return {Kind::invalidModel, 0, std::move(detail)}; }
OmbrelError OmbrelError::invalidOutput(std::string detail) { return {Kind::invalidOutput, 0, std::move(detail)}; }
OmbrelError OmbrelError::emptyContext() { return {Kind::emptyContext, 0, {}}; }

OmbrelInput::OmbrelInput(const std::string& context, const std::vector<std::string>& options)
    : contextIds(contextByteLimit, 0), optionIds(maximumOptions * optionByteLimit, 0), optionMask(maximumOptions, 0) {
    // Checks run in a fixed order: empty context first, then the option count, then each option
    // while it is encoded.
    if (context.empty()) throw OmbrelError::emptyContext();
    const auto count = static_cast<int64_t>(options.size());
    if (count < minimumOptions || count > maximumOptions) throw OmbrelError::invalidOptionCount(count);
    // Each byte is shifted up by one so that a real 0x00 byte becomes 1 and 0 stays free for
    // padding; "Hi" encodes as 73, 106, then zeros. Only the first limit bytes are written, so a
    // multi-byte UTF-8 character can be cut. The return value reports truncation.
    const auto encode = [](const std::string& text, int32_t* out, int64_t limit) {
        const int64_t n = std::min<int64_t>(limit, static_cast<int64_t>(text.size()));
        for (int64_t j = 0; j < n; ++j) out[j] = static_cast<int32_t>(static_cast<uint8_t>(text[static_cast<size_t>(j)])) + 1;
        return static_cast<int64_t>(text.size()) > limit;
    };
    contextWasTruncated = encode(context, contextIds.data(), contextByteLimit);
    for (int64_t i = 0; i < count; ++i) {
        const std::string& option = options[static_cast<size_t>(i)];
        if (option.empty()) throw OmbrelError::emptyOption(i);
        // Option i occupies slots i*96 through i*96+95 of the flat buffer, matching the [1, 32,
        // 96] model input.
        if (encode(option, optionIds.data() + i * optionByteLimit, optionByteLimit)) truncatedOptionIndices.push_back(i);
        optionMask[static_cast<size_t>(i)] = 1;
    }
}

OmbrelOutput::OmbrelOutput(const std::vector<float>& allLogits, const std::vector<float>& raw, int64_t optionCount) {
    const auto slots = static_cast<size_t>(OmbrelInput::maximumOptions);
    // optionCount is checked here too, because the constructor is public and a count outside 2..32
    // would make the padded-slot loop and the slicing below go wrong.
    if (optionCount < OmbrelInput::minimumOptions || optionCount > OmbrelInput::maximumOptions ||
        allLogits.size() != slots || raw.size() != slots) {
        throw OmbrelError::invalidOutput("Unexpected output size");
    }
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(allLogits.begin(), allLogits.end(), finite) || !std::all_of(raw.begin(), raw.end(), finite)) {
        throw OmbrelError::invalidOutput("Model outputs contain a nonfinite value");
    }
    if (std::any_of(raw.begin(), raw.end(), [](float p) { return p < 0.0f || p > 1.0f; })) {
        throw OmbrelError::invalidOutput("Probabilities must be between zero and one");
    }
    // Slots past optionCount were masked out, so any nonzero raw probability there means the model
    // ignored the mask.
    for (size_t i = static_cast<size_t>(optionCount); i < slots; ++i) {
        if (raw[i] != 0.0f) throw OmbrelError::invalidOutput("Padded options received probability mass");
    }
    logits.assign(allLogits.begin(), allLogits.begin() + optionCount);
    rawProbabilities.assign(raw.begin(), raw.begin() + optionCount);
    // Subtracting the largest logit keeps exp from overflowing. The largest term is exp(0) = 1, so
    // sum is at least 1 and never zero. For logits [2, 0] the exponentials are [1, 0.135] and the
    // probabilities about [0.881, 0.119].
    const float maximum = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exponentials(logits.size());
    double sum = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        exponentials[i] = std::exp(static_cast<double>(logits[i]) - static_cast<double>(maximum));
        sum += exponentials[i];
    }
    probabilities.resize(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) probabilities[i] = static_cast<float>(exponentials[i] / sum);
    // The pick comes from the recomputed softmax, not from the model's own probabilities; on a tie
    // max_element returns the first, lowest index.
    selectedIndex = std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin();
}

namespace {

// ancestors holds the resolved folders on the current path only. It is passed by value, so a link
// back to an enclosing folder is a cycle, while two links to the same sibling folder are simply
// copied twice. fs::canonical throws on a dangling link, which aborts the copy.
void copyResolvingLinks(const fs::path& source, const fs::path& destination, std::set<fs::path> ancestors) {
    const fs::path resolved = fs::canonical(source);
    const fs::file_status status = fs::status(resolved);
    if (fs::is_directory(status)) {
        if (ancestors.contains(resolved)) throw OmbrelError::invalidModel("Package contains a symbolic-link cycle");
        ancestors.insert(resolved);
        fs::create_directory(destination);
        for (const auto& entry : fs::directory_iterator(resolved)) {
            copyResolvingLinks(entry.path(), destination / entry.path().filename(), ancestors);
        }
        return;
    }
    // Devices, FIFOs and sockets have no place in a model package: copying one could block or read without end.
    if (!fs::is_regular_file(status)) {
        throw OmbrelError::invalidModel("Package contains an item that is neither a file nor a folder: " +
                                        source.filename().string());
    }
    // The destination gets the target's bytes as an ordinary file, so the copy contains no links.
    fs::copy_file(resolved, destination);
}

}  // namespace

OmbrelPackage OmbrelPackage::prepare(const fs::path& package) {
    const fs::path resolved = fs::canonical(package);
    bool hasLink = false;
    std::error_code walkError;
    // The walk stops at its first error and then treats the package as link-free; folders it may
    // not read are skipped.
    for (fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, walkError), end;
         !walkError && it != end; it.increment(walkError)) {
        // Read without following: a link is what we look for, not what it points to.
        if (it->is_symlink()) {
            hasLink = true;
            break;
        }
    }
    if (!hasLink) return {resolved, std::nullopt};

    // The fresh UUID folder keeps concurrent prepares apart, and owner-only permissions keep other
    // users out of the copy.
    const fs::path folder = platform::paths::tempDir() / platform::makeUuidString();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path copy = folder / package.filename();
    try {
        copyResolvingLinks(resolved, copy, {});
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return {copy, folder};
}

void OmbrelPackage::cleanup() const noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

namespace {

// Only the two byte-id inputs have their own shapes; "option_mask", "logits", "probabilities" and
// any other name fall through to [1, 32].
const std::vector<int64_t>& shapeOf(const std::string& name) {
    static const std::vector<int64_t> context = {1, 224}, options = {1, 32, 96}, thirtyTwo = {1, 32};
    if (name == "context_ids") return context;
    if (name == "option_ids") return options;
    return thirtyTwo;
}

bool matches(const platform::MLFeatureDescription& feature, MLMultiArrayDataType type, const std::vector<int64_t>& shape) {
    return feature.type == platform::MLFeatureType::multiArray && feature.multiArrayConstraint &&
           feature.multiArrayConstraint->dataType == type && feature.multiArrayConstraint->shape == shape;
}

void validate(const platform::MLModel& model) {
    const auto& description = model.modelDescription();
    std::set<std::string> names;
    for (const auto& [name, feature] : description.inputDescriptionsByName) names.insert(name);
    // The input names must match exactly, so a missing or an extra input fails; the outputs below
    // need only contain the two named ones.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"}) {
        throw OmbrelError::invalidModel("Unexpected input names");
    }
    // at() cannot throw here, because the name set was just checked.
    for (const std::string name : {"context_ids", "option_ids", "option_mask"}) {
        if (!matches(description.inputDescriptionsByName.at(name), MLMultiArrayDataType::int32, shapeOf(name))) {
            throw OmbrelError::invalidModel("Unexpected shape or type for " + name);
        }
    }
    for (const std::string name : {"logits", "probabilities"}) {
        const auto it = description.outputDescriptionsByName.find(name);
        if (it == description.outputDescriptionsByName.end() ||
            !matches(it->second, MLMultiArrayDataType::float32, shapeOf(name))) {
            throw OmbrelError::invalidModel("Unexpected shape or type for " + name);
        }
    }
}

std::shared_ptr<MLMultiArray> int32Array(const std::vector<int64_t>& shape, const std::vector<int32_t>& values) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // Copies values.size() elements with no bounds check, so the caller's vector must have exactly
    // the shape's element count, as OmbrelInput's buffers do.
    std::copy(values.begin(), values.end(), array->data<int32_t>());
    return array;
}

std::vector<float> readScores(const platform::MLFeatureProvider& outputs, const std::string& name) {
    const auto array = offline::outputArray(outputs, name);
    if (!array || array->dataType() != MLMultiArrayDataType::float32 || array->shape() != shapeOf(name)) {
        throw OmbrelError::invalidOutput(name + " must be float32 [1, 32]");
    }
    return array->toFloatVector();
}

platform::MLModelConfiguration ombrelConfiguration(platform::MLComputeUnits units) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace

OmbrelManager::OmbrelManager(std::shared_ptr<platform::MLModel> model) : model_(std::move(model)) {
    if (!model_) throw OmbrelError::invalidModel("No model");
    validate(*model_);
}

std::unique_ptr<OmbrelManager> OmbrelManager::load(const std::optional<fs::path>& cacheDirectory,
                                                   platform::MLComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path folder = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::string file(ModelNames::Ombrel::modelFile);
    auto models = ModelHub::loadModels(Repo::ombrel, {file}, folder, computeUnits, std::nullopt,
                                       DownloadConfig::defaults(), progressHandler);
    const auto it = models.find(file);
    // A missing map entry and a null model are reported the same way.
    if (it == models.end() || !it->second) throw OmbrelError::invalidModel("Downloaded model is missing " + file);
    return std::make_unique<OmbrelManager>(it->second);
}

std::unique_ptr<OmbrelManager> OmbrelManager::loadFrom(const fs::path& url, platform::MLComputeUnits computeUnits) {
    fs::path path = url;
    const std::string text = url.string();
    if (const auto scheme = text.find("://"); scheme != std::string::npos) {
        if (text.substr(0, scheme) != "file") throw OmbrelError::invalidModel("A local file URL is required");
        path = text.substr(scheme + 3);
    }
    const auto configuration = ombrelConfiguration(computeUnits);
    if (path.extension() == ".mlpackage") {
        const OmbrelPackage package = OmbrelPackage::prepare(path);
        fs::path compiled;
        try {
            // Compiling reads the prepared copy or the original, and its result lives elsewhere,
            // so the temporary folder can go on both paths before the compiled model loads.
            compiled = platform::MLModel::compileModel(package.url);
        } catch (...) {
            package.cleanup();
            throw;
        }
        package.cleanup();
        return std::make_unique<OmbrelManager>(platform::MLModel::load(compiled, configuration));
    }
    if (path.extension() == ".mlmodelc") {
        return std::make_unique<OmbrelManager>(platform::MLModel::load(path, configuration));
    }
    throw OmbrelError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
}

OmbrelResult OmbrelManager::score(const std::string& context, const std::vector<std::string>& options) {
    // The mutex serializes predictions on the shared model; cancellation is checked only once,
    // before any work starts.
    std::lock_guard lock(mutex_);
    platform::checkCancellation();
    // Input errors are thrown before the model runs.
    const OmbrelInput input(context, options);
    const auto outputs = model_->prediction(*offline::provider({
        {"context_ids", int32Array({1, 224}, input.contextIds)},
        {"option_ids", int32Array({1, 32, 96}, input.optionIds)},
        {"option_mask", int32Array({1, 32}, input.optionMask)},
    }));
    const auto logits = readScores(*outputs, "logits");
    const auto probabilities = readScores(*outputs, "probabilities");
    // options.size() is already known to be between 2 and 32, because OmbrelInput accepted it.
    const OmbrelOutput output(logits, probabilities, static_cast<int64_t>(options.size()));
    OmbrelResult result;
    result.selectedIndex = output.selectedIndex;
    result.selectedOption = options[static_cast<size_t>(output.selectedIndex)];
    result.probabilities = output.probabilities;
    result.rawProbabilities = output.rawProbabilities;
    result.logits = output.logits;
    result.contextWasTruncated = input.contextWasTruncated;
    result.truncatedOptionIndices = input.truncatedOptionIndices;
    return result;
}

}  // namespace sonavex
