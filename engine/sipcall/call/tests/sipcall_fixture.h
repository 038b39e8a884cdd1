// A SIP server started on loopback with the real object factory, SIP channels made through it and
// started on the server's stack, and a second stack that plays the peer. Time moves with the tick
// offset; the channel DSP's timers run when the test asks (the span thread's work).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "sip_stack_test_util.h"
#include "zvtick.h"

namespace sipcall_test {

inline void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// The first of count consecutive UDP ports from an even one, free on every address a moment ago.
// A run of ports free at this moment, chosen at random below the kernel's ephemeral range (from
// 32768): a port there is never handed to another process's bind to port 0 or connect while the
// run waits to be bound.
inline uint16_t FreeEvenRun(int count)
{
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; attempt++) {
        const uint16_t base = (uint16_t)(20000 + 2 * (random() % ((32768 - 20000 - count) / 2)));
        std::vector<int> fds;
        bool ok = true;
        for (int i = 0; i < count && ok; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)(base + i));
            ok = fd >= 0 && bind(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
            if (fd >= 0)
                fds.push_back(fd);
        }
        for (int fd : fds)
            close(fd);
        if (ok)
            return base;
    }
    return 0;
}

// A server of its own on loopback at a free SIP port: no keep-alives, registrations or
// switch groups.
inline void SetLoopbackServerKeys()
{
    SetKey("zvsrv.set.process.priority", "0");
    SetKey("zvsrv.sip.ip.address", "127.0.0.1");
    SetKey("zvsrv.sip.ip.port", "0");
    SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
    SetKey("zvsrv.sip.keep.alive.msg", "0");
    SetKey("zvsrv.sip.reg.client.num", "0");
    SetKey("zvsrv.sip.udp.switch.group", "0");
    SetKey("zvsrv.sip.server.model", "1");
}

class CallFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLoopbackServerKeys();
        // The tests make their own channels; the server makes no boards.
        SetKey("zvsrv.sip.boardnum.per.server", "0");
        // The channels' RTP ports (four per channel number, numbers up to 15) in a run that is
        // free now: test programs running side by side would otherwise share the default range.
        const uint16_t rtp = FreeEvenRun(64);
        ASSERT_NE(rtp, 0);
        SetKey("zvsrv.sip.rtpstartrange", std::to_string(rtp));
        SetKey("zvsrv.sip.rtpendrange", std::to_string(rtp + 63));
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ASSERT_NE(server->GetSIPPort(), 0);
    }

    void TearDown() override
    {
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
        for (CZVSIPAPIChan* ch : channels) {
            ch->Stop();
            ch->Close();
            ZVFactoryDestroy(ZV_OBJ_SIP_CHANNEL, static_cast<CZVChannel*>(ch));
        }
        channels.clear();
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
            server = nullptr;
        }
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
        SetKey("zvsrv.sip.boardnum.per.server", "1");
    }

    // A SIP channel with global number index, made through the factory, initialised and started.
    CZVSIPAPIChan* MakeChannel(int index)
    {
        auto* ch = dynamic_cast<CZVSIPAPIChan*>(static_cast<CZVChannel*>(ZVFactoryCreate(ZV_OBJ_SIP_CHANNEL)));
        EXPECT_NE(ch, nullptr);
        if (!ch)
            return nullptr;
        ch->SetGlobalIndex(index);
        ch->Init();
        ch->Start();
        channels.push_back(ch);
        return ch;
    }

    static CZVSIPAPICC* CallOf(CZVSIPAPIChan* ch) { return ch->GetSIPCallControl(); }

    // Moves the tick count on and runs the channel's DSP timers, as the span thread would.
    static void Advance(CZVSIPAPIChan* ch, DWORD ms)
    {
        ZVAdvanceTicks(ms);
        ch->ProcessDSPTimers();
    }

    void RestoreFactory() { ZVSetObjectFactory(&m_record); }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    std::vector<CZVSIPAPIChan*> channels;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
};

}  // namespace sipcall_test
