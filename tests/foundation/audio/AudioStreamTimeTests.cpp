// A write whose time cannot be placed on the stream (not a number, infinite, or beyond any sample index) is refused
// and leaves the stream as it was; it used to count as time 0 and drop what was buffered.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonavex/foundation/AudioStream.hpp"

using sonavex::AudioStream;
using sonavex::AudioStreamError;

TEST(AudioStreamTime, UnplaceableTimesAreRefusedAndChangeNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double time : {std::nan(""), inf, -inf, 1e300, -1e300}) {
        AudioStream stream(2.0, std::nullopt, 0, sonavex::AudioStreamChunkingStrategy::useFixedSkip,
                           sonavex::AudioStreamStartupStrategy::waitForFullChunk);
        std::vector<float> first(15'000);
        for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<float>(i + 1);
        stream.write(first);
        const double startBefore = stream.bufferStartTime();

        try {
            stream.write(std::vector<float>(1'600, -1.0f), time);
            ADD_FAILURE() << time << ": accepted";
        } catch (const AudioStreamError& e) {
            EXPECT_EQ(e.kind(), AudioStreamError::Kind::invalidTime) << time;
        }
        EXPECT_EQ(stream.bufferStartTime(), startBefore) << time;

        // The buffered samples are all still there, in order: 17,000 more make the first full chunk.
        stream.write(std::vector<float>(17'000, 0.5f));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << time;
        EXPECT_EQ(chunk->chunkStartTime, 0.0) << time;
        EXPECT_EQ(std::vector<float>(chunk->chunk.begin(), chunk->chunk.begin() + 15'000), first) << time;
        EXPECT_EQ(chunk->chunk[15'000], 0.5f) << time;
    }
}
