#pragma once
// The value types the LS-EEND stack shares: the model description every LS-EEND bundle carries (all feature, chunk
// and tensor sizes derive from it), the six recurrent state tensors carried from one model call to the next, and the
// error of the stack.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/ml/MultiArray.hpp"
#include "Platform/system/Error.hpp"

namespace sonavex {

// Has no sentence of its own: its description is the platform's generic one naming the type and the case number, and
// callers that want the message read `detail()`.
class LSEENDError : public platform::Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string detail) { return {Kind::initializationFailed, detail}; }
    static LSEENDError inferenceFailed(std::string detail) { return {Kind::inferenceFailed, detail}; }
    static LSEENDError invalidInputSize(std::string detail) { return {Kind::invalidInputSize, detail}; }
    static LSEENDError notInitialized() { return {Kind::notInitialized, {}}; }
    // "Input size mismatch: new=<given> expected=<expected>".
    static LSEENDError inputSizeMismatch(int64_t given, int64_t expected);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    LSEENDError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

struct LSEENDMetadata {
    int64_t chunkSize = 0;             // output frames per model call
    float frameDurationSeconds = 0;    // seconds per output frame
    int64_t maxSpeakers = 0;           // speaker columns of the probability output
    int64_t sampleRate = 0;            // Hz
    int64_t maxNspks = 0;              // speaker slots of the decoder state
    int64_t hopLength = 0;             // samples between analysis frames
    int64_t winLength = 0;             // analysis window, samples
    int64_t nMels = 0;                 // mel bands per feature frame
    int64_t contextSize = 0;           // mel frames of context before a chunk
    int64_t subsampling = 0;           // mel frames per output frame
    int64_t convDelay = 0;             // output frames of convolution delay
    int64_t nUnits = 0;                // model width
    int64_t nHeads = 0;                // attention heads
    int64_t encNLayers = 0;
    int64_t decNLayers = 0;
    int64_t convKernelSize = 0;        // frames kept in the encoder convolution cache

    // Mel frames of one model input: (chunkSize - 1) * subsampling + 2 * contextSize + 1.
    int64_t melFrames() const;
    // The smallest power of two at least winLength; 0 for a non-positive window or one above 2^62.
    int64_t nFFT() const;
    // nUnits / nHeads, truncating (0 when nHeads is 0).
    int64_t headDim() const;

    // Reads the JSON object form. Keys in snake case (enc_n_layers) are converted to the field names first; a key
    // already spelled like a field is taken as it is. A missing key or a value of the wrong type throws the JSON
    // reader's platform::json::DecodingError; text that is not JSON throws its parse error. A description that
    // `validate()` refuses throws its LSEENDError::initializationFailed.
    static LSEENDMetadata fromJson(std::string_view text);
    // The sixteen keys in field order, spelled like the fields.
    std::string toJson() const;

    // Throws LSEENDError::initializationFailed for a description the stack cannot run: no heads, non-positive sizes,
    // a negative feature or audio context, sizes beyond what the front end and 64-bit arithmetic take.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// The six recurrent tensors (32-bit float, 64-byte aligned). Copies of the record share the tensors; copy() makes
// independent ones.
struct LSEENDState {
    std::shared_ptr<platform::MLMultiArray> encRetKv;      // [encNLayers, 1, nHeads, H, H]
    std::shared_ptr<platform::MLMultiArray> encRetScale;   // [encNLayers, 1]
    std::shared_ptr<platform::MLMultiArray> encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    std::shared_ptr<platform::MLMultiArray> cnnWindow;     // [1, nUnits, 2 * convDelay]
    std::shared_ptr<platform::MLMultiArray> decRetKv;      // [decNLayers, maxNspks, nHeads, H, H]
    std::shared_ptr<platform::MLMultiArray> decRetScale;   // [decNLayers, 1]

    // All-zero tensors shaped by the description; an allocation failure is passed on.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(std::shared_ptr<platform::MLMultiArray> encRetKv, std::shared_ptr<platform::MLMultiArray> encRetScale,
                std::shared_ptr<platform::MLMultiArray> encConvCache,
                std::shared_ptr<platform::MLMultiArray> cnnWindow, std::shared_ptr<platform::MLMultiArray> decRetKv,
                std::shared_ptr<platform::MLMultiArray> decRetScale);

    // Independent tensors with the same shapes and contents.
    LSEENDState copy() const;
    // Copies every tensor into the same field of `target` (equal shapes required).
    void copy(LSEENDState& target) const;
    // Every element of every tensor to 0, in place.
    void reset();
};

}  // namespace sonavex
