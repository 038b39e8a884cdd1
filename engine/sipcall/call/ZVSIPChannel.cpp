/*
 * Runs one SIP line: it builds the line's call, audio, DTMF and tone controls, gives them a DSP,
 * and links the line to others. Init makes the controls and Start the DSP that takes them as
 * applications; Stop undoes the DSP before Close frees the controls. A link is either pipes joined
 * both ways, pipes one way for listening, or a switch group holding both calls' RTP addresses. Its
 * state lies in the flags and peer pointers of both channels, so the methods ending in Locked
 * expect the mutexes of both sides. A separate DSP mutex, taken before the channel mutex, keeps
 * the DSP alive while its timers run.
 */
#include "ZVSIPChannel.h"

#include <cstring>
#include <memory>
#include <random>

#include "ZVChannelControls.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVDSPAudioApp.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAudioControl.h"
#include "ZVSIPDSPApp.h"
#include "ZVSIPDTMFControl.h"
#include "ZVSampleUtil.h"
#include "ZVServer.h"
#include "ZVUDPSwitch.h"
#include "zvwaker.h"

namespace {

// The DSP application side of a control, null when it has none.
CZVDSPApp* AppOf(CZVCallControl* c) { return dynamic_cast<CZVDSPApp*>(c); }
CZVDSPApp* AppOf(CZVAudioControl* c) { return dynamic_cast<CZVDSPApp*>(c); }
CZVDSPApp* AppOf(CZVDTMFControl* c) { return dynamic_cast<CZVDSPApp*>(c); }
CZVDSPApp* AppOf(CZVToneControl* c) { return dynamic_cast<CZVDSPApp*>(c); }

uint32_t RandomSSRC()
{
    // On the heap, made on the thread's first call: a 5 KB generator inside the threads' static
    // storage would push the small per-thread fields the media tick reads onto a page of their own.
    thread_local std::unique_ptr<std::mt19937> random;
    if (!random)
        random = std::make_unique<std::mt19937>(std::random_device{}());
    uint32_t v = 0;
    // Zero is drawn again because SwitchWithChannel reads an SSRC of 0 as not yet set.
    while (v == 0)
        v = (uint32_t)(*random)();
    return v;
}

}  // namespace

// Both channels' mutexes, the lower channel number first, so that two link operations that name
// each other cannot wait on each other.
class CZVSIPAPIChan::CPairLock {
public:
    // A null second channel, or the same one twice, locks a single mutex; WithPeerLocked relies on
    // this when the channel has no peer.
    CPairLock(CZVChannel* a, CZVChannel* b)
    {
        // Channels 7 and 3 are locked as 3 then 7 whichever of them asks.
        if (b && b != a && b->GetGlobalIndex() < a->GetGlobalIndex())
            std::swap(a, b);
        m_first = a->GetChannelMutex();
        m_second = b && b != a ? b->GetChannelMutex() : nullptr;
        m_first->Lock();
        if (m_second)
            m_second->Lock();
    }
    ~CPairLock()
    {
        if (m_second)
            m_second->Unlock();
        m_first->Unlock();
    }
    CPairLock(const CPairLock&) = delete;
    CPairLock& operator=(const CPairLock&) = delete;

private:
    ZVAPI::CMutex* m_first;
    // Null when only one mutex is held.
    ZVAPI::CMutex* m_second;
};

// The DSP goes before the controls, because DestroyDSP still walks them to delete their timers and
// take them off the DSP.
CZVSIPAPIChan::~CZVSIPAPIChan()
{
    if (m_dsp)
        DestroyDSP();
    Close();
    ZVGainFree(m_receiveGain.exchange(nullptr));
    ZVGainFree(m_sendGain.exchange(nullptr));
    FreeRetiredGains();
}

// Null without a call control or when it is of another class, so callers must test the result.
CZVSIPAPICC* CZVSIPAPIChan::GetSIPCallControl() const { return dynamic_cast<CZVSIPAPICC*>(m_callControl); }

// Must run before Start, since CreateDSP attaches whatever controls exist at that moment. A
// factory that yields no call control is tolerated: the line then goes on without one and the
// result is still 1. By default calls are accepted, rung and transferred automatically, but not
// answered.
int CZVSIPAPIChan::Init()
{
    m_callControl = CreateCallControl();
    if (m_callControl) {
        m_callControl->SetOwnerChannel(this);
        m_callControl->SetAutoAccept(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.acceptcall", 1));
        m_callControl->SetAutoRing(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.ringcall", 1));
        m_callControl->SetAutoAnswer(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.answercall", 0));
        m_callControl->SetAutoTransfer(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.transfercall", 1));
    }
    m_dtmfControl = CreateDTMFControl();
    m_audioControl = CreateAudioControl();
    m_toneControl = CreateToneControl();
    return 1;
}

int CZVSIPAPIChan::Start()
{
    m_dsp = CreateDSP();
    // The span thread works out its next due time with the new DSP's timers.
    if (ZVWaker* w = m_timerWaker.load(std::memory_order_acquire))
        w->Wake();
    CreateSecondObject();
    return CZVChannel::Start();
}

// The controls outlive this, so a later Start attaches the same ones to a new DSP.
int CZVSIPAPIChan::Stop()
{
    CZVChannel::Stop();
    DestroyDSP();
    return 1;
}

// Each pointer is cleared after its release, which makes a second call harmless. The DSP has to be
// gone by then, as it holds the controls as applications.
int CZVSIPAPIChan::Close()
{
    if (m_callControl) {
        DestroyCallControl(m_callControl);
        m_callControl = nullptr;
    }
    if (m_audioControl) {
        ReleaseAudioControl(m_audioControl);
        m_audioControl = nullptr;
    }
    if (m_dtmfControl) {
        ReleaseDTMFControl(m_dtmfControl);
        m_dtmfControl = nullptr;
    }
    if (m_toneControl) {
        ReleaseToneControl(m_toneControl);
        m_toneControl = nullptr;
    }
    return 1;
}

CZVCallControl* CZVSIPAPIChan::CreateCallControl()
{
    auto* cc = static_cast<CZVCallControl*>(ZVFactoryCreate(ZV_OBJ_SIP_CALLCONTROL));
    if (cc)
        cc->SetOwnerChannel(this);
    return cc;
}

// The control goes back to the factory that made it, under the same object kind.
void CZVSIPAPIChan::DestroyCallControl(CZVCallControl* control) { ZVFactoryDestroy(ZV_OBJ_SIP_CALLCONTROL, control); }

CZVAudioControl* CZVSIPAPIChan::CreateAudioControl()
{
    auto* control = new CZVSIPAudioControl();
    control->SetOwnerChannel(this);
    return control;
}

CZVDTMFControl* CZVSIPAPIChan::CreateDTMFControl()
{
    auto* control = new CZVSIPDTMFControl();
    control->CZVDTMFControl::SetOwnerChannel(this);
    return control;
}

CZVToneControl* CZVSIPAPIChan::CreateToneControl()
{
    auto* control = new CZVSIPToneControl();
    control->CZVToneControl::SetOwnerChannel(this);
    return control;
}

CZVDSP* CZVSIPAPIChan::CreateDSP()
{
    CZVServer* server = nullptr;
    if (m_span)
        server = ZVGetServer();
    auto* dsp = new CZVDSP(server ? server : ZVGetServer(), CZVDSP::kChannelKind);
    // Its timers run on the span thread, which waits on this line for the next one.
    if (ZVWaker* w = m_timerWaker.load(std::memory_order_acquire))
        dsp->SetWaker(w);
    // A control that is missing or has no DSP side gives null here and is skipped.
    CZVDSPApp* apps[] = {AppOf(m_callControl), AppOf(m_audioControl), AppOf(m_dtmfControl), AppOf(m_toneControl)};
    for (CZVDSPApp* app : apps)
        if (app)
            dsp->AddApp(app);
    return dsp;
}

// Takes the DSP down in a fixed order: listeners, own links, timers, applications, then the DSP
// itself. The caller must not hold the channel mutex, since the steps lock channel pairs in number
// order and wait for timer callbacks. Without a DSP it returns at once, so Stop followed by the
// destructor is fine.
void CZVSIPAPIChan::DestroyDSP()
{
    std::vector<CZVSIPAPIChan*> listeners;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        if (!m_dsp)
            return;
        // Copied because every StopListen erases its entry from m_listeners, and because the mutex
        // must be free before pairs are locked.
        listeners = m_listeners;
    }
    // Channels that listen to this DSP stop first: their links point into it.
    for (CZVSIPAPIChan* listener : listeners)
        listener->StopListen();
    // Returns 0 so that a result of -1 from WithPeerLocked can only mean that the peer changed and
    // the links were not left.
    auto leave = [this] {
        LeaveAllLinks();
        return 0;
    };
    // A link that changed meanwhile is ended all the same, under this channel's mutex alone.
    if (WithPeerLocked(leave) != 0) {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        leave();
    }
    CZVDSPApp* apps[] = {AppOf(m_callControl), AppOf(m_audioControl), AppOf(m_dtmfControl), AppOf(m_toneControl)};
    // A timer record lives in its DSP's list: it goes before its application leaves the DSP, or a
    // restarted channel would keep one firing into the old DSP. Deleting waits for a running
    // callback, which takes the channel mutex: not held here.
    for (CZVDSPApp* app : apps)
        if (app)
            app->DeleteTimer();
    CZVDSP* dsp = nullptr;
    {
        // Waits for a timer pass in progress. Once m_dsp is null under this mutex, later passes
        // find no DSP, so the delete below needs no lock.
        std::lock_guard<std::mutex> processing(m_dspMutex);
        ZVAPI::CMutexLock lock(GetChannelMutex());
        dsp = m_dsp;
        m_dsp = nullptr;
        if (dsp)
            for (CZVDSPApp* app : apps)
                if (app)
                    dsp->RemoveApp(app);
    }
    delete dsp;
    // No tick of this channel runs any more: the gains it may have held can go.
    ZVAPI::CMutexLock lock(GetChannelMutex());
    FreeRetiredGains();
}

// The DSP mutex is held for the whole pass, so DestroyDSP cannot delete the DSP under it.
// Callbacks take the channel mutex inside it; code that holds the channel mutex must therefore not
// ask for the DSP mutex.
ZV_MEDIA_PATH void CZVSIPAPIChan::ProcessDSPTimers()
{
    std::lock_guard<std::mutex> processing(m_dspMutex);
    if (m_dsp)
        m_dsp->ProcessTimers();
}

// Runs what is due first and then asks for the next wait, so a timer armed by a callback is
// counted. With no DSP or no armed timer it returns false and leaves ms untouched.
ZV_MEDIA_PATH bool CZVSIPAPIChan::RunDueDSPTimers(DWORD* ms)
{
    std::lock_guard<std::mutex> processing(m_dspMutex);
    CZVDSP* dsp = m_dsp;
    if (!dsp || !dsp->HasArmedTimers())
        return false;
    dsp->ProcessTimers();
    return dsp->MsUntilNextDue(ms);
}

bool CZVSIPAPIChan::MsUntilNextDSPTimer(DWORD* ms)
{
    std::lock_guard<std::mutex> processing(m_dspMutex);
    return m_dsp && m_dsp->MsUntilNextDue(ms);
}

void CZVSIPAPIChan::SetTimerWaker(ZVWaker* waker)
{
    // Stored before the DSP is looked at, so a DSP created later picks the waker up in CreateDSP.
    // A running DSP gets it below, and the wake makes the span thread work out its wait anew.
    m_timerWaker.store(waker, std::memory_order_release);
    std::lock_guard<std::mutex> processing(m_dspMutex);
    if (m_dsp) {
        m_dsp->SetWaker(waker);
        if (waker)
            waker->Wake();
    }
}

// --- links ---

void CZVSIPAPIChan::LeaveAllLinks()
{
    // This covers a switch group too, which LeaveJoinLocked hands to StopSwitchLocked.
    if (m_twoWayLink)
        LeaveJoinLocked();
    if (m_oneWayLink)
        StopListenLocked();
    m_conferenceRoom = nullptr;
}

// Links to a bare DSP: m_peerDSP is set while m_peerChannel stays null, which is how
// LeaveJoinLocked tells it from a channel link. Earlier links are ended first, so a failed join
// leaves the channel unlinked.
int CZVSIPAPIChan::JoinDSP(CZVDSP* dsp)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!dsp || !m_dsp || dsp == m_dsp)
        return -1;
    LeaveAllLinks();
    if (!m_dsp->JoinPipesBoth(dsp))
        return -1;
    m_peerDSP = dsp;
    m_twoWayLink = 1;
    return 0;
}

// Joins the pipes of two channels both ways. Being joined or switched with this peer already
// counts as success, and 0 is also returned for the proxy case below, where no link is made.
int CZVSIPAPIChan::JoinChannel(CZVChannel* peer)
{
    if (!peer || peer == this)
        return -1;
    auto* sipPeer = dynamic_cast<CZVSIPAPIChan*>(peer);
    // The peer may be linked to a third channel: that link ends first, with the peer and the third
    // locked in channel order, before the two of us are locked together.
    CZVChannel* third = nullptr;
    {
        ZVAPI::CMutexLock peerLock(peer->GetChannelMutex());
        if (peer->m_twoWayLink && peer->m_peerChannel != this)
            third = peer->m_peerChannel;
    }
    if (third && sipPeer) {
        CPairLock pair(peer, third);
        // Checked again because no lock was held between reading the third channel and locking the
        // pair.
        if (peer->m_twoWayLink && peer->m_peerChannel == third)
            sipPeer->LeaveJoinLocked();
    } else if (third) {
        peer->LeaveJoin();
    }
    CPairLock pair(this, peer);
    if (!m_dsp)
        return -1;
    if (m_twoWayLink) {
        if (m_switchGroup) {
            if (m_peerChannel == peer)
                return 0;
            StopSwitchLocked();
        } else if (m_peerChannel == peer) {
            return 0;
        } else {
            LeaveJoinLocked();
        }
    }
    CZVCallControl* mine = m_callControl;
    CZVCallControl* theirs = peer->GetCallControl();
    // An offered call here and an idle one there are to be proxied: the call controls only learn
    // each other's channel number, and no pipes are joined. With channel 2 offered and 5 idle, the
    // first gets 5 and the second gets 2.
    if (mine && theirs && mine->GetCallStatus() == ZV_CALL_OFFERED && theirs->GetCallStatus() == ZV_CALL_IDLE) {
        auto* a = dynamic_cast<CZVSIPAPICC*>(mine);
        auto* b = dynamic_cast<CZVSIPAPICC*>(theirs);
        if (a && b) {
            a->SetPeerChannelNumber(peer->GetGlobalIndex());
            b->SetPeerChannelNumber(GetGlobalIndex());
        }
        Log(4, "Chan(%d) is working with Chan(%d) to proxy a call", GetGlobalIndex(), peer->GetGlobalIndex());
        return 0;
    }
    CZVDSP* peerDsp = peer->GetDSP();
    if (!peerDsp)
        return -1;
    if (m_oneWayLink)
        StopListenLocked();
    if (!m_dsp->JoinPipesBoth(peerDsp))
        return -1;
    // Set only after the pipes are joined, so a failure leaves both sides without a link. Our
    // m_peerDSP can be null because LeaveJoinLocked asks the peer channel for its DSP.
    m_peerChannel = peer;
    m_twoWayLink = 1;
    m_peerDSP = nullptr;
    peer->m_twoWayLink = 1;
    peer->m_peerChannel = this;
    peer->m_peerDSP = m_dsp;
    return 0;
}

// Runs the body with this channel and its peer locked. The peer must be known before the pair can
// be locked in order, so it is read under the own mutex, which is let go, and compared again once
// both are held. A changed peer gives -1 without running the body. The caller must not hold the
// channel mutex, or the lock order is lost.
template <class Body>
int CZVSIPAPIChan::WithPeerLocked(Body body)
{
    CZVChannel* peer = nullptr;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        peer = m_peerChannel;
    }
    CPairLock pair(this, peer);
    // The link may have changed while no lock was held.
    if (m_peerChannel != peer)
        return -1;
    return body();
}

int CZVSIPAPIChan::LeaveJoin()
{
    return WithPeerLocked([this] { return LeaveJoinLocked(); });
}

// Ends a two-way link of any kind; both mutexes must be held. Returns -1 when there was none.
int CZVSIPAPIChan::LeaveJoinLocked()
{
    if (m_twoWayLink && m_switchGroup)
        return StopSwitchLocked();
    if (!m_twoWayLink)
        return -1;
    CZVChannel* peer = m_peerChannel;
    CZVDSP* other = peer ? peer->GetDSP() : m_peerDSP;
    // Without both DSPs there are no pipes to part, so just this side's record is cleared.
    if (!other || !m_dsp) {
        m_twoWayLink = 0;
        m_peerChannel = nullptr;
        m_peerDSP = nullptr;
        return -1;
    }
    if (peer) {
        peer->m_twoWayLink = 0;
        peer->m_peerChannel = nullptr;
        peer->m_peerDSP = nullptr;
    }
    // The record is cleared before the pipes are parted: a result of -1 from here still means the
    // link is over.
    m_twoWayLink = 0;
    m_peerChannel = nullptr;
    m_peerDSP = nullptr;
    m_conferenceRoom = nullptr;
    return m_dsp->LeavePipesBoth(other) ? 0 : -1;
}

// One way only: the source DSP joins its pipes to ours, and StopListenLocked must part them with
// the same DSP on the left.
int CZVSIPAPIChan::ListenToDSP(CZVDSP* dsp)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!dsp || !m_dsp || dsp == m_dsp)
        return -1;
    LeaveAllLinks();
    if (!dsp->JoinPipes(m_dsp))
        return -1;
    m_peerDSP = dsp;
    m_oneWayLink = 1;
    return 0;
}

int CZVSIPAPIChan::ListenToChannel(CZVChannel* peer)
{
    if (!peer || peer == this)
        return -1;
    // ListenToDSP locks this channel's mutex again on the same thread, so that mutex has to allow
    // nested locking.
    CPairLock pair(this, peer);
    CZVDSP* dsp = peer->GetDSP();
    if (!dsp || ListenToDSP(dsp) != 0)
        return -1;
    // Set after ListenToDSP, whose LeaveAllLinks would clear it. The entry in the source's
    // m_listeners lets the source end this link before its DSP is deleted.
    m_peerChannel = peer;
    if (auto* source = dynamic_cast<CZVSIPAPIChan*>(peer))
        source->m_listeners.push_back(this);
    return 0;
}

int CZVSIPAPIChan::StopListen()
{
    return WithPeerLocked([this] { return StopListenLocked(); });
}

int CZVSIPAPIChan::StopListenLocked()
{
    if (!m_oneWayLink)
        return -1;
    CZVDSP* source = m_peerDSP;
    // The source channel's mutex is held too when it is a channel (a pair lock).
    if (auto* channel = dynamic_cast<CZVSIPAPIChan*>(m_peerChannel)) {
        auto& list = channel->m_listeners;
        for (size_t i = 0; i < list.size(); i++)
            if (list[i] == this) {
                // Each listen adds one entry, so the search ends at the first match. Left in
                // place, it would have the source's DestroyDSP stop a link that no longer exists.
                list.erase(list.begin() + (long)i);
                break;
            }
    }
    m_oneWayLink = 0;
    m_peerDSP = nullptr;
    m_peerChannel = nullptr;
    m_conferenceRoom = nullptr;
    return source && m_dsp && source->LeavePipes(m_dsp) ? 0 : -1;
}

// Moves two calls from their own RTP sessions to a shared switch group. Once the sessions are
// closed, each failure path closes the group, if any, and reopens the sessions, so the calls go on
// as before.
int CZVSIPAPIChan::SwitchWithChannel(CZVChannel* peer)
{
    auto* sipPeer = dynamic_cast<CZVSIPAPIChan*>(peer);
    if (!sipPeer || peer == this)
        return -1;
    CPairLock pair(this, peer);
    if (!m_dsp)
        return -1;
    if (m_twoWayLink) {
        if (m_switchGroup) {
            if (m_peerChannel == peer)
                return 0;
            StopSwitchLocked();
        } else {
            LeaveJoinLocked();
        }
    }
    CZVSIPAPICC* calls[2] = {GetSIPCallControl(), sipPeer->GetSIPCallControl()};
    if (!calls[0] || !calls[1])
        return -1;
    // Closed first because the items below are given the same local RTP addresses and ports.
    for (CZVSIPAPICC* call : calls)
        if (call->GetCallStatus() == ZV_CALL_CONNECTED)
            call->CloseRTPSession();
    auto reopen = [&]() {
        for (CZVSIPAPICC* call : calls)
            if (call->GetCallStatus() == ZV_CALL_CONNECTED)
                call->OpenRTPSession();
    };
    ZVSwitchGroup* group = ZVSwitchGroupOpen();
    if (!group) {
        Log(1, "SwitchWithChannel: no switch group could be opened");
        reopen();
        return -1;
    }
    UDPItem_t* items[2] = {};
    CZVSIPAPIChan* sides[2] = {this, sipPeer};
    for (int k = 0; k < 2; k++) {
        CZVSIPAPICC* call = calls[k];
        if (call->GetSSRC() == 0)
            call->SetSSRC(RandomSSRC());
        items[k] = ZVSwitchGroupAddItem(group, call->GetLocalRTPAddress(), call->GetLocalRTPPort(),
                                        call->GetRemoteRTPAddress(), call->GetRemoteRTPPort(),
                                        sides[k]->GetGlobalIndex(), call->GetDTMFPayload());
        // If the second item fails, the first is given up with the group.
        if (!items[k] || !ZVSwitchItemSetSSRC(items[k], call->GetSSRC())) {
            Log(1, "SwitchWithChannel: switch item of CH%d not added", sides[k]->GetGlobalIndex());
            ZVSwitchGroupClose(group);
            reopen();
            return -1;
        }
    }
    // Both sides are written only when both items are in the group, so no half-made link is left
    // by a failure.
    for (int k = 0; k < 2; k++) {
        sides[k]->m_switchGroup = group;
        sides[k]->m_switchItem = items[k];
        sides[k]->m_peerChannel = sides[1 - k];
        sides[k]->m_twoWayLink = 1;
    }
    return 0;
}

int CZVSIPAPIChan::StopSwitch()
{
    return WithPeerLocked([this] { return StopSwitchLocked(); });
}

// Closes the group once and clears it on both sides, since both hold the same pointer. Returns 0
// even if nothing was switched.
int CZVSIPAPIChan::StopSwitchLocked()
{
    if (!m_twoWayLink || !m_switchGroup || !m_peerChannel)
        return 0;
    auto* group = static_cast<ZVSwitchGroup*>(m_switchGroup);
    auto* peer = dynamic_cast<CZVSIPAPIChan*>(m_peerChannel);
    ZVSwitchGroupClose(group);
    CZVSIPAPIChan* sides[2] = {this, peer};
    for (CZVSIPAPIChan* side : sides) {
        if (!side)
            continue;
        side->m_switchGroup = nullptr;
        side->m_switchItem = nullptr;
        side->m_twoWayLink = 0;
        side->m_peerChannel = nullptr;
        side->m_peerDSP = nullptr;
    }
    // Sessions reopen after the group has given up the ports, and just for calls still connected;
    // one that ended meanwhile stays closed.
    for (CZVSIPAPIChan* side : sides) {
        CZVSIPAPICC* call = side ? side->GetSIPCallControl() : nullptr;
        if (call && call->GetCallStatus() == ZV_CALL_CONNECTED)
            call->OpenRTPSession();
    }
    return 0;
}

void CZVSIPAPIChan::SetDSPOption(int mask)
{
    // Without a DSP the mask is dropped, not kept for the next Start.
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_dsp)
        m_dsp->SetGroupMask(mask);
}

void CZVSIPAPIChan::OnSwitchPacket(const BYTE* packet, int length, const char* senderIP, int senderPort)
{
    (void)senderIP, (void)senderPort;
    if (CZVSIPAPICC* call = GetSIPCallControl())
        call->OnSwitchTelephoneEvent(packet, length);
}

// --- volume ---

void CZVSIPAPIChan::ReplaceGain(std::atomic<ZVGain*>& slot, float factor)
{
    // A factor of exactly 1 is stored as a null gain, meaning no scaling; 0.5 gets a gain object.
    ZVGain* fresh = factor == 1.0f ? nullptr : ZVGainCreate(factor);
    ZVGain* old = slot.exchange(fresh);
    // A media tick that loaded the old pointer before the exchange may still be scaling with it.
    if (old)
        m_retiredGains.push_back(old);
}

// Call this only when no media tick can still hold an old gain: after the DSP is deleted, or in
// the destructor. Until then every replaced gain stays in the list.
void CZVSIPAPIChan::FreeRetiredGains()
{
    for (ZVGain* gain : m_retiredGains)
        ZVGainFree(gain);
    m_retiredGains.clear();
}

void CZVSIPAPIChan::SetVolumeFactors(float receive, float send)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // An unchanged factor is skipped, so repeated settings do not pile up retired gains. Going
    // from 0.5 to 1 stores null and retires the 0.5 gain.
    if (receive != m_receiveFactor) {
        m_receiveFactor = receive;
        ReplaceGain(m_receiveGain, receive);
    }
    if (send != m_sendFactor) {
        m_sendFactor = send;
        ReplaceGain(m_sendGain, send);
    }
}

// --- SIP tone control and the call's sound-device flag ---

CZVSIPToneControl::~CZVSIPToneControl()
{
    // A control freed while attached takes itself off the DSP, which would otherwise keep a
    // pointer to it.
    if (CZVDSP* dsp = CZVSIPDSPApp::GetDSP())
        dsp->RemoveApp(this);
}

// Brings the frame to 16-bit samples, as DetectTones needs, from the server's first media format;
// without a server the frame is taken as linear.
ZV_MEDIA_PATH void CZVSIPToneControl::OnInputFrame(WORD, DWORD, const BYTE* data, int length)
{
    if (!IsDetecting() || !data || length <= 0)
        return;
    CZVDSP* dsp = GetDSP();
    CZVServer* server = dsp ? dsp->GetServer() : nullptr;
    const int coding = server ? server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
    int16_t samples[CZVDSP::kFrameBufferBytes / 2];
    int count = 0;
    if (coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT) {
        // Counts whole samples and cuts a frame longer than the buffer: 320 bytes give 160
        // samples, and an odd last byte is ignored.
        count = length / 2 < (int)(sizeof(samples) / 2) ? length / 2 : (int)(sizeof(samples) / 2);
        memcpy(samples, data, (size_t)count * 2);
    } else {
        int n = ZVConvertAudio(coding, data, length, ZV_CODING_LINEAR, reinterpret_cast<BYTE*>(samples),
                               (int)sizeof(samples));
        // The converter's result is in bytes; zero or a negative value leaves count at 0 and the
        // frame is passed over.
        count = n > 0 ? n / 2 : 0;
    }
    if (count > 0)
        DetectTones(samples, count, 8000, count / 8);
}

int CZVSIPAPICC::IsJoinedToSoundDevice() const
{
    // An owner that is null or not a SIP channel counts as not attached.
    auto* ch = dynamic_cast<CZVSIPAPIChan*>(m_ownerChannel);
    return ch ? ch->IsSoundDeviceAttached() : 0;
}
