/*
 * Runs the aneState engine over one platform state object that holds a float16 key buffer and a
 * float16 value buffer for each layer. The prefill and generate predictions both read and write
 * that same state, so the cache that prefill fills is the one generation reads. position_ is the
 * cache position: it is passed as the "position" input to every prediction, and each prediction
 * moves it forward. Each public operation holds mutex_ for its whole run. Snapshots are copied in
 * and out one buffer at a time, with a single memcpy when the buffer is contiguous and an index
 * walk when its strides are padded.
 */
#include "Sonavex/tts/pocket/PocketTtsStateEngine.hpp"

#include <cmath>
#include <cstring>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Feature.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// The width of one key or value row. A layer's float cache in a voice snapshot is s key rows
// followed by s value rows, each kDim floats wide.
constexpr int64_t kDim = PocketTtsConstants::transformerDim;

// The state buffer names for layer i, for example "k_cache3" and "v_cache3" for layer 3; these
// names are looked up in the state, so they must match the model's state names exactly.
std::string kName(int64_t i) { return "k_cache" + std::to_string(i); }
std::string vName(int64_t i) { return "v_cache" + std::to_string(i); }

// Scalar model inputs such as valid_len and position are passed as one-element float32 arrays.
std::shared_ptr<MLMultiArray> scalarArray(float value) {
    auto a = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    a->data<float>()[0] = value;
    return a;
}

// Runs before any write, so a buffer with the wrong element type or the wrong count throws before
// its contents change. The count is compared with the source vector's size, so every snapshot
// buffer must match the state buffer's element count exactly.
void validateBuffer(const MLMultiArray& buffer, const std::string& name, int64_t expectedCount) {
    if (buffer.dataType() != MLMultiArrayDataType::float16) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    if (buffer.count() != expectedCount)
        throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expectedCount, buffer.count());
}

// Visits (data index, element offset) in row-major order of the buffer's shape.
template <class F>
void walk(const MLMultiArray& buffer, F f) {
    const auto& shape = buffer.shape();
    const auto& s = buffer.strides();
    // For rank 4, offsets are built straight from the strides, and the last axis moves fastest.
    // For example, with shape {1,1,2,3} and padded strides {8,8,4,1}, linear index k=3 (c=1, d=0)
    // maps to element offset 4.
    if (buffer.rank() == 4) {
        int64_t k = 0;
        for (int64_t a = 0; a < shape[0]; ++a)
            for (int64_t b = 0; b < shape[1]; ++b)
                for (int64_t c = 0; c < shape[2]; ++c)
                    for (int64_t d = 0; d < shape[3]; ++d) f(k++, a * s[0] + b * s[1] + c * s[2] + d * s[3]);
        return;
    }
    // Buffers of any other rank take the element offset for each linear index from buffer.offset.
    for (int64_t k = 0; k < buffer.count(); ++k) f(k, buffer.offset(k));
}

}  // namespace

// The Kind is stored as the numeric error code under a fixed domain string, and the failing buffer
// or feature name is kept for callers.
PocketTtsStateEngine::StateError::StateError(Kind kind, std::string name, std::string description)
    : Error(std::move(description), "Sonavex.PocketTtsStateEngine.StateError", static_cast<long>(kind)),
      kind_(kind),
      name_(std::move(name)) {}

// Gives a message such as "PocketTTS state buffer k_cache0 holds 10 elements, expected 524288".
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name, int64_t expected,
                                                                                       int64_t actual) {
    std::string d = "PocketTTS state buffer " + name + " holds " + std::to_string(actual) + " elements, expected " +
                    std::to_string(expected);
    return StateError(Kind::stateBufferMismatch, std::move(name), std::move(d));
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    std::string d = "PocketTTS state buffer " + name + " is not float16";
    return StateError(Kind::unsupportedStateLayout, std::move(name), std::move(d));
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string feature) {
    std::string d = "PocketTTS state model output " + feature + " is missing";
    return StateError(Kind::missingOutput, std::move(feature), std::move(d));
}

// The state is made from the generate model, and prefill later runs against this same state
// object.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers)
    : PocketTtsStateEngine(models, layers, models.generate->makeState()) {}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers,
                                           std::shared_ptr<platform::MLState> state)
    : models_(std::move(models)), state_(std::move(state)), layers_(layers) {}

// Takes the lock so the position is never read while a prefill or generate call is changing it.
float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Called with mutex_ already held by prefill and generateFrame. The float position must be finite
// and inside the signed 32-bit range before it is cast: NaN or 3e9 throws, and 12.7 becomes 12.
int64_t PocketTtsStateEngine::currentPosition() const {
    if (!std::isfinite(position_) || position_ < -2147483648.0f || position_ >= 2147483648.0f)
        throw PocketTTSError::processingFailed("PocketTTS state position is not a valid position");
    return static_cast<int64_t>(position_);
}

// Tests for dense row-major layout: the last stride is 1 and each earlier stride is the product of
// the later dimensions. Shape {2,3,4} needs strides {12,4,1}; padded strides {16,4,1} fail at i=0,
// and a rank mismatch also fails.
bool PocketTtsStateEngine::isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    if (shape.size() != strides.size()) return false;
    int64_t expected = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// Copies into the state inside withMultiArray's callback. A contiguous buffer takes one memcpy,
// skipped when the data is empty; a strided buffer is filled element by element through walk.
void PocketTtsStateEngine::writeStateBuffer(const std::vector<uint16_t>& data, const std::string& name) {
    state_->withMultiArray(name, [&](MLMultiArray& buffer) {
        validateBuffer(buffer, name, static_cast<int64_t>(data.size()));
        uint16_t* out = buffer.data<uint16_t>();
        if (isContiguous(buffer.shape(), buffer.strides())) {
            if (!data.empty()) std::memcpy(out, data.data(), data.size() * sizeof(uint16_t));
            return;
        }
        walk(buffer, [&](int64_t k, int64_t offset) { out[offset] = data[static_cast<size_t>(k)]; });
    });
}

// Only the element type is checked here, because the result is sized from the buffer's own count.
std::vector<uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
    std::vector<uint16_t> data;
    state_->withMultiArray(name, [&](MLMultiArray& buffer) {
        if (buffer.dataType() != MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
        data.assign(static_cast<size_t>(buffer.count()), 0);
        const uint16_t* in = buffer.data<uint16_t>();
        if (isContiguous(buffer.shape(), buffer.strides())) {
            if (!data.empty()) std::memcpy(data.data(), in, data.size() * sizeof(uint16_t));
            return;
        }
        walk(buffer, [&](int64_t k, int64_t offset) { data[static_cast<size_t>(k)] = in[offset]; });
    });
    return data;
}

// Writes k then v for each of the first layers_ layers, then sets the position. Any extra snapshot
// buffers beyond layers_ are ignored.
void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // A snapshot short of buffers is refused before anything is written.
    if (static_cast<int64_t>(snapshot.kBuffers.size()) < layers_ || static_cast<int64_t>(snapshot.vBuffers.size()) < layers_)
        throw PocketTTSError::processingFailed("PocketTTS state snapshot holds " + std::to_string(snapshot.kBuffers.size()) +
                                               " key and " + std::to_string(snapshot.vBuffers.size()) +
                                               " value buffers, expected " + std::to_string(layers_));
    for (int64_t i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<size_t>(i)], kName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<size_t>(i)], vName(i));
    }
    position_ = snapshot.position;
}

// Each buffer is overwritten with bufferElements zeros, so validateBuffer throws if a state buffer
// has a different element count.
void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    const std::vector<uint16_t> zeros(static_cast<size_t>(bufferElements), 0);
    for (int64_t i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, kName(i));
        writeStateBuffer(zeros, vName(i));
    }
    position_ = 0;
}

// kBuffers[i] and vBuffers[i] come from k_cache{i} and v_cache{i}, so the result can be passed
// straight back to reset.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int64_t i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Does nothing for fewer than one token. The cache capacity is checked once for all tokenCount
// tokens before the first block runs.
void PocketTtsStateEngine::prefill(const std::vector<float>& flat, int64_t tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    PocketTtsSynthesizer::validateKVCacheCapacity(currentPosition(), tokenCount);
    // Called by forEachCondPrefillBlock once for each block, with that block's conditioning array
    // and its valid length n.
    const auto runBlock = [&](const PocketTtsSynthesizer::MLMultiArrayPtr& conditioning, int64_t n) {
        std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(conditioning)},
                                                     {"valid_len", MLFeatureValue(scalarArray(static_cast<float>(n)))},
                                                     {"position", MLFeatureValue(scalarArray(position_))}};
        const auto output = models_.prefill->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *state_);
        const std::optional<MLFeatureValue> next = output->featureValue("new_position");
        const auto array = next ? next->multiArrayValue() : nullptr;
        if (array && array->count() >= 1) {
            // The model's new_position output wins when it is present. Without it the position
            // moves by n, for example from 100 to 116 for a 16-token block.
            position_ = static_cast<float>(array->get(int64_t{0}));
        } else {
            position_ += static_cast<float>(n);
        }
    };
    PocketTtsSynthesizer::forEachCondPrefillBlock(flat, tokenCount, runBlock);
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                const std::vector<float>& noise) {
    std::lock_guard lock(mutex_);
    PocketTtsSynthesizer::validateKVCacheCapacity(currentPosition(), 1);
    // The model takes fixed 32-wide inputs, so at most 32 values of the sequence and the noise are
    // copied and any longer vector is truncated.
    auto sequenceArray = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
    auto noiseArray = MLMultiArray::make({1, 32}, MLMultiArrayDataType::float32);
    std::memcpy(sequenceArray->data<float>(), sequence.data(), std::min<size_t>(sequence.size(), 32) * sizeof(float));
    std::memcpy(noiseArray->data<float>(), noise.data(), std::min<size_t>(noise.size(), 32) * sizeof(float));
    std::map<std::string, MLFeatureValue> inputs{{"sequence", MLFeatureValue(sequenceArray)},
                                                 {"latent_init", MLFeatureValue(noiseArray)},
                                                 {"position", MLFeatureValue(scalarArray(position_))}};
    const auto output = models_.generate->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *state_);
    const std::optional<MLFeatureValue> latentValue = output->featureValue("latent_final");
    const auto latent = latentValue ? latentValue->multiArrayValue() : nullptr;
    // Both outputs are checked before the position changes, so a missing output throws and leaves
    // position_ unchanged.
    if (!latent) throw StateError::missingOutput("latent_final");
    const std::optional<MLFeatureValue> eosValue = output->featureValue("is_eos");
    const auto eos = eosValue ? eosValue->multiArrayValue() : nullptr;
    if (!eos) throw StateError::missingOutput("is_eos");
    Frame frame;
    frame.latent = PocketTtsSynthesizer::readFloats(*latent, PocketTtsConstants::latentDim, "state model latent_final output");
    // The end-of-speech logit is the first value of the is_eos output.
    frame.eosLogit = PocketTtsSynthesizer::readFloats(*eos, 1, "state model is_eos output").front();
    // Each generated frame fills one more cache slot.
    position_ += 1;
    return frame;
}

// Converts a float voice-cache snapshot into half-float buffers. The layer count must equal
// layers, s must satisfy 0 <= s <= kvCacheMaxLen, and each layer must hold exactly 2*s*kDim
// floats.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int64_t layers) {
    if (static_cast<int64_t>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const int64_t s = snapshot.cacheSeqLen;
    if (s > PocketTtsConstants::kvCacheMaxLen)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) + " exceeds capacity " +
                                               std::to_string(PocketTtsConstants::kvCacheMaxLen));
    if (s < 0) throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) + " is negative");
    Fp16Snapshot out;
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& cache = snapshot.layers[i].cache;
        if (static_cast<int64_t>(cache.size()) != 2 * s * kDim)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(2 * s * kDim));
        // The first s*kDim floats are the keys and the rest are the values. Both are converted
        // into zero-filled buffers of bufferElements, so every slot past s stays zero.
        const size_t half = static_cast<size_t>(s * kDim);
        std::vector<uint16_t> k(static_cast<size_t>(bufferElements), 0), v(static_cast<size_t>(bufferElements), 0);
        platform::dsp::convertFloatToHalf(cache.data(), k.data(), half);
        platform::dsp::convertFloatToHalf(cache.data() + half, v.data(), half);
        out.kBuffers.push_back(std::move(k));
        out.vBuffers.push_back(std::move(v));
    }
    // The position comes from the first layer's offset. It falls back to 0 only when there are no
    // layers, which the check above allows only when layers is 0.
    out.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return out;
}

}  // namespace sonavex
