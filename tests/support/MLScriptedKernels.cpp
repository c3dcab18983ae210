/*
 * Builds test kernels for the ML runtime. Two factories, echo and state counter, turn a load
 * context into a kernel closure. ScriptedKernel replays a queue of scripted outputs or failures
 * and records each call's inputs. registerStandardKernels installs the two factories once per
 * process, while each ScriptedKernel registers its closure under its id on construction and
 * unregisters it on destruction. The closure captures its own shared_ptr to the Shared state, so
 * the steps and records stay alive for as long as the closure exists, and one mutex guards them
 * between then/thenFail, the kernel and the readers.
 */
#include "tests/support/MLScriptedKernels.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/ml/ModelError.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLFeatureType;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;

// Resolves each declared output to its source input once, at load time, so an unmatched name fails
// the load rather than a later call. The order is: the "echo" parameter map, then the name with
// "_out" stripped when such an input exists, then the name itself. Example: output "audio_out"
// with input "audio" and no parameters reads "audio".
platform::MLKernel makeEchoKernel(const MLKernelLoadContext& context) {
    // json::parse throws on malformed parameter text, which fails the load; a parsed non-object is
    // tolerated by the is_object checks below.
    const json parameters = json::parse(context.parametersJson);
    std::map<std::string, std::string> sources;
    for (const auto& [name, desc] : context.description.outputDescriptionsByName) {
        std::string source;
        if (parameters.is_object() && parameters.contains("echo") && parameters["echo"].contains(name)) {
            // get<std::string> throws when the mapped source is not a string.
            source = parameters["echo"][name].get<std::string>();
        } else if (name.size() > 4 && name.ends_with("_out") &&
                   context.description.inputDescriptionsByName.count(name.substr(0, name.size() - 4))) {
            source = name.substr(0, name.size() - 4);
        } else {
            source = name;
        }
        // Every resolution path, including the plain-name fallback, is checked here, so a missing
        // source throws at load.
        if (!context.description.inputDescriptionsByName.count(source)) {
            throw std::runtime_error("echo kernel: output \"" + name + "\" has no input \"" + source + "\"");
        }
        sources[name] = source;
    }
    // Without "add", the offset is 0 and values pass through unchanged.
    const double add = parameters.is_object() ? parameters.value("add", 0.0) : 0.0;
    // Captures copies of the map and offset, so calls do not read the load context.
    return [sources, add](MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        // Read every input before writing any output (outputs may be backed by input memory).
        std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> values;
        for (const auto& [out, in] : sources) {
            const MLMultiArray& source = call.inputArray(in);
            auto floats = source.toFloatVector();
            // The offset is added in double and narrowed to float; e.g. input 2 with add 0.5 gives
            // 2.5.
            for (auto& v : floats) v = static_cast<float>(v + add);
            // Keyed by output, so two outputs that share one input each get their own copy.
            values[out] = {source.shape(), std::move(floats)};
        }
        // Each output takes its source's shape; assign writes the floats in logical order into it.
        for (const auto& [out, value] : values) call.output(out, value.first).assign(value.second);
    };
}

// Whether "increment" is declared is decided once at load, so calls without it never look it up.
platform::MLKernel makeStateCounterKernel(const MLKernelLoadContext& context) {
    const bool hasIncrement = context.description.inputDescriptionsByName.count("increment") > 0;
    return [hasIncrement](MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        // A call without state throws instead of silently counting nothing.
        if (!call.state()) throw std::runtime_error("stateCounter kernel needs a state");
        // Only element 0 of "increment" is read; e.g. [3, 7] adds 3 to every element.
        const double delta = hasIncrement ? call.inputArray("increment").get(int64_t{0}) : 1.0;
        for (const auto& [name, desc] : call.description().stateDescriptionsByName) {
            MLMultiArray& tensor = call.stateTensor(name);
            // All state tensors are updated in place before any output is written, so outputs show
            // the value after this call: starting from 0 with delta 1, the first call outputs 1.
            for (int64_t i = 0; i < tensor.count(); ++i) tensor.set(i, tensor.get(i) + delta);
        }
        for (const auto& [name, desc] : call.description().outputDescriptionsByName) {
            // A name without "_out" is used as it stands, so an output named exactly like a state
            // tensor also gets its copy; outputs matching no state tensor are not written here.
            const std::string tensorName = name.ends_with("_out") ? name.substr(0, name.size() - 4) : name;
            if (!call.description().stateDescriptionsByName.count(tensorName)) continue;
            const MLMultiArray& tensor = call.stateTensor(tensorName);
            call.output(name, tensor.shape()).copyFrom(tensor);
        }
    };
}

}  // namespace

// Walks the declared inputs, not the supplied ones, so extra supplied inputs are not checked. A
// present input must match the feature type and, when constrained, carry a multi-array of the
// declared data type and an allowed shape.
void checkDeclaredInputs(const MLKernelInvocation& call) {
    for (const auto& [name, desc] : call.description().inputDescriptionsByName) {
        auto value = call.input(name);
        if (!value) {
            if (desc.isOptional) continue;
            throw std::runtime_error("kernel: required input \"" + name + "\" missing");
        }
        if (value->type() != desc.type) throw std::runtime_error("kernel: input \"" + name + "\" of wrong type");
        if (desc.multiArrayConstraint) {
            const auto& array = value->multiArrayValue();
            // A value of the right feature type that holds no multi-array also fails.
            if (!array || array->dataType() != desc.multiArrayConstraint->dataType ||
                !desc.multiArrayConstraint->allowsShape(array->shape())) {
                throw std::runtime_error("kernel: input \"" + name + "\" not as declared");
            }
        }
    }
}

void registerStandardKernels() {
    static std::once_flag once;
    // call_once makes repeated or concurrent calls register the factories only once.
    std::call_once(once, [] {
        platform::registerMLKernelFactory(echoKernelId, makeEchoKernel);
        platform::registerMLKernelFactory(stateCounterKernelId, makeStateCounterKernel);
    });
}

// steps is the script and calls the record in call order; calls.size() is the index of the next
// step to play.
struct ScriptedKernel::Shared {
    mutable std::mutex mutex;
    std::vector<Step> steps;
    std::vector<Call> calls;
};

ScriptedKernel::ScriptedKernel(std::string id) : id_(std::move(id)), shared_(std::make_shared<Shared>()) {
    platform::registerMLKernel(id_, [shared = shared_](MLKernelInvocation& call) {
        // Checking runs before anything is recorded, so a rejected call neither appears in calls
        // nor advances the script.
        checkDeclaredInputs(call);
        Call seen;
        seen.functionName = call.functionName();
        // Only inputs that hold a multi-array are recorded; this copying happens outside the lock.
        for (const auto& [name, desc] : call.description().inputDescriptionsByName) {
            auto value = call.input(name);
            if (value && value->multiArrayValue()) {
                seen.inputs[name] = value->multiArrayValue()->toFloatVector();
                seen.shapes[name] = value->multiArrayValue()->shape();
            }
        }
        Step step;
        {
            std::lock_guard lock(shared->mutex);
            // With no steps the call throws before recording, so callCount stays unchanged.
            if (shared->steps.empty()) throw std::runtime_error("scripted kernel has no steps");
            // Clamps to the last step: with two steps, calls 0 and 1 play steps 0 and 1, and every
            // later call replays step 1. Recording under the same lock gives concurrent calls
            // distinct indexes.
            const size_t index = std::min(shared->calls.size(), shared->steps.size() - 1);
            // The step is copied so outputs can be written after the lock is released.
            step = shared->steps[index];
            shared->calls.push_back(std::move(seen));
        }
        // A failing step has already been recorded above, so it counts as a call.
        if (step.error) throw platform::MLModelError(platform::MLModelError::Code::generic, *step.error);
        for (const auto& [name, values] : step.outputs) {
            auto shape = step.shapes.find(name);
            // Without a step shape, the output takes its declared shape.
            MLMultiArray& out = shape == step.shapes.end() ? call.output(name) : call.output(name, shape->second);
            out.assign(values);
        }
    });
}

ScriptedKernel::~ScriptedKernel() { platform::unregisterMLKernel(id_); }

ScriptedKernel& ScriptedKernel::then(std::map<std::string, std::vector<float>> outputs,
                                     std::map<std::string, std::vector<int64_t>> shapes) {
    std::lock_guard lock(shared_->mutex);
    // Steps may be appended after calls have begun: with one step and two calls made, a newly
    // added step is played by the third call, since min(2, 1) is 1.
    shared_->steps.push_back(Step{std::move(outputs), std::move(shapes), std::nullopt});
    return *this;
}

ScriptedKernel& ScriptedKernel::thenFail(std::string message) {
    std::lock_guard lock(shared_->mutex);
    shared_->steps.push_back(Step{{}, {}, std::move(message)});
    return *this;
}

int ScriptedKernel::callCount() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->calls.size());
}

std::vector<ScriptedKernel::Call> ScriptedKernel::calls() const {
    std::lock_guard lock(shared_->mutex);
    // Returns a copy taken under the lock, so callers read a consistent snapshot.
    return shared_->calls;
}

}  // namespace sonavex::testsupport
