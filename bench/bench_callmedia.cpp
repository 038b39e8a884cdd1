// The media path of SIP calls: for each of seven codecs, a call set up through SIP between two
// channels of one engine, its 20 ms frame (the peer's packet received through the call's hook into
// the jitter buffer, decoded, our frame encoded and sent) beside the bare library's encode and
// decode plus one datagram moved with plain sendto/recvfrom, both measured in the same run, and
// its heap allocations per frame; and the process CPU of 32 calls with their poll threads at 50
// frames a second beside one plain poll loop over 32 sockets doing the same codec work, in
// alternating rounds (target: at most 5x).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZVCodecInfo.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVDueWait.h"
#include "ZVG711.h"
#include "ZVObjectFactory.h"
#include "ZVRTMB.h"
#include "ZVRTPHeader.h"
#include "ZVRTPSocket.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "alloc_count.h"
#include "bare_codecs.h"
#include "call_pair.h"
#include "zvtick.h"
#include "zvwaker.h"

namespace {

using namespace ZVRTP;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kFrameSamples = 160;

struct Tone {
    int16_t pcm[kFrameSamples];
    Tone()
    {
        for (int i = 0; i < kFrameSamples; i++)
            pcm[i] = (int16_t)(6000 * std::sin(i * 0.19) + 2500 * std::sin(i * 0.71 + 1));
    }
};
const Tone kTone;

double ProcessCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double NowNs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A SIP server on loopback with channels made by the object factory, their calls' RTP ports in a
// free run: PCMU calls toward plain sockets.
class CMediaEngine {
public:
    bool Start(int channels, bool pollThreads)
    {
        const uint16_t first = zvbench::FreeEvenRun(4 * channels);
        if (!first)
            return false;
        const std::pair<const char*, std::string> keys[] = {
            {"zvsrv.set.process.priority", "0"},
            {"zvsrv.sip.ip.address", "127.0.0.1"},
            {"zvsrv.sip.ip.port", "0"},
            {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1"},
            {"zvsrv.sip.keep.alive.msg", "0"},
            {"zvsrv.sip.reg.client.num", "0"},
            {"zvsrv.sip.udp.switch.group", "0"},
            {"zvsrv.sip.server.model", "1"},
            {"zvsrv.sip.boardnum.per.server", "0"},
            {"zvsrv.sip.rtp.poll", pollThreads ? "1" : "0"},
            {"zvsrv.sip.rtpstartrange", std::to_string(first)},
            {"zvsrv.sip.rtpendrange", std::to_string(first + 4 * channels - 1)},
        };
        for (const auto& [key, value] : keys)
            CZVCfgInterface::SetString(key, value.c_str());
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_factory);
        server = new ZVSIPAPI::CZVSIPServer();
        if (!server->Init() || !server->StartAll())
            return false;
        for (int i = 0; i < channels; i++) {
            auto* ch = dynamic_cast<CZVSIPAPIChan*>(static_cast<CZVChannel*>(ZVFactoryCreate(ZV_OBJ_SIP_CHANNEL)));
            if (!ch)
                return false;
            ch->SetGlobalIndex(i);
            ch->Init();
            ch->Start();
            chans.push_back(ch);
            peers.emplace_back(new CRTPUdpSocket);
            peers.back()->Open(kLoopback, 0);
            CZVSIPAPICC* cc = ch->GetSIPCallControl();
            cc->SetRemoteRTP("127.0.0.1", peers.back()->LocalPort());
            if (cc->OpenRTPSession() != 1)
                return false;
        }
        return true;
    }
    ~CMediaEngine()
    {
        for (CZVSIPAPIChan* ch : chans) {
            ch->Stop();
            ch->Close();
            ZVFactoryDestroy(ZV_OBJ_SIP_CHANNEL, static_cast<CZVChannel*>(ch));
        }
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
        }
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
    }
    CZVSIPAPICC* Call(size_t i) const { return chans[i]->GetSIPCallControl(); }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    std::vector<CZVSIPAPIChan*> chans;
    std::vector<std::unique_ptr<CRTPUdpSocket>> peers;

private:
    ZVObjectFactory m_factory{ZVCreateObject, ZVDestroyObject};
};

// The peer's side of one frame: its packet of the tone's µ-law.
struct PeerStream {
    uint8_t wire[12 + kFrameSamples];
    uint16_t seq = 1000;
    uint32_t ts = 0;
    PeerStream()
    {
        uint8_t payload[kFrameSamples];
        linear2ulaw(kTone.pcm, kFrameSamples, payload);
        ZVRTPBuildPacket(wire, sizeof(wire), 0, false, seq, ts, 0x5EED, payload, sizeof(payload));
    }
    void Next()
    {
        seq++;
        ts += kFrameSamples;
        ZVRTPPut16(wire + 2, seq);
        ZVRTPPut32(wire + 4, ts);
    }
};

// The 20 ms frames of calls as the media clock runs them, on a clock of their own: each call's
// tick is armed anew from the clock's present, and each step sets the tick count to where the
// frames so far have brought it, then runs the timers a period less 1 ms later, so that each
// step runs exactly one tick of each channel. The clock is this thread's own (held ticks): moving
// the process's tick offset would ring every waiting thread's wake-up line twice a step and run
// the SIP threads' timers on a clock racing ahead, neither of which a real call's frame pays.
class CFrameStepper {
public:
    explicit CFrameStepper(std::vector<CZVSIPAPIChan*> chans) : m_chans(std::move(chans)), m_now(GetTickCount())
    {
        ZVHoldThreadTicks(m_now);
        for (CZVSIPAPIChan* ch : m_chans)
            if (ch->GetDSP())
                ch->GetDSP()->StartTick(kPeriodMs);
    }
    ~CFrameStepper() { ZVReleaseThreadTicks(); }
    CFrameStepper(const CFrameStepper&) = delete;
    CFrameStepper& operator=(const CFrameStepper&) = delete;
    void Step()
    {
        m_now += kPeriodMs;
        ZVHoldThreadTicks(m_now + kPeriodMs - 1);
        for (CZVSIPAPIChan* ch : m_chans)
            ch->ProcessDSPTimers();
        ZVHoldThreadTicks(m_now);
    }

private:
    static constexpr DWORD kPeriodMs = 20;
    std::vector<CZVSIPAPIChan*> m_chans;
    DWORD m_now;
};

// The reference's frame: bare G.711 decode of the peer's payload and encode of our frame.
inline void BareCodec(const uint8_t* payload, uint8_t* out)
{
    int16_t pcm[kFrameSamples];
    ulaw2linear(payload, kFrameSamples, pcm);
    benchmark::DoNotOptimize(pcm);
    linear2ulaw(kTone.pcm, kFrameSamples, out);
    benchmark::DoNotOptimize(out);
}

// The reference's socket pair: one datagram sent with sendto and read with recvfrom, as the call
// reads the peer's packet and sends its own once a frame.
struct BareSockets {
    CRTPUdpSocket a, b;
    BareSockets()
    {
        a.Open(kLoopback, 0);
        b.Open(kLoopback, 0);
    }
    void Move(const uint8_t* wire, size_t n, uint8_t* buffer, size_t cap)
    {
        CRTPAddress from;
        a.SendTo(wire, n, {kLoopback, b.LocalPort()});
        b.ReceiveFrom(buffer, cap, from);
    }
};

struct CallCodec {
    const char* name;
    int number;
};
const CallCodec kCallCodecs[] = {
    {"PCMU", (int)ZV_PT_PCMU},         {"PCMA", (int)ZV_PT_PCMA}, {"G726_32", ZV_CODEC_G726_32},
    {"GSM", (int)ZV_PT_GSM},           {"G729", (int)ZV_PT_G729}, {"Speex", ZV_CODEC_SPEEX},
    {"AMR", ZV_CODEC_AMR},
};

// One codec's call between two channels of one engine, set up through SIP (MakeCall on one, the
// other answering by itself), poll threads off: the media path of one call's 20 ms frame (the
// tick reads the peer's packet through the receive hook into the jitter buffer, decodes it into
// the input pipe, encodes the frame of the output pipe and sends it), beside the bare library's
// encode and decode of the same frame and one datagram's sendto/recvfrom in the same loop. The
// time shown is the CPU time of a step of both calls.
void BM_CallMedia_SIPCallFrame(benchmark::State& state, int codec)
{
    const uint16_t first = zvbench::FreeEvenRun(8);
    if (!first) {
        state.SkipWithError("no free run of RTP ports");
        return;
    }
    zvbench::CCallPair pair;
    if (!pair.Start({{"zvsrv.sip.rtp.poll", "0"},
                     {"zvsrv.sip.prefered.codec", std::to_string(codec)},
                     {"zvsrv.sip.rtpstartrange", std::to_string(first)},
                     {"zvsrv.sip.rtpendrange", std::to_string(first + 7)}})) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    CZVSIPAPICC* a = zvbench::CCallPair::Call(pair.caller);
    CZVSIPAPICC* b = zvbench::CCallPair::Call(pair.callee);
    if (a->GetAudioCodec() != codec || b->GetAudioCodec() != codec) {
        state.SkipWithError(("the call runs codecs " + std::to_string(a->GetAudioCodec()) + " and " +
                             std::to_string(b->GetAudioCodec()))
                                .c_str());
        return;
    }
    const ZVSIPAPI::ZVSIPServerSettings& settings = pair.server->Settings();
    std::unique_ptr<zvbench::CBareCodec> bare =
        zvbench::MakeBareCodec(codec, settings.speexComplexity, settings.speexQuality, settings.amrMode);
    if (!bare) {
        state.SkipWithError("no bare coder for the codec");
        return;
    }
    pair.Hold();
    CFrameStepper stepper({pair.caller, pair.callee});
    auto frame = [&] {
        ZV_RTMB_Write(a->GetSendRing(), kTone.pcm, (int)sizeof(kTone.pcm));
        ZV_RTMB_Write(b->GetSendRing(), kTone.pcm, (int)sizeof(kTone.pcm));
        stepper.Step();
    };
    // Warm up (the jitter buffers and the pipes take their working sizes), then count the heap
    // allocations of 1000 frames of both calls.
    for (int i = 0; i < 200; i++)
        frame();
    ZVBenchStartCountingAllocations();
    for (int i = 0; i < 1000; i++)
        frame();
    const long allocations = ZVBenchStopCountingAllocations();

    // The references run in the same loop, each block of steps beside the calls' own, so that
    // both meet the same load of the machine: for each call's frame one bare encode and decode of
    // the same audio and one datagram moved with sendto/recvfrom. Times are the thread's CPU time,
    // which other processes taking the core do not inflate; blocks keep the clock's own cost out.
    constexpr int kBlock = 32;
    int16_t decoded[kFrameSamples];
    for (int i = 0; i < 200; i++)
        bare->Frame(kTone.pcm, decoded);
    BareSockets sockets;
    uint8_t wire[12 + kFrameSamples] = {0x80}, buffer[ZV_RTP_MAX_PACKET];
    const int receivedBefore = a->GetReceivedCount() + b->GetReceivedCount();
    double callNs = 0, codecNs = 0, socketNs = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double t0 = zvbench::ThreadCpuNs();
        for (int i = 0; i < kBlock; i++)
            frame();
        const double t1 = zvbench::ThreadCpuNs();
        for (int i = 0; i < 2 * kBlock; i++) {
            bare->Frame(kTone.pcm, decoded);
            benchmark::DoNotOptimize(decoded);
            benchmark::ClobberMemory();
        }
        const double t2 = zvbench::ThreadCpuNs();
        for (int i = 0; i < 2 * kBlock; i++)
            sockets.Move(wire, sizeof(wire), buffer, sizeof(buffer));
        const double t3 = zvbench::ThreadCpuNs();
        callNs += t1 - t0;
        codecNs += t2 - t1;
        socketNs += t3 - t2;
        state.SetIterationTime((t1 - t0) / 1e9 / kBlock);
        frames += kBlock;
    }
    pair.Release();
    // Both calls ran a frame a step: the time of one call's frame is half a step's.
    const double frameNs = callNs / (2.0 * (double)frames);
    codecNs /= 2.0 * (double)frames;
    socketNs /= 2.0 * (double)frames;
    const double budgetNs = 1.05 * codecNs + socketNs + 2000.0;
    state.counters["frame_ns"] = frameNs;
    state.counters["ref_codec_ns"] = codecNs;
    state.counters["ref_sockets_ns"] = socketNs;
    state.counters["budget_ns"] = budgetNs;
    state.counters["frame_over_budget"] = frameNs / budgetNs;
    state.counters["frame_over_refs"] = frameNs / (codecNs + socketNs);
    state.counters["fixed_ns"] = frameNs - codecNs - socketNs;
    state.counters["allocs_per_frame"] = (double)allocations / 2000.0;
    state.counters["received_per_frame"] =
        (double)(a->GetReceivedCount() + b->GetReceivedCount() - receivedBefore) / (2.0 * (double)frames);
}

// Sends the peer's packet to each port every 20 ms for seconds and reads what comes back; the
// process CPU meanwhile as a percentage of one core.
double RunLoad(const std::vector<std::unique_ptr<CRTPUdpSocket>>& peers, const std::vector<uint16_t>& ports,
               double seconds, uint64_t* back)
{
    PeerStream stream;
    uint8_t buffer[ZV_RTP_MAX_PACKET];
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int ticks = (int)(seconds * 50);
    const double cpu0 = ProcessCpuSeconds();
    const double wall0 = NowNs();
    for (int t = 0; t < ticks; t++) {
        for (size_t i = 0; i < ports.size(); i++)
            peers[i]->SendTo(stream.wire, sizeof(stream.wire), {kLoopback, ports[i]});
        stream.Next();
        for (const auto& p : peers) {
            CRTPAddress from;
            while (p->ReceiveFrom(buffer, sizeof(buffer), from) > 0)
                ++*back;
        }
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = (NowNs() - wall0) / 1e9;
    return 100.0 * cpu / wall;
}

constexpr int kCalls = 32;

// Our 32 calls with their poll threads, their channel DSPs ticked by one span thread, under the
// load for seconds: the process CPU as a percentage of one core; -1 when the engine did not start.
double RunOurCalls(double seconds, uint64_t* back)
{
    CMediaEngine engine;
    if (!engine.Start(kCalls, true))
        return -1;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kCalls; i++)
        ports.push_back(engine.Call((size_t)i)->GetLocalRTPPort());
    // The span thread's pass, as the engine's span runs it: each channel's due timers, then a
    // wait on the span's line until the earliest next due time (a timer started sooner rings it).
    ZVWaker line;
    for (CZVSIPAPIChan* ch : engine.chans)
        ch->SetTimerWaker(&line);
    std::atomic<bool> stop{false};
    std::thread span([&] {
        while (!stop.load()) {
            line.Clear();
            const uint64_t nowUs = ZVMonotonicUs();
            DWORD wait = 100;
            for (CZVSIPAPIChan* ch : engine.chans) {
                DWORD ms = 0;
                if (ch->RunDueDSPTimers(&ms) && ms < wait)
                    wait = ms;
            }
            if (wait)
                line.WaitUntilUs(ZVDueDeadlineUs(nowUs, wait));
        }
    });
    const double pct = RunLoad(engine.peers, ports, seconds, back);
    stop = true;
    line.Wake();
    span.join();
    for (CZVSIPAPIChan* ch : engine.chans)
        ch->SetTimerWaker(nullptr);
    return pct;
}

// The reference: 32 plain sockets read by one thread's poll loop, each packet decoded, a frame
// encoded and sent back, under the same load.
double RunPlainPollLoop(double seconds, uint64_t* back)
{
    std::vector<std::unique_ptr<CRTPUdpSocket>> socks, peers;
    std::vector<uint16_t> ports;
    std::vector<struct pollfd> fds;
    for (int i = 0; i < kCalls; i++) {
        socks.emplace_back(new CRTPUdpSocket);
        socks.back()->Open(kLoopback, 0);
        peers.emplace_back(new CRTPUdpSocket);
        peers.back()->Open(kLoopback, 0);
        ports.push_back(socks.back()->LocalPort());
        fds.push_back({socks.back()->Fd(), POLLIN, 0});
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[ZV_RTP_MAX_PACKET], out[12 + kFrameSamples];
        memset(out, 0, sizeof(out));
        out[0] = 0x80;
        while (!stop.load()) {
            if (poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                CRTPAddress from;
                while (socks[i]->ReceiveFrom(buf, sizeof(buf), from) > 12) {
                    BareCodec(buf + 12, out + 12);
                    socks[i]->SendTo(out, sizeof(out), from);
                }
            }
        }
    });
    const double pct = RunLoad(peers, ports, seconds, back);
    stop = true;
    reader.join();
    return pct;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Our 32 calls beside the plain poll loop, in alternating rounds of 2 s each, so that both meet
// the same states of a shared machine; the figures are the medians over the rounds, the ratio the
// median of each round's ratio.
void BM_CallMedia_32CallsPollThreads50fps(benchmark::State& state)
{
    constexpr int kRounds = 7;
    constexpr double kSeconds = 2.0;
    std::vector<double> ours, refs, ratios;
    uint64_t back = 0, refBack = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; r++) {
            const double our = RunOurCalls(kSeconds, &back);
            if (our < 0) {
                state.SkipWithError("engine did not start");
                return;
            }
            const double ref = RunPlainPollLoop(kSeconds, &refBack);
            ours.push_back(our);
            refs.push_back(ref);
            ratios.push_back(ref > 0 ? our / ref : 0);
        }
    }
    state.counters["cpu_pct_of_core"] = Median(ours);
    state.counters["ref_cpu_pct_of_core"] = Median(refs);
    state.counters["cpu_over_ref"] = Median(ratios);
    state.counters["frames_back"] = (double)back;
    state.counters["ref_frames_back"] = (double)refBack;
}
BENCHMARK(BM_CallMedia_32CallsPollThreads50fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The seven codecs' calls, registered by name.
const bool kCallCodecsRegistered = [] {
    for (const CallCodec& c : kCallCodecs)
        benchmark::RegisterBenchmark((std::string("BM_CallMedia_SIPCallFrame/") + c.name).c_str(),
                                     BM_CallMedia_SIPCallFrame, c.number)
            ->UseManualTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
