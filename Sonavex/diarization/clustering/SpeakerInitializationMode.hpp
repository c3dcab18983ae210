#pragma once

namespace sonavex {

// How known speakers are loaded into a speaker manager when one with the same id is already stored (see
// SpeakerManager::initializeKnownSpeakers).
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonavex
