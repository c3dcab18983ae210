// The checks of a desktop hand-off request before anything runs: the whole request, its images in strict Base64.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostProtocol.hpp"

using corvane::host::Command;
using corvane::host::OpenDesktopCommand;
using nlohmann::json;

// The valid request shows what still passes: an empty prompt, and a screenshot with empty data and
// an extra key. Images keep their order, so "aGk=" decodes to "hi" and the empty string stays
// empty.
TEST(DesktopRequest, EveryKeyIsCheckedAndTheImagesAreDecodedInOrder) {
    const json valid = {{"command", "open-desktop"},
                        {"recapId", "r1"},
                        {"url", "codex://chat?x=1"},
                        {"requestID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
                        {"prompt", ""},
                        {"client", "ChatGPT"},
                        {"screenshots", json::array({{{"data", "aGk="}}, {{"data", ""}, {"note", "x"}}})}};
    const auto request = OpenDesktopCommand::from(Command(valid)).validated();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->destination, corvane::RecapDestination::chatgpt);
    EXPECT_EQ(request->requestID, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");  // as received
    EXPECT_EQ(request->images, (std::vector<std::string>{"hi", ""}));

    // Each refusal changes exactly one key of the valid request, so a failure points to that key
    // alone. A null value means the key is removed, which checks that prompt and screenshots are
    // required.
    const std::pair<const char*, json> refusals[] = {
        {"url", "not a url with spaces"},
        {"url", "https://example.com"},
        {"url", 5},
        {"requestID", "E621E1F8C36C495A93FC0C247A3E6E5F"},
        {"requestID", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"},
        {"client", "claude"},
        {"client", "Claude desktop"},
        {"prompt", nullptr},
        {"recapId", 7},
        {"screenshots", json::array({{{"data", 5}}})},
        {"screenshots", json::object()},
        {"screenshots", nullptr},
    };
    for (const auto& [key, value] : refusals) {
        json command = valid;
        if (value.is_null())
            command.erase(key);
        else
            command[key] = value;
        EXPECT_FALSE(OpenDesktopCommand::from(Command(command)).validated()) << key << " = " << value.dump();
    }
}
