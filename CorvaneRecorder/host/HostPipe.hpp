#pragma once
// Framing of the newline-delimited JSON pipe to the supervising host: the event writer, the line splitter with its
// size limit, command decoding and the standard-input reader.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

/// Command lines of this many bytes or more are dropped.
inline constexpr std::size_t kCommandLineLimit = 32'000'000;
/// Command lines nested deeper than this (objects and arrays, the command object itself being level 1) are dropped.
inline constexpr std::size_t kCommandNestingLimit = 512;

/// One event as it goes on the wire: compact JSON with sorted keys, the solidus escaped as "\/", and a line feed.
/// Empty when the event cannot be serialised (not an object, or a non-finite number anywhere in it).
std::optional<std::string> encodeEventLine(const nlohmann::json& event);

/// Writes whole event lines to one descriptor. Writers on several threads never interleave: one lock is held
/// around each complete write, which loops over short writes and interruptions. A reader that has gone away
/// (EPIPE) only makes the write fail; the process ignores SIGPIPE (see `ignoreBrokenPipeSignal`).
class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    /// False when the event was dropped or could not be written whole.
    bool write(const nlohmann::json& event);
    bool writeLine(std::string_view line);

    /// Takes the lock and never gives it back: used right before the process ends at once, so that no other
    /// thread is cut off in the middle of a line.
    void lockForever();

    /// Writes to `fd` from now on and returns the descriptor written to before. Tests point `emit` at a pipe of
    /// their own this way and read the events in-process.
    int redirect(int fd);

    /// The writer on standard output that `emit` uses.
    static EventWriter& standardOutput();

private:
    int fd_;
    std::mutex mutex_;
};

/// Makes writes to a closed pipe fail with EPIPE instead of killing the process.
void ignoreBrokenPipeSignal();

/// Splits a byte stream into lines without their terminator ("\n", or "\r\n"). A line of `limit` bytes or more is
/// dropped as it streams past: at most `limit` bytes of it are ever held.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = kCommandLineLimit) : limit_(limit) {}

    /// Feeds bytes; calls `onLine` for each complete line that is short enough.
    void feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine);
    /// End of input: the last line when it had no terminator (and is short enough).
    std::optional<std::string> finish();

private:
    void appendSegment(std::string_view segment, bool terminated, const std::function<void(std::string&&)>& onLine);
    void startDiscarding();

    std::size_t limit_;
    std::string buffer_;
    bool discarding_ = false;
};

/// Decodes one command line: valid UTF-8 holding one JSON object nested at most `kCommandNestingLimit` deep.
/// Anything else gives no value.
std::optional<nlohmann::json> decodeCommandLine(std::string_view line);

/// Reads commands from a descriptor on a thread of its own. Each decoded command is passed to `deliver`, which
/// must return only once the command was handled, so commands run one at a time in the order of their lines.
/// At end of input (or a read error) `onEnd` runs on the reader thread.
class CommandReader {
public:
    using Deliver = std::function<void(nlohmann::json&&)>;

    /// Starts a detached reader thread.
    static std::thread::id start(int fd, Deliver deliver, std::function<void()> onEnd);
    /// The reader loop itself, on the calling thread; returns after `onEnd` ran.
    static void run(int fd, const Deliver& deliver, const std::function<void()>& onEnd);
};

/// End of the host's input: ends the process at once with status 1, no event, no clean-up.
[[noreturn]] void endProcessOnEndOfInput();

}  // namespace corvane
