// The stack's pools: the buffers of raw records (blocks handed across threads come back to the
// slab, larger buffers and ones of the plain heap are freed where they belong, an exhausted slab
// falls back to the heap) and the messages of its entries (one freed comes back empty).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TCQueue.h"
#include "ZVMemory.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPMessageUtil.h"

namespace {

TEST(SipBufferPool, BlocksReturnAndOtherBuffersGoToTheHeap)
{
    const size_t before = ZVSIPBufferPoolInUse();
    char* small = ZVSIPBufferAlloc(ZV_SIP_POOL_BLOCK);
    ASSERT_NE(small, nullptr);
    memset(small, 'x', ZV_SIP_POOL_BLOCK);
    EXPECT_EQ(ZVSIPBufferPoolInUse(), before + 1);
    char* large = ZVSIPBufferAlloc(ZV_SIP_POOL_BLOCK + 1);
    ASSERT_NE(large, nullptr);
    memset(large, 'y', ZV_SIP_POOL_BLOCK + 1);
    EXPECT_EQ(ZVSIPBufferPoolInUse(), before + 1) << "a larger buffer is the heap's";
    ZVSIPBufferFree(small);
    ZVSIPBufferFree(large);
    ZVSIPBufferFree(static_cast<char*>(ZVMalloc(16)));
    ZVSIPBufferFree(nullptr);
    EXPECT_EQ(ZVSIPBufferPoolInUse(), before);

    // Every block taken: the next buffers come from the heap, and all of them go back.
    std::vector<char*> taken;
    for (size_t i = 0; i < ZV_SIP_POOL_BLOCKS + 10; i++)
        taken.push_back(ZVSIPBufferAlloc(100));
    EXPECT_EQ(ZVSIPBufferPoolInUse(), ZV_SIP_POOL_BLOCKS);
    for (char* p : taken) {
        ASSERT_NE(p, nullptr);
        ZVSIPBufferFree(p);
    }
    EXPECT_EQ(ZVSIPBufferPoolInUse(), before);
}

// After a flood the pages that hold no block in use go back; blocks in use keep their contents,
// and the pool serves blocks as before, lowest first.
TEST(SipBufferPool, IdlePagesGoBackAfterAFloodAndBlocksStillServe)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    ASSERT_EQ(page % ZV_SIP_POOL_BLOCK, 0u) << "the test lays blocks out by pages of whole blocks";
    ZVSIPBufferPoolRelease();
    EXPECT_EQ(ZVSIPBufferPoolRelease(), 0u) << "nothing taken since: nothing to do";
    // The flood: every block taken and written.
    std::vector<char*> taken;
    for (size_t i = 0; i < ZV_SIP_POOL_BLOCKS; i++) {
        char* p = ZVSIPBufferAlloc(ZV_SIP_POOL_BLOCK);
        ASSERT_NE(p, nullptr);
        memset(p, 'f', ZV_SIP_POOL_BLOCK);
        taken.push_back(p);
    }
    ASSERT_EQ(ZVSIPBufferPoolInUse(), ZV_SIP_POOL_BLOCKS);
    char* slab = *std::min_element(taken.begin(), taken.end());
    ASSERT_EQ((uintptr_t)slab % page, 0u);
    // Still held after it: one block of the first page, one alone on a later page and the
    // neighbour of a freed block on a shared page (when pages hold several blocks).
    const size_t perPage = page / ZV_SIP_POOL_BLOCK;
    const std::vector<size_t> held = {0, 10 * perPage + perPage - 1, ZV_SIP_POOL_BLOCKS - perPage};
    std::vector<bool> keep(ZV_SIP_POOL_BLOCKS, false);
    for (size_t b : held) {
        keep[b] = true;
        memset(slab + b * ZV_SIP_POOL_BLOCK, (int)('a' + b % 26), ZV_SIP_POOL_BLOCK);
    }
    for (size_t b = 0; b < ZV_SIP_POOL_BLOCKS; b++)
        if (!keep[b])
            ZVSIPBufferFree(slab + b * ZV_SIP_POOL_BLOCK);
    const size_t pages = ZV_SIP_POOL_BLOCK * ZV_SIP_POOL_BLOCKS / page;
    EXPECT_EQ(ZVSIPBufferPoolRelease(), (pages - held.size()) * page);
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(slab, pages * page, resident.data()), 0);
    for (size_t p = 0; p < pages; p++) {
        const bool holds = keep[p * perPage] || keep[p * perPage + perPage - 1];
        EXPECT_EQ((resident[p] & 1) != 0, holds) << "page " << p;
    }
    for (size_t b : held) {
        const char* q = slab + b * ZV_SIP_POOL_BLOCK;
        EXPECT_EQ(std::count(q, q + ZV_SIP_POOL_BLOCK, (char)('a' + b % 26)), (long)ZV_SIP_POOL_BLOCK) << b;
    }
    // A light load after it takes the lowest free blocks; those of pages given back read as zeros.
    std::vector<char*> light;
    for (size_t i = 0; i < 3 * perPage; i++)
        light.push_back(ZVSIPBufferAlloc(300));
    for (size_t i = 0; i < light.size(); i++) {
        const size_t b = i + 1;
        EXPECT_EQ(light[i], slab + b * ZV_SIP_POOL_BLOCK) << i;
        const size_t first = b / perPage * perPage;
        const bool pageKept = std::count(keep.begin() + (long)first, keep.begin() + (long)(first + perPage), true) > 0;
        EXPECT_EQ(std::count(light[i], light[i] + 300, pageKept ? 'f' : 0), 300) << i;
        memset(light[i], 'l', 300);
    }
    for (char* p : light)
        ZVSIPBufferFree(p);
    for (size_t b : held)
        ZVSIPBufferFree(slab + b * ZV_SIP_POOL_BLOCK);
    EXPECT_EQ(ZVSIPBufferPoolInUse(), 0u);
}

// The transport's direction and the event thread's: each frees what the other took.
TEST(SipBufferPoolThreaded, BuffersCrossingThreadsReturnToTheSlab)
{
    TCQueue<char*> toEvent(64, false, true), toTransport(64, false, true);
    constexpr int kEach = 20000;
    std::atomic<int> received{0};
    auto run = [&](TCQueue<char*>& out, TCQueue<char*>& in, char mark) {
        int sent = 0;
        while (sent < kEach || received.load() < 2 * kEach) {
            if (sent < kEach) {
                char* p = ZVSIPBufferAlloc(300);
                p[0] = mark;
                if (out.Push(&p))
                    sent++;
                else
                    ZVSIPBufferFree(p);
            }
            char* q = nullptr;
            while (in.Pop(&q, 0)) {
                EXPECT_NE(q[0], mark);
                ZVSIPBufferFree(q);
                received++;
            }
        }
    };
    const size_t before = ZVSIPBufferPoolInUse();
    std::thread transport([&] { run(toEvent, toTransport, 't'); });
    run(toTransport, toEvent, 'e');
    transport.join();
    EXPECT_EQ(received.load(), 2 * kEach);
    EXPECT_EQ(ZVSIPBufferPoolInUse(), before);
}

TEST(SipMessagePool, FreedMessageComesBackEmpty)
{
    for (int round = 0; round < 3; round++) {
        sip_msg* m = nullptr;
        ASSERT_EQ(ZV_SIP_AllocMessage(&m), 0);
        EXPECT_EQ(m->GetIECount(), 0) << round;
        EXPECT_EQ(m->src_ip, 0u);
        EXPECT_EQ(m->dst_port, 0);
        EXPECT_STREQ(m->GetIEValue(ZV_IE_SIP_CALLID), "");
        m->AddIE(ZV_IE_SIP_CALLID, 0, "abc");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 3, "127.0.0.1:5060");
        m->SetAddresses(1, 2, 3, 4);
        ASSERT_EQ(ZV_SIP_FreeMessage(m), 0);
    }
    EXPECT_NE(ZV_SIP_FreeMessage(nullptr), 0);
}

// Emptied after a flood: the messages kept for reuse go, and messages still come and go.
TEST(SipMessagePool, TrimDeletesTheKeptMessages)
{
    ZV_SIP_TrimMessagePool();
    std::vector<sip_msg*> made(3);
    for (sip_msg*& m : made) {
        ASSERT_EQ(ZV_SIP_AllocMessage(&m), 0);
        m->AddIE(ZV_IE_SIP_CALLID, 0, "flood");
    }
    for (sip_msg* m : made)
        ASSERT_EQ(ZV_SIP_FreeMessage(m), 0);
    const size_t kept = ZV_SIP_TrimMessagePool();
    EXPECT_LE(kept, made.size()) << "only the freed ones were kept";
    EXPECT_EQ(ZV_SIP_TrimMessagePool(), 0u);
    sip_msg* m = nullptr;
    ASSERT_EQ(ZV_SIP_AllocMessage(&m), 0);
    EXPECT_EQ(m->GetIECount(), 0);
    ASSERT_EQ(ZV_SIP_FreeMessage(m), 0);
}

}  // namespace
