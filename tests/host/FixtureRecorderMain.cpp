// corvane-recorder-fixtures: the recorder with the test fixtures' model kernels registered (synthetic Parakeet,
// Sortformer and scripted Canary), so process tests can run its model-backed check modes over synthetic models served
// by a loopback hub, and reports ample free disk. The recorder itself never registers test kernels.
#include "CorvaneRecorder/App.hpp"
#include "CorvaneRecorder/FrontierSpeech.hpp"
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    corvane::testsupport::registerSpeechKernels();
    // The synthetic Canary set is a few kilobytes: the download's free-space floor must not depend on the disk of
    // the machine running the tests.
    corvane::FrontierSpeech::replaceDefaultFreeSpace(
        [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; });
    return corvane::CorvaneMain::main(argc, argv);
}
