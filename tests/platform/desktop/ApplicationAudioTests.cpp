// How the sound server's playback streams become shareable applications, and which stream of an application is
// captured. Stream properties are outside input: a process id must be plain decimal.
#include <gtest/gtest.h>

#include "Platform/desktop/ApplicationAudio.hpp"
#include "Platform/desktop/PulseAudio.hpp"

namespace platform::desktop {
namespace {

PulseSinkInput input(std::uint32_t index, std::optional<std::uint32_t> client,
                     std::map<std::string, std::string> properties, bool corked = false) {
    return PulseSinkInput{index, client, corked, std::move(properties)};
}

TEST(ApplicationAudio, ProcessIdentifiersAreStrictlyDecimal) {
    const std::vector<std::pair<std::string, std::optional<pid_t>>> cases{
        {"4242", 4242},      {"1", 1},           {"2147483647", 2147483647}, {"007", 7},
        {"", std::nullopt},  {"0", std::nullopt}, {"-5", std::nullopt},      {"+5", std::nullopt},
        {" 42", std::nullopt}, {"42 ", std::nullopt}, {"4.2", std::nullopt}, {"0x10", std::nullopt},
        {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt}, {"\xd9\xa3", std::nullopt},
        {std::string("42\0" "7", 4), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseProcessIdentifier(text), expected) << "'" << text << "'";
}

TEST(ApplicationAudio, ShareableApplicationsAreTheClientsThatPlay) {
    const std::vector<PulseSinkInput> inputs{
        input(3, 10, {{"application.process.id", "4242"}, {"application.name", "Meet"}, {"application.id", "com.example.meet"}}),
        // A second stream of the same process is the same application.
        input(5, 11, {{"application.process.id", "4242"}, {"application.name", "Meet helper"}}),
        // No application id: the binary stands in for it; a pid that is not decimal names no process.
        input(6, 12, {{"application.process.id", "12abc"}, {"application.process.binary", "player"}}),
        input(7, 12, {{"application.process.binary", "player"}}),
        // A module's stream has neither client nor process: no application.
        input(8, std::nullopt, {{"application.name", "loopback"}}),
    };
    const std::vector<ShareableApplication> expected{
        {4242, "com.example.meet", "Meet"},
        {0, "player", "player"},
    };
    EXPECT_EQ(shareableApplications(inputs), expected);
}

TEST(ApplicationAudio, TheNewestPlayingStreamOfTheApplicationIsCaptured) {
    const std::map<std::string, std::string> meet{{"application.process.id", "4242"}, {"application.id", "com.example.meet"}};
    const std::map<std::string, std::string> other{{"application.process.id", "77"}, {"application.id", "com.example.meet"}};
    struct Case {
        const char* name;
        std::vector<PulseSinkInput> inputs;
        ShareableApplication application;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases{
        {"newest playing", {input(3, 1, meet), input(9, 1, meet), input(12, 1, meet, true), input(15, 2, other)},
         {4242, "com.example.meet", "Meet"}, 9},
        {"all paused: the newest", {input(3, 1, meet, true), input(4, 1, meet, true)}, {4242, std::nullopt, ""}, 4},
        {"same bundle, other process: not ours", {input(15, 2, other)}, {4242, "com.example.meet", "Meet"},
         std::nullopt},
        {"no process: by bundle", {input(15, 2, other), input(16, 3, {{"application.id", "com.example.meet"}})},
         {0, "com.example.meet", "Meet"}, 16},
        {"no process and no bundle matches nothing", {input(16, 3, {})}, {0, std::nullopt, ""}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(newestSinkInput(c.inputs, c.application), c.expected) << c.name;
}

}  // namespace
}  // namespace platform::desktop
