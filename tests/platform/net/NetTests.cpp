// The HTTP client stand-in against the loopback hub: heads, bodies, ranges, redirects, proxies, cancellation,
// time-outs and the transport error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/net/HTTPDate.hpp"
#include "Platform/net/HTTPHeaders.hpp"
#include "Platform/net/URL.hpp"
#include "Platform/net/URLSession.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/hub/LoopbackHub.hpp"

using namespace platform::net;
using sonavex::testing::LoopbackHub;

namespace {

// Builds a deterministic n-byte body of lowercase letters. The i/251 term shifts the 26-letter
// cycle every 251 bytes, so slices from different offsets generally differ and a body starting at
// the wrong byte fails comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs fn and returns the code of the URLError it throws. If fn returns normally, the test is
// marked failed and unknown is returned; other exception types propagate out.
URLErrorCode codeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const URLError& e) {
        return e.urlCode();
    }
    ADD_FAILURE() << "no URLError thrown";
    return URLErrorCode::unknown;
}

// Records every callback of a task in order.
class RecordingDelegate : public DataTaskDelegate {
public:
    // Guards the recorded fields, because callbacks and the test's later reads can happen on
    // different threads.
    std::mutex mutex;
    std::vector<std::string> events;
    std::string body;
    std::optional<HTTPURLResponse> response;
    std::exception_ptr error;
    // Fulfilled by didComplete, and the test waits on its future. A second completion would make
    // set_value throw std::future_error.
    std::promise<void> done;
    // Optional hook called after each chunk with the running byte total.
    std::function<void(DataTask&, size_t)> onBytes;
    // Value that didReceiveResponse returns; set it to cancel to stop the task at the response
    // head.
    ResponseDisposition disposition = ResponseDisposition::allow;

    ResponseDisposition didReceiveResponse(DataTask&, const HTTPURLResponse& r) override {
        std::lock_guard l(mutex);
        events.push_back("response");
        response = r;
        return disposition;
    }
    void didReceiveData(DataTask& task, std::string_view chunk) override {
        size_t total;
        {
            std::lock_guard l(mutex);
            // Consecutive chunks collapse into a single "data" event, so events records phases
            // rather than chunk counts.
            if (events.empty() || events.back() != "data") events.push_back("data");
            body.append(chunk);
            total = body.size();
        }
        // Runs after the mutex is released, so the hook can call into the task without holding the
        // lock.
        if (onBytes) onBytes(task, total);
    }
    void didComplete(DataTask&, std::exception_ptr e) override {
        {
            std::lock_guard l(mutex);
            events.push_back("complete");
            error = e;
        }
        done.set_value();
    }
};

}  // namespace

TEST(NetHeaders, NamesAreCaseInsensitiveAndRepeatsJoin) {
    HTTPHeaders h;
    // Header names match regardless of case. Repeated add calls for one name join the values with
    // ", " in insertion order.
    h.add("ETag", "\"a\"");
    h.add("link", "<x>; rel=prev");
    h.add("Link", "<y>; rel=next");
    EXPECT_EQ(h.value("etag"), "\"a\"");
    EXPECT_EQ(h.value("LINK"), "<x>; rel=prev, <y>; rel=next");
    EXPECT_FALSE(h.value("Retry-After"));
    // set replaces every earlier value for the name, leaving one field each for ETag and Link.
    h.set("LINK", "<z>");
    EXPECT_EQ(h.value("link"), "<z>");
    EXPECT_EQ(h.fields().size(), 2u);
    h.remove("etag");
    EXPECT_FALSE(h.contains("ETag"));
}

TEST(NetURL, ParsesOriginsAndRejectsMalformedText) {
    // Scheme and host come back lower-cased, and the path is split from the query at '?'.
    auto u = URL::parse("HTTP://Example.COM:8080/a/b?c=d");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "c=d");
    // Origins compare scheme, host and effective port. https with no port equals https on 443,
    // while a different scheme, subdomain or port does not match.
    EXPECT_TRUE(sameOrigin("https://hub.test/x", "https://hub.test:443/y"));
    EXPECT_FALSE(sameOrigin("https://hub.test/x", "http://hub.test/x"));
    EXPECT_FALSE(sameOrigin("https://hub.test/x", "https://cdn.hub.test/x"));
    EXPECT_FALSE(sameOrigin("https://hub.test:1/x", "https://hub.test:2/x"));
    // Empty text, a missing scheme, a space in the host, an out-of-range port, a relative path and
    // a trailing newline all fail to parse.
    for (const char* bad : {"", "no scheme", "http://a b/", "http://host:99999999/", "relative/path", "http://x/\n"})
        EXPECT_FALSE(URL::parse(bad)) << bad;
}

TEST(NetURL, PathEncodingKeepsThePathAllowedSet) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a/b.mlmodelc/weights/weight.bin", "a/b.mlmodelc/weights/weight.bin"},
        {"dir with space/x y.json", "dir%20with%20space/x%20y.json"},
        {"100%/a?b#c", "100%25/a%3Fb%23c"},
        {"keep-._~!$&'()*+,;=:@", "keep-._~!$&'()*+,;=:@"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    // Path characters such as unreserved, sub-delims, ':', '@' and '/' pass through. Space, '%',
    // '?' and '#' are escaped, and each UTF-8 byte of a non-ASCII character becomes upper-case
    // %XX.
    for (const auto& c : cases) EXPECT_EQ(percentEncodePath(c.in), c.out) << c.in;
}

TEST(NetHTTPDate, ParsesTheServerFormAndRejectsOthers) {
    // The result is seconds since the Unix epoch. Weekday, month and zone words match regardless
    // of case.
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777.0);
    EXPECT_EQ(parseHTTPDate("sun, 06 nov 1994 08:49:37 gmt"), 784111777.0);
    // An explicit offset is subtracted, so 09:49:37 at +01:00 is the same instant as 08:49:37 GMT.
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 09:49:37 GMT+01:00"), 784111777.0);
    EXPECT_EQ(parseHTTPDate("Thu, 01 Jan 1970 00:00:00 UTC"), 0.0);
    // A leap-day value parses, while an impossible day of month in the list below is refused.
    EXPECT_EQ(parseHTTPDate("Tue, 29 Feb 2028 12:00:00 GMT"), 1835438400.0);
    // Refused: a bare number, the dash and asctime forms, a missing zone, an unknown weekday, hour
    // 25 and a named zone other than GMT or UTC.
    for (const char* bad :
         {"", "120", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37", "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 PST"})
        EXPECT_FALSE(parseHTTPDate(bad)) << bad;
    // A whole-second time survives formatting and parsing unchanged.
    double t = 1.7e9;
    EXPECT_EQ(parseHTTPDate(formatHTTPDate(t)), t);
}

// Each test gets a fresh loopback hub and session; url builds a file URL on the hub for the fixed
// repository.
class NetSession : public ::testing::Test {
protected:
    LoopbackHub hub;
    std::shared_ptr<URLSession> session = URLSession::make();
    const std::string repo = "Owner/repo-coreml";
    std::string url(const std::string& path) { return hub.fileURL(repo, path); }
};

TEST_F(NetSession, DataFetchesBodyHeadAndSendsHeaders) {
    hub.addFile(repo, "dir/file.bin", pattern(300000));
    URLRequest req(url("dir/file.bin"));
    req.setValue("Bearer tok", "Authorization");
    // data blocks until the whole body has arrived and returns it with the response.
    auto result = session->data(req);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.body, pattern(300000));
    EXPECT_EQ(result.response.expectedContentLength, 300000);
    EXPECT_TRUE(result.response.value("etag"));
    ASSERT_EQ(hub.requests().size(), 1u);
    // The caller's Authorization header reaches the hub unchanged.
    EXPECT_EQ(hub.requests()[0].header("Authorization"), "Bearer tok");

    // Any status is a response, not an error.
    auto missing = session->data(URLRequest(url("nope.bin")));
    // A 404 still returns normally with the hub's body text; only transport failures throw.
    EXPECT_EQ(missing.response.statusCode, 404);
    EXPECT_EQ(missing.body, "Entry not found");
}

TEST_F(NetSession, RangeHeadersGoOutAsGivenAndEveryAnswerComesBackAsSent) {
    hub.addFile(repo, "f.bin", pattern(5000));
    // A plain request asks for no range of its own.
    const auto first = session->data(URLRequest(url("f.bin")));
    EXPECT_FALSE(hub.requests().back().header("Range"));
    EXPECT_FALSE(hub.requests().back().header("If-Range"));
    // The ETag of the first answer is needed to build a valid If-Range request.
    const std::string etag = first.response.value("ETag").value_or("");
    ASSERT_FALSE(etag.empty());

    URLRequest req(url("f.bin"));
    req.setValue("bytes=1000-", "Range");
    req.setValue(etag, "If-Range");
    auto partial = session->data(req);
    // Range and If-Range are caller headers and go out exactly as set.
    EXPECT_EQ(hub.requests().back().header("Range"), "bytes=1000-");
    EXPECT_EQ(hub.requests().back().header("If-Range"), etag);
    // A partial answer is passed on as it came: its status, its Content-Range, its own length and bytes.
    EXPECT_EQ(partial.response.statusCode, 206);
    EXPECT_EQ(partial.response.value("Content-Range"), "bytes 1000-4999/5000");
    // bytes=1000- over 5000 bytes covers bytes 1000 through 4999, so the length is 5000 - 1000 =
    // 4000.
    EXPECT_EQ(partial.response.expectedContentLength, 4000);
    EXPECT_EQ(partial.body, pattern(5000).substr(1000));

    // A server that ignores the range sends the whole file: the client neither slices it nor treats it as an error.
    LoopbackHub::Fault ignore;
    ignore.ignoreRange = true;
    hub.addFault("f.bin", ignore);
    // With the fault in place the hub answers 200 with the full body, and the response reports
    // that status and length as received.
    auto whole = session->data(req);
    EXPECT_EQ(whole.response.statusCode, 200);
    EXPECT_EQ(whole.response.expectedContentLength, 5000);
    EXPECT_EQ(whole.body, pattern(5000));

    // An unsatisfiable range is an answer too, not a transport error.
    URLRequest beyond(url("f.bin"));
    beyond.setValue("bytes=5000-", "Range");
    // bytes=5000- starts at the file size, so there is nothing to send. The hub's 416 comes back
    // as a normal response.
    auto refused = session->data(beyond);
    EXPECT_EQ(hub.requests().back().header("Range"), "bytes=5000-");
    EXPECT_EQ(refused.response.statusCode, 416);
}

TEST_F(NetSession, DownloadWritesATemporaryFile) {
    hub.addFile(repo, "f.bin", pattern(70000));
    // download stores the body in a file under the temp directory and returns its location; the
    // test removes it afterwards.
    auto r = session->download(URLRequest(url("f.bin")));
    EXPECT_EQ(r.response.statusCode, 200);
    EXPECT_EQ(platform::fs::readFile(r.location), pattern(70000));
    EXPECT_TRUE(platform::fs::isWithin(platform::paths::tempDir(), r.location));
    std::filesystem::remove(r.location);
}

TEST_F(NetSession, DelegateSeesHeadThenDataThenOneCompletion) {
    hub.addFile(repo, "f.bin", pattern(1 << 20));
    auto d = std::make_shared<RecordingDelegate>();
    auto done = d->done.get_future();
    auto task = session->dataTask(URLRequest(url("f.bin")), d);
    // A new task starts suspended, and nothing is sent until resume.
    EXPECT_EQ(task->state(), DataTask::State::suspended);
    task->resume();
    done.wait();
    // Across a 1 MiB body, the delegate sees one response, a run of data and one completion, in
    // that order.
    EXPECT_EQ(d->events, (std::vector<std::string>{"response", "data", "complete"}));
    EXPECT_FALSE(d->error);
    EXPECT_EQ(d->body.size(), size_t(1) << 20);
    EXPECT_EQ(task->state(), DataTask::State::completed);
    EXPECT_EQ(task->countOfBytesReceived(), 1 << 20);
    // A second didComplete would make set_value throw, so this late cancel must not report
    // completion again.
    task->cancel();  // after completion: nothing happens
}

TEST_F(NetSession, CancellingFromTheResponseHeadStopsTheTask) {
    hub.addFile(repo, "f.bin", pattern(1000));
    auto d = std::make_shared<RecordingDelegate>();
    // Returning cancel from the head handler ends the task before any data callback, and the
    // completion carries a cancelled error.
    d->disposition = ResponseDisposition::cancel;
    auto done = d->done.get_future();
    session->dataTask(URLRequest(url("f.bin")), d)->resume();
    done.wait();
    EXPECT_EQ(d->events, (std::vector<std::string>{"response", "complete"}));
    EXPECT_EQ(codeOf([&] { std::rethrow_exception(d->error); }), URLErrorCode::cancelled);
}

TEST_F(NetSession, CancelDuringAStalledTransferEndsIt) {
    hub.addFile(repo, "f.bin", pattern(400000));
    LoopbackHub::Fault stall;
    // The hub stops after 100000 bytes and keeps the connection open, so only cancellation can end
    // the task.
    stall.stallAfterBytes = 100000;
    hub.addFault("f.bin", stall);
    auto d = std::make_shared<RecordingDelegate>();
    auto done = d->done.get_future();
    auto task = session->dataTask(URLRequest(url("f.bin")), d);
    task->resume();
    // Waiting for the stall ensures the cancel lands mid-transfer.
    ASSERT_TRUE(hub.waitForStall());
    task->cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(codeOf([&] { std::rethrow_exception(d->error); }), URLErrorCode::cancelled);
    // Only bytes sent before the stall can have reached the delegate.
    EXPECT_LE(d->body.size(), 100000u);
    hub.releaseStalls();
}

TEST_F(NetSession, TheCurrentTokenCancelsBlockingCalls) {
    hub.addFile(repo, "f.bin", pattern(400000));
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 1000;
    hub.addFault("f.bin", stall);
    platform::CancellationToken token;
    // The token fires only after the hub has stalled, so the blocking data call is already in
    // progress.
    std::thread canceller([&] {
        hub.waitForStall();
        token.cancel();
    });
    // The scope makes the token current while it lives, and the blocking session calls check it
    // without receiving it as an argument.
    platform::CancellationScope scope(token);
    EXPECT_EQ(codeOf([&] { session->data(URLRequest(url("f.bin"))); }), URLErrorCode::cancelled);
    canceller.join();
    hub.releaseStalls();
    // Already cancelled: nothing is sent.
    size_t before = hub.requests().size();
    // With the token already cancelled, download fails before any request reaches the hub.
    EXPECT_EQ(codeOf([&] { session->download(URLRequest(url("f.bin"))); }), URLErrorCode::cancelled);
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(NetSession, TransportFailuresMapToURLErrorCodes) {
    hub.addFile(repo, "f.bin", pattern(200000));
    LoopbackHub::Fault drop;
    // The hub closes the connection after 5000 bytes, which is reported as networkConnectionLost.
    drop.dropAfterBytes = 5000;
    hub.addFault("f.bin", drop);
    EXPECT_EQ(codeOf([&] { session->data(URLRequest(url("f.bin"))); }), URLErrorCode::networkConnectionLost);

    // A port nobody listens on.
    int closedPort;
    {
        // A hub started and destroyed at once leaves a port with no listener.
        LoopbackHub other;
        closedPort = other.port();
    }
    EXPECT_EQ(codeOf([&] { session->data(URLRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/x")); }),
              URLErrorCode::cannotConnectToHost);
    // An ftp URL is rejected as unsupportedURL.
    EXPECT_EQ(codeOf([&] { session->data(URLRequest("ftp://127.0.0.1/x")); }), URLErrorCode::unsupportedURL);
}

TEST_F(NetSession, IdleTimeOutEndsASilentTransfer) {
    hub.addFile(repo, "f.bin", pattern(100000));
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 10;
    hub.addFault("f.bin", stall);
    // The second argument is the time-out in seconds. The hub falls silent after 10 bytes, so one
    // second without data ends the call with timedOut.
    URLRequest req(url("f.bin"), 1.0);
    EXPECT_EQ(codeOf([&] { session->data(req); }), URLErrorCode::timedOut);
    hub.releaseStalls();
}

TEST_F(NetSession, RedirectsAreFollowedButCredentialsStayWithTheirHost) {
    hub.addFile(repo, "f.bin", pattern(1000));
    // Same host: the header goes along.
    hub.addFault("moved.bin", LoopbackHub::Fault::redirect(url("f.bin")));
    URLRequest req(url("moved.bin"));
    req.setValue("Bearer secret", "Authorization");
    auto r = session->data(req);
    EXPECT_EQ(r.response.statusCode, 200);
    EXPECT_EQ(r.response.url, url("f.bin"));
    EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer secret");

    // Another host name (the same server under "localhost"): the credentials are dropped, the range is kept.
    std::string elsewhere = "http://localhost:" + std::to_string(hub.port()) + "/" + repo + "/resolve/main/f.bin";
    hub.addFault("cdn.bin", LoopbackHub::Fault::redirect(elsewhere));
    URLRequest toCdn(url("cdn.bin"));
    toCdn.setValue("Bearer secret", "Authorization");
    toCdn.setValue("bytes=10-", "Range");
    auto c = session->data(toCdn);
    EXPECT_EQ(c.response.statusCode, 206);
    EXPECT_EQ(c.body, pattern(1000).substr(10));
    auto last = hub.requests().back();
    // rfind with position 0 returns 0 only when the Host header starts with localhost, whatever
    // port follows.
    EXPECT_EQ(last.header("Host").value_or("").rfind("localhost", 0), 0u);
    EXPECT_FALSE(last.header("Authorization"));
    EXPECT_EQ(last.header("Range"), "bytes=10-");
}

TEST_F(NetSession, ProxySettingsRouteRequestsThroughTheProxy) {
    SessionConfiguration cfg;
    // With a proxy endpoint set, the request goes to the hub carrying the absolute URL as its
    // target, so the hub records the original host name.
    cfg.connectionProxyDictionary = ProxySettings{ProxyEndpoint{"127.0.0.1", hub.port()}, std::nullopt};
    auto proxied = URLSession::make(cfg);
    auto r = proxied->data(URLRequest("http://models.invalid/Owner/repo-coreml/resolve/main/x.bin"));
    (void)r;  // the hub answers whatever it makes of the absolute-form target
    ASSERT_FALSE(hub.requests().empty());
    EXPECT_NE(hub.requests().back().target.find("models.invalid"), std::string::npos);

    // Without proxy settings the environment's variables are not used.
    platform::env::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(hub.port()));
    hub.clearRequests();
    auto code = codeOf([&] { session->data(URLRequest("http://models.invalid/x", 5.0)); });
    EXPECT_TRUE(code == URLErrorCode::cannotFindHost || code == URLErrorCode::timedOut);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(NetSession, ManyTasksRunAtOnceOnOneSession) {
    // Each body is i bytes longer, so every delegate is checked against its own file.
    for (int i = 0; i < 8; ++i) hub.addFile(repo, "f" + std::to_string(i), pattern(100000 + i));
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 8; ++i) {
        auto d = std::make_shared<RecordingDelegate>();
        futures.push_back(d->done.get_future());
        // All eight tasks are resumed before any is awaited, so they run at the same time on one
        // session.
        session->dataTask(URLRequest(url("f" + std::to_string(i))), d)->resume();
        delegates.push_back(d);
    }
    for (int i = 0; i < 8; ++i) {
        futures[i].wait();
        EXPECT_EQ(delegates[i]->body, pattern(100000 + i));
    }
}

TEST_F(NetSession, InvalidatedSessionsRefuseNewWork) {
    hub.addFile(repo, "f.bin", pattern(10));
    // After finishTasksAndInvalidate, a new call fails as cancelled without sending anything.
    session->finishTasksAndInvalidate();
    EXPECT_EQ(codeOf([&] { session->data(URLRequest(url("f.bin"))); }), URLErrorCode::cancelled);
    EXPECT_TRUE(hub.requests().empty());
}
