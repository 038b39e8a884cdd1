/*
 * Runs an asynchronous HTTP fetch against a local test server that the fixture starts anew for
 * each test. A test first registers a path with its status, body and behaviour, then fetches its
 * URL with a time limit in milliseconds. Success gives a text the caller must release with ZVFree;
 * failure gives null, with the status and reason left in the fetch object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../platform/tests/TestHttpServer.h"
#include "ZVHttpAsync.h"
#include "ZVMemory.h"

namespace {

std::string Pattern(size_t n)
{
    // Letters only, so no NUL byte can end the text early and strlen can be compared with the full
    // size.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('A' + i % 26);
    return s;
}

class HttpAsyncThreaded : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    CTestHttpServer server;
};

TEST_F(HttpAsyncThreaded, WholeBodyOfA200)
{
    const std::string body = Pattern(50000);  // far beyond one read of the old fetch
    server.Set("/feed.xml", {200, body, CTestHttpServer::kNormal});
    CMyHttpAsync fetch;
    char* text = fetch.Fetch(server.Url("/feed.xml").c_str(), 5000);
    ASSERT_NE(text, nullptr) << fetch.GetError();
    EXPECT_EQ(fetch.GetStatus(), 200);
    EXPECT_EQ(fetch.GetLength(), body.size());
    EXPECT_EQ(strlen(text), body.size());
    EXPECT_EQ(std::string(text), body);
    ZVFree(text);

    // The same object fetches again.
    char* again = fetch.Fetch(server.Url("/feed.xml").c_str(), 5000);
    ASSERT_NE(again, nullptr);
    ZVFree(again);
    EXPECT_EQ(server.Requests(), 2);
}

TEST_F(HttpAsyncThreaded, FailuresGiveNullWithStatusAndReason)
{
    server.Set("/gone", {404, "a body that must not count", CTestHttpServer::kNormal});
    server.Set("/early", {200, Pattern(20000), CTestHttpServer::kCloseEarly});
    server.Set("/empty", {200, "", CTestHttpServer::kNormal});
    // The status is 0 where no HTTP answer arrives; a short or empty body still reports 200, so
    // the status alone does not prove success.
    struct {
        std::string url;
        int status;
    } cases[] = {
        {server.Url("/gone"), 404},
        {server.Url("/early"), 200},
        {server.Url("/empty"), 200},
        {"http://127.0.0.1:1/", 0},
        {"", 0},
        {"http://127.0.0.1/" + std::string(1100, 'x'), 0},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps an earlier status or error from satisfying the checks.
        CMyHttpAsync fetch;
        EXPECT_EQ(fetch.Fetch(c.url.c_str(), 3000), nullptr) << c.url;
        EXPECT_EQ(fetch.GetStatus(), c.status) << c.url;
        EXPECT_STRNE(fetch.GetError(), "") << c.url;
    }
    CMyHttpAsync fetch;
    EXPECT_EQ(fetch.Fetch(nullptr, 100), nullptr);
}

TEST_F(HttpAsyncThreaded, FetchLongerThanTheLimitIsCutOff)
{
    server.Set("/stall", {200, "late", CTestHttpServer::kStall});
    CMyHttpAsync fetch;
    EXPECT_EQ(fetch.Fetch(server.Url("/stall").c_str(), 10), nullptr);
    EXPECT_STREQ(fetch.GetError(), "fetch cancelled");
    // The worker must have ended once Fetch returns, even when cut off after 10 ms.
    EXPECT_FALSE(fetch.IsThreadAlive());
}

}  // namespace
