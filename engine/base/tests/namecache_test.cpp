// Names looked up without making the caller wait: answers and failures kept for their times, one
// lookup however many ask, at most eight at once, every asker told.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ZVAddress.h"
#include "ZVNameCache.h"
#include "gated_resolver.h"
#include "zvtick.h"

namespace {

// Names give 10.0.0.n, with n the length of the name.
uint32_t AddressByLength(const char* name) { return htonl(0x0A000000u + (uint32_t)strlen(name)); }

// What the callbacks brought, by the name each was asked for.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<std::string, uint32_t>> got;  // address 0: not found
    ZVNameDone For(const std::string& name)
    {
        return [this, name](bool found, uint32_t address) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(name, found ? address : 0);
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    bool WaitFor(size_t n)
    {
        const uint64_t end = ZVMonotonicMs() + 10000;
        while (Count() < n && ZVMonotonicMs() < end)
            ZVSleep(1);
        return Count() >= n;
    }
};

bool WaitRunning(int n)
{
    const uint64_t end = ZVMonotonicMs() + 10000;
    while (ZVGetNameLookupsRunning() != n && ZVMonotonicMs() < end)
        ZVSleep(1);
    return ZVGetNameLookupsRunning() == n;
}

class NameCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = ZVSetHostResolver(&GatedResolver::Resolve);
        GatedResolver::answer = &AddressByLength;
        m_offset = ZVGetTickOffset();
        GatedResolver::lookups = 0;
        GatedResolver::SetOpen(true);
        ZVForgetNames();
    }
    void TearDown() override
    {
        GatedResolver::SetOpen(true);
        WaitRunning(0);
        ZVForgetNames();
        ZVSetTickOffset(m_offset);
        ZVSetHostResolver(m_previous);
        GatedResolver::answer = nullptr;
    }
    ZVHostResolver m_previous = nullptr;
    DWORD m_offset = 0;
};

TEST_F(NameCache, AnswersAreKeptAMinuteAndFailuresTenSeconds)
{
    uint32_t a = 0;
    EXPECT_EQ(ZVLookupName("192.0.2.7", &a), ZV_NAME_FOUND);
    EXPECT_EQ(ntohl(a), 0xC0000207u);
    EXPECT_EQ(ZVLookupName("", &a), ZV_NAME_FAILED);
    EXPECT_EQ(ZVLookupName(nullptr, &a), ZV_NAME_FAILED);
    EXPECT_EQ(GatedResolver::lookups.load(), 0);

    Answers answers;
    EXPECT_EQ(ZVLookupName("pbx.example", &a, answers.For("pbx.example")), ZV_NAME_PENDING);
    EXPECT_EQ(ZVLookupName("bad.example", &a, answers.For("bad.example")), ZV_NAME_PENDING);
    ASSERT_TRUE(answers.WaitFor(2));
    ASSERT_TRUE(WaitRunning(0));
    EXPECT_EQ(GatedResolver::lookups.load(), 2);

    struct Step {
        DWORD advanceMs;
        int good;  // outcome for pbx.example, then for bad.example
        int bad;
    };
    // Each step moves the clock on, then asks again (the clock runs on by itself a little too).
    const Step steps[] = {
        {0, ZV_NAME_FOUND, ZV_NAME_FAILED},
        {9000, ZV_NAME_FOUND, ZV_NAME_FAILED},
        {2000, ZV_NAME_FOUND, ZV_NAME_PENDING},   // the failure is over ten seconds old: asked again
        {48000, ZV_NAME_FOUND, ZV_NAME_PENDING},  // and again, 48 s after
        {2000, ZV_NAME_PENDING, ZV_NAME_FAILED},  // the answer is over a minute old
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.advanceMs);
        ZVAdvanceTicks(step.advanceMs);
        a = 0;
        EXPECT_EQ(ZVLookupName("pbx.example", &a), step.good);
        if (step.good == ZV_NAME_FOUND) {
            EXPECT_EQ(ntohl(a), 0x0A00000Bu);
        }
        EXPECT_EQ(ZVLookupName("bad.example", &a), step.bad);
        ASSERT_TRUE(WaitRunning(0));
    }
    EXPECT_EQ(GatedResolver::lookups.load(), 5);
    std::lock_guard<std::mutex> lock(answers.mutex);
    ASSERT_EQ(answers.got.size(), 2u);
    for (const auto& [name, address] : answers.got)
        EXPECT_EQ(address, name == "pbx.example" ? htonl(0x0A00000Bu) : 0u) << name;
}

// Twelve names and a name server that does not answer: eight lookups run, the rest wait their
// turn; a name asked again while it is looked up costs no second lookup, and everyone who asked
// is told when the answers come.
TEST_F(NameCache, AtMostEightLookupsRunAndEveryAskerIsTold)
{
    GatedResolver::SetOpen(false);
    Answers answers;
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
        names.push_back("host" + std::to_string(i) + ".example");
        EXPECT_EQ(ZVLookupName(names.back().c_str(), nullptr, answers.For(names.back())), ZV_NAME_PENDING);
    }
    EXPECT_EQ(ZVLookupName(names[0].c_str(), nullptr, answers.For(names[0])), ZV_NAME_PENDING);
    EXPECT_EQ(ZVLookupName(names[11].c_str(), nullptr, answers.For(names[11])), ZV_NAME_PENDING);
    ASSERT_TRUE(WaitRunning(ZV_NAME_MAX_LOOKUPS));
    const uint64_t end = ZVMonotonicMs() + 10000;
    while (GatedResolver::lookups.load() < ZV_NAME_MAX_LOOKUPS && ZVMonotonicMs() < end)
        ZVSleep(1);
    EXPECT_EQ(GatedResolver::lookups.load(), ZV_NAME_MAX_LOOKUPS);
    EXPECT_EQ(ZVGetNameLookupsRunning(), ZV_NAME_MAX_LOOKUPS);
    EXPECT_EQ(answers.Count(), 0u);
    GatedResolver::SetOpen(true);
    ASSERT_TRUE(answers.WaitFor(14));
    ASSERT_TRUE(WaitRunning(0));
    EXPECT_EQ(GatedResolver::lookups.load(), 12);
    std::lock_guard<std::mutex> lock(answers.mutex);
    for (const auto& [name, address] : answers.got)
        EXPECT_EQ(address, htonl(0x0A000000u + (uint32_t)name.size())) << name;
}

}  // namespace
