#include "CorvaneRecorder/host/HostPipe.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/text/Unicode.hpp"

namespace corvane {
namespace {

// A value the host could not read back exactly: JSON has no spelling for NaN or the infinities.
bool holdsNonFiniteNumber(const nlohmann::json& root) {
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) {
            if (!std::isfinite(value->get<double>())) return true;
        } else if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> encodeEventLine(const nlohmann::json& event) {
    if (!event.is_object() || holdsNonFiniteNumber(event)) return std::nullopt;
    // Keys come out sorted: the object type keeps them in a std::map. Malformed UTF-8 in a text is replaced
    // rather than failing the whole event, as the host only ever sees valid text.
    const std::string compact = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string line;
    line.reserve(compact.size() + 8);
    // A solidus can only stand inside a string in serialised JSON (and 0x2F never occurs inside a multi-byte
    // UTF-8 sequence), so escaping every one of them byte by byte is exact.
    for (char c : compact) {
        if (c == '/') line += '\\';
        line += c;
    }
    line += '\n';
    return line;
}

bool EventWriter::write(const nlohmann::json& event) {
    const auto line = encodeEventLine(event);
    return line && writeLine(*line);
}

bool EventWriter::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written > 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor the host left non-blocking: wait until the pipe has room again.
            pollfd waiter{fd_, POLLOUT, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;  // EPIPE and other failures: the host cannot be reached; the event is lost.
    }
    return true;
}

void EventWriter::lockForever() { mutex_.lock(); }

int EventWriter::redirect(int fd) {
    std::lock_guard lock(mutex_);
    return std::exchange(fd_, fd);
}

EventWriter& EventWriter::standardOutput() {
    // Never destroyed: threads may still emit while the process winds down.
    static EventWriter* const writer = new EventWriter(STDOUT_FILENO);
    return *writer;
}

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

void emit(const nlohmann::json& event) { EventWriter::standardOutput().write(event); }

void LineSplitter::startDiscarding() {
    discarding_ = true;
    std::string().swap(buffer_);  // give the memory back, not just the length
}

void LineSplitter::appendSegment(std::string_view segment, bool terminated,
                                 const std::function<void(std::string&&)>& onLine) {
    if (!discarding_) {
        const std::size_t total = buffer_.size() + segment.size();
        // The content may be at most limit-1 bytes; one more byte is allowed only when it is the '\r' of a "\r\n"
        // terminator, which is known once the line feed arrives.
        const bool tooLong = total > limit_ ||
                             (total == limit_ && (segment.empty() ? buffer_.back() : segment.back()) != '\r');
        if (tooLong) {
            startDiscarding();
        } else {
            buffer_.append(segment);
        }
    }
    if (!terminated) return;
    if (discarding_) {
        discarding_ = false;
        return;
    }
    std::string line;
    line.swap(buffer_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= limit_) return;
    onLine(std::move(line));
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine) {
    while (!bytes.empty()) {
        const auto* newline = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (newline == nullptr) {
            appendSegment(bytes, false, onLine);
            return;
        }
        const std::size_t length = static_cast<std::size_t>(newline - bytes.data());
        appendSegment(bytes.substr(0, length), true, onLine);
        bytes.remove_prefix(length + 1);
    }
}

std::optional<std::string> LineSplitter::finish() {
    if (discarding_ || buffer_.empty()) {
        discarding_ = false;
        std::string().swap(buffer_);
        return std::nullopt;
    }
    std::string line;
    line.swap(buffer_);
    if (line.size() >= limit_) return std::nullopt;
    return line;
}

namespace {
// True when objects and arrays nest at most `limit` deep; brackets inside strings do not count. Checked on the raw
// bytes, before the parser builds anything that a later copy or destruction would walk recursively.
bool nestsAtMost(std::string_view line, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}
}  // namespace

std::optional<nlohmann::json> decodeCommandLine(std::string_view line) {
    if (!platform::text::isValidUtf8(line)) return std::nullopt;
    if (!nestsAtMost(line, kCommandNestingLimit)) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // also the parser's "discarded" value on a syntax error
    return value;
}

void CommandReader::run(int fd, const Deliver& deliver, const std::function<void()>& onEnd) {
    LineSplitter splitter;
    const auto onLine = [&](std::string&& line) {
        if (auto command = decodeCommandLine(line)) deliver(std::move(*command));
    };
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd, POLLIN, 0};
            ::poll(&waiter, 1, -1);
            continue;
        }
        if (got <= 0) break;
        splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)), onLine);
    }
    if (auto last = splitter.finish()) onLine(std::move(*last));
    onEnd();
}

std::thread::id CommandReader::start(int fd, Deliver deliver, std::function<void()> onEnd) {
    std::thread reader([fd, deliver = std::move(deliver), onEnd = std::move(onEnd)] { run(fd, deliver, onEnd); });
    const auto id = reader.get_id();
    // Detached, not joined: a blocking read of standard input cannot be interrupted, so it outlives every owner.
    reader.detach();
    return id;
}

void endProcessOnEndOfInput() {
    // Hold the writer so no event line is cut off, then leave without running any clean-up.
    EventWriter::standardOutput().lockForever();
    ::_exit(1);
}

}  // namespace corvane
