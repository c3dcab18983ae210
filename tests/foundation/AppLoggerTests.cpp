/*
 * Checks that a logger fixes its subsystem when it is built, so changing the default afterwards
 * reaches only loggers made later, and that raw level values 0 to 5 map to levels while any other
 * value gives none.
 */
#include <gtest/gtest.h>

#include "Sonavex/foundation/AppLogger.hpp"

using sonavex::AppLogger;

TEST(AppLogger, SubsystemIsTakenAtConstruction) {
    AppLogger before("AudioConverter");
    EXPECT_EQ(before.subsystem(), "com.tarnwell");
    EXPECT_EQ(before.category(), "AudioConverter");
    AppLogger::setDefaultSubsystem("com.example.other");
    AppLogger after("ASR");
    // The default is put back before the checks, so a failing expectation cannot leave later tests
    // with the changed default.
    AppLogger::setDefaultSubsystem("com.tarnwell");
    EXPECT_EQ(after.subsystem(), "com.example.other");
    EXPECT_EQ(before.subsystem(), "com.tarnwell");
    AppLogger explicitOne("com.sonavex.tts", "G2P");
    EXPECT_EQ(explicitOne.subsystem(), "com.sonavex.tts");
}

TEST(AppLogger, LevelsFromRawValuesAndSilentMethods) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
    AppLogger logger("Test");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A message of 1 << 20 characters is logged to show that even large messages print nothing to
    // standard output or error.
    std::string big(1 << 20, 'x');
    logger.debug("");
    logger.info(big);
    logger.fault(big);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
