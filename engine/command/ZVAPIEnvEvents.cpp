// The environment's event side: its own queue (posts from engine threads, dispatch on the command
// client thread), the default operations of the event lines, the hook records through which the
// engine's threads reach the environment, and the channel lookups.
#include <cstring>
#include <ctime>
#include <new>

#include "ZVAPIEnv.h"
#include "ZVAddress.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVMutex.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPSoundApp.h"
#include "ZVServer.h"
#include "ZVString.h"
#include "ZVTimer.h"
#include "zvtick.h"
#include "zvwaker.h"

namespace {

// The longest time in milliseconds a posting engine thread waits for the queue's lock; after that
// the event counts as dropped and the thread moves on.
constexpr int32_t kPostWaitMs = 100;
constexpr DWORD kDropLogIntervalMs = 1000;

int64_t Now() { return (int64_t)time(nullptr); }

// The environment the hooks reach, and the hook calls under way. Removing the hooks clears the
// pointer and then waits for the calls under way, so none outlives the environment. Not the
// client's environment lock: audio hooks run under channel mutexes, which the client thread may
// take inside an event operation.
std::atomic<CZVAPIEnv*> g_hookEnv{nullptr};
// Hook calls in progress across all engine threads. HookUse raises and lowers it, and RemoveHooks
// spins on it until it reads zero.
std::atomic<int> g_hookCalls{0};

// Scope guard opened first in each hook. While it exists RemoveHooks cannot return, so the pointer
// from Get stays usable to the end of the hook. An override reached through a hook must not itself
// lead to RemoveHooks, because its own count would keep that wait from ending.
class HookUse {
public:
    HookUse()
    {
        // Counted before the pointer is read. In the other order RemoveHooks could clear the
        // pointer and see a zero count between the two steps, and the hook would go on with an
        // environment that is being torn down.
        g_hookCalls.fetch_add(1);
        m_env = g_hookEnv.load();
    }
    ~HookUse() { g_hookCalls.fetch_sub(1); }
    HookUse(const HookUse&) = delete;
    HookUse& operator=(const HookUse&) = delete;
    CZVAPIEnv* Get() const { return m_env; }

private:
    CZVAPIEnv* m_env;
};

// Turns a wall-clock time into whole milliseconds, taking the current time when none is given. 5 s
// and 250,000,000 ns give 5 * 1000 + 250 = 5250; fractions of a millisecond are cut off.
int64_t UtcMs(const struct timespec* utc)
{
    struct timespec now;
    if (!utc) {
        clock_gettime(CLOCK_REALTIME, &now);
        utc = &now;
    }
    return (int64_t)utc->tv_sec * 1000 + utc->tv_nsec / 1000000;
}

// Runs the override directly on the thread that raised the hook. The strings are passed on
// uncopied, so an override that needs them later must copy them.
void HookNotifyPresence(int account, const char* state, const char* type, const char* body)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_RecvNotifyPresence(account, state, type, body);
}

void HookMessageText(int channel, const char* from, const char* to, const char* uri, const char* via,
                     const char* body)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_RecvMessageText(channel, from, to, uri, via, body);
}

void HookSubscribe(int channel, const char* from, const char* to, const char* uri, const char* via,
                   const char* callId, const char* peerAddress, int peerPort)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_RecvSubscribe(channel, from, to, uri, via, callId, peerAddress, peerPort);
}

// Unlike the text hooks this one posts to the queue, so the override runs later on the thread that
// drains it. The object travels as a bare pointer.
void HookNoAudio(int channel, void* object)
{
    HookUse use;
    if (use.Get())
        use.Get()->PostNoAudio(channel, object);
}

void HookVoiceActivity(int channel, int direction, int activity, int spare, void* object)
{
    HookUse use;
    if (use.Get())
        use.Get()->PostVoiceActivity(channel, direction, activity, spare, object);
}

// Direct call on the audio path: the engine's buffer is handed over without a copy, and a slow
// override holds up the thread that delivers the audio.
void HookReceivedAudio(int channel, int mode, unsigned char* buffer, int length, int value1, int value2,
                       const struct timespec* utc)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_CallAudioData(channel, mode, buffer, length, value1, value2, UtcMs(utc));
}

void HookSentAudio(int channel, int mode, unsigned char* buffer, int length, int value1, int value2,
                   const struct timespec* utc)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_CallAudioData2(channel, mode, buffer, length, value1, value2, UtcMs(utc));
}

// The near slot goes to On_DeviceAudioData and any other slot to On_DeviceAudioData2. The frame
// and byte counts arrive there as value1 and value2. The unnamed first argument is the context,
// registered as null.
void HookRawAudio(void*, int slot, int channel, int mode, BYTE* data, int length, WORD frame, DWORD bytes,
                  int64_t wallMs)
{
    HookUse use;
    CZVAPIEnv* env = use.Get();
    if (!env)
        return;
    if (slot == ZV_RAW_AUDIO_NEAR)
        env->On_DeviceAudioData(channel, mode, data, length, frame, (int)bytes, wallMs);
    else
        env->On_DeviceAudioData2(channel, mode, data, length, frame, (int)bytes, wallMs);
}

// Posts instead of calling through; the text and both addresses are copied into a payload, so the
// engine's buffers are free again once this returns.
void HookRawMessage(int direction, const char* srcAddress, uint16_t srcPort, const char* dstAddress, uint16_t dstPort,
                    const char* data, int length)
{
    HookUse use;
    if (use.Get())
        use.Get()->PostRawSIPMessage(direction, srcAddress, srcPort, dstAddress, dstPort, data, length);
}

// Low and High split a 64-bit time for overrides that take two 32-bit words: 4294967301 (2^32 + 5)
// becomes low 5 and high 1. The cast to unsigned makes the shift fill with zeros, also for a
// negative time.
DWORD Low(int64_t t) { return (DWORD)((uint64_t)t & 0xffffffffu); }
DWORD High(int64_t t) { return (DWORD)((uint64_t)t >> 32); }

void HookProxyUserRegistered(int site, const char* user, int64_t time, int expiry, const char* contact,
                             const char* mappedContact, const char* userAgent, int natType, const char* from,
                             const char* to, const char* srcAddress, int srcPort)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_ProxyUserRegistered(site, user, Low(time), High(time), expiry, contact, mappedContact,
                                          userAgent, natType, from, to, srcAddress, srcPort);
}

void HookProxyCallOffered(int site, uint32_t connId, const char* from, const char* to, const char* uri,
                          const char* via, const char* target, int64_t created, int64_t reported, int state, int code,
                          const char* reason)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_ProxyCallOffered(site, connId, from, to, uri, via, target, Low(created), High(created),
                                       Low(reported), High(reported), state, code, reason);
}

// Gets the routing text of a new call and copies it into the caller's string while the HookUse
// still holds the environment. The override's text therefore has to last just until that copy is
// made. A null text leaves the answer empty.
void HookProxyNewCallSession(int site, uint32_t connId, sip_msg* request, const char* credentialUser,
                             const char* callerAddress, int n1, int n2, int n3, const char* sourceAddress,
                             int sourcePort, int authenticated, std::string* answer)
{
    HookUse use;
    if (!answer)
        return;
    answer->clear();
    // With no environment installed the answer equals that of the default On_ProxyNewCallSession,
    // so the call goes to a local channel.
    if (!use.Get()) {
        *answer = "channel";
        return;
    }
    if (const char* text = use.Get()->On_ProxyNewCallSession(site, connId, request, credentialUser, callerAddress, n1,
                                                              n2, n3, sourceAddress, sourcePort, authenticated))
        *answer = text;
}

void HookProxyCallSessionStatus(int site, uint32_t connId, int64_t created, int64_t reported, int state,
                                const char* from, const char* to, const char* uri, const char* via, const char* target)
{
    HookUse use;
    if (use.Get())
        use.Get()->On_ProxyCallSessionStatus(site, connId, Low(created), High(created), Low(reported), High(reported),
                                             state, from, to, uri, via, target);
}

// The hook tables are registered by address, so they have static lifetime. Their entries are
// matched by position: a new hook must go in the place its struct gives it.
const ZVSIPAPI::ZVSIPRecvHooks kRecvHooks = {HookNotifyPresence, HookMessageText, HookSubscribe};
const ZVSIPMediaHooks kMediaHooks = {HookNoAudio, HookVoiceActivity, HookReceivedAudio, HookSentAudio};
const ZVSIPAPI::ZVSIPProxyHooks kProxyHooks = {HookProxyUserRegistered, HookProxyCallOffered, HookProxyNewCallSession,
                                               HookProxyCallSessionStatus};

}  // namespace

void CZVAPIEnv::InstallHooks()
{
    // Set before the registrations, so that a hook firing as soon as it is registered already
    // finds the environment.
    g_hookEnv.store(this);
    ZVSIPAPI::ZVSIPSetRecvHooks(&kRecvHooks);
    ZVSIPAPI::ZVSIPSetProxyHooks(&kProxyHooks);
    ZVSIPSetMediaHooks(&kMediaHooks);
    ZVSetRawAudioHook(HookRawAudio, nullptr);
    ZVSIPSetRawMessageHook(HookRawMessage);
    m_hooksInstalled = true;
}

// Unregisters first, then clears the pointer, then waits. A thread that had already picked up a
// hook function may still enter it afterwards; it then reads a null pointer and returns. A second
// call does nothing.
void CZVAPIEnv::RemoveHooks()
{
    if (!m_hooksInstalled)
        return;
    ZVSIPAPI::ZVSIPSetRecvHooks(nullptr);
    ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
    ZVSIPSetMediaHooks(nullptr);
    ZVSetRawAudioHook(nullptr, nullptr);
    ZVSIPSetRawMessageHook(nullptr);
    // The exchange clears the pointer just when it still names this environment. It needs a
    // variable for the expected value, since a failed exchange writes the found value back into
    // it.
    CZVAPIEnv* self = this;
    g_hookEnv.compare_exchange_strong(self, nullptr);
    // A hook call that found this environment before it was cleared is let finish.
    while (g_hookCalls.load() != 0)
        ZVSleep(1);
    m_hooksInstalled = false;
}

// Counts each drop but limits the log: with the last line written at tick 4200, a drop at 5000 is
// counted silently and one at 5300 logs the running total.
void CZVAPIEnv::NoteDroppedEvent()
{
    const uint64_t dropped = ++m_droppedEvents;
    const DWORD now = GetTickCount();
    DWORD last = m_lastDropLog.load();
    // The flag lets the very first drop be logged even when the tick counter is still below one
    // second and would look close to the initial 0.
    if (m_dropLogged.load() && ZVTickDiff(now, last) < (int32_t)kDropLogIntervalMs)
        return;
    // When several threads pass the interval check together, the one whose exchange succeeds
    // writes the line and the others leave.
    if (!m_lastDropLog.compare_exchange_strong(last, now))
        return;
    m_dropLogged.store(true);
    CZVLogInterface::Log(2, "Environment event queue: event dropped (%llu so far; at most %d wait)",
                         (unsigned long long)dropped, kMaxQueuedEvents);
}

bool CZVAPIEnv::PostEnvEvent(const TZVEvent& event)
{
    TCQueue<TZVEvent>* queue = GetEventQueue();
    if (!queue || !queue->Lock(kPostWaitMs)) {
        NoteDroppedEvent();
        return false;
    }
    bool queued = false;
    // Count and push happen under one hold of the lock, so two posters cannot both take the last
    // place: at 4095 waiting an event is accepted, at 4096 it is refused.
    if (queue->GetCount() < kMaxQueuedEvents)
        queued = queue->Push(&event, kPostWaitMs);
    // Rung under the queue lock, which ClearEventLine takes too: a line taken off is not rung
    // after its owner went on to destroy it.
    if (queued)
        if (ZVWaker* line = m_eventLine.load(std::memory_order_acquire))
            line->Wake();
    queue->Unlock();
    // Noted after the unlock, so that writing the log does not hold up other posters or the
    // draining thread.
    if (!queued)
        NoteDroppedEvent();
    return queued;
}

// Taking the queue lock waits out a poster that has loaded the line and is about to wake it.
// Without a queue PostEnvEvent returns before it reaches the line.
void CZVAPIEnv::ClearEventLine(ZVWaker* line)
{
    TCQueue<TZVEvent>* queue = GetEventQueue();
    const bool locked = queue && queue->Lock();
    m_eventLine.compare_exchange_strong(line, nullptr);
    if (locked)
        queue->Unlock();
}

void CZVAPIEnv::DiscardEvents()
{
    TCQueue<TZVEvent>* queue = GetEventQueue();
    if (!queue)
        return;
    TZVEvent event;
    // SIP messages are the one event type here that owns its object; the others carry borrowed
    // pointers that must not be deleted. A new type with its own payload needs a branch here and a
    // delete in OnEvent.
    while (queue->Pop(&event))
        if (event.type == ZV_ENV_EVENT_SIP_MESSAGE)
            delete static_cast<ZVSIPMessagePayload*>(event.object);
}

void CZVAPIEnv::PostRawSIPMessage(int direction, const char* address1, uint16_t port1, const char* address2,
                                  uint16_t port2, const char* text, int length)
{
    // Engine threads call this, so a failed allocation is counted as a dropped event instead of
    // throwing into them.
    auto* payload = new (std::nothrow) ZVSIPMessagePayload();
    if (!payload) {
        NoteDroppedEvent();
        return;
    }
    payload->direction = direction;
    ZVStrCopyN(payload->address1, sizeof payload->address1, address1 ? address1 : "");
    payload->port1 = port1;
    ZVStrCopyN(payload->address2, sizeof payload->address2, address2 ? address2 : "");
    payload->port2 = port2;
    // A null text or a length of zero or less gives an empty message. A length of 3000 is cut to
    // 2047, which leaves text[2047] for the terminator.
    int n = text && length > 0 ? length : 0;
    if (n > ZVSIPMessagePayload::kMaxText)
        n = ZVSIPMessagePayload::kMaxText;
    if (n > 0)
        memcpy(payload->text, text, (size_t)n);
    payload->text[n] = '\0';
    payload->length = n;
    // Ownership passes to the queue when the post succeeds, and OnEvent or DiscardEvents frees the
    // payload. On failure it is still ours.
    if (!PostEnvEvent({ZV_ENV_EVENT_SIP_MESSAGE, 0, 0, payload, 0, 0, 0}))
        delete payload;
}

void CZVAPIEnv::PostNoAudio(int channel, void* object)
{
    PostEnvEvent({ZV_ENV_EVENT_NO_AUDIO, channel, 0, object, 0, 0, 0});
}

void CZVAPIEnv::PostVoiceActivity(int channel, int direction, int activity, int spare, void* object)
{
    // Direction, activity and spare go into a, b and c; OnEvent reads them back in that order.
    PostEnvEvent({ZV_ENV_EVENT_VOICE_ACTIVITY, channel, 0, object, direction, activity, spare});
}

// Dispatches one drained event. The timer cases look the record up again, because an event may
// have waited in the queue until its channel record was gone.
void CZVAPIEnv::OnEvent(const TZVEvent& event)
{
    switch (event.type) {
    case ZV_ENV_EVENT_CHANNEL_TIMER:
        if (ZVAPI_Channel* record = GetChannel(event.channel))
            record->OnTimer();
        break;
    case ZV_ENV_EVENT_HUMAN_DETECT_TIMER:
        if (ZVAPI_Channel* record = GetChannel(event.channel))
            record->OnDetectionTimer((uint32_t)event.a, GetTickCount());
        break;
    case ZV_ENV_EVENT_SIP_MESSAGE: {
        auto* payload = static_cast<ZVSIPMessagePayload*>(event.object);
        if (payload)
            On_SIPMessage(payload->direction, payload->address1, payload->port1, payload->address2, payload->port2,
                          payload->text, payload->length);
        // Freed once the override returns, so On_SIPMessage must copy what it wants to keep.
        delete payload;
        break;
    }
    case ZV_ENV_EVENT_NO_AUDIO: On_RecvNoAudio(event.channel, event.object); break;
    case ZV_ENV_EVENT_VOICE_ACTIVITY:
        On_RecvVoiceActivity(event.channel, event.a, event.b, event.c, event.object);
        break;
    default: break;
    }
}

void CZVAPIEnv::On_RecvOffered(int ch, const char* caller, const char* callee, const char* destAddr,
                               const char* viaAddr, const char* ip, int port)
{
    // Logged before the lookup, so an offer for an unknown channel leaves a trace too. The cast
    // prints a port that arrived as a negative 16-bit value correctly: -15536 shows as 50000.
    CZVLogInterface::Log(4, "On_RecvOffered %d, Caller:%s, Called:%s, Request:%s, Via:%s, IP:%s, Port:%d", ch,
                         caller ? caller : "", callee ? callee : "", destAddr ? destAddr : "",
                         viaAddr ? viaAddr : "", ip ? ip : "", (int)(uint16_t)port);
    ZVAPI_Channel* record = GetChannel(ch);
    if (!record)
        return;
    ZVAPI::CMutexLock lock(m_recordLock);
    record->SetCaller(caller);
    record->SetCallee(callee);
    record->direction = 0;
    // Both times start equal, so a call that is not answered has a length of zero.
    record->startTime = record->endTime = Now();
    // Stored last: code that reads the state without the record lock and sees the new value finds
    // the other fields already written.
    record->state.store(ZV_APICH_OFFERED);
}

void CZVAPIEnv::On_RecvDialing(int ch, const char* caller, const char* callee)
{
    CZVLogInterface::Log(4, "On_RecvDialing %d", ch);
    ZVAPI_Channel* record = GetChannel(ch);
    if (!record)
        return;
    ZVAPI::CMutexLock lock(m_recordLock);
    record->SetCaller(caller);
    record->SetCallee(callee);
    // Direction 1 marks a call we place; On_RecvOffered stores 0 for one that comes in.
    record->direction = 1;
    record->startTime = record->endTime = Now();
    record->state.store(ZV_APICH_DIALING);
}

void CZVAPIEnv::On_RecvConnected(int ch)
{
    CZVLogInterface::Log(4, "On_RecvConnected %d", ch);
    ZVAPI_Channel* record = GetChannel(ch);
    if (!record)
        return;
    {
        ZVAPI::CMutexLock lock(m_recordLock);
        // Moves the start to the answer, so ringing is not counted: offered at 100, connected at
        // 108 and ended at 138 gives 30 seconds, not 38.
        record->startTime = Now();
        record->wasConnected = true;
        record->state.store(ZV_APICH_CONNECTED);
    }
    // Started after the lock is released, as the record lock is not to be held during calls out of
    // the environment. The default duration of 4000 ms is passed as 5000.
    if (m_humanDetectEnabled)
        record->StartHumanDetection(m_humanDetectDuration + 1000);
}

void CZVAPIEnv::On_RecvRinging(int ch) { CZVLogInterface::Log(4, "On_RecvRinging %d", ch); }

void CZVAPIEnv::On_RecvIdle(int ch, int code, const char* description)
{
    CZVLogInterface::Log(4, "On_RecvIdle %d, %d, %s", ch, code, description ? description : "");
    ZVAPI_Channel* record = GetChannel(ch);
    if (!record)
        return;
    // A detection still running when the call ends is submitted now, before Reset clears the call,
    // and outside the record lock.
    if (record->detectionActive)
        record->SubmitHumanDetection(GetTickCount());
    {
        ZVAPI::CMutexLock lock(m_recordLock);
        // Must come before Reset, while the state still tells whether the call was connected. An
        // unanswered call keeps the end time it was given at the start.
        if (record->state.load() == ZV_APICH_CONNECTED)
            record->endTime = Now();
        record->Reset();
    }
    if (record->channelTimer)
        ZVTimerStop(record->channelTimer);
}

void CZVAPIEnv::On_RecvVoiceActivity(int ch, int direction, int activity, int spare, void* object)
{
    (void)spare, (void)object;
    // Activity matters just for human detection, and of the two directions just 1 is used.
    if (!m_humanDetectEnabled || direction != 1)
        return;
    ZVAPI_Channel* record = GetChannel(ch);
    // The event was queued, so the call may have ended meanwhile; activity that arrives late is
    // dropped here.
    if (!record || record->state.load() != ZV_APICH_CONNECTED || !record->detectionActive)
        return;
    record->OnVoiceActivity(activity, GetTickCount());
}

bool CZVAPIEnv::GetChannelCopy(int index, ZVAPIChannelCopy* copy)
{
    if (!copy)
        return false;
    *copy = ZVAPIChannelCopy{};
    // Taken before the table is tested, because the table is published and removed under this
    // lock. The copy was reset beforehand, so each failure past the null check leaves it idle.
    ZVAPI::CMutexLock lock(m_recordLock);
    if (!m_channels || index < 0 || index >= m_channelCount.load() || !m_channels[index])
        return false;
    const ZVAPI_Channel& record = *m_channels[index];
    copy->index = record.index;
    copy->state = record.state.load();
    copy->direction = record.direction;
    ZVStrCopyN(copy->caller, sizeof copy->caller, record.caller);
    ZVStrCopyN(copy->callee, sizeof copy->callee, record.callee);
    copy->startTime = record.startTime;
    copy->endTime = record.endTime;
    copy->wasConnected = record.wasConnected;
    return true;
}

// Gives -1 when there is no connected call or its call control is of another type. The state is
// checked first, then the codec is read from the live call.
int CZVAPIEnv::GetChannelCodec(int index)
{
    ZVAPI_Channel* record = GetChannel(index);
    CZVServer* server = m_server.load();
    if (!record || record->state.load() != ZV_APICH_CONNECTED || !server)
        return -1;
    CZVChannel* channel = server->GetChannelByIndex(index);
    if (!channel)
        return -1;
    // The call control is replaced and released under the channel's mutex.
    ZVAPI::CMutexLock lock(channel->GetChannelMutex());
    // The cast gives null both for a missing call control and for one of another class. The mutex
    // is held until the codec has been read.
    auto* call = dynamic_cast<CZVSIPAPICC*>(channel->GetCallControl());
    return call ? call->GetAudioCodec() : -1;
}

// Clears the parts before parsing, so early failures leave them empty. A bad port is found after
// user and host are filled in, so callers must go by the result, not by the fields.
bool ZVParseSIPAddress(const char* text, ZVSIPAddressParts* parts)
{
    if (!parts)
        return false;
    parts->user[0] = parts->host[0] = '\0';
    parts->port = 0;
    if (!text)
        return false;
    // The parser takes writable text, so it gets a copy. At most 1023 characters fit with the
    // terminator; a longer address is refused rather than cut, since a cut one could name another
    // host.
    char copy[1024];
    if (strlen(text) >= sizeof copy) {
        CZVLogInterface::Log(2, "ZVParseSIPAddress: address of %zu characters refused", strlen(text));
        return false;
    }
    ZVStrCopyN(copy, sizeof copy, text);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    if (!ZVParseSipAddress("sip:", copy, &user, &host, &port))
        return false;
    ZVStrCopyN(parts->user, sizeof parts->user, user);
    ZVStrCopyN(parts->host, sizeof parts->host, host);
    // An empty port text leaves 0. Otherwise the whole text must be a number from 1 to 65535:
    // "5070" is accepted, while "0", "70000" and "50a" fail.
    if (*port) {
        char* end = nullptr;
        long value = strtol(port, &end, 10);
        if (*end != '\0' || value <= 0 || value > 65535)
            return false;
        parts->port = (int)value;
    }
    return true;
}
