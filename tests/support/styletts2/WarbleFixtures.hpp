#pragma once
// Warble fixture bundles: an encoder whose prior mean is the token id / 1000 (log-deviation 0) and whose durations
// are scripted, and synthesizers of every frame bucket whose audio is the latent's channel 0, 256 samples per frame,
// for the whole bucket. With noise scale 0 the audio therefore follows m_p.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonavex::testsupport::warble {

// The variant folder's nine bundles, with `channels` latent channels (192 micro, 128 nano).
void writeVariantFolder(const std::filesystem::path& folder, int channels);
// Frames per real token, repeated over the tokens; the default gives every token 2 frames.
void setTokenFrames(std::vector<float> frames);
// The last y_mask the synthesizer saw (its length is the bucket), and the z_p.
std::vector<float> lastYMask();
std::vector<float> lastLatent();

}  // namespace sonavex::testsupport::warble
