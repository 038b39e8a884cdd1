// A SIP server started on loopback with the real factory, the event lines it writes captured,
// and a second stack acting as registrar or message peer. The server's clock moves with
// AdvanceClock; its thread runs the passes.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "zvtick.h"

namespace sipserver_test {

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<uint64_t> times;  // when each line came (monotonic ms)
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<Lines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
        self->times.push_back(ZVMonotonicMs());
    }
    // When each line equal to text came.
    std::vector<uint64_t> TimesOf(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint64_t> out;
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == text)
                out.push_back(times[i]);
        return out;
    }
    // Waits until text came n times.
    bool WaitForCount(const std::string& text, int n, int ms = 15000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            if (Count(text) >= n)
                return true;
            ZVSleep(10);
        }
        return false;
    }
    int Count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& l : lines)
            n += l == text ? 1 : 0;
        return n;
    }
    int CountPrefix(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& l : lines)
            n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    bool WaitFor(const std::string& text, int ms = 15000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            if (Count(text) > 0)
                return true;
            ZVSleep(10);
        }
        return false;
    }
    // How many lines came so far: a mark for the waits below.
    size_t Mark()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    // Waits until a line from mark on begins with prefix; that line, or "" when none came within ms.
    std::string WaitForPrefix(const std::string& prefix, int ms = 15000, size_t mark = 0)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = mark; i < lines.size(); i++)
                    if (lines[i].compare(0, prefix.size(), prefix) == 0)
                        return lines[i];
            }
            ZVSleep(10);
        }
        return "";
    }
    // When the first line from mark on beginning with prefix came; 0 when none did.
    uint64_t TimeOfPrefix(const std::string& prefix, size_t mark = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = mark; i < lines.size(); i++)
            if (lines[i].compare(0, prefix.size(), prefix) == 0)
                return times[i];
        return 0;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& l : lines)
            all += l;
        return all;
    }
};

inline void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// An even port with `count` free UDP ports from it on loopback, searched from a point near `from`
// that moves with the clock (test programs running side by side pick different ranges); 0 when none.
inline int FreeUdpRange(int count, int from)
{
    for (int base = from + (int)(ZVMonotonicMs() % 500) * 2 * 8; base < 60000; base += 2 * count) {
        bool free = true;
        for (int p = base; p < base + count && free; p++)
            free = ZVIsUdpPortFree((uint16_t)p, nullptr);
        if (free)
            return base;
    }
    return 0;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetKey("zvsrv.set.process.priority", "0");
        SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        SetKey("zvsrv.sip.ip.port", "0");
        SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        SetKey("zvsrv.sip.keep.alive.msg", "0");
        SetKey("zvsrv.sip.reg.client.num", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.server.model", "1");
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        ZV_EVT_SetReceiver(&Lines::Receive, &lines);
    }
    void TearDown() override
    {
        StopServer();
        ZV_EVT_ClearReceiver(&Lines::Receive, &lines);
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
    }

    void StartServer()
    {
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ASSERT_NE(server->GetSIPPort(), 0);
    }
    void StopServer()
    {
        if (!server)
            return;
        server->StopAll();
        server->DestroyAll();
        delete server;
        server = nullptr;
    }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    Lines lines;

private:
    const ZVObjectFactory m_record = {ZVCreateObject, ZVDestroyObject};
};

}  // namespace sipserver_test
