// Switching the transcription mode: the models load (and, for Frontier, download) off the main thread while the
// controller sits in "loading" with the overlay locked; the switch ends in "idle" with the new mode saved, or with
// the old one kept and a warning.
#include <exception>

#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

std::string transcriptionModeDisplayName(TranscriptionMode mode) {
    return mode == TranscriptionMode::frontier ? "Frontier · Canary v2" : "Standard · Parakeet v3";
}

void AppController::changeTranscriptionMode(TranscriptionMode mode) {
    if (!phases::canStart(phase()) || !speech) return;
    const std::string name = transcriptionModeDisplayName(mode);
    setPhase(Phase::loading);
    if (overlay) {
        overlay->lockProject(true);
        overlay->setTranscriptionMode(speech->mode(), true,
                                      "Preparing " + name +
                                          ". The first download and load can take several minutes. Start is "
                                          "unavailable until it finishes.");
        overlay->update("Loading transcription model…", "Preparing " + name + ".", std::nullopt, false, false, false);
    }

    // The switch holds the controller and the processor until it has ended.
    auto self = shared_from_this();
    auto processor = speech;
    auto work = [self, processor, mode, name] {
        bool failed = false;
        try {
            processor->reset();
            processor->setMode(mode, true);
        } catch (...) {
            failed = true;
        }
        self->mainLoop()->post([self, processor, mode, name, failed] {
            if (!failed) {
                self->defaults().setString("transcriptionMode", std::string(mode.rawValue()));
                if (self->overlay) {
                    self->overlay->setTranscriptionMode(mode, false, std::nullopt);
                    self->overlay->update("Ready", name + " is active.", std::nullopt, true, false, false);
                }
            } else {
                const std::string failure = "Could not enable Frontier. " +
                                            transcriptionModeDisplayName(processor->mode()) +
                                            " is active. Check the connection and 5 GB free on "
                                            "this computer, then retry.";
                if (self->overlay) {
                    self->overlay->setTranscriptionMode(processor->mode(), false, failure);
                    self->overlay->update("Model change failed", failure, std::nullopt, true, false, false);
                }
                emit(host::events::warning("transcription-model-change-failed"));
            }
            self->setPhase(Phase::idle);
            if (self->overlay) self->overlay->lockProject(false);
        });
    };
    runInBackground(std::move(work));
}

}  // namespace corvane
