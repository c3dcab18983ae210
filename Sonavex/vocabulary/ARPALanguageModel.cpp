#include "Sonavex/vocabulary/ARPALanguageModel.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

namespace {

const AppLogger& arpaLanguageModelLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Yields the lines of a file one at a time, reading 64 KiB at a time.
class ARPALineReader {
public:
    static constexpr size_t chunkSize = 65536;

    // Only a regular file opens: a device would read until memory runs out and a FIFO would wait for a writer (the
    // open itself does not wait, as it is non-blocking; a regular file reads the same either way).
    explicit ARPALineReader(const std::filesystem::path& file) : path_(file) {
        do {
            fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && static_cast<uintmax_t>(info.st_size) > ARPALanguageModel::maxFileBytes) tooLarge();
    }
    ~ARPALineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Reading stops (readLine returns nothing) once this many bytes have been read, until the limit is raised.
    void limitReading(size_t bytes) { readLimit_ = bytes; }
    bool stoppedAtLimit() const { return stoppedAtLimit_; }

    // The next raw line (without its line feed), or nothing at the end of the file. A line longer than
    // maxLineBytes comes back empty with `overlong` set as soon as it passes the bound; the rest of it is dropped
    // by the following reads, never held. Throws on a read error.
    std::optional<std::string> readLine(bool& overlong) {
        overlong = false;
        while (true) {
            const size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                const size_t begin = start_;
                start_ = newline + 1;
                scanned_ = start_;
                if (skipping_) {  // the end of an overlong line already reported
                    skipping_ = false;
                    continue;
                }
                overlong = newline - begin > ARPALanguageModel::maxLineBytes;
                return overlong ? std::string() : buffer_.substr(begin, newline - begin);
            }
            scanned_ = buffer_.size();
            if (skipping_) start_ = scanned_;
            if (!skipping_ && scanned_ - start_ > ARPALanguageModel::maxLineBytes) {
                skipping_ = true;
                start_ = scanned_;
                overlong = true;
                return std::string();
            }
            if (eof_) break;
            if (total_ >= readLimit_) {
                stoppedAtLimit_ = true;
                return std::nullopt;
            }
            // Returned lines are dropped only before a read, all at once, so each byte moves at most once per
            // chunk: erasing every line from the front made reading quadratic in the lines of a chunk.
            if (start_ > 0) {
                buffer_.erase(0, start_);
                scanned_ -= start_;
                start_ = 0;
            }
            readChunk();
        }
        skipping_ = false;
        if (start_ == buffer_.size()) return std::nullopt;
        std::string last = buffer_.substr(start_);
        buffer_.clear();
        start_ = 0;
        scanned_ = 0;
        return last;
    }

private:
    void readChunk() {
        char chunk[chunkSize];
        ssize_t got;
        do {
            got = ::read(fd_, chunk, sizeof chunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int code = errno;
            throw platform::Error("The file \xE2\x80\x9C" + path_.filename().string() +
                                      "\xE2\x80\x9D couldn\xE2\x80\x99t be read: " + std::strerror(code) + ".",
                                  "POSIX", code);
        }
        if (got == 0) {
            eof_ = true;
        } else {
            // Checked while reading too: the file may have grown since it was opened.
            total_ += static_cast<size_t>(got);
            if (total_ > ARPALanguageModel::maxFileBytes) tooLarge();
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    [[noreturn]] void tooLarge() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw platform::Error("The file \xE2\x80\x9C" + path_.filename().string() +
                                  "\xE2\x80\x9D is larger than " + std::to_string(ARPALanguageModel::maxFileBytes) +
                                  " bytes (256 MiB), the limit for a language model file.",
                              "POSIX", EFBIG);
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
    size_t start_ = 0;    // where the next line begins in buffer_; the bytes before it were returned
    size_t scanned_ = 0;  // end of the bytes of buffer_ already known to hold no line feed
    size_t total_ = 0;    // bytes read so far
    bool eof_ = false;
    bool skipping_ = false;  // within an overlong line
    size_t readLimit_ = SIZE_MAX;
    bool stoppedAtLimit_ = false;
};

// A whole field as strtof reads it in the C locale; a leading blank makes it invalid.
std::optional<float> parseFloat(const std::string& field) {
    if (field.empty() || field[0] == ' ' || field[0] == '\t' || field[0] == '\n' || field[0] == '\v' ||
        field[0] == '\f' || field[0] == '\r') {
        return std::nullopt;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
    char* end = nullptr;
    const float value = strtof_l(field.c_str(), &end, cLocale);
    if (end != field.c_str() + field.size()) return std::nullopt;
    return value;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "\<digits>-grams:", the start of an n-gram section.
bool isSectionHeader(const std::string& line) {
    if (line.size() < 9 || line[0] != '\\' || line.compare(line.size() - 7, 7, "-grams:") != 0) return false;
    const std::string_view digits = std::string_view(line).substr(1, line.size() - 8);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ARPAError::ARPAError(Kind kind, std::string description, std::string path)
    : Error(std::move(description), "Sonavex.ARPAError", 0), kind_(kind), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(const std::string& path) {
    return ARPAError(Kind::cannotOpen, "Cannot open ARPA file: " + path, path);
}

ARPAError ARPAError::notARPA(const std::string& path) {
    return ARPAError(Kind::notARPA,
                     "Not an ARPA language model (no \\data\\ or n-gram section in its first " +
                         std::to_string(ARPALanguageModel::maxPreambleBytes >> 20) + " MiB): " + path,
                     path);
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    ARPALineReader reader(file);
    if (!reader.isOpen()) throw ARPAError::cannotOpen(file.string());
    ARPALanguageModel model;
    std::string section;
    bool overlong = false;
    bool headerSeen = false;
    bool textSeen = false;  // a line that is not blank came before the header
    // Toolkits may write free text before "\data\" (a comment block, "Language model created by ..."), so the header
    // is looked for past such lines; but only within a bounded start, so that whatever file a mistaken path names is
    // refused after reading that much, not read to its end.
    reader.limitReading(maxPreambleBytes);
    while (auto raw = reader.readLine(overlong)) {
        if (!headerSeen) {
            std::string_view first(*raw);
            if (first.substr(0, 3) == "\xEF\xBB\xBF") first.remove_prefix(3);  // a byte order mark
            const std::string line = overlong ? std::string() : platform::text::trimmedWhitespace(first);
            if (overlong || !(startsWith(line, "\\data\\") || isSectionHeader(line))) {
                textSeen = textSeen || overlong || !line.empty();
                continue;
            }
            headerSeen = true;
            reader.limitReading(SIZE_MAX);
        }
        if (overlong) {
            arpaLanguageModelLogger().warning("Skipping malformed ARPA line: (longer than " +
                                              std::to_string(maxLineBytes) + " bytes)");
            continue;
        }
        if (!platform::text::isValidUtf8(*raw)) {
            // A damaged line is skipped like any malformed line; the lines after it still count.
            arpaLanguageModelLogger().warning("Skipping malformed ARPA line: (not UTF-8)");
            continue;
        }
        const std::string line = platform::text::trimmedWhitespace(*raw);
        if (line.empty() || startsWith(line, "\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line[0] == '\\') {
            section = line;
            continue;
        }
        if (startsWith(line, "ngram ")) continue;
        const std::vector<std::string> fields = splitTabs(line);
        const std::optional<float> logProb = parseFloat(fields[0]);
        if (!logProb) {
            arpaLanguageModelLogger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        auto backoffAt = [&](size_t index) {
            const std::optional<float> value = index < fields.size() ? parseFloat(fields[index]) : std::nullopt;
            return value.value_or(0.0f) * log10ToNat;
        };
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams[fields[1]] = Entry{*logProb * log10ToNat, backoffAt(2)};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams[fields[1]][fields[2]] = Entry{*logProb * log10ToNat, backoffAt(3)};
        }
    }
    // A file of blank lines is an empty model, as before; text with no header in its start is no model at all.
    if (!headerSeen && (textSeen || reader.stoppedAtLimit())) throw ARPAError::notARPA(file.string());
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    if (prev) {
        if (auto first = bigrams.find(*prev); first != bigrams.end()) {
            if (auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
    }
    float backoff = 0.0f;
    if (prev) {
        if (auto it = unigrams.find(*prev); it != unigrams.end()) backoff = it->second.backoff;
    }
    auto it = unigrams.find(word);
    return backoff + (it != unigrams.end() ? it->second.logProb : unkLogProb);
}

}  // namespace sonavex
