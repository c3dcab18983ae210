// The hub client's request rules and the repository tree lister against the loopback hub.
#include <gtest/gtest.h>

#include "Platform/net/HTTPDate.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/hub/HubFixture.hpp"

using namespace sonavex;
using platform::env::ScopedEnv;
using platform::net::HTTPURLResponse;
using sonavex::testing::HubTest;
using sonavex::testing::downloadErrorOf;
using sonavex::testing::errorOf;
using sonavex::testing::asDownloadError;
using sonavex::testing::ProgressLog;
using sonavex::testing::LoopbackHub;

namespace {

// Builds a 200 response that carries one header, so the header parsers can be checked without a
// request.
HTTPURLResponse withHeader(const std::string& name, const std::string& value) {
    HTTPURLResponse r;
    r.statusCode = 200;
    r.headers.add(name, value);
    return r;
}

// Include rule that accepts every file and folder, so a listing walks the whole tree unless a test
// passes its own rule.
const HFTreeLister::IncludeRule everything = [](const std::string&, bool) { return true; };
const std::string repo = "Tarnwell/sortformer-coreml";

}  // namespace

// All three variables are unset first. Setting them from last to first shows that an earlier name
// takes precedence, and that a set but empty HF_TOKEN is returned as an empty string instead of
// falling through to a later variable.
TEST(HFClientRules, TokenVariablesAreReadInOrderAndEmptyWins) {
    ScopedEnv a("HF_TOKEN", std::nullopt), b("HUGGING_FACE_HUB_TOKEN", std::nullopt),
        c("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    // With none of the three set there is no token at all, which differs from the empty token at
    // the end.
    EXPECT_FALSE(HFClient::huggingFaceToken());
    ScopedEnv c2("HUGGINGFACEHUB_API_TOKEN", "third");
    EXPECT_EQ(HFClient::huggingFaceToken(), "third");
    ScopedEnv b2("HUGGING_FACE_HUB_TOKEN", "second");
    EXPECT_EQ(HFClient::huggingFaceToken(), "second");
    ScopedEnv a2("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

// The header goes only where scheme, host and port match the registry URL. The host compares
// case-insensitively and an explicit 443 counts as the default https port. Plain http, another
// port, a subdomain, a host that only begins with the registry host, and the registry URL placed
// in a query string all get no header.
TEST(HFClientRules, TheTokenGoesOnlyToTheRegistryOrigin) {
    ScopedEnv base("REGISTRY_URL", "https://hub.test");
    ScopedEnv token("HF_TOKEN", "secret");
    struct Case {
        const char* url;
        bool authorised;
    } cases[] = {
        {"https://hub.test/api/models/a/b/tree/main", true},
        {"https://hub.test:443/a/b/resolve/main/x", true},
        {"https://HUB.test/x", true},
        {"http://hub.test/x", false},
        {"https://hub.test:8443/x", false},
        {"https://cdn.hub.test/x", false},
        {"https://hub.test.evil/x", false},
        {"https://evil.test/?https://hub.test", false},
    };
    for (const auto& c : cases) {
        platform::net::URLRequest r(c.url);
        HFClient::authorize(r);
        EXPECT_EQ(r.value("Authorization").has_value(), c.authorised) << c.url;
        if (c.authorised) {
            EXPECT_EQ(r.value("Authorization"), "Bearer secret");
        }
    }
    // An empty token still yields a header, "Bearer " with nothing after it, in line with the rule
    // that an empty variable wins.
    ScopedEnv empty("HF_TOKEN", "");
    platform::net::URLRequest r("https://hub.test/x");
    HFClient::authorize(r);
    EXPECT_EQ(r.value("Authorization"), "Bearer ");
}

// The next page is the target of the link whose rel holds the token next. Quotes, spaces around
// the value, the case of rel and of its value, and other tokens beside it don't matter. A longer
// word such as nexty, a target that is not a URL, or a target without both angle brackets gives no
// next page.
TEST(HFClientRules, NextPageComesFromTheLinkHeader) {
    struct Case {
        const char* header;
        std::optional<std::string> next;
    } cases[] = {
        {"<https://h/a>; rel=\"prev\", <https://h/b>; rel=\"next\"", "https://h/b"},
        {"<https://h/a>; rel=\"prev\"", std::nullopt},
        {"<https://h/b>; rel=next", "https://h/b"},
        {"<https://h/b>; rel= \"next\" ", "https://h/b"},
        {"<https://h/B?cursor=X>; REL=\"Next\"", "https://h/B?cursor=X"},
        {"<https://h/b>; rel=\"last next\"", "https://h/b"},
        {"<https://h/b>; rel=\"nexty\"", std::nullopt},
        {"<not a url>; rel=\"next\"", std::nullopt},
        {"https://h/b; rel=next", std::nullopt},
        {"<https://h/b; rel=next", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::nextPageURL(withHeader("link", c.header)), c.next) << c.header;
    // A response with no link header at all gives no next page.
    EXPECT_FALSE(HFClient::nextPageURL(HTTPURLResponse{}));
}

// Only the start of the body decides. Leading whitespace is skipped, and doctype, html and xml
// openings count in any case. Markup inside a JSON string, other leading bytes, or a tag after 600
// spaces is not taken for HTML.
TEST(HFClientRules, HTMLIsRecognisedAndNeverParsed) {
    EXPECT_TRUE(HFClient::looksLikeHTML("  \n<!DOCTYPE HTML><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<HTML lang=en>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?><Error/>"));
    EXPECT_FALSE(HFClient::looksLikeHTML("[{\"path\":\"<html>\"}]"));
    EXPECT_FALSE(HFClient::looksLikeHTML("\xff\xfe<html>"));
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>"));

    EXPECT_NO_THROW(HFClient::validateJSONResponse("  [ {\"a\":1} ]", "p"));
    std::string page = "  <p>" + std::string(200, 'x') + "</p>";
    // A rejected body becomes htmlErrorResponse with the given path. Its snippet is trimmed of
    // leading whitespace and cut to 100 characters: "<p>" plus 97 of the x's.
    auto e = downloadErrorOf([&] { HFClient::validateJSONResponse(page, "dir"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
    EXPECT_EQ(e.path(), "dir");
    EXPECT_EQ(e.snippet(), "<p>" + std::string(97, 'x'));
    // A multi-byte character cut at byte 512 is no reason to fail JSON.
    std::string cut = "[\"" + std::string(509, 'a') + "\xc3\xa9\"]";
    // The two-character prefix plus 509 letters is 511 bytes, so the two-byte character sits at
    // offsets 511 and 512, and a 512-byte prefix keeps only its first byte.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(cut, "p"));
}

// The same manual clock, fixed at 1.7e9, is given to both Override arguments, so HTTP dates one
// minute after and before it read as 60 and 0. Plain numbers, fractions included, are seconds and
// negatives clamp to 0. A leading space, a unit suffix or a word gives no value.
TEST(HFClientRules, RetryAfterReadsSecondsAndDates) {
    auto clock = std::make_shared<platform::ManualClock>(0, 1.7e9);
    HubTiming::Override timing(clock, clock);
    struct Case {
        std::string value;
        std::optional<double> seconds;
    } cases[] = {
        {"0", 0.0},
        {"10", 10.0},
        {"2.5", 2.5},
        {"-5", 0.0},
        {" 10", std::nullopt},
        {"10s", std::nullopt},
        {"soon", std::nullopt},
        {platform::net::formatHTTPDate(1.7e9 + 60), 60.0},
        {platform::net::formatHTTPDate(1.7e9 - 60), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value)), c.seconds) << c.value;
    // A missing Retry-After header gives no value rather than zero.
    EXPECT_FALSE(HFClient::retryAfter(HTTPURLResponse{}));
}

// Fixture that lists trees through the shared client session against the loopback hub. list starts
// at the root unless given a folder, and takes every entry unless given a rule.
class TreeListing : public HubTest {
protected:
    HFTreeLister::FetchFunction fetch = HFTreeLister::fetch(HFClient::session());
    std::vector<RemoteFile> list(const std::string& start = "", const HFTreeLister::IncludeRule& rule = everything) {
        return HFTreeLister::listTree(repo, "main", start, rule, fetch);
    }
};

// The root holds four entries, so a page size of 2 splits it into two pages. At each level a
// folder's whole subtree comes before the plain files, so X.mlmodelc/weights/w.bin precedes
// X.mlmodelc/coremldata.bin. Sizes are content lengths: "x22" is 3.
TEST_F(TreeListing, WalksFoldersDepthFirstAcrossPages) {
    hub.setPageSize(2);
    hub.addFile(repo, "a.json", "{}");
    hub.addFile(repo, "b.txt", "b");
    hub.addFile(repo, "X.mlmodelc/coremldata.bin", "x1");
    hub.addFile(repo, "X.mlmodelc/weights/w.bin", "x22");
    hub.addFile(repo, "Y.mlmodelc/coremldata.bin", "y");
    auto files = list();
    std::vector<RemoteFile> expected{{"X.mlmodelc/weights/w.bin", 3},
                                     {"X.mlmodelc/coremldata.bin", 2},
                                     {"Y.mlmodelc/coremldata.bin", 1},
                                     {"a.json", 2},
                                     {"b.txt", 1}};
    EXPECT_EQ(files, expected);
    // Two root pages plus X.mlmodelc, X.mlmodelc/weights and Y.mlmodelc makes at least five
    // listing requests.
    EXPECT_GE(hub.countRequests("/api/models/"), 5u);  // root in two pages, three folders

    // A folder the rule rejects is never requested.
    hub.clearRequests();
    // The rule gets each path and whether it is a folder. Here every file passes but only
    // X.mlmodelc is entered, leaving three files: X.mlmodelc/coremldata.bin, a.json and b.txt.
    auto some = list("", [](const std::string& p, bool dir) { return !dir || p == "X.mlmodelc"; });
    EXPECT_EQ(some.size(), 3u);
    EXPECT_EQ(hub.countRequests("Y.mlmodelc"), 0u);
    EXPECT_EQ(hub.countRequests("X.mlmodelc/weights"), 0u);
}

// Only entries typed file with a string path are kept; the link, the untyped entry and the numeric
// path are dropped. A size is taken only when it is a JSON integer, so 2.5 and the quoted "7"
// become -1, like a missing size.
TEST_F(TreeListing, SizesAreIntegersOrMinusOne) {
    hub.setTreePages(repo, "main", "", {{R"([{"type":"file","path":"a","size":5},{"type":"file","path":"b"},
                          {"type":"file","path":"c","size":2.5},{"type":"file","path":"d","size":"7"},
                          {"type":"link","path":"e"},{"path":"f"},{"type":"file","path":7}])"}});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", 5}, {"b", -1}, {"c", -1}, {"d", -1}}));
}

TEST_F(TreeListing, RepeatedCursorsAndSelfListingFoldersEndTheWalk) {
    // Page 1 links back to page 0: the walk returns what it has.
    hub.setTreePages(
        repo, "main", "",
        {{R"([{"type":"file","path":"one","size":1}])", "<" + hub.pageURL(repo, "main", "", 1) + ">; rel=\"next\""},
         {R"([{"type":"file","path":"two","size":1},{"type":"directory","path":"d"}])",
          "<" + hub.treeURL(repo, "main", "") + ">; rel=\"next\""}});
    // d lists itself and d/e; d/e lists its parent again.
    hub.setTreePages(
        repo, "main", "d",
        {{R"([{"type":"directory","path":"d"},{"type":"directory","path":"d/e"},{"type":"file","path":"d/f","size":3}])"}});
    hub.setTreePages(
        repo, "main", "d/e",
        {{R"([{"type":"directory","path":"d"},{"type":"directory","path":"d/e"},{"type":"file","path":"d/e/g","size":4}])"}});
    auto files = list();
    // A folder already walked is not entered again, so the self and parent entries add nothing.
    // d/e/g still comes before d/f, in the subfolders-first order.
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"one", 1}, {"two", 1}, {"d/e/g", 4}, {"d/f", 3}}));
    // d/e is named by two listings but requested only once.
    EXPECT_EQ(hub.countRequests("/tree/main/d/e"), 1u);
}

// Absolute paths, parent steps, empty segments, a leading dot segment and a trailing slash each
// fail the whole listing as invalidArtifact; they are not merely skipped.
TEST_F(TreeListing, UnsafePathsAreRefused) {
    for (const char* bad : {"/etc/passwd", "../escape.bin", "a/../../b", "a//b", "./x", "a/"}) {
        hub.setTreePages(repo, "main", "", {{std::string(R"([{"type":"file","path":")") + bad + R"(","size":1}])"}});
        auto e = downloadErrorOf([&] { list(); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact) << bad;
    }
}

// A 503 is classed as rate limited just as a 429 is. The message names the folder only when one
// was listed: "in dir" for the sub-folder, nothing for the root.
TEST_F(TreeListing, RateLimitsHTMLAndBadBodiesAreErrors) {
    hub.addFile(repo, "dir/x.bin", "x");
    hub.addFault("/tree/main/dir", LoopbackHub::Fault::status(503));
    auto limited = downloadErrorOf([&] { list("dir"); });
    EXPECT_EQ(limited.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(limited.message(), "Rate limited while listing files in dir (HTTP 503)");
    hub.addFault("/tree/main", LoopbackHub::Fault::rateLimited(429, "5"));
    EXPECT_EQ(downloadErrorOf([&] { list(); }).message(), "Rate limited while listing files (HTTP 429)");

    // An HTML page in place of JSON gives htmlErrorResponse, and its snippet starts with the
    // doctype.
    hub.addFault("/tree/main", LoopbackHub::Fault::htmlPage());
    auto html = downloadErrorOf([&] { list(); });
    EXPECT_EQ(html.kind(), DownloadError::Kind::htmlErrorResponse);
    EXPECT_EQ(html.snippet().rfind("<!DOCTYPE html>", 0), 0u);

    // JSON that is not an array of entry objects, whether a bare object or an array of numbers, is
    // invalidResponse. A 404 with a non-JSON body only has to throw some platform::Error.
    hub.addFault("/tree/main", LoopbackHub::Fault::status(200, "{\"path\":\"x\"}"));
    EXPECT_EQ(downloadErrorOf([&] { list(); }).kind(), DownloadError::Kind::invalidResponse);
    hub.addFault("/tree/main", LoopbackHub::Fault::status(200, "[1,2]"));
    EXPECT_EQ(downloadErrorOf([&] { list(); }).kind(), DownloadError::Kind::invalidResponse);
    hub.addFault("/tree/main", LoopbackHub::Fault::status(404, "not json"));
    EXPECT_THROW(list(), platform::Error);
}

// Offline mode is checked before the first page is requested, so nothing reaches the hub. The
// error's operation names the tree path of that page.
TEST_F(TreeListing, OfflineModeStopsAtTheNextPage) {
    hub.addFile(repo, "x.bin", "x");
    HFClient::setOfflineMode(true);
    auto e = downloadErrorOf([&] { list(); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(e.operation(), "listTree(/api/models/" + repo + "/tree/main)");
    EXPECT_TRUE(hub.requests().empty());
}

// The next link names localhost on the hub's port, which the client treats as another origin. So
// only the first request carries the bearer token, even though both reach the same server.
TEST_F(TreeListing, TheTokenIsNotSentToPagesOnAnotherHost) {
    ScopedEnv token("HF_TOKEN", "secret");
    std::string otherHost =
        "http://localhost:" + std::to_string(hub.port()) + "/api/models/" + repo + "/tree/main?cursor=1";
    hub.setTreePages(repo, "main", "",
                     {{R"([{"type":"file","path":"one","size":1}])", "<" + otherHost + ">; rel=\"next\""},
                      {R"([{"type":"file","path":"two","size":1}])"}});
    EXPECT_EQ(list().size(), 2u);
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_FALSE(requests[1].header("Authorization"));
}
