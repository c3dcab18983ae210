#pragma once
// Loaded models: load a compiled bundle with a configuration, describe it, predict (single, batch, with output
// backings, with state), make states, "compile" an uncompiled package.
//
// Bundle format (written by tests/support's MLBundleWriter; see docs/ARCHITECTURE.md for the manifest schema):
//   Name.mlmodelc/coremldata.bin   16 bytes: "SVXMLC01", format version 1 (u32 LE), CRC-32 of model.json (u32 LE)
//   Name.mlmodelc/model.json       the manifest: kernel id and parameters, inputs, outputs, states, functions, metadata
//   Name.mlmodelc/model.mil        optional program text, handed to the kernel
//   Name.mlmodelc/...              weight files, read by the kernel from the bundle folder
// An uncompiled package is a folder `Name.mlpackage/` holding model.json and the same optional files, or a single
// manifest file (`Name.mlmodel`).
//
// A bundle runs by naming a kernel: a C++ function registered in-process (Platform/ml/Kernel.hpp). A bundle never
// names code to load. Everything runs on the CPU; the compute units are recorded and readable, not acted on.
//
// Thread safety: a loaded MLModel is immutable. Predictions on one model may run concurrently from any number of
// threads; predictions that share one MLState are serialised by the state's lock.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Platform/ml/ModelError.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace platform {

// Raw values are the runtime's; other raw values are kept as they are (static_cast), never rejected.
enum class MLComputeUnits : int64_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Which function of a multi-function bundle to open; absent: the bundle's default function.
    std::optional<std::string> functionName;
};

struct MLPredictionOptions {
    // Output name -> the caller's preallocated array. The prediction writes that output into the array (converting
    // the data type when it differs from the declared one) and returns that same array object as the output value.
    // A backing may be an input of the same call: the runtime then lets the kernel write elsewhere and copies the
    // result into the backing once the kernel is done. Ignored by batch prediction. The backing's shape must equal
    // the shape the model produces.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

// Named state tensors of a stateful model, made by MLModel::makeState() and usable with every function of the
// bundle (and with every model handle loaded from a bundle with the same state declarations). Tensors start
// zero-filled. Thread-safe: access and predictions lock the state.
class MLState {
public:
    // The state tensor names, sorted.
    std::vector<std::string> stateNames() const;
    // Runs `body` with the named tensor while holding the state's lock: the body must see the tensor while no
    // prediction changes it, so this is the one callback that runs under a lock. The lock is re-entrant, so the body
    // may read other tensors or predict with this state on its own thread; it must not wait for another thread that
    // uses this state. Throws MLModelError for an unknown name.
    void withMultiArray(const std::string& name, const std::function<void(MLMultiArray& buffer)>& body);

    // Internal: made by MLModel.
    explicit MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> tensors);
    ~MLState();

private:
    friend class MLModel;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class MLModel {
public:
    // Loads a compiled bundle (`Name.mlmodelc` folder). Reads the manifest and instantiates the bundle's kernel for
    // the configured function. Throws MLModelError: io for a missing, unreadable or malformed bundle; customModel when
    // the kernel id is not registered; parameters for an unknown function name; any error of the kernel's factory.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& compiledBundle,
                                         const MLModelConfiguration& configuration = {});

    // "Compiles" an uncompiled package (`Name.mlpackage` folder or `Name.mlmodel` manifest file): checks the manifest
    // and writes a new compiled bundle `Name.mlmodelc` into a new folder under the temporary folder, returning its
    // path. The runtime owns that folder and removes it when the process exits normally; a caller that wants to keep
    // the bundle moves it elsewhere (a moved bundle is never touched). Throws MLModelError (io) on failure.
    static std::filesystem::path compileModel(const std::filesystem::path& package);
    // The coremldata.bin bytes that mark `manifestJson` as the manifest of a compiled bundle (for bundle writers).
    static std::string compiledBundleHeader(std::string_view manifestJson);

    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const;
    const MLModelConfiguration& configuration() const;
    // The bundle this model was loaded from, and its name (folder name without extension), used in error texts.
    const std::filesystem::path& bundlePath() const;
    const std::string& name() const;

    // One prediction. Checks cancellation first (platform::checkCancellation: CancellationError). Inputs are looked up
    // by the described input names and validated: a missing required input, a wrong feature type or a shape outside
    // the constraint throws MLModelError (featureType) naming the model, the feature and the shapes. A multi-array
    // of another data type is converted to the declared type (a copy). Extra features of the provider are ignored.
    // A stateful model needs a state (the overload below). Kernel errors pass through unchanged.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction that reads and updates `state` in place (under the state's lock).
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per input, in order; cancellation is checked before each. Output backings are not used.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<MLFeatureProvider>>& inputs, const MLPredictionOptions& options = {}) const;

    // A new zero-filled state for this bundle's declared state tensors. Throws MLModelError (generic) for a model that
    // declares no state.
    std::shared_ptr<MLState> makeState() const;

    struct Impl;
    explicit MLModel(std::unique_ptr<Impl> impl);

private:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options, bool useBackings) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
