#pragma once
// Reusable kernels for test bundles. Kernels see inputs already checked by the runtime against the declared names,
// feature types and shapes; these kernels check again that every required input is there in its declared data type,
// so that a wiring fault fails loudly.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Kernel.hpp"

namespace sonavex::testsupport {

// "test.echo": every output X is a copy of one input, converted to X's declared data type, with X's shape being the
// input's shape. The input is the one the kernel parameters name ({"echo": {"X": "input"}}), else the input named X
// without a trailing "_out", else the input named X. Parameter "add" (a number) is added to every element.
inline constexpr const char* echoKernelId = "test.echo";
// "test.stateCounter": every call adds delta to every element of every state tensor; delta is element 0 of the input
// "increment" when the function declares it, else 1. Then each output named "<tensor>_out" gets a copy of that state
// tensor.
inline constexpr const char* stateCounterKernelId = "test.stateCounter";
// Registers the kernels above (idempotent, thread-safe).
void registerStandardKernels();

// Fixed outputs per call. Registers itself under `id` for its lifetime. Call n (from 0) plays step n of the script;
// after the last step the last one repeats. A step sets outputs by name to values written in logical order into an
// array of the declared shape (or the step's own shape), or fails with a message. Every call's inputs are recorded.
class ScriptedKernel {
public:
    struct Step {
        std::map<std::string, std::vector<float>> outputs;
        std::map<std::string, std::vector<int64_t>> shapes;  // for outputs whose declared shape is not the one wanted
        std::optional<std::string> error;
    };
    // What one call saw: each present input as floats in logical order, with its shape.
    struct Call {
        std::string functionName;
        std::map<std::string, std::vector<float>> inputs;
        std::map<std::string, std::vector<int64_t>> shapes;
    };

    explicit ScriptedKernel(std::string id);
    ~ScriptedKernel();
    ScriptedKernel(const ScriptedKernel&) = delete;
    ScriptedKernel& operator=(const ScriptedKernel&) = delete;

    ScriptedKernel& then(std::map<std::string, std::vector<float>> outputs,
                         std::map<std::string, std::vector<int64_t>> shapes = {});
    ScriptedKernel& thenFail(std::string message);

    const std::string& id() const { return id_; }
    int callCount() const;
    std::vector<Call> calls() const;

private:
    struct Shared;
    std::string id_;
    std::shared_ptr<Shared> shared_;
};

// Throws std::runtime_error unless every required described input is present in its declared data type.
void checkDeclaredInputs(const platform::MLKernelInvocation& call);

}  // namespace sonavex::testsupport
