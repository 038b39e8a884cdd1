// Two channels of one engine in a call with each other through SIP on loopback: the engine's
// server with one board of two channels, the first calling the second by MakeCall, the second
// answering on its own (the server's auto-answer). Its span's thread, which runs the channels'
// timers, can be held so that the benchmark runs the media ticks itself on a clock of its own.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZVCallState.h"
#include "ZVConfig.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPBoard.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "zvtick.h"

namespace zvbench {

// count consecutive UDP ports from an even one, free on every address a moment ago; 0 where no
// such run was found. The run lies below the kernel's ephemeral range (32768 up by default), so
// a socket the benchmark opens on port 0 between the probe and the engine's open cannot land in
// it.
inline uint16_t FreeEvenRun(int count)
{
    std::mt19937 random{std::random_device{}()};
    const int span = (32768 - 20000 - count) / 2;
    if (span <= 0)
        return 0;
    for (int attempt = 0; attempt < 200; attempt++) {
        const uint16_t base = (uint16_t)(20000 + 2 * (int)(random() % (unsigned)span));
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

// The CPU time of the calling thread.
inline double ThreadCpuNs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// The server's span, whose pass stands aside while held; passes counts the passes begun, so
// that a holder can wait until no pass of before the hold is still running.
class CHoldableSpan : public ZVSIPAPI::CZVSIPAPISpan {
public:
    bool RunOnce() override
    {
        passes.fetch_add(1);
        if (held.load()) {
            // Held while the benchmark ticks the channels itself: a pass a millisecond would
            // wake another core a thousand times a second beside the thread being measured.
            ZVSleep(10);
            return true;
        }
        return ZVSIPAPI::CZVSIPAPISpan::RunOnce();
    }

    inline static std::atomic<bool> held{false};
    inline static std::atomic<uint64_t> passes{0};
};

inline void* CreateWithHoldableSpan(int type)
{
    if (type == ZV_OBJ_SIP_SPAN)
        return static_cast<CZVSpan*>(new CHoldableSpan());
    return CreateObjectByType(type);
}

class CCallPair {
public:
    // Starts the server with the settings given (codec list, RTP ports, poll threads...) on top of
    // the loopback ones, and places the call; false with error() set when the call does not come
    // up within seconds.
    bool Start(const std::vector<std::pair<const char*, std::string>>& settings, double seconds = 5.0)
    {
        const std::pair<const char*, const char*> base[] = {
            {"zvsrv.set.process.priority", "0"},
            {"zvsrv.sip.ip.address", "127.0.0.1"},
            {"zvsrv.sip.ip.port", "0"},
            {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1"},
            {"zvsrv.sip.keep.alive.msg", "0"},
            {"zvsrv.sip.reg.client.num", "0"},
            {"zvsrv.sip.udp.switch.group", "0"},
            {"zvsrv.sip.server.model", "1"},
            {"zvsrv.sip.boardnum.per.server", "1"},
            {"zvsrv.sip.spannum.per.board", "1"},
            {"zvsrv.sip.channum.per.span", "2"},
            {"zvsrv.sip.callcontrol.auto.answercall", "1"},
        };
        for (const auto& [key, value] : base)
            CZVCfgInterface::SetString(key, value);
        for (const auto& [key, value] : settings)
            CZVCfgInterface::SetString(key, value.c_str());
        CHoldableSpan::held = false;
        ZVBindObjectMaker(CreateWithHoldableSpan, DestroyObjectByType);
        ZVSetObjectFactory(&m_factory);
        server = new ZVSIPAPI::CZVSIPServer();
        if (!server->Init() || !server->StartAll())
            return Fail("the server did not start");
        caller = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(0));
        callee = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(1));
        if (!caller || !callee)
            return Fail("the server made no two SIP channels");
        const std::string port = std::to_string(server->GetSIPPort());
        const std::string from = "sip:caller@127.0.0.1:" + port, to = "sip:callee@127.0.0.1:" + port;
        if (!Call(caller)->MakeCall(from.c_str(), to.c_str()))
            return Fail("MakeCall refused the call");
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!Connected(caller) || !Connected(callee)) {
            if (std::chrono::steady_clock::now() > until)
                return Fail("the call did not connect: caller status " +
                            std::to_string(Call(caller)->GetCallStatus()) + ", callee status " +
                            std::to_string(Call(callee)->GetCallStatus()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    ~CCallPair()
    {
        Release();
        if (server && caller && Call(caller)->GetCallStatus() == ZV_CALL_CONNECTED) {
            Call(caller)->Disconnect();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while ((Call(caller)->GetCallStatus() != ZV_CALL_IDLE || Call(callee)->GetCallStatus() != ZV_CALL_IDLE) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
        }
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
    }

    // Holds the span's thread: when this returns, no pass of it runs a channel's timers.
    void Hold()
    {
        CHoldableSpan::held = true;
        // A pass begun before the hold ends before the second pass after it begins.
        const uint64_t seen = CHoldableSpan::passes.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (CHoldableSpan::passes.load() < seen + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void Release() { CHoldableSpan::held = false; }

    static CZVSIPAPICC* Call(CZVSIPAPIChan* ch) { return ch->GetSIPCallControl(); }
    const std::string& error() const { return m_error; }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    CZVSIPAPIChan* caller = nullptr;
    CZVSIPAPIChan* callee = nullptr;

private:
    static bool Connected(CZVSIPAPIChan* ch)
    {
        return Call(ch)->GetCallStatus() == ZV_CALL_CONNECTED && Call(ch)->IsMediaOn();
    }
    bool Fail(std::string text)
    {
        m_error = std::move(text);
        return false;
    }

    ZVObjectFactory m_factory{ZVCreateObject, ZVDestroyObject};
    std::string m_error;
};

}  // namespace zvbench
