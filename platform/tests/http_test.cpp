#include <gtest/gtest.h>

#include <thread>

#include "TestHttpServer.h"
#include "zvhttp.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + i % 26);
    return s;
}

class HttpGetThreaded : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    CTestHttpServer server;
};

TEST_F(HttpGetThreaded, AnswersByStatusAndBody)
{
    const std::string big = Pattern(200000);  // far more than one read
    server.Set("/big", {200, big, CTestHttpServer::kNormal});
    server.Set("/gone", {404, "not here", CTestHttpServer::kNormal});
    server.Set("/err", {500, "", CTestHttpServer::kNormal});
    server.Set("/early", {200, Pattern(5000), CTestHttpServer::kCloseEarly});
    server.Set("/nolen", {200, "until close", CTestHttpServer::kNoLength});
    struct {
        const char* path;
        bool ok;
        int status;
        const char* errorPart;
    } cases[] = {
        {"/big", true, 200, ""},
        {"/gone", false, 404, "HTTP status 404"},
        {"/err", false, 500, "HTTP status 500"},
        {"/early", false, 200, ""},
        {"/nolen", true, 200, ""},
    };
    for (const auto& c : cases) {
        ZVHttpResult r;
        ZVHttpOptions o;
        o.timeoutMs = 5000;
        EXPECT_EQ(ZVHttpGet(server.Url(c.path).c_str(), o, &r), c.ok) << c.path << " " << r.error;
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.error.empty(), c.ok) << c.path;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.path << ": " << r.error;
    }
    ZVHttpResult r;
    ASSERT_TRUE(ZVHttpGet(server.Url("/big").c_str(), ZVHttpOptions(), &r));
    EXPECT_EQ(r.body, big);
    ASSERT_TRUE(ZVHttpGet(server.Url("/nolen").c_str(), ZVHttpOptions(), &r));
    EXPECT_EQ(r.body, "until close");
}

TEST_F(HttpGetThreaded, OversizedBodyFailsInsteadOfGrowing)
{
    server.Set("/big", {200, Pattern(100000), CTestHttpServer::kNormal});
    ZVHttpOptions o;
    o.maxBody = 1000;
    ZVHttpResult r;
    EXPECT_FALSE(ZVHttpGet(server.Url("/big").c_str(), o, &r));
    EXPECT_LE(r.body.size(), 1000u);
    EXPECT_NE(r.error.find("larger than 1000"), std::string::npos) << r.error;
}

TEST_F(HttpGetThreaded, RefusedConnectionAndBadUrlsFailWithAReason)
{
    // A port that nobody listens on.
    SOCKET s = ZVSockOpen(AF_INET, SOCK_STREAM, 0);
    uint32_t lo = 0;
    ZVSockParseIPv4("127.0.0.1", &lo);
    ASSERT_EQ(ZVSockBind(s, lo, 0), 0);
    uint16_t port = 0;
    ZVSockGetSockName(s, nullptr, &port);
    ZVSockClose(s);

    std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (const char* url : {refused.c_str(), "", "file:///etc/passwd", "not a url"}) {
        ZVHttpResult r;
        EXPECT_FALSE(ZVHttpGet(url, ZVHttpOptions(), &r)) << url;
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
    EXPECT_FALSE(ZVHttpGet(nullptr, ZVHttpOptions(), nullptr));
}

TEST_F(HttpGetThreaded, StalledServerEndsByTimeLimit)
{
    server.Set("/stall", {200, "", CTestHttpServer::kStall});
    ZVHttpOptions o;
    o.timeoutMs = 300;
    ZVHttpResult r;
    EXPECT_FALSE(ZVHttpGet(server.Url("/stall").c_str(), o, &r));
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpGetThreaded, CancelFlagAbandonsTheFetch)
{
    server.Set("/stall", {200, "", CTestHttpServer::kStall});
    std::atomic<bool> cancel{false};
    ZVHttpOptions o;
    o.timeoutMs = 0;  // only the flag can end it
    o.cancel = &cancel;
    ZVHttpResult r;
    // Set once the request has reached the server, so that the transfer is under way.
    std::thread canceller([&] {
        while (server.Requests() == 0)
            ZVSleep(5);
        cancel = true;
    });
    EXPECT_FALSE(ZVHttpGet(server.Url("/stall").c_str(), o, &r));
    canceller.join();
    EXPECT_EQ(r.error, "fetch cancelled");
}

}  // namespace
