// SIP channels whose DTMF control records the keys it reports and the strings it is asked to send,
// and runs its INFO and relay timers on the test's list (or the global timer thread), and whose
// call controls record the INFO digits they are asked to send. On the media fixture: the server,
// RTP ports, the test's clock and plain sockets as far ends.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "ZVDTMF.h"
#include "dtmf_tones.h"
#include "ZVSIPDTMFControl.h"
#include "ZVTimer.h"
#include "callmedia_fixture.h"

namespace sipdtmf_test {

using namespace callmedia_test;
using namespace dtmf_tones;

// A call whose INFO sender is a double.
class InfoCall : public RecordingCall {
public:
    struct Info {
        char digit;
        int durationMs;
        DWORD tick;
    };
    int SendSIPInfo(char digit, int durationMs) override
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        m_infos.push_back({digit, durationMs, GetTickCount()});
        return infoResult;
    }
    std::vector<Info> Infos()
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        return m_infos;
    }
    std::string InfoDigits()
    {
        std::string s;
        for (const Info& i : Infos())
            s += i.digit;
        return s;
    }
    int infoResult = 1;

private:
    std::mutex m_infoLock;
    std::vector<Info> m_infos;
};

// Keys as the control reports them: "v5@40" a key down at tick 40 after the test's origin, "^5@160"
// its key up (ticks to the nearest 10 ms).
class RecordingDTMF : public CZVSIPDTMFControl {
public:
    explicit RecordingDTMF(CTimer* timers) : CZVSIPDTMFControl(timers) {}
    void PushDigit(int key, DWORD ticks) override
    {
        Note('v', key, ticks);
        CZVSIPDTMFControl::PushDigit(key, ticks);
    }
    void OnDigit(int key, DWORD ticks) override
    {
        Note('^', key, ticks);
        CZVSIPDTMFControl::OnDigit(key, ticks);
    }
    int SendDTMF(const char* digits) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_sent += digits ? digits : "(null)";
        }
        return CZVSIPDTMFControl::SendDTMF(digits);
    }
    std::string Keys()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_keys;
    }
    std::string Sent()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_keys.clear();
        m_sent.clear();
    }
    DWORD origin = 0;

private:
    void Note(char kind, int key, DWORD ticks)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_keys.empty())
            m_keys += ' ';
        m_keys += kind;
        m_keys += (char)key;
        // To the nearest 10 ms: the clock moves on by a millisecond or two while the test runs.
        const int32_t ms = (int32_t)(ticks - origin);
        m_keys += '@' + std::to_string((ms >= 0 ? ms + 5 : ms - 5) / 10 * 10);
    }
    std::mutex m_lock;
    std::string m_keys;
    std::string m_sent;
};

// The timer list of the controls the channels make: the test's, or null for the global thread.
inline CTimer*& DTMFTimers()
{
    static CTimer* list = nullptr;
    return list;
}

class DTMFChan : public CZVSIPAPIChan {
public:
    CZVDTMFControl* CreateDTMFControl() override
    {
        auto* control = new RecordingDTMF(DTMFTimers());
        control->CZVDTMFControl::SetOwnerChannel(this);
        return control;
    }
};

inline void* CreateDTMFObjects(int type)
{
    if (type == ZV_OBJ_SIP_CALLCONTROL)
        return static_cast<CZVCallControl*>(new InfoCall());
    if (type == ZV_OBJ_SIP_CHANNEL)
        return static_cast<CZVChannel*>(new DTMFChan());
    return CreateObjectByType(type);
}

class DTMFFixture : public MediaFixture {
protected:
    void TearDown() override
    {
        MediaFixture::TearDown();
        DTMFTimers() = nullptr;
    }

    // The server with the sending method and extra keys; the channels made afterwards are ours.
    // withTestTimers: the controls' timers run when the test says, else on the global thread.
    void StartWith(int method, std::vector<std::pair<const char*, std::string>> extra = {}, bool withTestTimers = true)
    {
        extra.insert(extra.begin(), {"zvsrv.sip.dtmf.method", std::to_string(method)});
        Start(extra);
        DTMFTimers() = withTestTimers ? &timers : nullptr;
        ZVBindObjectMaker(CreateDTMFObjects, DestroyObjectByType);
        m_clock = GetTickCount();
    }

    static RecordingDTMF* DTMF(CZVSIPAPIChan* ch) { return dynamic_cast<RecordingDTMF*>(ch->GetDTMFControl()); }
    static InfoCall* Info(CZVSIPAPIChan* ch) { return dynamic_cast<InfoCall*>(ch->GetSIPCallControl()); }

    // A connected PCMU call of a new channel toward the peer, its session open; payload the
    // negotiated telephone-event type (-1 none).
    CZVSIPAPIChan* OpenCall(int index, RawPeer& peer, int payload)
    {
        CZVSIPAPIChan* ch = MakeChannel(index);
        InfoCall* cc = Info(ch);
        Prepare(cc, peer.Port(), 0, "");
        cc->SetDTMFPayload(payload);
        EXPECT_EQ(Open(cc), 1);
        return ch;
    }

    // The test's clock for timer steps (not to be mixed with Ticks): it stands where the steps
    // brought it, whatever time the test itself took.
    DWORD HoldClock()
    {
        SetClock(m_clock);
        return m_clock;
    }
    // Moves the clock on by ms and runs the test's timer list.
    void RunTimers(DWORD ms)
    {
        m_clock += ms;
        SetClock(m_clock);
        timers.ProcessTimers();
    }

    CTimer timers;

private:
    DWORD m_clock = 0;
};

}  // namespace sipdtmf_test
