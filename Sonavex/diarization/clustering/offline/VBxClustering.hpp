#pragma once
// VBx refinement of a warm-start clustering of rho features (frames independent, diagonal across-class variance
// phi from the PLDA psi), the speaker-count constraints that re-cluster with k-means when the refined count falls
// outside the caller's limits, and the resolver of those limits.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/system/Signposter.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/offline/PLDATransform.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);
    bool operator==(const SpeakerCountConstraints&) const = default;
};

class VBxClustering {
public:
    struct Result {
        std::vector<double> gamma;  // N × S, flat by rows
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    struct Arguments {
        const std::vector<double>& features;  // N × D, flat by rows
        int64_t frameCount;
        int64_t dimension;
        const std::vector<double>& phi;
        const std::vector<double>& initialGamma;  // N × S, flat by rows
        int64_t speakerCount;
        int64_t maxIterations;
        double epsilon;
        double Fa;
        double Fb;
        double initSmoothing;
    };

    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform);

    // Warm-start labels are renumbered densely in ascending order (so labels {3, 4} stay two clusters); labels past
    // the last rho row are ignored. Empty input gives the empty output. Rows of unequal length are refused with
    // std::invalid_argument. Otherwise never throws.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const;

    // The iterations themselves. Throws ASRError::processingFailed when N, S or D does not fit 32 bits.
    static Result runVBx(const Arguments& arguments);

    static VBxOutput applyConstraints(const VBxOutput& output,
                                      const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

    const OfflineDiarizerConfig& config() const { return config_; }

private:
    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_{"OfflineVBx"};
    platform::Signposter signposter_{"com.sonavex.diarization", std::string(platform::Signposter::pointsOfInterest)};
};

}  // namespace sonavex
