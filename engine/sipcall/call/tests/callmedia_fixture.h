// A SIP server and channels whose call controls record the media seams (telephone-event intake,
// voice activity, audio hooks), the channels' RTP ports in a free run of loopback ports found at
// run time, plain sockets as the far end, and a DSP application that taps the decoded audio.
// Time moves by the tick offset; each step runs the channel DSP's timers as the span thread does.
#pragma once
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCodec.h"
#include "ZVDSP.h"
#include "ZVG711.h"
#include "ZVRTPEvent.h"
#include "ZVRTPHeader.h"
#include "ZVRTMB.h"
#include "ZVSIPMediaHooks.h"
#include "dsp_frame_apps.h"
#include "rtp_test_util.h"
#include "sipcall_fixture.h"

namespace callmedia_test {

using sipcall_test::FreeEvenRun;

using ZVRTPTest::RawPeer;

// A call control that records what the media hands to the in-call services.
class RecordingCall : public CZVSIPAPICC {
public:
    struct TelephoneEvent {
        int payloadType;
        int length;
        WORD seq;
        DWORD timestamp;
        bool marker;
        bool parsed;
        ZVRTP::CRTPEventPayload event;
    };

    void OnRTPTelephoneEvent(const BYTE* payload, int length, WORD seq, DWORD timestamp, bool marker, int type) override
    {
        TelephoneEvent e{type, length, seq, timestamp, marker, false, {}};
        e.parsed = ZVRTP::ZVRTPParseEvent(payload, (size_t)length, e.event);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_events.push_back(e);
        }
        if (passEvents)
            CZVSIPAPICC::OnRTPTelephoneEvent(payload, length, seq, timestamp, marker, type);
    }
    int OnOutgoingVAD(const BYTE* frame, int length) override
    {
        outgoingVAD++;
        return vadResult < 0 ? CZVSIPAPICC::OnOutgoingVAD(frame, length) : vadResult;
    }
    void OnIncomingVAD() override
    {
        incomingVAD++;
        CZVSIPAPICC::OnIncomingVAD();
    }
    void OnIncomingAudioData(const BYTE* frame, int length) override
    {
        incomingAudio += length;
        CZVSIPAPICC::OnIncomingAudioData(frame, length);
    }
    void OnOutgoingAudioData(BYTE* frame, int length) override
    {
        outgoingAudio += length;
        CZVSIPAPICC::OnOutgoingAudioData(frame, length);
    }
    void OpenVADIn(int samples) override
    {
        vadInSamples = samples;
        CZVSIPAPICC::OpenVADIn(samples);
    }
    void OpenVADOut(int samples) override
    {
        vadOutSamples = samples;
        CZVSIPAPICC::OpenVADOut(samples);
    }
    void CloseVADIn() override
    {
        vadInSamples = -1;
        CZVSIPAPICC::CloseVADIn();
    }
    void CloseVADOut() override
    {
        vadOutSamples = -1;
        CZVSIPAPICC::CloseVADOut();
    }

    std::vector<TelephoneEvent> Events()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    void SetPacketTime(int ms) { m_packetTime = ms; }
    // The message the event handler would have bound; the test keeps it and clears it again.
    void SetPending(sip_msg* m) { m_pending = m; }

    std::atomic<int> outgoingVAD{0}, incomingVAD{0}, incomingAudio{0}, outgoingAudio{0};
    std::atomic<int> vadInSamples{0}, vadOutSamples{0};
    int vadResult = -1;  // -1: the default seam
    // Telephone events go on to the call's own intake as well.
    std::atomic<bool> passEvents{false};

private:
    std::mutex m_lock;
    std::vector<TelephoneEvent> m_events;
};

inline void* CreateRecording(int type)
{
    if (type == ZV_OBJ_SIP_CALLCONTROL)
        return static_cast<CZVCallControl*>(new RecordingCall());
    return CreateObjectByType(type);
}

using dsp_test::FrameTap;

// Configuration keys set for one test and given back their earlier text afterwards.
class KeyGuard {
public:
    ~KeyGuard() { Restore(); }
    void Set(const char* key, const std::string& value)
    {
        bool known = false;
        for (const auto& r : m_saved)
            known = known || r.key == key;
        if (!known)
            m_saved.push_back({key, CZVCfgInterface::HasKey(key), CZVCfgInterface::GetString(key, "")});
        CZVCfgInterface::SetString(key, value.c_str());
    }
    // The store keeps keys once set: one that was absent gets its engine default back.
    void Restore()
    {
        for (const auto& r : m_saved)
            CZVCfgInterface::SetString(r.key.c_str(), r.had ? r.text.c_str() : DefaultOf(r.key));
        m_saved.clear();
    }

private:
    static const char* DefaultOf(const std::string& key)
    {
        static const std::pair<const char*, const char*> kDefaults[] = {
            {"zvsrv.sip.rtpstartrange", "28400"}, {"zvsrv.sip.rtpendrange", "30000"},
            {"zvsrv.sip.rtp.poll", "1"},          {"zvsrv.sip.jb.min.delay", "2"},
            {"zvsrv.sip.jb.max.delay", "25"},     {"zvsrv.sip.jb.adaptive", "0"},
            {"zvsrv.sip.jb.get.all.data", "0"},   {"zvsrv.sip.keep.alive.msg", "1"},
            {"zvsrv.sip.no.audio.duration", "2000"}, {"zvsrv.sip.dyn.check.remote.rtp", "1"},
            {"zvsrv.sip.public.ip.in.rtp", ""},   {"zvsrv.sip.default.dtmf.payload", "101"},
            {"zvsrv.sip.on.out.vad", "0"},        {"zvsrv.sip.on.in.vad", "0"},
            {"zvsrv.sip.boardnum.per.server", "1"}, {"zvsrv.sip.channum.per.span", "2"},
            {"zvsrv.sip.dtmf.method", "3"},       {"zvsrv.sip.dtmf.key.duration", ""},
            {"zvsrv.sip.on.rtp.packet", "0"},     {"zvsrv.sip.vad.enabled", "0"},
            {"zvsrv.sip.prefered.codec", "102,104,103,3,0,8"},
            {"zvsrv.human.detect.max.db.level", "20"}, {"zvsrv.human.detect.max.sound.level", "100"},
        };
        for (const auto& d : kDefaults)
            if (key == d.first)
                return d.second;
        ADD_FAILURE() << "no default known for " << key;
        return "";
    }

    struct Saved {
        std::string key;
        bool had;
        std::string text;
    };
    std::vector<Saved> m_saved;
};

// No-audio reports posted through the media hooks record.
struct NoAudioReports {
    static std::atomic<int>& Count()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& Channel()
    {
        static std::atomic<int> ch{-1};
        return ch;
    }
    static void Post(int channel, void*)
    {
        Channel() = channel;
        Count()++;
    }
};

class MediaFixture : public sipcall_test::CallFixture {
protected:
    static constexpr int kChannels = 4;

    void SetUp() override {}
    void TearDown() override
    {
        ZVSIPSetMediaHooks(nullptr);
        HoldsTicks() = false;
        ZVReleaseThreadTicks();
        CallFixture::TearDown();
        keys.Restore();
    }

    // Starts the server with the keys of the call fixture, the defaults of these tests and the
    // extra keys, in that order; RTP ports of the first kChannels channels in a free run. A line
    // coding (mediaFormat >= 0) is set before the server starts its threads (some start in Init),
    // as they read it.
    void Start(const std::vector<std::pair<const char*, std::string>>& extra = {}, int mediaFormat = -1)
    {
        firstPort = FreeEvenRun(4 * kChannels);
        ASSERT_NE(firstPort, 0);
        for (const char* key : {"zvsrv.set.process.priority", "zvsrv.sip.reg.client.num", "zvsrv.sip.udp.switch.group"})
            sipcall_test::SetKey(key, "0");
        sipcall_test::SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        sipcall_test::SetKey("zvsrv.sip.ip.port", "0");
        sipcall_test::SetKey("zvsrv.sip.server.model", "1");
        keys.Set("zvsrv.sip.boardnum.per.server", "0");
        keys.Set("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        keys.Set("zvsrv.sip.keep.alive.msg", "0");
        keys.Set("zvsrv.sip.rtpstartrange", std::to_string(firstPort));
        keys.Set("zvsrv.sip.rtpendrange", std::to_string(firstPort + 4 * kChannels - 1));
        keys.Set("zvsrv.sip.rtp.poll", "0");
        keys.Set("zvsrv.sip.jb.min.delay", "2");
        keys.Set("zvsrv.sip.jb.max.delay", "25");
        for (const auto& [key, value] : extra)
            keys.Set(key, value);
        ZVBindObjectMaker(CreateRecording, DestroyObjectByType);
        RestoreFactory();
        server = new ZVSIPAPI::CZVSIPServer();
        if (mediaFormat >= 0)
            server->m_mediaFormat[0] = mediaFormat;
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        m_now = GetTickCount();
        // Without poll threads the test's thread does all the media work: it reads the clock its
        // steps set, as a step that a loaded machine delays would otherwise reach the next tick
        // too. Tests with poll and span threads read the running clock, as those threads do.
        HoldsTicks() = CZVCfgInterface::GetInt("zvsrv.sip.rtp.poll", 1) == 0;
        SetClock(m_now);
    }

    RecordingCall* Call(CZVSIPAPIChan* ch) { return dynamic_cast<RecordingCall*>(ch->GetSIPCallControl()); }

    // The call's codec from a payload number and its SDP text, a connected call toward the peer.
    static void Prepare(RecordingCall* cc, uint16_t remotePort, int payload = 0, const char* text = "")
    {
        ZVCodecInfo info{};
        ASSERT_EQ(sdp_ParseCodecFormat(payload, text, &info), 1) << payload << " " << text;
        cc->AudioInfo() = info;
        cc->SetRemoteRTP("127.0.0.1", remotePort);
        cc->SetCallStatus(ZV_CALL_CONNECTED);
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
    }

    // Ticks of ms each, as the span thread would run them. The clock is the test's: each step
    // sets it to where the steps so far have brought it, whatever time the test itself took, and
    // runs the timers a period less 1 ms later, so that a step of one period runs exactly one tick
    // also when an open armed the tick up to that much after the clock was last set.
    void Ticks(CZVSIPAPIChan* ch, int n, DWORD ms = 20)
    {
        for (int i = 0; i < n; i++) {
            m_now += ms;
            SetClock(m_now + ms - 1);
            ch->ProcessDSPTimers();
            SetClock(m_now);
        }
    }
    // Opens the call's session; its media clock then ticks from where the steps left the clock
    // (an open may take longer than the steps' margin on a loaded machine).
    int Open(CZVSIPAPICC* cc)
    {
        const int r = cc->OpenRTPSession();
        if (cc->IsRTPSessionOpen() && cc->GetDSP()) {
            SetClock(m_now);
            cc->GetDSP()->StartTick((DWORD)cc->GetMediaFrameMs());
        }
        return r;
    }
    static void SetClock(DWORD now)
    {
        ZVReleaseThreadTicks();
        ZVSetTickOffset(now - (GetTickCount() - ZVGetTickOffset()));
        if (HoldsTicks())
            ZVHoldThreadTicks(now);
    }
    // When set, the test's thread reads exactly the clock the steps set, not a moment later.
    static bool& HoldsTicks()
    {
        static bool hold = false;
        return hold;
    }

    KeyGuard keys;
    uint16_t firstPort = 0;

private:
    DWORD m_now = 0;
};

// An RTP packet by hand.
inline std::vector<uint8_t> Packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                   const std::vector<uint8_t>& payload, bool marker = false)
{
    std::vector<uint8_t> wire(12 + payload.size());
    int n = ZVRTP::ZVRTPBuildPacket(wire.data(), wire.size(), pt, marker, seq, ts, ssrc, payload.data(),
                                    payload.size());
    wire.resize(n > 0 ? (size_t)n : 0);
    return wire;
}

// Every datagram that reaches the peer within ms of waiting for each.
inline std::vector<std::vector<uint8_t>> Drain(RawPeer& peer, int ms = 0)
{
    std::vector<std::vector<uint8_t>> out;
    uint8_t buffer[2048];
    ZVRTP::CRTPAddress from;
    for (;;) {
        long n = peer.Receive(buffer, sizeof(buffer), from, ms);
        if (n < 0)
            break;
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}

// ms of a 1 kHz tone at a quarter of full scale, 8000 samples a second.
inline std::vector<int16_t> Tone(int ms, double frequency = 1000.0, double amplitude = 8192.0)
{
    std::vector<int16_t> out((size_t)ms * 8);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (int16_t)(amplitude * std::sin(2.0 * M_PI * frequency * (double)i / 8000.0));
    return out;
}

// The linear sample a µ-law code stands for.
inline int16_t UlawValue(uint8_t code)
{
    int16_t s = 0;
    ulaw2linear(&code, 1, &s);
    return s;
}

inline uint8_t PayloadType(const std::vector<uint8_t>& p) { return p.size() >= 2 ? (uint8_t)(p[1] & 0x7F) : 0xFF; }
inline bool Marker(const std::vector<uint8_t>& p) { return p.size() >= 2 && (p[1] & 0x80) != 0; }
inline uint16_t Seq(const std::vector<uint8_t>& p) { return ZVRTP::ZVRTPGet16(&p[2]); }
inline uint32_t Timestamp(const std::vector<uint8_t>& p) { return ZVRTP::ZVRTPGet32(&p[4]); }
inline uint32_t SSRC(const std::vector<uint8_t>& p) { return ZVRTP::ZVRTPGet32(&p[8]); }

}  // namespace callmedia_test
