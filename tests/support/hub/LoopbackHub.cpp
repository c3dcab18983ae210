#include "tests/support/hub/LoopbackHub.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sonavex::testing {

namespace {

// Hashes the bytes with a 64-bit xor-multiply loop and prints 16 lowercase hex digits; used for
// listing oids and default ETags, so equal input always gives an equal result.
std::string hexHash(std::string_view data) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Escapes quotes, backslashes and control bytes for a JSON string; other bytes, including UTF-8
// sequences, pass through unchanged.
std::string jsonEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Percent-encodes every byte except letters, digits and / - _ . ~ in uppercase hex; slashes stay,
// so "a b/c" becomes "a%20b/c".
std::string encodePath(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Keeps empty fields: "a//b" gives a, empty, b, and an empty string gives one empty field, which
// the route size checks count.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

constexpr const char* kDefaultLastModified = "Wed, 21 Oct 2026 07:28:00 GMT";

}  // namespace

struct LoopbackHub::Impl {
    // A file lives either in memory, with bytes set, or on disk, read from source at answer time;
    // size is fixed when the file is added.
    struct File {
        std::shared_ptr<const std::string> bytes;  // memory file
        std::filesystem::path source;              // disk file
        int64_t size = 0;
        FileOptions options;
        std::string etag;  // as sent
    };
    // Applies to requests whose path contains pathContains and is erased once remaining reaches
    // zero.
    struct FaultEntry {
        std::string pathContains;
        Fault fault;
        int remaining;
    };
    using FileMap = std::map<std::string, File>;  // path -> file

    httplib::Server server;
    std::thread listener;
    int port = 0;

    // Guards repos, scriptedTrees, faults, log, pageSize and the active answer counters.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, FileMap> repos;  // (repo, revision) -> files
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<TreePage>> scriptedTrees;
    std::deque<FaultEntry> faults;
    std::vector<Request> log;
    size_t pageSize = 0;
    // Counts file answers between request and last byte; the max field keeps the peak for
    // maxConcurrentFileAnswers.
    int activeFileAnswers = 0;
    int maxActiveFileAnswers = 0;

    std::mutex stallMutex;
    std::condition_variable stallCv;
    // Each releaseStalls bumps this; a stalled provider waits for a change from the value it saw,
    // so only stalls present at release are freed and later ones stall anew.
    uint64_t releaseGeneration = 0;
    bool stopping = false;
    int stalledNow = 0;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Takes the first queued fault, in insertion order, whose substring occurs in the path and
    // spends one use; a fault added with times of zero or less still fires once before it is
    // erased.
    std::optional<Fault> takeFault(const std::string& path) {
        std::lock_guard l(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (path.find(it->pathContains) == std::string::npos) continue;
            Fault f = it->fault;
            if (--it->remaining <= 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    // Copies the request outside the lock and appends under it, keeping the log consistent for
    // concurrent handlers.
    void record(const httplib::Request& req) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        std::lock_guard l(mutex);
        log.push_back(std::move(r));
    }

    static void applyReply(const Reply& reply, httplib::Response& res) {
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, reply.contentType);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Ranges are answered here, by the hub's own rules (If-Range, 416, scripted faults), not by the library.
        const_cast<httplib::Request&>(req).ranges.clear();
        record(req);
        // A matching fault is spent even if the route then uses only part of it.
        auto fault = takeFault(req.path);
        // A reply fault answers before any routing, whatever the path.
        if (fault && fault->reply) {
            applyReply(*fault->reply, res);
            return;
        }
        const std::string& path = req.path;
        static const std::string api = "/api/models/";
        if (path.rfind(api, 0) == 0) {
            listing(req, res, path.substr(api.size()), fault);
            return;
        }
        // "/o/n/resolve/main/a/b.bin" splits into o, n, resolve, main, a, b.bin, and the parts
        // from index 4 rejoin as the file path a/b.bin.
        auto parts = split(path.substr(1), '/');
        // owner / name / resolve / revision / file path...
        if (parts.size() >= 5 && parts[2] == "resolve") {
            std::string repo = parts[0] + "/" + parts[1];
            std::string revision = parts[3];
            std::string filePath;
            for (size_t i = 4; i < parts.size(); ++i) filePath += (i > 4 ? "/" : "") + parts[i];
            serveFile(req, res, repo, revision, filePath, fault);
            return;
        }
        res.status = 404;
        res.set_content("{\"error\":\"Not Found\"}", "application/json");
    }

    void listing(const httplib::Request& req, httplib::Response& res, const std::string& rest,
                 const std::optional<Fault>& fault) {
        // owner / name / tree / revision [/ folder...]
        auto parts = split(rest, '/');
        if (parts.size() < 4 || parts[2] != "tree") {
            res.status = 404;
            res.set_content("{\"error\":\"Not Found\"}", "application/json");
            return;
        }
        std::string repo = parts[0] + "/" + parts[1];
        std::string revision = parts[3];
        std::string folder;
        // Empty segments are skipped, so a trailing or doubled slash names the same folder.
        for (size_t i = 4; i < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            folder += (folder.empty() ? "" : "/") + parts[i];
        }
        size_t cursor = 0;
        if (req.has_param("cursor")) cursor = static_cast<size_t>(std::stoul(req.get_param_value("cursor")));

        std::unique_lock l(mutex);
        auto scripted = scriptedTrees.find({repo, revision, folder});
        // Scripted pages replace the computed listing for that exact folder; cursor indexes the
        // pages, and a cursor past the last page gets 404.
        if (scripted != scriptedTrees.end()) {
            if (cursor >= scripted->second.size()) {
                res.status = 404;
                res.set_content("{\"error\":\"No such page\"}", "application/json");
                return;
            }
            const TreePage& page = scripted->second[cursor];
            res.status = page.status;
            if (page.linkHeader) res.set_header("Link", *page.linkHeader);
            res.set_content(page.body, page.contentType);
            return;
        }
        auto repoIt = repos.find({repo, revision});
        if (repoIt == repos.end()) {
            res.status = 404;
            res.set_content("{\"error\":\"Repository or revision not found\"}", "application/json");
            return;
        }
        // Immediate children of the folder, directories first as the hub does, each group sorted.
        std::set<std::string> directories;
        std::vector<const std::pair<const std::string, File>*> files;
        std::string prefix = folder.empty() ? "" : folder + "/";
        // The root always exists; any other folder exists only if some file path starts with the
        // folder plus a slash.
        bool folderExists = folder.empty();
        for (const auto& entry : repoIt->second) {
            const std::string& p = entry.first;
            if (p.rfind(prefix, 0) != 0) continue;
            folderExists = true;
            std::string tail = p.substr(prefix.size());
            auto slash = tail.find('/');
            // Files directly in the folder are listed, and deeper paths add their first subfolder
            // once: prefix "m/" with "m/a/x" and "m/a/y" gives one directory "m/a".
            if (slash == std::string::npos)
                files.push_back(&entry);
            else
                directories.insert(prefix + tail.substr(0, slash));
        }
        if (!folderExists) {
            res.status = 404;
            res.set_content("{\"error\":\"Entry not found\"}", "application/json");
            return;
        }
        std::vector<std::string> entries;
        // Directories come from a set and files from the path-keyed map, so both groups come out
        // sorted by path.
        for (const auto& d : directories)
            entries.push_back("{\"type\":\"directory\",\"oid\":\"" + hexHash(d) + "\",\"size\":0,\"path\":\"" +
                              jsonEscape(d) + "\"}");
        for (const auto* f : files) {
            std::string e = "{\"type\":\"file\",\"oid\":\"" + hexHash(f->first) + "\"";
            const auto& opts = f->second.options;
            // Size appears only when listSize is set, and listedSize, when given, lets the listing
            // disagree with the served length.
            if (opts.listSize) e += ",\"size\":" + std::to_string(opts.listedSize.value_or(f->second.size));
            e += ",\"path\":\"" + jsonEscape(f->first) + "\"}";
            entries.push_back(std::move(e));
        }
        // A page size of 0 means one page holding everything; with 5 entries, page size 2 and
        // cursor 1, entries 2 and 3 are sent with a next link, while an empty folder yields [].
        size_t per = pageSize == 0 ? std::max<size_t>(entries.size(), 1) : pageSize;
        size_t begin = std::min(cursor * per, entries.size());
        size_t end = std::min(begin + per, entries.size());
        std::string body = "[";
        for (size_t i = begin; i < end; ++i) body += (i > begin ? "," : "") + entries[i];
        body += "]";
        // The next link is added only while entries remain past this page.
        if (end < entries.size()) {
            res.set_header("Link", "<" + pageURLLocked(repo, revision, folder, cursor + 1) + ">; rel=\"next\"");
        }
        l.unlock();
        res.status = 200;
        // A fault changes only the content type of a computed listing; its other fields are not
        // read here.
        std::string contentType = fault && fault->contentType ? *fault->contentType : "application/json";
        res.set_content(body, contentType);
    }

    // Reads only base(), so no lock is taken; the folder is percent-encoded while repo and
    // revision are not.
    std::string treeURLLocked(const std::string& repo, const std::string& revision, const std::string& folder) const {
        return base() + "/api/models/" + repo + "/tree/" + revision + (folder.empty() ? "" : "/" + encodePath(folder));
    }
    std::string pageURLLocked(const std::string& repo, const std::string& revision, const std::string& folder,
                              size_t page) const {
        return treeURLLocked(repo, revision, folder) + "?cursor=" + std::to_string(page);
    }

    void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                   const std::string& revision, const std::string& filePath, const std::optional<Fault>& fault) {
        File file;
        {
            std::lock_guard l(mutex);
            auto repoIt = repos.find({repo, revision});
            if (repoIt == repos.end() || !repoIt->second.count(filePath)) {
                res.status = 404;
                res.set_header("X-Error-Code", "EntryNotFound");
                res.set_content("Entry not found", "text/plain");
                return;
            }
            file = repoIt->second.at(filePath);
        }
        const int64_t total = file.size;
        // A fault etag replaces the stored one both in the header and in If-Range matching.
        std::string etag = fault && fault->etag ? *fault->etag : file.etag;
        std::string lastModified = file.options.lastModified.value_or(kDefaultLastModified);

        int64_t start = 0;
        int64_t end = total;  // exclusive
        bool partial = false;
        std::string range = req.get_header_value("Range");
        // Only "bytes=first-last" and "bytes=first-" are understood; a suffix form such as
        // "bytes=-100" has the dash at 0, is rejected, and the whole file is sent.
        if (!range.empty() && range.rfind("bytes=", 0) == 0 && !(fault && fault->ignoreRange)) {
            std::string bounds = range.substr(6);
            auto dash = bounds.find('-');
            bool ok = dash != std::string::npos && dash > 0;
            int64_t first = 0, last = total - 1;
            if (ok) {
                try {
                    first = std::stoll(bounds.substr(0, dash));
                    // last is clamped to the final byte, so for a 1000-byte file "bytes=900-2000"
                    // serves 900 to 999.
                    if (dash + 1 < bounds.size()) last = std::min<int64_t>(std::stoll(bounds.substr(dash + 1)), total - 1);
                } catch (...) {
                    ok = false;
                }
            }
            bool validatorMatches = true;
            // If-Range matches only a strong, sent ETag equal to the current one, or a sent
            // Last-Modified equal to the current value; otherwise the whole file is sent with 200.
            if (req.has_header("If-Range")) {
                std::string v = req.get_header_value("If-Range");
                bool strongEtag = file.options.sendETag && !file.options.weakETag;
                validatorMatches = (strongEtag && v == etag) || (file.options.sendLastModified && v == lastModified);
            }
            if (ok && validatorMatches) {
                if (first >= total) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(total));
                    res.set_content("", "text/plain");
                    return;
                }
                partial = true;
                start = first;
                end = last + 1;
            }
        }
        // The 206 headers still name the asked range, but the bytes come from offset 0.
        if (partial && fault && fault->misalignedRange) start = 0;

        if (file.options.sendETag) res.set_header("ETag", file.options.weakETag ? "W/" + etag : etag);
        if (file.options.sendLastModified) res.set_header("Last-Modified", lastModified);
        res.set_header("Accept-Ranges", "bytes");
        if (partial) {
            res.status = 206;
            // Bytes 100 to 199 of a 1000-byte file give "bytes 100-199/1000".
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                                std::to_string(total));
        } else {
            res.status = 200;
        }
        int64_t length = end - start;
        // shortBody caps the length actually sent while Content-Range still names the full slice.
        if (fault && fault->shortBody) length = std::min<int64_t>(length, static_cast<int64_t>(*fault->shortBody));
        std::string contentType = fault && fault->contentType ? *fault->contentType : file.options.contentType;

        if (length <= 0) {
            // The library sends nothing for an empty provider; an empty body is set directly.
            res.set_content("", contentType);
            return;
        }
        // Copied into the provider by value so it stays valid after this handler returns.
        Fault f = fault.value_or(Fault{});
        auto sent = std::make_shared<int64_t>(0);
        int fd = -1;
        // A disk file is opened per answer and closed by the release callback; if the open fails,
        // fd stays -1, pread fails and the body ends.
        if (!file.bytes) fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
        // An answer counts as active from its request until its last byte is written (or it ends early).
        auto active = std::make_shared<std::atomic<bool>>(true);
        {
            std::lock_guard l(mutex);
            maxActiveFileAnswers = std::max(maxActiveFileAnswers, ++activeFileAnswers);
        }
        // The exchange makes finish decrement at most once, whether reached by the last byte or by
        // the release callback.
        auto finish = [this, active] {
            if (active->exchange(false)) {
                std::lock_guard l(mutex);
                --activeFileAnswers;
            }
        };
        auto bytes = file.bytes;
        res.set_content_provider(
            static_cast<size_t>(length), contentType,
            [this, bytes, fd, start, f, sent, finish, length](size_t offset, size_t len,
                                                              httplib::DataSink& sink) -> bool {
                // Once stallAfterBytes have been sent, the provider counts itself stalled, wakes
                // waitForStalls, and blocks until the next release or shutdown; it then returns
                // false, ending the body with no more bytes.
                if (f.stallAfterBytes && *sent >= static_cast<int64_t>(*f.stallAfterBytes)) {
                    std::unique_lock l(stallMutex);
                    const uint64_t generation = releaseGeneration;
                    ++stalledNow;
                    stallCv.notify_all();
                    stallCv.wait(l, [&] { return releaseGeneration != generation || stopping; });
                    --stalledNow;
                    return false;
                }
                // The chunk is chunkSize when set, else 1 MiB, and without a chunkDelay it is
                // capped at 1 MiB whatever chunkSize says. Stall and drop limits then shrink it so
                // writing stops exactly at the limit: stallAfterBytes 10 with 4 sent allows 6.
                size_t chunk = std::min(len, f.chunkSize > 0 ? f.chunkSize : size_t(1 << 20));
                if (!f.chunkDelay) chunk = std::min(len, size_t(1) << 20);
                if (f.stallAfterBytes) chunk = std::min<size_t>(chunk, *f.stallAfterBytes - static_cast<size_t>(*sent));
                if (f.dropAfterBytes) {
                    // Reaching dropAfterBytes ends the body early, so the client sees a short
                    // read.
                    if (*sent >= static_cast<int64_t>(*f.dropAfterBytes)) return false;
                    chunk = std::min<size_t>(chunk, *f.dropAfterBytes - static_cast<size_t>(*sent));
                }
                std::string buffer;
                const char* data = nullptr;
                // offset counts within the served slice, so start shifts it into the file.
                int64_t at = start + static_cast<int64_t>(offset);
                if (bytes) {
                    data = bytes->data() + at;
                } else {
                    buffer.resize(chunk);
                    // pread may return fewer bytes; chunk shrinks to what was read and the library
                    // asks again for the rest.
                    ssize_t r = ::pread(fd, buffer.data(), chunk, at);
                    if (r <= 0) return false;
                    chunk = static_cast<size_t>(r);
                    data = buffer.data();
                }
                if (!sink.write(data, chunk)) return false;
                *sent += static_cast<int64_t>(chunk);
                // The answer stops counting as active once all length bytes are written, before
                // the connection closes.
                if (*sent >= length) finish();
                // The delay follows every write, the last one included.
                if (f.chunkDelay) std::this_thread::sleep_for(*f.chunkDelay);
                return true;
            },
            [fd, finish](bool) {
                // Runs when the answer ends either way: it closes the file and ends the active
                // count if the last byte was never reached.
                if (fd >= 0) ::close(fd);
                finish();
            });
    }
};

// Header names compare case-insensitively byte by byte, and the first match wins.
std::optional<std::string> LoopbackHub::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool eq = true;
        for (size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(k[i]) == std::tolower(name[i]);
        if (eq) return v;
    }
    return std::nullopt;
}

// Builds a reply fault with a plain-text body, answered before routing.
LoopbackHub::Fault LoopbackHub::Fault::status(int code, std::string body, Headers headers) {
    Fault f;
    f.reply = Reply{code, std::move(headers), std::move(body), "text/plain"};
    return f;
}

// Retry-After is added only when given, so a rate limit without it can also be tested.
LoopbackHub::Fault LoopbackHub::Fault::rateLimited(int code, std::optional<std::string> retryAfter) {
    Headers h;
    if (retryAfter) h.emplace_back("Retry-After", *retryAfter);
    return status(code, "Too many requests", std::move(h));
}

// An HTML body for a client that expects JSON or file bytes.
LoopbackHub::Fault LoopbackHub::Fault::htmlPage(int code) {
    Fault f;
    f.reply = Reply{code,
                    {},
                    "<!DOCTYPE html>\n<html><head><title>Hub</title></head><body>Rate limit</body></html>",
                    "text/html; charset=utf-8"};
    return f;
}

// A status reply with an empty body and only a Location header.
LoopbackHub::Fault LoopbackHub::Fault::redirect(std::string location, int code) {
    return status(code, "", {{"Location", std::move(location)}});
}

LoopbackHub::LoopbackHub() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    // Every GET path goes to handle; no other method has a handler.
    impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    // One request per connection ("Connection: close"): stopping never waits for an idle kept-alive connection, and
    // a client never reuses a connection the hub is about to close.
    impl->server.set_keep_alive_max_count(1);
    impl->server.set_write_timeout(30, 0);
    // Binds an ephemeral port on loopback before listening, so port is known when the constructor
    // returns.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("loopback hub: cannot bind 127.0.0.1");
    // Listens on its own thread; the constructor then waits until the server runs, so requests
    // made right after construction are accepted.
    impl->listener = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stalled providers are woken before the server is stopped and the listener joined, so no worker
// stays blocked in a stall while the server shuts down.
LoopbackHub::~LoopbackHub() {
    {
        std::lock_guard l(impl_->stallMutex);
        impl_->stopping = true;
    }
    impl_->stallCv.notify_all();
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

std::string LoopbackHub::baseURL() const { return impl_->base(); }
int LoopbackHub::port() const { return impl_->port; }

void LoopbackHub::addFile(const std::string& repo, const std::string& path, std::string bytes, FileOptions options,
                          const std::string& revision) {
    Impl::File f;
    f.size = static_cast<int64_t>(bytes.size());
    // The default ETag is the quoted hash of the content, so identical bytes share a tag; an
    // explicit options.etag is used as given.
    f.etag = options.etag.value_or("\"" + hexHash(bytes) + "\"");
    f.bytes = std::make_shared<const std::string>(std::move(bytes));
    f.options = std::move(options);
    std::lock_guard l(impl_->mutex);
    // Adding the same path again replaces the file; each revision keeps its own files.
    impl_->repos[{repo, revision}][path] = std::move(f);
}

void LoopbackHub::addFileFromDisk(const std::string& repo, const std::string& path, const std::filesystem::path& source,
                                  FileOptions options, const std::string& revision) {
    Impl::File f;
    f.source = source;
    f.size = static_cast<int64_t>(std::filesystem::file_size(source));
    // A disk file's default ETag hashes its path and size, not its content, so rewriting it at the
    // same size keeps the tag.
    f.etag = options.etag.value_or("\"" + hexHash(source.string() + ":" + std::to_string(f.size)) + "\"");
    f.options = std::move(options);
    std::lock_guard l(impl_->mutex);
    impl_->repos[{repo, revision}][path] = std::move(f);
}

void LoopbackHub::addTree(const std::string& repo, const std::filesystem::path& folder, const std::string& prefix,
                          const std::string& revision) {
    // Reads every regular file fully into memory, so later disk changes do not reach the hub;
    // paths use forward slashes under prefix.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = std::filesystem::relative(entry.path(), folder).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        addFile(repo, prefix.empty() ? rel : prefix + "/" + rel, ss.str(), {}, revision);
    }
    // Make the repository exist even when the folder is empty.
    std::lock_guard l(impl_->mutex);
    impl_->repos[{repo, revision}];
}

void LoopbackHub::removeFile(const std::string& repo, const std::string& path, const std::string& revision) {
    std::lock_guard l(impl_->mutex);
    auto it = impl_->repos.find({repo, revision});
    // The repository itself stays, so its listing still answers after its last file is removed.
    if (it != impl_->repos.end()) it->second.erase(path);
}

std::optional<std::string> LoopbackHub::fileBytes(const std::string& repo, const std::string& path,
                                                  const std::string& revision) const {
    std::lock_guard l(impl_->mutex);
    auto it = impl_->repos.find({repo, revision});
    if (it == impl_->repos.end()) return std::nullopt;
    auto f = it->second.find(path);
    // Only memory files return bytes; disk files give nullopt.
    if (f == it->second.end() || !f->second.bytes) return std::nullopt;
    return *f->second.bytes;
}

void LoopbackHub::setPageSize(size_t entries) {
    std::lock_guard l(impl_->mutex);
    impl_->pageSize = entries;
}

void LoopbackHub::setTreePages(const std::string& repo, const std::string& revision, const std::string& folder,
                               std::vector<TreePage> pages) {
    std::lock_guard l(impl_->mutex);
    // Replaces any earlier pages for that folder; the folder must match the form listing builds,
    // without leading or trailing slashes.
    impl_->scriptedTrees[{repo, revision, folder}] = std::move(pages);
}

std::string LoopbackHub::treeURL(const std::string& repo, const std::string& revision,
                                 const std::string& folder) const {
    return impl_->treeURLLocked(repo, revision, folder);
}

std::string LoopbackHub::pageURL(const std::string& repo, const std::string& revision, const std::string& folder,
                                 size_t page) const {
    return impl_->pageURLLocked(repo, revision, folder, page);
}

std::string LoopbackHub::fileURL(const std::string& repo, const std::string& path, const std::string& revision) const {
    return baseURL() + "/" + repo + "/resolve/" + revision + "/" + encodePath(path);
}

// Faults queue in order and the first matching one is used each time, so a later fault for the
// same path waits until the earlier one is spent.
void LoopbackHub::addFault(std::string pathContains, Fault fault, int times) {
    std::lock_guard l(impl_->mutex);
    impl_->faults.push_back({std::move(pathContains), std::move(fault), times});
}

void LoopbackHub::clearFaults() {
    std::lock_guard l(impl_->mutex);
    impl_->faults.clear();
}

// Frees every provider stalled now; those that stall afterwards wait for the next release.
void LoopbackHub::releaseStalls() {
    {
        std::lock_guard l(impl_->stallMutex);
        ++impl_->releaseGeneration;
    }
    impl_->stallCv.notify_all();
}

bool LoopbackHub::waitForStall(std::chrono::milliseconds timeout) { return waitForStalls(1, timeout); }

// Waits until at least count providers are stalled at once and returns false on timeout; each
// stall notifies, so the wait wakes promptly.
bool LoopbackHub::waitForStalls(int count, std::chrono::milliseconds timeout) {
    std::unique_lock l(impl_->stallMutex);
    return impl_->stallCv.wait_for(l, timeout, [&] { return impl_->stalledNow >= count; });
}

// Returns a copy so the caller reads it without the lock.
std::vector<LoopbackHub::Request> LoopbackHub::requests() const {
    std::lock_guard l(impl_->mutex);
    return impl_->log;
}

// Matches a substring of the request path, which excludes the query string.
size_t LoopbackHub::countRequests(std::string_view pathContains) const {
    std::lock_guard l(impl_->mutex);
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) {
        return r.path.find(pathContains) != std::string::npos;
    }));
}

void LoopbackHub::clearRequests() {
    std::lock_guard l(impl_->mutex);
    impl_->log.clear();
}

// The peak since construction; clearRequests leaves it untouched.
int LoopbackHub::maxConcurrentFileAnswers() const {
    std::lock_guard l(impl_->mutex);
    return impl_->maxActiveFileAnswers;
}

}  // namespace sonavex::testing
