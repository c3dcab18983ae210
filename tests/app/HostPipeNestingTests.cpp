// A command line nested deeper than the pipe's bound is dropped before anything walks or copies it, so no line can
// exhaust a thread's stack.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostPipe.hpp"
#include "tests/host/HostHarness.hpp"

using corvane::decodeCommandLine;
using corvane::kCommandNestingLimit;
using corvane::host::RecorderProcess;

namespace {
// {"command":"notice","x":{"a":{"a":...}}} with `depth` levels in all (the command object is level 1).
std::string nestedNotice(std::size_t depth) {
    std::string line = "{\"command\":\"notice\",\"x\":";
    for (std::size_t i = 2; i < depth; ++i) line += "{\"a\":";
    line += "{}";
    line += std::string(depth - 1, '}');
    return line;
}
}  // namespace

TEST(HostPipeNesting, DeepLinesAreDroppedAndTheRecorderKeepsRunning) {
    // Arrays count like objects; brackets inside strings do not count at all.
    const std::string deepArray = "{\"command\":\"notice\",\"x\":" + std::string(kCommandNestingLimit, '[') +
                                  std::string(kCommandNestingLimit, ']') + "}";
    const std::string bracketsInText = "{\"command\":\"notice\",\"message\":\"" + std::string(100'000, '{') + "\\\"[\"}";
    struct Case {
        std::string line;
        bool accepted;
    };
    const Case cases[] = {{nestedNotice(kCommandNestingLimit), true},
                          {nestedNotice(kCommandNestingLimit + 1), false},
                          {deepArray, false},
                          {bracketsInText, true},
                          {nestedNotice(100'000), false}};
    for (const auto& c : cases)
        EXPECT_EQ(decodeCommandLine(c.line).has_value(), c.accepted) << c.line.substr(0, 60) << " … " << c.line.size();

    // The line that used to end the recorder with a stack overflow on its main thread.
    RecorderProcess recorder;
    ASSERT_TRUE(recorder.sendRaw(nestedNotice(100'000) + "\n"));
    recorder.send({{"command", "quit"}});
    EXPECT_EQ(recorder.nextEvent(), (nlohmann::json{{"event", "exit"}}));
    EXPECT_EQ(recorder.waitForExit(), 0);
}
