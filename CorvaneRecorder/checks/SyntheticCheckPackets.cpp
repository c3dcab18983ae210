#include "CorvaneRecorder/checks/CoreChecks.hpp"
#include "CorvaneRecorder/checks/SyntheticCheck.hpp"

namespace corvane::checks {

// The core checks' two native microphone packet checks; a failed expectation ends the process, as in the core checks.
void SyntheticCheck::nativeMicrophonePacketChecks() {
    CoreChecks::testNativeMicrophonePacketsFollowFormatChangesAndHostTime();
    CoreChecks::testNativeMicrophonePacketsRejectInvalidClocksAndLateData();
}

}  // namespace corvane::checks
