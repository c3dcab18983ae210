// corvane-recorder-fixtures: the recorder with the test fixtures' model kernels registered (synthetic Parakeet,
// Sortformer and scripted Canary, and the encoder that reads designed meeting speech), so process tests can run its
// model-backed check modes over synthetic models. Its speech synthesizer speaks the designed meeting voices; with
// CORVANE_TEST_SPEECH=one-voice both languages share the low voice. The recorder itself never registers test kernels.
#include "CorvaneRecorder/App.hpp"
#include "Platform/desktop/SpeechSynthesizer.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    corvane::testsupport::registerMeetingKernels();
    corvane::testsupport::DesignedSpeechOptions speech;
    speech.oneVoice = platform::env::get("CORVANE_TEST_SPEECH") == "one-voice";
    platform::desktop::SpeechSynthesizer::installBackend(corvane::testsupport::designedMeetingSpeech(speech));
    return corvane::CorvaneMain::main(argc, argv);
}
