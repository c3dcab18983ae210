// corvane-recorder-fixtures: the recorder with the test fixtures' model kernels registered (synthetic Parakeet,
// Sortformer and scripted Canary, and the encoder that reads designed meeting speech), so process tests can run its
// model-backed check modes over synthetic models served by a loopback hub, and reports ample free disk. Its speech
// synthesizer speaks the designed meeting voices; with CORVANE_TEST_SPEECH=one-voice both languages share the low
// voice. The recorder itself never registers test kernels.
#include "CorvaneRecorder/app/App.hpp"
#include "CorvaneRecorder/speech/FrontierSpeech.hpp"
#include "Platform/desktop/SpeechSynthesizer.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    corvane::testsupport::registerMeetingKernels();
    // The synthetic Canary set is a few kilobytes: the download's free-space floor must not depend on the disk of
    // the machine running the tests.
    corvane::FrontierSpeech::replaceDefaultFreeSpace(
        [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; });
    corvane::testsupport::DesignedSpeechOptions speech;
    speech.oneVoice = platform::env::get("CORVANE_TEST_SPEECH") == "one-voice";
    platform::desktop::SpeechSynthesizer::installBackend(corvane::testsupport::designedMeetingSpeech(speech));
    return corvane::CorvaneMain::main(argc, argv);
}
