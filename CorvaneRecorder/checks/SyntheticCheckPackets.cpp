#include "CorvaneRecorder/checks/SyntheticCheck.hpp"

namespace corvane::checks {

// STUB until the core checks land in this branch: the synthetic check runs the core checks' two native microphone
// packet checks here (CoreChecks::testNativeMicrophonePacketsFollowFormatChangesAndHostTime, then
// CoreChecks::testNativeMicrophonePacketsRejectInvalidClocksAndLateData). Replace this body with those two calls when
// they are merged.
void SyntheticCheck::nativeMicrophonePacketChecks() {}

}  // namespace corvane::checks
