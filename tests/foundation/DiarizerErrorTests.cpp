/*
 * Checks the text each DiarizerError factory produces. processingFailed puts its detail after
 * "Processing failed: ", what() carries the same message, and kind() reports the factory's kind.
 */
#include <gtest/gtest.h>

#include "Sonavex/foundation/DiarizerError.hpp"

using sonavex::DiarizerError;

TEST(DiarizerError, Descriptions) {
    EXPECT_EQ(DiarizerError::processingFailed("x").description(), "Processing failed: x");
    EXPECT_EQ(std::string(DiarizerError::notInitialized().what()),
              "Diarization system not initialized. Call initialize() first.");
    EXPECT_EQ(DiarizerError::memoryAllocationFailed().description(), "Failed to allocate ANE-aligned memory.");
    EXPECT_EQ(DiarizerError::invalidArrayBounds().description(), "Array bounds exceeded for zero-copy view.");
    EXPECT_EQ(DiarizerError::invalidArrayBounds().kind(), DiarizerError::Kind::invalidArrayBounds);
}
