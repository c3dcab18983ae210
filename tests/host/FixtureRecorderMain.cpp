// corvane-recorder-fixtures: the recorder with the test fixtures' model kernels registered (synthetic Parakeet,
// Sortformer and scripted Canary), so process tests can run its model-backed check modes over synthetic models served
// by a loopback hub. The recorder itself never registers test kernels.
#include "CorvaneRecorder/App.hpp"
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    corvane::testsupport::registerSpeechKernels();
    return corvane::CorvaneMain::main(argc, argv);
}
