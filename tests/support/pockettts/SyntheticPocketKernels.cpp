// Behaviour of the synthetic PocketTTS models (see SyntheticPocketTts.hpp for the design).
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/text/Json.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex::testsupport {

using platform::MLKernelInvocation;
using platform::MLMultiArray;

namespace {

// Width of one cache row, addressed as 16 groups of 64 by the c / 64 and c % 64 indexing below.
constexpr int64_t kDim = 1024;
// Rows per cache; positions above this are rejected and a step at exactly this position is refused
// as a full cache.
constexpr int64_t kMax = 512;

// Totals across every kernel since the last resetKernelCounters.
std::atomic<int64_t> kernelNanos{0};
std::atomic<int64_t> kernelCallCount{0};
std::atomic<int64_t> flowLMCallCount{0};
// Guards mimiInputs.
std::mutex recordMutex;

// The held flow-LM call (see SyntheticPocketTts::holdFlowLMCall).
std::mutex holdMutex;
// Notified when the held call arrives. heldOrdinal 0 means no call is held; holding stays true
// until holdFlowLMCall resets it.
std::condition_variable holdChanged;
int64_t heldOrdinal = 0;
bool holding = false;

// Counts a flow-LM step; the held one waits for its task's cancellation (a minute at most, so nothing hangs).
void countFlowLMCall() {
    // Ordinals start at 1: the first flow-LM call after a reset is ordinal 1.
    const int64_t ordinal = ++flowLMCallCount;
    {
        std::lock_guard lock(holdMutex);
        // Every call except the chosen ordinal returns here without waiting.
        if (heldOrdinal == 0 || ordinal != heldOrdinal) return;
        holding = true;
    }
    // Notified after the lock is released, so the woken waiter can take holdMutex at once.
    holdChanged.notify_all();
    // Without a current cancellation token the held call does not wait at all.
    if (const platform::CancellationToken* token = platform::currentCancellationToken())
        token->waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}
// Input name to data pointer for the most recent mimi decoder call; absent optional inputs are
// left out.
std::map<std::string, const void*> mimiInputs;

// Scope guard: the destructor adds the elapsed time and one call even when the kernel throws, so
// validation failures and hold waits are counted too.
struct Timed {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
        kernelNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        ++kernelCallCount;
    }
};

// Cache outputs come from a pool: an array is reused only once nobody but the pool holds it, so no caller ever sees
// an array it still holds change. Fresh arrays skip the zero fill (every element is written before it is read).
class ArrayPool {
public:
    // A linear scan for an idle array of the same shape. A use count of 1 means only the pool
    // holds it. Reused arrays keep their old contents, so callers must overwrite every element.
    std::shared_ptr<MLMultiArray> take(const std::vector<int64_t>& shape) {
        std::lock_guard lock(mutex_);
        for (auto& a : arrays_)
            if (a.use_count() == 1 && a->shape() == shape) return a;
        const int64_t count = platform::elementCount(shape);
        // Uninitialised memory, released by the deleter when the last holder drops the array.
        void* memory = std::malloc(static_cast<size_t>(count) * sizeof(float));
        if (!memory) throw std::bad_alloc();
        auto a = MLMultiArray::make(memory, shape, platform::MLMultiArrayDataType::float32,
                                    platform::contiguousStrides(shape), [](void* data) { std::free(data); });
        // Only the first 160 arrays are retained; later ones are handed out unpooled and freed
        // when their holders let go.
        if (arrays_.size() < 160) arrays_.push_back(a);
        return a;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<MLMultiArray>> arrays_;
};

ArrayPool& pool() {
    static ArrayPool instance;
    return instance;
}

// Output `name` as a copy of a float32 input, in a pooled array.
MLMultiArray& copiedOutput(MLKernelInvocation& call, const std::string& name, const MLMultiArray& input) {
    // The returned reference stays valid because the output keeps its own shared holder of the
    // array.
    auto array = pool().take(input.shape());
    array->copyFrom(input);
    call.setOutput(name, platform::MLFeatureValue(array));
    return *array;
}

// Counts position0, position1, … and stops at the first missing number.
int64_t layerCount(const platform::MLModelDescription& d) {
    int64_t n = 0;
    while (d.inputDescriptionsByName.count("position" + std::to_string(n))) ++n;
    return n;
}

// Reads element 0 as a double, rejects NaN, infinities, negatives and values above kMax, and
// truncates fractions, so 3.7 gives 3.
int64_t positionOf(const MLMultiArray& counter) {
    const double p = counter.get(int64_t{0});
    if (!std::isfinite(p) || p < 0 || p > kMax) throw std::runtime_error("synthetic model: bad position");
    return static_cast<int64_t>(p);
}

// Writes one row into float32 cache arrays (contiguous outputs of this kernel).
void writeRow(MLMultiArray& keysOrJoint, MLMultiArray* values, bool joint, int64_t pos, const float* row) {
    // Precondition: pos < kMax. In the joint layout the value half starts kMax rows after the keys
    // inside the same array; in the split layout values go to their own array.
    float* k = keysOrJoint.data<float>();
    std::memcpy(k + pos * kDim, row, kDim * sizeof(float));
    float* v = joint ? k + kMax * kDim : values->data<float>();
    std::memcpy(v + pos * kDim, row, kDim * sizeof(float));
}

// The end-of-speech rule shared by the stateless and state models: text rows carry the marker in element 1; the
// logit rises once the steps since the last text row reach the number of text rows, unless the voice is endless.
float eosLogitAt(const std::function<float(int64_t pos, int64_t c)>& key, int64_t p) {
    // An endless voice never ends, whatever rows follow.
    if (key(0, 0) == SyntheticPocketTts::endlessMarker) return -10.0f;
    const float rising = key(0, 0) == SyntheticPocketTts::risingLogitMarker ? key(0, 2) : 1.0f;
    // Example: text rows at 0, 1 and 2 give textRows 3 and lastText 2; at p = 5 the step is 2,
    // still below 3, so -10; at p = 6 the step is 3 and the logit rises.
    int64_t textRows = 0, lastText = -1;
    for (int64_t r = 0; r < p; ++r) {
        if (key(r, 1) == SyntheticPocketTts::textMarker) {
            ++textRows;
            lastText = r;
        }
    }
    const int64_t step = p - lastText - 1;
    // With no text rows lastText stays -1 and the result is -10.
    return textRows > 0 && step >= textRows ? rising : -10.0f;
}

void hiddenFrom(const MLMultiArray& sequence, int64_t step, float* hidden) {
    for (int64_t j = 0; j < kDim; ++j) {
        // Element j % 32 by flat index; a non-finite value counts as 0.
        const double s = sequence.get(j % 32);
        hidden[j] = static_cast<float>((std::isfinite(s) ? s : 0.0) * 0.5 + 0.01 * static_cast<double>(step) +
                                       static_cast<double>(j) / 4096.0);
    }
}

// Conditioning: each valid row goes into every layer's cache at `position`.
void conditioner(MLKernelInvocation& call) {
    Timed timed;
    checkDeclaredInputs(call);
    const auto& d = call.description();
    const int64_t layers = layerCount(d);
    // The layout is detected from the inputs: the joint layout has cache0, the split one k_cache0.
    const bool joint = d.inputDescriptionsByName.count("cache0") > 0;
    const MLMultiArray& conditioning = call.inputArray("conditioning");
    int64_t rows = conditioning.shape()[1];
    // valid_len, when given, truncates to an integer and overrides the row count of the
    // conditioning shape.
    if (auto v = call.input("valid_len")) rows = static_cast<int64_t>(v->multiArrayValue()->get(int64_t{0}));
    if (rows < 0 || rows > conditioning.shape()[1]) throw std::runtime_error("synthetic conditioner: bad valid_len");
    const std::vector<float> values = conditioning.toFloatVector();
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        // Each layer uses its own position here; unlike the flow LM, the layers' positions may
        // differ.
        const int64_t p = positionOf(call.inputArray("position" + n));
        if (p + rows > kMax) throw std::runtime_error("synthetic conditioner: cache overflow");
        MLMultiArray* vOut = nullptr;
        MLMultiArray* kOut = nullptr;
        if (joint) {
            // The input cache is copied into a pooled output before rows are written, so the
            // caller's input array is never modified. Layer 0 writes its cache to new_cache_1 and
            // its position to new_cache_2.
            kOut = &copiedOutput(call, "new_cache_" + std::to_string(2 * i + 1), call.inputArray("cache" + n));
            call.output("new_cache_" + std::to_string(2 * i + 2)).set(int64_t{0}, static_cast<double>(p + rows));
        } else {
            kOut = &copiedOutput(call, "new_k_cache" + n, call.inputArray("k_cache" + n));
            vOut = &copiedOutput(call, "new_v_cache" + n, call.inputArray("v_cache" + n));
            call.output("new_position" + n).set(int64_t{0}, static_cast<double>(p + rows));
        }
        // Conditioning row r starts at float r × kDim of the flattened input.
        for (int64_t r = 0; r < rows; ++r) writeRow(*kOut, vOut, joint, p + r, values.data() + r * kDim);
    }
}

// Flow LM: one row per step, a hidden state from the sequence, and the end-of-speech rule.
void flowLM(MLKernelInvocation& call) {
    Timed timed;
    // Counting and holding come before input checks, so the held call blocks even if its inputs
    // would later fail, and the wait adds to kernelNanos.
    countFlowLMCall();
    checkDeclaredInputs(call);
    const auto& d = call.description();
    const int64_t layers = layerCount(d);
    const bool joint = d.inputDescriptionsByName.count("cache0") > 0;
    const MLMultiArray& sequence = call.inputArray("sequence");
    const int64_t p = positionOf(call.inputArray("position0"));
    // positionOf allows p == kMax, but writing row p then would overflow the cache.
    if (p >= kMax) throw std::runtime_error("synthetic flow LM: cache full");
    const MLMultiArray& keys0 = call.inputArray(joint ? "cache0" : "k_cache0");
    // Reads layer 0 keys before this step's row is written, so only rows [0, p) decide the logit.
    const float logit = eosLogitAt(
        [&](int64_t pos, int64_t c) { return static_cast<float>(keys0.get(std::span<const int64_t>(
                                          joint ? std::vector<int64_t>{0, 0, pos, c / 64, c % 64}
                                                : std::vector<int64_t>{0, pos, c / 64, c % 64}))); },
        p);
    // Only element 0 is set, so generated rows never carry the text marker in element 1.
    std::vector<float> row(kDim, 0.0f);
    const double s0 = sequence.get(int64_t{0});
    row[0] = static_cast<float>(std::isfinite(s0) ? s0 : 0.0);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        // All layers must sit at position0's position.
        if (positionOf(call.inputArray("position" + n)) != p) throw std::runtime_error("synthetic flow LM: positions differ");
        MLMultiArray* vOut = nullptr;
        MLMultiArray* kOut = nullptr;
        if (joint) {
            kOut = &copiedOutput(call, "new_cache_" + std::to_string(2 * i + 1), call.inputArray("cache" + n));
            call.output("new_cache_" + std::to_string(2 * i + 2)).set(int64_t{0}, static_cast<double>(p + 1));
        } else {
            kOut = &copiedOutput(call, "new_k_cache" + n, call.inputArray("k_cache" + n));
            vOut = &copiedOutput(call, "new_v_cache" + n, call.inputArray("v_cache" + n));
            call.output("new_position" + n).set(int64_t{0}, static_cast<double>(p + 1));
        }
        writeRow(*kOut, vOut, joint, p, row.data());
    }
    MLMultiArray& hidden = call.output(joint ? "var_812" : "transformer_out");
    // Writes kDim floats straight into the output's buffer.
    hiddenFrom(sequence, p, hidden.data<float>());
    call.output(joint ? "var_1203" : "is_eos").set(int64_t{0}, logit);
}

// Flow decoder: the latent moves with the noise.
void flowDecoder(MLKernelInvocation& call) {
    Timed timed;
    checkDeclaredInputs(call);
    const MLMultiArray& hidden = call.inputArray("transformer_out");
    const MLMultiArray& noise = call.inputArray("latent_init");
    MLMultiArray& out = call.output("latent_final");
    // Only the first 32 elements of the hidden state are read.
    for (int64_t j = 0; j < 32; ++j) out.set(j, noise.get(j) + 0.1 * hidden.get(j));
}

// Mimi decoder: states pass through their paired outputs, "attn0_offset" counts calls, the audio carries the
// latent and the count.
platform::MLKernel makeMimi(const platform::MLKernelLoadContext& context) {
    // The pairs object maps output name to input name, as built by writeMimiDecoder.
    const auto parameters = platform::json::parse(context.parametersJson);
    std::vector<std::pair<std::string, std::string>> pairs;  // output -> input
    for (const auto& [output, input] : parameters.at("pairs").items()) pairs.emplace_back(output, input.get<std::string>());
    return [pairs](MLKernelInvocation& call) {
        Timed timed;
        checkDeclaredInputs(call);
        {
            std::lock_guard lock(recordMutex);
            // Cleared first, so only the latest call's inputs are reported.
            mimiInputs.clear();
            for (const auto& [name, _] : call.description().inputDescriptionsByName)
                if (auto v = call.input(name)) mimiInputs[name] = v->multiArrayValue()->dataPointer();
        }
        const MLMultiArray& latent = call.inputArray("latent");
        const double count = call.inputArray("attn0_offset").get(int64_t{0});
        MLMultiArray& audio = call.output("audio");
        // 1920 samples per call: sample k is latent[k % 32] × 0.25 + count × 0.001, so an offset
        // of 7 adds 0.007.
        for (int64_t k = 0; k < 1920; ++k) audio.set(k, latent.get(k % 32) * 0.25 + count * 0.001);
        for (const auto& [output, input] : pairs) {
            MLMultiArray& out = call.output(output);
            out.copyFrom(call.inputArray(input));
            // Only the output paired with attn0_offset changes; it returns count + 1, e.g. 7
            // becomes 8.
            if (input == "attn0_offset") out.set(int64_t{0}, count + 1);
        }
    };
}

// The state model: the same behaviour over float16 state buffers, read and written through their strides.
void stateModel(MLKernelInvocation& call) {
    Timed timed;
    checkDeclaredInputs(call);
    int64_t layers = 0;
    while (call.description().stateDescriptionsByName.count("k_cache" + std::to_string(layers))) ++layers;
    const int64_t p = positionOf(call.inputArray("position"));
    // Writes the same row into both the key and value state of every layer as half bits, placed by
    // strides 1 to 3; dimension 0 is never indexed.
    auto writeRowAt = [&](int64_t pos, const float* row) {
        for (int64_t i = 0; i < layers; ++i) {
            for (const char* prefix : {"k_cache", "v_cache"}) {
                MLMultiArray& b = call.stateTensor(prefix + std::to_string(i));
                uint16_t* data = b.data<uint16_t>();
                const auto& s = b.strides();
                for (int64_t c = 0; c < kDim; ++c)
                    data[pos * s[1] + (c / 64) * s[2] + (c % 64) * s[3]] = platform::floatToHalfBits(row[c]);
            }
        }
    };
    // Any function other than prefill runs as a generate step.
    if (call.functionName() == "prefill") {
        const MLMultiArray& conditioning = call.inputArray("conditioning");
        const auto rows = static_cast<int64_t>(call.inputArray("valid_len").get(int64_t{0}));
        // 256 is the row count of the declared conditioning input.
        if (rows < 0 || rows > 256 || p + rows > kMax) throw std::runtime_error("synthetic state prefill: bad rows");
        const std::vector<float> values = conditioning.toFloatVector();
        for (int64_t r = 0; r < rows; ++r) writeRowAt(p + r, values.data() + r * kDim);
        // Prefill does not count as a flow-LM call, so it is never held.
        call.output("new_position").set(int64_t{0}, static_cast<double>(p + rows));
        return;
    }
    if (p >= kMax) throw std::runtime_error("synthetic state generate: cache full");
    // Counted after the full-cache check, so a refused step is neither counted nor held.
    countFlowLMCall();
    MLMultiArray& keys0 = call.stateTensor("k_cache0");
    const uint16_t* k = keys0.data<uint16_t>();
    const auto& s = keys0.strides();
    // As in flowLM, the logit comes from rows [0, p) of layer 0 keys, read back from half bits.
    const float logit = eosLogitAt(
        [&](int64_t pos, int64_t c) { return platform::halfBitsToFloat(k[pos * s[1] + (c / 64) * s[2] + (c % 64) * s[3]]); },
        p);
    const MLMultiArray& sequence = call.inputArray("sequence");
    std::vector<float> row(kDim, 0.0f);
    const double s0 = sequence.get(int64_t{0});
    row[0] = static_cast<float>(std::isfinite(s0) ? s0 : 0.0);
    // Written after the logit, so this step's row never affects its own end-of-speech decision.
    writeRowAt(p, row.data());
    std::vector<float> hidden(kDim);
    hiddenFrom(sequence, p, hidden.data());
    const MLMultiArray& noise = call.inputArray("latent_init");
    MLMultiArray& out = call.output("latent_final");
    // The flow-LM hidden state and the decoder step are fused into one call; no position output is
    // produced, so the next position comes from the caller.
    for (int64_t j = 0; j < 32; ++j) out.set(j, noise.get(j) + 0.1 * hidden[static_cast<size_t>(j)]);
    call.output("is_eos").set(int64_t{0}, logit);
}

// Mimi encoders: conditioning (i, j) = audio[i * 1920 + j]; the half-precision one answers padded rows.
platform::MLKernel makeEncoder(const platform::MLKernelLoadContext& context) {
    // A missing "half" parameter means float32 output.
    const bool half = platform::json::parse(context.parametersJson).value("half", false);
    return [half](MLKernelInvocation& call) {
        Timed timed;
        checkDeclaredInputs(call);
        const std::vector<float> audio = call.inputArray("audio").toFloatVector();
        // 125 frames × 1920 samples use all 240000 audio samples; half-precision rows are stored
        // 1040 elements apart.
        constexpr int64_t frames = 125, width = 1024, padded = 1040;
        if (half) {
            // The vector is owned by the array's deleter; columns 1024 to 1039 of every row keep
            // the fill value.
            auto* memory = new std::vector<uint16_t>(frames * padded, 0x7E00);  // NaN in the padding
            for (int64_t i = 0; i < frames; ++i)
                for (int64_t j = 0; j < width; ++j)
                    (*memory)[static_cast<size_t>(i * padded + j)] = platform::floatToHalfBits(audio[static_cast<size_t>(i * 1920 + j)]);
            // Strides skip the padding, so readers must index through them rather than treat the
            // buffer as contiguous.
            auto array = MLMultiArray::make(memory->data(), {1, frames, width}, platform::MLMultiArrayDataType::float16,
                                            {frames * padded, padded, 1}, [memory](void*) { delete memory; });
            call.setOutput("conditioning", platform::MLFeatureValue(array));
        } else {
            // The float32 output is contiguous, so row i starts at i × 1024.
            MLMultiArray& out = call.output("conditioning");
            float* data = out.data<float>();
            for (int64_t i = 0; i < frames; ++i)
                for (int64_t j = 0; j < width; ++j) data[i * width + j] = audio[static_cast<size_t>(i * 1920 + j)];
        }
    };
}

}  // namespace

void SyntheticPocketTts::registerKernels() {
    // Registration runs once per process, although writePack and writeRepositoryRoot both call
    // this.
    static std::once_flag once;
    std::call_once(once, [] {
        // The stub kernel computes nothing; it only asks for each declared multi-array output so
        // that each one exists.
        platform::registerMLKernel(stubKernelId, [](MLKernelInvocation& call) {
            checkDeclaredInputs(call);
            for (const auto& [name, feature] : call.description().outputDescriptionsByName)
                if (feature.type == platform::MLFeatureType::multiArray) call.output(name);
        });
        platform::registerMLKernel(conditionerKernelId, conditioner);
        platform::registerMLKernel(flowLMKernelId, flowLM);
        platform::registerMLKernel(flowDecoderKernelId, flowDecoder);
        platform::registerMLKernelFactory(mimiKernelId, makeMimi);
        platform::registerMLKernel(stateKernelId, stateModel);
        platform::registerMLKernelFactory(encoderKernelId, makeEncoder);
    });
}

int64_t SyntheticPocketTts::kernelNanoseconds() { return kernelNanos.load(); }
int64_t SyntheticPocketTts::kernelCalls() { return kernelCallCount.load(); }
int64_t SyntheticPocketTts::flowLMCalls() { return flowLMCallCount.load(); }
void SyntheticPocketTts::resetKernelCounters() {
    kernelNanos = 0;
    kernelCallCount = 0;
    flowLMCallCount = 0;
    // Also clears any pending hold, so a held ordinal does not carry over after a reset.
    holdFlowLMCall(0);
}
// The ordinal is matched against the count since the last reset, not from this call; 0 turns
// holding off.
void SyntheticPocketTts::holdFlowLMCall(int64_t ordinal) {
    std::lock_guard lock(holdMutex);
    heldOrdinal = ordinal;
    holding = false;
}
// True once the held call has arrived, false on timeout; since holding stays set, a call that
// already arrived returns true at once.
bool SyntheticPocketTts::waitForHeldFlowLMCall(std::chrono::milliseconds limit) {
    std::unique_lock lock(holdMutex);
    return holdChanged.wait_for(lock, limit, [] { return holding; });
}
// Returns a copy taken under the lock.
std::map<std::string, const void*> SyntheticPocketTts::lastMimiInputs() {
    std::lock_guard lock(recordMutex);
    return mimiInputs;
}

}  // namespace sonavex::testsupport
