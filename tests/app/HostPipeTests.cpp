// The pipe's framing: event encoding, whole lines from many threads, the line splitter's size limit and command
// decoding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostPipe.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"

using corvane::decodeCommandLine;
using corvane::encodeEventLine;
using corvane::EventWriter;
using corvane::LineSplitter;
using nlohmann::json;

// Keys come out sorted, with no spaces, an escaped solidus, an escaped newline inside the string
// and a single newline at the end.
TEST(EventEncoding, SortedCompactEscapedAndOneLine) {
    const json event = {{"event", "transcript"},
                        {"application", "Zoom/Meet"},
                        {"names", {{"Speaker 2", "B"}, {"Speaker 1", "A"}}},
                        {"warnings", {"line one\nline two"}}};
    const auto line = encodeEventLine(event);
    ASSERT_TRUE(line);
    // "Speaker 1" precedes "Speaker 2" even though the source lists them the other way round, so
    // nested objects are sorted as well.
    EXPECT_EQ(*line,
              "{\"application\":\"Zoom\\/Meet\",\"event\":\"transcript\",\"names\":{\"Speaker 1\":\"A\",\"Speaker "
              "2\":\"B\"},\"warnings\":[\"line one\\nline two\"]}\n");
    // Escaping changes only the spelling: parsing the line gives back the original value.
    EXPECT_EQ(json::parse(*line), event);  // the escaped solidus reads back as a solidus
}

TEST(EventEncoding, NonFiniteNumbersAndNonObjectsAreDropped) {
    // A non-finite number anywhere, even nested inside an array, drops the whole event.
    EXPECT_FALSE(encodeEventLine(json{{"event", "screenshot"}, {"seconds", std::nan("")}}));
    EXPECT_FALSE(encodeEventLine(json{{"event", "x"}, {"list", {1.0, INFINITY}}}));
    // Only objects are events; a top-level array is refused.
    EXPECT_FALSE(encodeEventLine(json::array({1, 2})));
    // A huge but finite double is still encoded.
    EXPECT_TRUE(encodeEventLine(json{{"event", "x"}, {"seconds", 1e300}}));
}

TEST(EventEncoding, MalformedUtf8IsRepairedNotFatal) {
    const auto line = encodeEventLine(json{{"event", "x"}, {"text", std::string("a\xff" "b")}});
    ASSERT_TRUE(line);
    // The invalid byte 0xff becomes U+FFFD, the replacement character, and the surrounding text is
    // kept.
    EXPECT_EQ(json::parse(*line)["text"], "a\xEF\xBF\xBD" "b");
}

TEST(EventWriter, EventsFromManyThreadsArriveAsWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EventWriter writer(fds[1]);
    constexpr int threads = 8, perThread = 40;
    // Larger than the pipe's atomic write size, so only the writer's lock keeps lines apart.
    const std::string payload(70000, 'x');
    std::string received;
    // The reader drains the pipe while the writers run, otherwise they would block once the pipe
    // buffer fills; read returns 0 only after the write end is closed.
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, got);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                EXPECT_TRUE(writer.write(json{{"event", "warning"}, {"code", payload}, {"thread", t}, {"i", i}}));
        });
    // Every writer is joined before the write end is closed, so the reader reaches end of file
    // only after the last line.
    for (auto& w : writers) w.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // next[t] is the index expected for thread t's next line, so any reordering within one thread
    // fails the check.
    std::vector<int> next(threads, 0);
    std::size_t lines = 0, start = 0;
    // Cuts the received bytes at each newline and parses each piece; a torn or interleaved line
    // would fail to parse or carry the wrong payload.
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        const auto event = json::parse(received.substr(start, end - start));
        ASSERT_EQ(event["code"], payload);
        const int t = event["thread"];
        EXPECT_EQ(event["i"], next[t]++);  // each thread's events stay in its order
    }
    // All bytes were used up by whole lines, so nothing trails after the last newline.
    EXPECT_EQ(start, received.size());
    // 8 threads times 40 events gives 320 lines.
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
}

TEST(EventWriter, ClosedReaderFailsTheWriteWithoutKillingTheProcess) {
    // With SIGPIPE ignored, writing to a pipe with no reader returns an error instead of ending
    // the process.
    corvane::ignoreBrokenPipeSignal();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EventWriter writer(fds[1]);
    EXPECT_FALSE(writer.write(json{{"event", "ready"}}));
    ::close(fds[1]);
}

namespace {
// Feeds the chunks to a fresh splitter and collects each finished line; if `finish` is set,
// whatever the splitter still holds is added with an "<eof>" prefix, so it can be told apart from
// terminated lines.
std::vector<std::string> split(std::size_t limit, const std::vector<std::string>& chunks, bool finish = true) {
    LineSplitter splitter(limit);
    std::vector<std::string> lines;
    for (const auto& c : chunks) splitter.feed(c, [&](std::string&& l) { lines.push_back(std::move(l)); });
    if (finish)
        if (auto last = splitter.finish()) lines.push_back("<eof>" + *last);
    return lines;
}
}  // namespace

TEST(LineSplitter, TerminatorsChunkingAndTheLastLine) {
    using V = std::vector<std::string>;
    // "\r\n" and "\n" both end a line, an empty line is kept, and the unterminated "c" only comes
    // out through finish.
    EXPECT_EQ(split(100, {"a\nb\r\n\nc"}), (V{"a", "b", "", "<eof>c"}));
    // A "\r" at the end of one chunk and the "\n" at the start of the next still make a single
    // CRLF terminator.
    EXPECT_EQ(split(100, {"ab", "c\r", "\nd\n"}), (V{"abc", "d"}));
    EXPECT_EQ(split(100, {"a\rb\n"}), (V{"a\rb"}));  // a lone carriage return is content
    // A terminated final line leaves nothing for finish, so no "<eof>" entry appears.
    EXPECT_EQ(split(100, {"x\n"}), (V{"x"}));
}

TEST(LineSplitter, LinesAtTheLimitAreDroppedAndTheNextOneIsKept) {
    using V = std::vector<std::string>;
    const std::size_t limit = 8;
    const std::string under(7, 'u'), at(8, 'a'), over(20, 'o');
    // With a limit of 8, seven bytes pass and eight are dropped: a line must be shorter than the
    // limit.
    EXPECT_EQ(split(limit, {under + "\n" + at + "\nnext\n"}), (V{under, "next"}));
    // An oversized line split across chunks is dropped whole, and the splitter recovers at the
    // next newline.
    EXPECT_EQ(split(limit, {over.substr(0, 5), over.substr(5), "\nnext\n"}), (V{"next"}));
    // "\r\n" does not count: seven bytes of content plus the terminator are under the limit.
    EXPECT_EQ(split(limit, {under + "\r", "\n"}), (V{under}));
    // The same holds when the CRLF arrives in one chunk.
    EXPECT_EQ(split(limit, {under + "\r\n"}), (V{under}));
    // Eight bytes that end in '\r' without a line feed are content: dropped.
    EXPECT_EQ(split(limit, {under + "\r", "z\nnext\n"}), (V{"next"}));
    // An oversized last line without terminator is dropped too.
    EXPECT_EQ(split(limit, {"ok\n" + over}), (V{"ok"}));
}

TEST(CommandDecoding, OnlyUtf8JsonObjectsAreCommands) {
    // Only a single, complete, valid-UTF-8 JSON object decodes as a command.
    EXPECT_TRUE(decodeCommandLine(R"({"command":"quit"})"));
    EXPECT_TRUE(decodeCommandLine(R"({"command":"notice","message":"Grüße"})"));
    // These are refused: empty text, non-object JSON, a truncated object, two objects, an invalid
    // byte inside a string and a stray lead byte after the object.
    for (const std::string line : {"", "[1,2]", "\"quit\"", "42", "null", "{\"command\":", "{} {}",
                                   "{\"command\":\"quit\",\"x\":\"\xff\"}", "{\"command\":\"quit\"}\xc3"})
        EXPECT_FALSE(decodeCommandLine(line)) << line;
}

TEST(HostProtocol, CatalogueNamesRoundTripInDispatchOrder) {
    using namespace corvane::host;
    // The catalogue is in dispatch order, starting at "control" and ending at "quit".
    const auto& names = allCommandNames();
    EXPECT_EQ(rawValue(names.front()), "control");
    EXPECT_EQ(rawValue(names.back()), "quit");
    for (auto name : names) EXPECT_EQ(commandNameFromRawValue(rawValue(name)), name);
    // Lookup is case-sensitive.
    EXPECT_FALSE(commandNameFromRawValue("Quit"));
    for (auto action : allControlActions()) EXPECT_EQ(controlActionFromRawValue(rawValue(action)), action);
    EXPECT_EQ(rawValue(allControlActions().back()), "status");
}

TEST(HostProtocol, MistypedKeysReadAsAbsent) {
    using namespace corvane::host;
    // "available" holds a string rather than a boolean, so it reads as absent and leaves the field
    // true; the integral double 2.0 reads as 2.
    const Command capacity(json{{"command", "recap-capacity"}, {"available", "no"}, {"pending", 2.0}});
    const auto c = RecapCapacityCommand::from(capacity);
    EXPECT_TRUE(c.available);
    EXPECT_EQ(c.pending, 2);
    // A boolean, or a double with a fraction such as 2.5, is not an integer, so pending falls back
    // to 0.
    EXPECT_EQ(RecapCapacityCommand::from(Command(json{{"pending", true}})).pending, 0);
    EXPECT_EQ(RecapCapacityCommand::from(Command(json{{"pending", 2.5}})).pending, 0);

    const Command desktop(json{{"command", "open-desktop"},
                               {"requestId", "lower-case key"},
                               {"screenshots", json::array({json{{"data", "QUJD"}}, json{{"data", 1}}})}});
    // The "requestId" entry leaves requestID empty, and a screenshot whose data is a number
    // becomes an empty slot beside the string one.
    const auto d = OpenDesktopCommand::from(desktop);
    EXPECT_FALSE(d.requestID);
    ASSERT_TRUE(d.screenshotData);
    EXPECT_EQ((*d.screenshotData)[0], "QUJD");
    EXPECT_FALSE((*d.screenshotData)[1]);
    // A screenshots array with no objects in it yields no screenshot list at all.
    EXPECT_FALSE(OpenDesktopCommand::from(Command(json{{"screenshots", json::array({1})}})).screenshotData);
    // A non-string command value gives no name.
    EXPECT_FALSE(Command(json{{"command", 5}}).name());
}

TEST(HostProtocol, EventBuildersMatchTheCatalogue) {
    using namespace corvane::host::events;
    EXPECT_EQ(*encodeEventLine(desktopOpenedDelivered("R1")),
              "{\"delivered\":true,\"event\":\"desktop-opened\",\"ok\":true,\"recapId\":\"R1\"}\n");
    EXPECT_EQ(*encodeEventLine(controlReply("7", json{{"ok", true}})),
              "{\"event\":\"control-reply\",\"requestId\":\"7\",\"result\":{\"ok\":true}}\n");
    // The plain diagnostic has two keys, and passing true adds screenAllowed.
    EXPECT_EQ(captureDiagnostic("x").size(), 2u);
    EXPECT_EQ(captureDiagnostic("application-audio-connected", true)["screenAllowed"], true);
    // A Check with only mode and ok set encodes just those fields plus the event name.
    Check check;
    check.mode = "--models";
    check.ok = true;
    EXPECT_EQ(*encodeEventLine(corvane::host::events::check(check)),
              "{\"event\":\"check\",\"mode\":\"--models\",\"ok\":true}\n");
    EXPECT_EQ(recapAction(RecapAction::remove, "a")["event"], "recap-remove");
}
