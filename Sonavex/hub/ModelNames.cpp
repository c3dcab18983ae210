/*
 * Maps each repository to the set of file or bundle names a complete copy of it must hold, and
 * builds the error raised when a caller's name would leave the repository folder. Several repos
 * pick their set from an optional variant string, and an absent or unrecognised variant falls back
 * to a default set. The load code compares the cache against this set and downloads from it.
 */
#include "Sonavex/hub/ModelNames.hpp"

#include "Sonavex/hub/names/CanaryNames.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/hub/names/NameSets.hpp"
#include "Sonavex/hub/names/OfflineAsrNames.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/hub/names/ParakeetNames.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"
#include "Sonavex/hub/names/StyleTts2Names.hpp"
#include "Sonavex/hub/names/VadNames.hpp"

namespace sonavex {

// The error code is the kind's enum value plus one, so the first kind gets 1 rather than 0. Base
// classes are initialised before members, so the message is built from the full text before
// `text_` takes it by move.
ModelNameError::ModelNameError(Kind kind, std::string text)
    : Error("Invalid model name \"" + text + "\": it must stay inside the repository folder", "Sonavex.ModelNames",
            static_cast<long>(kind) + 1),
      kind_(kind),
      text_(std::move(text)) {}

ModelNameError ModelNameError::unsafeName(std::string text) {
    return ModelNameError(Kind::unsafeName, std::move(text));
}

namespace ModelNames {
using namespace detail;

// An absent variant selects each repo's default set; `v` only shortens the many uses below.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    const auto& v = variant;
    switch (repo) {
        case Repo::ombrel: return Ombrel::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3: {
            // An absent variant, or one `fromRawValue` does not map, falls back to int8 precision.
            auto precision = v ? ParakeetEncoderPrecision::fromRawValue(*v) : std::nullopt;
            return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
        }
        case Repo::parakeetV2: return ASR::requiredModels();
        // Repos that differ only in size or chunk length share one file set.
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(v);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(v);
        case Repo::nemotronMultilingual:
            // This set is listed inline rather than taken from a names header.
            return names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                          "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            // Comparing an optional with a string literal is false when the optional is empty, so
            // no variant selects the streaming Diarizer set.
            return v == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::vudiriDar: return VudiriDar::requiredModels();
        case Repo::vudiriDarZh: return VudiriDar::requiredModelsZh();
        case Repo::vudiriDarJa: return VudiriDar::requiredModelsJa();
        case Repo::sortformer:
            // A caller-chosen bundle path, taken verbatim.
            if (v) return NameSet{std::string(requireRelativePath(*v))};
            return Sortformer::requiredModels();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // The variant names one checkpoint, and the compiled bundle adds the suffix: variant X
            // gives the set {"X.mlmodelc"}.
            if (v) return NameSet{std::string(requireRelativePath(*v)) + ".mlmodelc"};
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2: {
            auto precision = v ? CanaryPrecision::fromRawValue(*v) : std::nullopt;
            // Canary defaults to int4, not int8 as Parakeet V3 does.
            return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
        }
        case Repo::styletts2:
            // "all" and the three bucket names pick wider or per-bucket sets. Any other value,
            // including none, gives the default list, copied into a NameSet.
            if (v == "all") return StyleTTS2::allModels();
            if (v == "t64") return StyleTTS2::bucketModels(64);
            if (v == "t128") return StyleTTS2::bucketModels(128);
            if (v == "t256") return StyleTTS2::bucketModels(256);
            return NameSet(StyleTTS2::requiredModels.begin(), StyleTTS2::requiredModels.end());
        case Repo::supertonic3: return Supertonic3::requiredFiles(v);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(v);
        case Repo::warbleMicro:
        case Repo::warbleNano: return Warble::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            // Only the exact variant "extended" changes the output capacity.
            if (v == "extended") return ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended);
            return ChatterboxNano::requiredModels();
    }
    // Reached only for a Repo value outside the listed cases, and returns an empty set.
    return {};
}

}  // namespace ModelNames
}  // namespace sonavex
