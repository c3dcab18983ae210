/*
 * Declares the two Warble variants with their raw names, subdirectories and hub repos. It also
 * holds the engine's fixed sizes and defaults, and WarbleError, whose kinds map to numeric codes
 * by position. maxFrames is read from the catalogue's frame buckets, so the two stay in step.
 */
#pragma once
// The Warble engine's variants, fixed sizes and defaults, and its one thrown error type. The frame buckets sit with
// the model catalogue's names (one synthesizer bundle per bucket); the rest is added here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/WarbleConstants.hpp"

namespace sonavex {

class WarbleVariant {
public:
    // A plain enum wrapped so that it converts implicitly in both directions and can carry
    // methods.
    enum Value { micro, nano };
    constexpr WarbleVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    static constexpr std::array<Value, 2> allCases{micro, nano};
    // Exactly "micro" or "nano".
    static std::optional<WarbleVariant> fromRawValue(std::string_view raw) {
        // Matching is exact and case-sensitive, so "Micro" yields nullopt.
        if (raw == "micro") return WarbleVariant(micro);
        if (raw == "nano") return WarbleVariant(nano);
        return std::nullopt;
    }
    // Any value other than micro reads as "nano".
    std::string_view rawValue() const { return value_ == micro ? "micro" : "nano"; }
    // The on-disk folder name is the raw value itself.
    std::string_view subdirectory() const { return rawValue(); }
    Repo repo() const { return value_ == nano ? Repo(Repo::warbleNano) : Repo(Repo::warbleMicro); }

private:
    Value value_;
};

namespace WarbleConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;
inline constexpr int encoderTokens = 512;
// The last entry of frameBuckets; the durationOverflow message calls it the largest bucket.
inline constexpr int maxFrames = frameBuckets.back();
// Phoneme input is chunked to at most this many characters per synthesizer call.
inline constexpr int maxPhonemeChunkChars = 240;
// WarbleManager::downloadAndCreate passes the same noise scale and speed as literals.
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;
// Latent channels of the synthesizer input.
constexpr int interChannels(WarbleVariant variant) { return variant == WarbleVariant::micro ? 192 : 128; }
}  // namespace WarbleConstants

class WarbleError : public Error {
public:
    // Declaration order; the error's code is the kind's position.
    enum class Kind {
        // Reordering or inserting kinds changes the numeric codes that callers see.
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    // detail keeps the bare text, while the description carries the prefixed message.
    static WarbleError downloadFailed(std::string x) {
        return {Kind::downloadFailed, "Warble model download failed: " + x, x};
    }
    static WarbleError modelFileNotFound(std::string x) {
        return {Kind::modelFileNotFound, "Warble model file not found: " + x, x};
    }
    // The only kind that fills underlyingText; every other factory leaves it empty.
    static WarbleError corruptedModel(std::string name, std::string underlying) {
        return {Kind::corruptedModel, "Warble model " + name + " failed to load: " + underlying, name, underlying};
    }
    static WarbleError phonemizationFailed(std::string x) {
        return {Kind::phonemizationFailed, "Warble phonemization failed: " + x, x};
    }
    static WarbleError inputProcessingFailed(std::string x) {
        return {Kind::inputProcessingFailed, "Warble input processing failed: " + x, x};
    }
    // Stores the frame count and the limit as fields and leaves detail empty; frames() and
    // maxFrames() read 0 for every other kind.
    static WarbleError durationOverflow(int64_t frames, int64_t maxFrames) {
        WarbleError e{Kind::durationOverflow,
                      "Predicted duration " + std::to_string(frames) + " frames exceeds the largest bucket (" +
                          std::to_string(maxFrames) + "); shorten the input chunk.",
                      {}};
        e.frames_ = frames;
        e.maxFrames_ = maxFrames;
        return e;
    }
    static WarbleError predictionFailed(std::string x) {
        return {Kind::predictionFailed, "Warble prediction failed: " + x, x};
    }
    // Carries no detail; raised when a call comes before initialize() has succeeded.
    static WarbleError notInitialized() {
        return {Kind::notInitialized, "Warble backend is not initialized; call initialize() first.", {}};
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& underlyingText() const { return underlying_; }
    int64_t frames() const { return frames_; }
    int64_t maxFrames() const { return maxFrames_; }

private:
    // Private, so errors are built only through the named factories. The code passed to Error is
    // the kind's position, and the domain string is fixed.
    WarbleError(Kind kind, std::string description, std::string detail, std::string underlying = {})
        : Error(std::move(description), "Sonavex.WarbleError", static_cast<long>(kind)), kind_(kind),
          detail_(std::move(detail)), underlying_(std::move(underlying)) {}
    Kind kind_;
    std::string detail_;
    std::string underlying_;
    int64_t frames_ = 0;
    int64_t maxFrames_ = 0;
};

}  // namespace sonavex
