/*
 * Keeps a process-wide registry of kernel factories keyed by id and implements the invocation
 * object through which a kernel reads its inputs and state and produces its outputs. Registration
 * and unregistration take the registry's lock exclusively, while lookups take it shared. An
 * invocation checks each name against the model description before use. It records each output as
 * a pending entry: either a value, or an array plus an optional backing that the array must later
 * be copied into.
 */
#include "Platform/ml/Kernel.hpp"

#include <mutex>
#include <shared_mutex>

#include "Platform/ml/ModelError.hpp"
#include "Platform/ml/OutputPool.hpp"

namespace platform {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, MLKernelFactory> factories;
};

// A function-local static builds the registry on first use, with initialization safe across
// threads, so registration can happen from any static initializer.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void registerMLKernel(const std::string& id, MLKernel kernel) {
    // The factory ignores the load context and hands back a copy of the same kernel on every load.
    registerMLKernelFactory(id, [kernel = std::move(kernel)](const MLKernelLoadContext&) { return kernel; });
}

void registerMLKernelFactory(const std::string& id, MLKernelFactory factory) {
    std::unique_lock lock(registry().mutex);
    // Registering an id that is already present replaces its factory.
    registry().factories[id] = std::move(factory);
}

void unregisterMLKernel(const std::string& id) {
    std::unique_lock lock(registry().mutex);
    registry().factories.erase(id);
}

bool isMLKernelRegistered(const std::string& id) {
    std::shared_lock lock(registry().mutex);
    return registry().factories.count(id) > 0;
}

namespace detail {

// The factory is returned by copy so the caller can run it after the shared lock has been
// released.
std::optional<MLKernelFactory> findMLKernelFactory(const std::string& id) {
    std::shared_lock lock(registry().mutex);
    auto it = registry().factories.find(id);
    if (it == registry().factories.end()) return std::nullopt;
    return it->second;
}

}  // namespace detail

MLKernelInvocation::MLKernelInvocation(std::string modelName, std::string functionName,
                                       const MLModelDescription& description,
                                       std::map<std::string, MLFeatureValue> inputs,
                                       const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings,
                                       MLState* state, std::map<std::string, std::shared_ptr<MLMultiArray>> stateTensors,
                                       std::shared_ptr<detail::MLOutputPool> outputPool)
    : modelName_(std::move(modelName)), functionName_(std::move(functionName)), description_(description),
      inputs_(std::move(inputs)), backings_(backings), state_(state), stateTensors_(std::move(stateTensors)),
      outputPool_(std::move(outputPool)) {}

// A name the description does not declare is a programming error and throws, whereas a declared
// input that the caller did not supply only yields nothing.
std::optional<MLFeatureValue> MLKernelInvocation::input(const std::string& name) const {
    if (!description_.inputDescriptionsByName.count(name)) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Model \"" + modelName_ + "\" has no input named \"" + name + "\".");
    }
    auto it = inputs_.find(name);
    if (it == inputs_.end()) return std::nullopt;
    return it->second;
}

const MLMultiArray& MLKernelInvocation::inputArray(const std::string& name) const {
    auto value = input(name);
    if (!value || !value->multiArrayValue()) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Model \"" + modelName_ + "\" has no multi-array value for input \"" + name + "\".");
    }
    // The reference stays valid after the local copy goes away, because `inputs_` still holds the
    // same shared array for the life of the invocation.
    return *value->multiArrayValue();
}

const MLFeatureDescription& MLKernelInvocation::outputDescription(const std::string& name) const {
    auto it = description_.outputDescriptionsByName.find(name);
    if (it == description_.outputDescriptionsByName.end()) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Model \"" + modelName_ + "\" has no output named \"" + name + "\".");
    }
    return it->second;
}

// Uses the shape declared in the output's multi-array constraint; the two-argument overload takes
// an explicit shape for outputs whose size is only known at run time.
MLMultiArray& MLKernelInvocation::output(const std::string& name) {
    const auto& desc = outputDescription(name);
    if (!desc.multiArrayConstraint) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Output \"" + name + "\" of model \"" + modelName_ + "\" is not a multi-array.");
    }
    return output(name, desc.multiArrayConstraint->shape);
}

// The first call creates the array, and later calls with the same shape return that same array, so
// a kernel may fetch an output several times. A call with a different shape throws instead of
// reallocating.
MLMultiArray& MLKernelInvocation::output(const std::string& name, const std::vector<int64_t>& shape) {
    const auto& desc = outputDescription(name);
    if (!desc.multiArrayConstraint) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Output \"" + name + "\" of model \"" + modelName_ + "\" is not a multi-array.");
    }
    auto& pending = outputs_[name];
    if (pending.array) {
        if (pending.array->shape() != shape) {
            throw MLModelError(MLModelError::Code::generic,
                               "Output \"" + name + "\" of model \"" + modelName_ + "\" was already made with shape " +
                                   formatShape(pending.array->shape()) + ".");
        }
        return *pending.array;
    }
    // The array always takes the data type declared in the description, and a backing of another
    // type receives it only through a copy.
    const auto dataType = desc.multiArrayConstraint->dataType;
    auto backing = backings_.find(name);
    if (backing != backings_.end()) {
        const auto& b = backing->second;
        if (b->shape() != shape) {
            throw MLModelError(MLModelError::Code::featureType,
                               "Output backing for \"" + name + "\" of model \"" + modelName_ + "\" has shape " +
                                   formatShape(b->shape()) + " but the model produces " + formatShape(shape) + ".");
        }
        // The kernel writes straight into the backing unless that could disturb what it still has to read (the
        // backing aliases an input or a state tensor) or the data type differs; then it writes into a private array
        // that is copied into the backing when the kernel is done.
        bool direct = b->dataType() == dataType;
        for (const auto& [inputName, value] : inputs_) {
            if (direct && value.multiArrayValue() && value.multiArrayValue()->sharesMemoryWith(*b)) direct = false;
        }
        for (const auto& [stateName, tensor] : stateTensors_) {
            if (direct && tensor->sharesMemoryWith(*b)) direct = false;
        }
        if (direct) {
            pending.array = b;
        } else {
            pending.array = MLMultiArray::make(shape, dataType);
            pending.backing = b;
        }
    } else {
        // Without a backing, the output comes from the pool when there is one and is freshly
        // allocated otherwise.
        pending.array = outputPool_ ? outputPool_->take(shape, dataType) : MLMultiArray::make(shape, dataType);
    }
    return *pending.array;
}

// Only the feature type is checked against the description; the data type and shape of an array
// are not compared with its constraint.
void MLKernelInvocation::setOutput(const std::string& name, MLFeatureValue value) {
    const auto& desc = outputDescription(name);
    if (value.type() != desc.type) {
        throw MLModelError(MLModelError::Code::featureType,
                           "Output \"" + name + "\" of model \"" + modelName_ + "\" must be " +
                               std::string(featureTypeName(desc.type)) + ", not " +
                               std::string(featureTypeName(value.type())) + ".");
    }
    if (value.type() == MLFeatureType::multiArray && !value.multiArrayValue()) {
        throw MLModelError(MLModelError::Code::generic,
                           "Output \"" + name + "\" of model \"" + modelName_ + "\" was set to a null array.");
    }
    auto& pending = outputs_[name];
    // Resetting the entry drops any array or backing that an earlier output() or setOutput() call
    // chose for this name, so the last call wins.
    pending = Pending{};
    if (value.type() == MLFeatureType::multiArray) {
        auto backing = backings_.find(name);
        pending.array = value.multiArrayValue();
        // When the kernel hands back the backing itself, no copy is needed and no backing is
        // recorded. Any other array of the same shape is recorded with the backing to be copied
        // into, and a different shape throws.
        if (backing != backings_.end() && backing->second != pending.array) {
            if (backing->second->shape() != pending.array->shape()) {
                throw MLModelError(MLModelError::Code::featureType,
                                   "Output backing for \"" + name + "\" of model \"" + modelName_ + "\" has shape " +
                                       formatShape(backing->second->shape()) + " but the model produces " +
                                       formatShape(pending.array->shape()) + ".");
            }
            pending.backing = backing->second;
        }
        return;
    }
    pending.value = std::move(value);
}

// The error tells apart a run without a state from a name the state lacks. The method is const yet
// returns a writable tensor, because the tensors are held through shared pointers.
MLMultiArray& MLKernelInvocation::stateTensor(const std::string& name) const {
    auto it = stateTensors_.find(name);
    if (it == stateTensors_.end()) {
        throw MLModelError(MLModelError::Code::generic,
                           state_ ? "Model \"" + modelName_ + "\" has no state named \"" + name + "\"."
                                  : "Model \"" + modelName_ + "\" was run without a state.");
    }
    return *it->second;
}

}  // namespace platform
