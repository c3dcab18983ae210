#pragma once
// Kernels: the C++ code that computes a bundle's outputs. A bundle's manifest names a kernel id; the id must be
// registered in this process before the bundle is loaded, else the load fails with MLModelError (customModel).
//
// Registration takes either a kernel (a function run for every prediction) or a factory (run once per load with the
// bundle folder, the manifest's parameters and the description; it returns the kernel, or throws to fail the load).
// A kernel may be called from several threads at once for one model and must be safe for that; per-call data lives
// in the MLKernelInvocation.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace platform {

namespace detail {
class MLOutputPool;
}

// What a factory sees when a bundle is loaded.
struct MLKernelLoadContext {
    std::filesystem::path bundlePath;          // the .mlmodelc folder (weights are read from here)
    std::string modelName;                     // bundle folder name without extension
    const MLModelDescription& description;     // of the function being opened
    const MLModelConfiguration& configuration;
    std::string parametersJson;                // the manifest's "parameters" value as JSON text ("null" when absent)
    std::optional<std::string> milText;        // model.mil, when the bundle has one
};

// One prediction, as the kernel sees it. Inputs are already validated against the description and converted to the
// declared data types.
class MLKernelInvocation {
public:
    const std::string& modelName() const { return modelName_; }
    // The function being run (empty for a single-function bundle).
    const std::string& functionName() const { return functionName_; }
    const MLModelDescription& description() const { return description_; }

    // The value of a described input; nothing for an absent optional input. Throws MLModelError for an undescribed name.
    std::optional<MLFeatureValue> input(const std::string& name) const;
    // The array of a described multi-array input; throws MLModelError when absent or not a multi-array.
    const MLMultiArray& inputArray(const std::string& name) const;

    // The array to write output `name` into, of the given shape (or the declared shape): the caller's output backing
    // when it can be written directly, else a zero-filled contiguous array of the declared data type (one the model's
    // earlier predictions made and every holder has since released, or a new one). Calling it
    // again for the same name returns the same array. Throws MLModelError for an undescribed output or a backing of
    // another shape.
    MLMultiArray& output(const std::string& name, const std::vector<int64_t>& shape);
    MLMultiArray& output(const std::string& name);
    // Sets an output to a value the kernel made itself (a scalar, a string, or an array of its own; an array is copied
    // into the backing when there is one).
    void setOutput(const std::string& name, MLFeatureValue value);

    // The state passed to this prediction (its lock is held for the whole call), or null for a stateless call.
    MLState* state() const { return state_; }
    // A state tensor by name; throws MLModelError when the call has no state or no such tensor.
    MLMultiArray& stateTensor(const std::string& name) const;

    // Internal: made by MLModel for each prediction.
    struct Pending {
        std::shared_ptr<MLMultiArray> array;   // what the kernel writes
        std::shared_ptr<MLMultiArray> backing; // where it ends up, when different
        std::optional<MLFeatureValue> value;   // set by setOutput
    };
    MLKernelInvocation(std::string modelName, std::string functionName, const MLModelDescription& description,
                       std::map<std::string, MLFeatureValue> inputs,
                       const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings, MLState* state,
                       std::map<std::string, std::shared_ptr<MLMultiArray>> stateTensors,
                       std::shared_ptr<detail::MLOutputPool> outputPool = nullptr);
    std::map<std::string, Pending>& pendingOutputs() { return outputs_; }

private:
    const MLFeatureDescription& outputDescription(const std::string& name) const;

    std::string modelName_;
    std::string functionName_;
    const MLModelDescription& description_;
    std::map<std::string, MLFeatureValue> inputs_;
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings_;
    MLState* state_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> stateTensors_;
    std::map<std::string, Pending> outputs_;
    std::shared_ptr<detail::MLOutputPool> outputPool_;
};

using MLKernel = std::function<void(MLKernelInvocation& call)>;
using MLKernelFactory = std::function<MLKernel(const MLKernelLoadContext& context)>;

// Registers (or replaces) a kernel under `id`. Thread-safe; models already loaded keep the kernel they were given.
void registerMLKernel(const std::string& id, MLKernel kernel);
void registerMLKernelFactory(const std::string& id, MLKernelFactory factory);
void unregisterMLKernel(const std::string& id);
bool isMLKernelRegistered(const std::string& id);

}  // namespace platform
