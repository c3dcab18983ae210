/*
 * Implements the LS-EEND error type, the model description and the recurrent state. The
 * description is read from JSON whose keys may be snake_case or camelCase, and validate checks
 * every size before use. The derived sizes melFrames, nFFT and headDim feed both that check and
 * the tensor shapes. The state is six float32 tensors shaped from the description, which can be
 * deep-copied, copied into another state's tensors, or zeroed in place.
 */
#include "Sonavex/diarization/streaming/LSEENDTypes.hpp"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "Platform/text/Json.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

namespace json = platform::json;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// This domain appears in the generic description and is also the platform error's domain.
constexpr const char* errorDomain = "Sonavex.LSEENDError";

std::string genericDescription(LSEENDError::Kind kind) {
    // The platform's sentence for an error type without a description of its own.
    return "The operation couldn\u2019t be completed. (" + std::string(errorDomain) + " error " +
           std::to_string(static_cast<int>(kind)) + ".)";
}

// enc_n_layers -> encNLayers: words after the first start upper-case, the rest of each word lower-case. Leading and
// trailing underscores stay; a key without an underscore is taken as it is.
std::string fromSnakeCase(const std::string& key) {
    // A key without an underscore is returned unchanged, so camelCase keys pass straight through.
    if (key.find('_') == std::string::npos) return key;
    size_t first = 0;
    while (first < key.size() && key[first] == '_') ++first;
    size_t last = key.size();
    while (last > first && key[last - 1] == '_') --last;
    // A key made only of underscores is returned unchanged.
    if (first == last) return key;
    std::string out = key.substr(0, first);
    bool firstWord = true;
    size_t at = first;
    while (at < last) {
        size_t end = key.find('_', at);
        // Trailing underscores belong to no word; they are appended after the loop.
        if (end == std::string::npos || end > last) end = last;
        // Empty words from doubled underscores are skipped, so a__b becomes aB.
        if (end > at) {
            std::string word = key.substr(at, end - at);
            // The first word keeps its case, so Chunk_SIZE becomes ChunkSize.
            if (!firstWord) {
                for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            out += word;
            firstWord = false;
        }
        at = end + 1;
    }
    out += key.substr(last);
    return out;
}

std::vector<int64_t> kvShape(int64_t layers, int64_t slots, const LSEENDMetadata& m) {
    // The encoder passes one slot here and the decoder passes maxNspks.
    return {layers, slots, m.nHeads, m.headDim(), m.headDim()};
}

std::shared_ptr<MLMultiArray> zeroTensor(const std::vector<int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

void clearTensor(MLMultiArray& array) {
    // Contiguous float32 storage is cleared with memset; any other layout or type goes through
    // fill.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * sizeof(float));
    } else {
        array.fill(0);
    }
}

}  // namespace

// The platform error always carries the generic sentence, with the kind as its code; the detail is
// kept apart.
LSEENDError::LSEENDError(Kind kind, std::string detail)
    : platform::Error(genericDescription(kind), errorDomain, static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

LSEENDError LSEENDError::inputSizeMismatch(int64_t given, int64_t expected) {
    return invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                            " expected=" + std::to_string(expected));
}

// For chunkSize 10, subsampling 10 and contextSize 10 this gives 9 x 10 + 20 + 1 = 111.
int64_t LSEENDMetadata::melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }

// This finds the smallest power of two at least winLength: 400 gives 512, 512 gives 512 and 1
// gives 1, while non-positive lengths give 0.
int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    int64_t n = 1;
    while (n < winLength) {
        if (n > std::numeric_limits<int64_t>::max() / 2) return 0;  // no 64-bit power of two is that large
        n <<= 1;
    }
    return n;
}

// Integer division: nUnits 256 with nHeads 4 gives 64, while nUnits 3 with nHeads 4 gives 0, which
// validate refuses.
int64_t LSEENDMetadata::headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

LSEENDMetadata LSEENDMetadata::fromJson(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed.is_object()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "");
    json::Json object = json::Json::object();
    // Keys are converted before lookup, so enc_n_layers and encNLayers both fill encNLayers; when
    // both appear, one overwrites the other, and unread keys are ignored.
    for (const auto& [key, value] : parsed.items()) object[fromSnakeCase(key)] = value;

    // Integers must be JSON integers; the frame duration any JSON number.
    const auto integer = [&](std::string_view key) -> int64_t {
        const auto& value = json::require(object, key);
        // A missing key throws from require; a present key that is not a JSON integer throws
        // typeMismatch naming that key.
        if (!value.is_number_integer()) {
            throw json::DecodingError(json::DecodingError::Kind::typeMismatch, std::string(key));
        }
        return json::requireInt(object, key);
    };
    LSEENDMetadata m;
    m.chunkSize = integer("chunkSize");
    m.frameDurationSeconds = static_cast<float>(json::requireDouble(object, "frameDurationSeconds"));
    m.maxSpeakers = integer("maxSpeakers");
    m.sampleRate = integer("sampleRate");
    m.maxNspks = integer("maxNspks");
    m.hopLength = integer("hopLength");
    m.winLength = integer("winLength");
    m.nMels = integer("nMels");
    m.contextSize = integer("contextSize");
    m.subsampling = integer("subsampling");
    m.convDelay = integer("convDelay");
    m.nUnits = integer("nUnits");
    m.nHeads = integer("nHeads");
    m.encNLayers = integer("encNLayers");
    m.decNLayers = integer("decNLayers");
    m.convKernelSize = integer("convKernelSize");
    // Sizes the stack cannot use are refused here, so no caller ever computes with them.
    m.validate();
    return m;
}

// The keys contain no underscores, so fromJson reads them back unchanged.
std::string LSEENDMetadata::toJson() const {
    json::OrderedJson object = json::OrderedJson::object();
    object["chunkSize"] = chunkSize;
    object["frameDurationSeconds"] = frameDurationSeconds;
    object["maxSpeakers"] = maxSpeakers;
    object["sampleRate"] = sampleRate;
    object["maxNspks"] = maxNspks;
    object["hopLength"] = hopLength;
    object["winLength"] = winLength;
    object["nMels"] = nMels;
    object["contextSize"] = contextSize;
    object["subsampling"] = subsampling;
    object["convDelay"] = convDelay;
    object["nUnits"] = nUnits;
    object["nHeads"] = nHeads;
    object["encNLayers"] = encNLayers;
    object["decNLayers"] = decNLayers;
    object["convKernelSize"] = convKernelSize;
    return object.dump();
}

void LSEENDMetadata::validate() const {
    const auto fail = [](const std::string& why) {
        throw LSEENDError::initializationFailed("Invalid LS-EEND model metadata: " + why);
    };
    // The front end and the buffers count in int; keep every size well inside that range.
    constexpr int64_t limit = 1 << 24;
    // Each field is bounded by 2^24 on its own; the products are checked at the end.
    const std::pair<const char*, int64_t> positive[] = {
        {"chunkSize", chunkSize}, {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},   {"hopLength", hopLength},     {"winLength", winLength},
        {"nMels", nMels},         {"subsampling", subsampling}, {"nUnits", nUnits},
        {"nHeads", nHeads},
    };
    for (const auto& [name, value] : positive) {
        // The first out-of-range field throws, so a report names only one field.
        if (value < 1 || value > limit) fail(std::string(name) + " must be between 1 and " + std::to_string(limit));
    }
    const std::pair<const char*, int64_t> nonNegative[] = {
        {"contextSize", contextSize}, {"convDelay", convDelay},         {"encNLayers", encNLayers},
        {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize},
    };
    for (const auto& [name, value] : nonNegative) {
        if (value < 0 || value > limit) fail(std::string(name) + " must be between 0 and " + std::to_string(limit));
    }
    // isfinite rejects NaN before the sign test, since NaN <= 0 is false.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        fail("frameDurationSeconds must be a positive number");
    }
    if (headDim() < 1) fail("nUnits must be at least nHeads");
    // This keeps the mel right context from going negative: contextSize 9 with subsampling 10
    // gives 0 and passes, while 8 fails.
    if (contextSize - subsampling + 1 < 0) fail("contextSize must be at least subsampling - 1");
    // For winLength 400 (nFFT 512), hopLength may be at most 256.
    if (nFFT() / 2 - hopLength < 0) fail("hopLength must not exceed half the FFT size");
    // Every product below stays far inside 64 bits with the limits above; the chunk products must fit an int.
    if (chunkSize * subsampling * hopLength > std::numeric_limits<int32_t>::max() / 4) fail("chunks are too large");
    if (melFrames() * nMels > std::numeric_limits<int32_t>::max() / 4) fail("chunks are too large");
}

// The encoder tensors have one slot and the decoder key/value tensor has maxNspks.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeroTensor(kvShape(m.encNLayers, 1, m))),
      encRetScale(zeroTensor({m.encNLayers, 1})),
      encConvCache(zeroTensor({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(zeroTensor({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(zeroTensor(kvShape(m.decNLayers, m.maxNspks, m))),
      decRetScale(zeroTensor({m.decNLayers, 1})) {}

LSEENDState::LSEENDState(std::shared_ptr<MLMultiArray> encRetKv, std::shared_ptr<MLMultiArray> encRetScale,
                         std::shared_ptr<MLMultiArray> encConvCache, std::shared_ptr<MLMultiArray> cnnWindow,
                         std::shared_ptr<MLMultiArray> decRetKv, std::shared_ptr<MLMultiArray> decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

LSEENDState LSEENDState::copy() const {
    const auto duplicate = [](const MLMultiArray& source) {
        // Each tensor gets a new array of the same shape and type, so the copy shares no storage
        // with this state.
        auto target = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
        ANEMemoryUtils::strideAwareCopy(source, *target);
        return target;
    };
    // A failed allocation releases the tensors already made.
    return LSEENDState(duplicate(*encRetKv), duplicate(*encRetScale), duplicate(*encConvCache),
                       duplicate(*cnnWindow), duplicate(*decRetKv), duplicate(*decRetScale));
}

void LSEENDState::copy(LSEENDState& target) const {
    // The target keeps its own tensors, so output backings already bound to them stay valid.
    ANEMemoryUtils::strideAwareCopy(*encRetKv, *target.encRetKv);
    ANEMemoryUtils::strideAwareCopy(*encRetScale, *target.encRetScale);
    ANEMemoryUtils::strideAwareCopy(*encConvCache, *target.encConvCache);
    ANEMemoryUtils::strideAwareCopy(*cnnWindow, *target.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(*decRetKv, *target.decRetKv);
    ANEMemoryUtils::strideAwareCopy(*decRetScale, *target.decRetScale);
}

void LSEENDState::reset() {
    for (auto* tensor : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
        // Null tensors are skipped; the others are zeroed in place and keep their identity.
        if (*tensor) clearTensor(**tensor);
    }
}

}  // namespace sonavex
