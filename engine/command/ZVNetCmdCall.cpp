// Lookups, call references and the call commands: each runs one operation of a channel's call
// control under the channel mutex, so that the call-state machine, which takes the same mutex,
// cannot change the status between the check and the operation.
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVEventLines.h"
#include "ZVGlobals.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdExec.h"
#include "ZVServer.h"
#include "zvtick.h"
#include "zvwaker.h"

namespace {

constexpr DWORD kLogCategory = 0x700;

// An empty list allows any status; ZV_CMD_Wait relies on that.
bool StatusIn(int status, std::initializer_list<int> allowed)
{
    if (allowed.size() == 0)
        return true;
    for (int s : allowed)
        if (s == status)
            return true;
    return false;
}

// The call-command pattern: look up the call, check its status and run op under the channel
// mutex; a refusal is answered after the mutex is released.
template <class Op>
void CallCommand(int ch, std::initializer_list<int> allowed, int stateReason, int failReason, Op op)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (!call) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    // Zero stands for success, so a reason of 0 would hide a failure. ZV_CMD_Wait can pass 0 as
    // its state reason because its empty list refuses no status.
    int reason = 0;
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        if (!StatusIn(call->GetCallStatus(), allowed))
            reason = stateReason;
        else if (!op(call))
            reason = failReason;
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

// The DTMF commands: the call must be connected and the channel must have a DTMF control.
template <class Op>
void DTMFCommand(int ch, int failReason, Op op)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    CZVDTMFControl* dtmf = ZV_CMD_GetChannelDTMF(ch);
    if (!call || !dtmf) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    int reason = 0;
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        if (call->GetCallStatus() != ZV_CALL_CONNECTED)
            reason = ZV_REASON_WRONG_STATE;
        else if (!op(dtmf))
            reason = failReason;
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

// One control of a channel, or nullptr where there is no such channel.
template <class Control>
Control* ChannelControl(int ch, Control* (CZVChannel::*get)() const)
{
    CZVChannel* channel = ZV_CMD_GetChannelObject(ch);
    return channel ? (channel->*get)() : nullptr;
}

// The counter behind ZV_CMD_NextCallRef; the command mutex guards it.
int g_callRef = 0;

// Hang-ups kept until their call has dialed long enough.
struct KeptHangUp {
    int ch;
    int code;
    std::string description;
    int callRef;  // the call the hang-up was meant for
    DWORD due;
};

// Holds at most one entry per channel, since KeepHangUp replaces. ZV_CMD_HangUp takes this mutex
// while it holds a channel mutex, so code holding this one must not go on to take a channel mutex,
// or the two could deadlock.
struct KeptHangUps {
    std::mutex mutex;
    std::vector<KeptHangUp> list;
};

KeptHangUps& TheKept()
{
    static KeptHangUps k;
    return k;
}

// Woken when a hang-up is added, so that a thread sleeping until the next due time can take the
// new one into account; null when none is registered.
std::atomic<ZVWaker*> g_keptLine{nullptr};

void KeepHangUp(int ch, int code, const char* desc, int callRef, DWORD now, DWORD makeTick)
{
    // With makeTick 1000 and now 1200 the age is 200 and the hang-up falls due at 1000 plus the
    // hold-off; with now 900 the age is -100 and it falls due at 900 plus the hold-off.
    const int32_t age = ZVTickDiff(now, makeTick);
    // A make tick ahead of now (the clock was set back) waits the whole time from now.
    const DWORD due = age >= 0 ? makeTick + ZV_CMD_HANGUP_HOLDOFF_MS : now + ZV_CMD_HANGUP_HOLDOFF_MS;
    KeptHangUps& k = TheKept();
    std::lock_guard<std::mutex> lock(k.mutex);
    // A later hang-up for the same channel replaces the kept one, including its call reference and
    // due time, so the newest request is the one that runs.
    for (KeptHangUp& h : k.list) {
        if (h.ch == ch) {
            h = KeptHangUp{ch, code, desc ? desc : "", callRef, due};
            return;
        }
    }
    k.list.push_back(KeptHangUp{ch, code, desc ? desc : "", callRef, due});
    if (ZVWaker* line = g_keptLine.load(std::memory_order_acquire))
        line->Wake();
}

}  // namespace

CZVChannel* ZV_CMD_GetChannelObject(int ch)
{
    // Null while there is no server; the lookups built on this then return null too, and the call
    // commands answer ZV_REASON_NO_OBJECT.
    CZVServer* server = ZVGetServer();
    return server ? server->GetChannelByIndex(ch) : nullptr;
}

CZVCallControl* ZV_CMD_GetChannelCall(int ch)
{
    return ChannelControl(ch, &CZVChannel::GetCallControl);
}

CZVAudioControl* ZV_CMD_GetChannelAudio(int ch)
{
    return ChannelControl(ch, &CZVChannel::GetAudioControl);
}

CZVDTMFControl* ZV_CMD_GetChannelDTMF(int ch)
{
    return ChannelControl(ch, &CZVChannel::GetDTMFControl);
}

CZVToneControl* ZV_CMD_GetChannelTone(int ch)
{
    return ChannelControl(ch, &CZVChannel::GetToneControl);
}

CZVFaxControl* ZV_CMD_GetChannelFax(int ch)
{
    return ChannelControl(ch, &CZVChannel::GetFaxControl);
}

int ZV_CMD_NextCallRef()
{
    ZVAPI::CMutexLock lock(ZVGetCommandMutex());
    // Counts from 1 to 32767 and round again: after 32767 the remainder is 0, which is skipped.
    g_callRef = (g_callRef + 1) % 32768;
    if (g_callRef == 0)
        g_callRef = 1;
    return g_callRef;
}

void ZV_CMD_SetCallRefCounter(int value)
{
    ZVAPI::CMutexLock lock(ZVGetCommandMutex());
    g_callRef = value;
}

// The reference is taken before the call is placed, so a failed attempt uses one up too. It is
// fetched with the channel mutex held, which sets the lock order channel mutex, then command
// mutex; the opposite order elsewhere could deadlock.
void ZV_CMD_Make(int ch, const char* callee, const char* caller)
{
    CallCommand(ch, {ZV_CALL_IDLE, ZV_CALL_RESERVED}, ZV_REASON_NOT_IDLE, ZV_REASON_MAKE_FAILED,
                [&](CZVCallControl* call) {
                    call->SetCallReference(ZV_CMD_NextCallRef());
                    if (!call->MakeCall(caller, callee))
                        return 0;
                    // Set before the mutex is released, so a hang-up that finds the call dialing
                    // measures from this attempt.
                    call->SetMakeTick(GetTickCount());
                    return 1;
                });
}

void ZV_CMD_MakeEx(int ch, const char* callee, const char* caller, const char* uri, const char* contact,
                   const char* authName, const char* authPassword, const char* destIp, int destPort)
{
    if (destPort < 0 || destPort > 65535) {
        // Dialling the default port in its place would call someone else.
        CZVLogInterface::LogCat(kLogCategory, 1, "MakeEx on CH %d refused: no such port %d", ch, destPort);
        ZV_EVT_Error(ch, ZV_REASON_MAKE_FAILED);
        return;
    }
    CallCommand(ch, {ZV_CALL_IDLE, ZV_CALL_RESERVED}, ZV_REASON_NOT_IDLE, ZV_REASON_MAKE_FAILED,
                [&](CZVCallControl* call) {
                    call->SetCallReference(ZV_CMD_NextCallRef());
                    if (!call->MakeCallEx(caller, callee, uri, contact, authName, authPassword, destIp, destPort))
                        return 0;
                    call->SetMakeTick(GetTickCount());
                    return 1;
                });
}

void ZV_CMD_SessionProgress(int ch, const char* file)
{
    CallCommand(ch, {ZV_CALL_OFFERED}, ZV_REASON_NOT_OFFERED, ZV_REASON_PROGRESS_FAILED,
                [&](CZVCallControl* call) { return call->SendSessionProgress(file); });
}

void ZV_CMD_Ring(int ch)
{
    CallCommand(ch, {ZV_CALL_OFFERED}, ZV_REASON_NOT_OFFERED, ZV_REASON_RING_FAILED,
                [](CZVCallControl* call) { return call->SendRinging(); });
}

void ZV_CMD_Accept(int ch)
{
    CallCommand(ch, {ZV_CALL_OFFERED}, ZV_REASON_NOT_OFFERED, ZV_REASON_ACCEPT_FAILED,
                [](CZVCallControl* call) { return call->SendTrying(); });
}

void ZV_CMD_Wait(int ch)
{
    CallCommand(ch, {}, 0, ZV_REASON_WAIT_FAILED, [](CZVCallControl* call) { return call->WaitForCall(); });
}

void ZV_CMD_Answer(int ch)
{
    // The status moves in the same locked section as the operation. A failed accept still answers
    // ZV_REASON_ANSWER_FAILED after the clean-up, which leaves the call disconnecting when
    // Disconnect succeeded and idle when it did not.
    CallCommand(ch, {ZV_CALL_OFFERED}, ZV_REASON_NOT_OFFERED, ZV_REASON_ANSWER_FAILED, [](CZVCallControl* call) {
        if (call->AcceptCall()) {
            call->SetCallStatus(ZV_CALL_CONNECTING);
            return 1;
        }
        // A call the far end is already releasing needs no clean-up of ours.
        if (call->GetCallStatus() != ZV_CALL_RELEASING)
            call->SetCallStatus(call->Disconnect() ? ZV_CALL_DISCONNECTING : ZV_CALL_IDLE);
        return 0;
    });
}

void ZV_CMD_Hold(int ch)
{
    CallCommand(ch, {ZV_CALL_CONNECTED}, ZV_REASON_WRONG_STATE, ZV_REASON_HOLD_FAILED,
                [](CZVCallControl* call) { return call->Hold(); });
}

void ZV_CMD_Transfer(int ch, const char* callee)
{
    // The -1 is the value FillServerDefaults gives CH1, so a plain transfer matches a TransferEx
    // without that item.
    CallCommand(ch, {ZV_CALL_CONNECTED, ZV_CALL_OFFERED}, ZV_REASON_WRONG_STATE, ZV_REASON_TRANSFER_FAILED,
                [&](CZVCallControl* call) { return call->TransferTo(callee, -1); });
}

void ZV_CMD_TransferEx(int ch, const char* callee, int ch1)
{
    CallCommand(ch, {ZV_CALL_CONNECTED, ZV_CALL_OFFERED}, ZV_REASON_WRONG_STATE, ZV_REASON_TRANSFER_FAILED,
                [&](CZVCallControl* call) { return call->TransferTo(callee, ch1); });
}

void ZV_CMD_Redirect(int ch, const char* callee, const char* respCode, const char* respText)
{
    CallCommand(ch, {ZV_CALL_OFFERED}, ZV_REASON_WRONG_STATE, ZV_REASON_TRANSFER_FAILED,
                [&](CZVCallControl* call) { return call->RedirectTo(callee, respCode, respText); });
}

void ZV_CMD_PlayDTMF(int ch, const char* digits)
{
    DTMFCommand(ch, ZV_REASON_DTMF_SEND_FAILED, [&](CZVDTMFControl* dtmf) {
        // Checked after the lookup and the status, so a missing object or a wrong state is
        // reported first. A null, empty or overlong string fails with ZV_REASON_DTMF_SEND_FAILED
        // and no digit is sent.
        const size_t n = digits ? strlen(digits) : 0;
        if (n == 0 || n > ZV_CMD_MAX_DTMF_DIGITS) {
            CZVLogInterface::LogCat(kLogCategory, 2, "PlayDTMF on CH %d refused: %zu digits (1 to %zu are sent)", ch,
                                    n, ZV_CMD_MAX_DTMF_DIGITS);
            return 0;
        }
        return dtmf->SendDTMF(digits);
    });
}

void ZV_CMD_EnableDTMF(int ch, int maxDigit, const char* termStr, int maxTime)
{
    DTMFCommand(ch, ZV_REASON_DTMF_START_FAILED,
                [&](CZVDTMFControl* dtmf) { return dtmf->StartCollect(maxDigit, termStr, maxTime); });
}

void ZV_CMD_DisableDTMF(int ch)
{
    DTMFCommand(ch, ZV_REASON_DTMF_STOP_FAILED, [](CZVDTMFControl* dtmf) { return dtmf->StopCollect(); });
}

// Acts by status: an early hang-up of a dialing call is kept, a live call is disconnected, one
// already disconnecting is reset at once, and any other status is refused. It also serves
// ZV_CMD_RunDueHangUps, so a kept hang-up is judged again by the status the call has by then.
void ZV_CMD_HangUp(int ch, int code, const char* desc)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (!call) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    int reason = 0;
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        const int status = call->GetCallStatus();
        const DWORD now = GetTickCount();
        // A negative difference, from a make tick ahead of now, also counts as too early and is
        // kept.
        if (status == ZV_CALL_DIALING && ZVTickDiff(now, call->GetMakeTick()) < ZV_CMD_HANGUP_HOLDOFF_MS) {
            // Kept for the command thread to run later, so nothing here waits under the mutex.
            KeepHangUp(ch, code, desc, call->GetCallReference(), now, call->GetMakeTick());
            CZVLogInterface::LogCat(kLogCategory, 3, "HangUp on CH %d kept until the call has dialed %d ms", ch,
                                    (int)ZV_CMD_HANGUP_HOLDOFF_MS);
        } else if (status == ZV_CALL_DIALING || status == ZV_CALL_RINGING || status == ZV_CALL_OFFERED ||
                   status == ZV_CALL_CONNECTED) {
            // Code and text are stored before Disconnect, so they are in place while it runs.
            call->SetEndCode(code);
            call->SetEndDescription(desc);
            if (!call->Disconnect())
                call->ResetCallInfo();
        } else if (status == ZV_CALL_DISCONNECTING) {
            call->ResetCallInfo();
        } else {
            reason = ZV_REASON_WRONG_STATE;
        }
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

// Returns false when nothing is kept and leaves *ms alone, so the caller must not read it then.
// Otherwise it gives the time to the earliest due entry: with 120 ms and -30 ms left the smallest
// is -30, which is reported as 0.
bool ZV_CMD_MsUntilNextHangUp(DWORD* ms)
{
    KeptHangUps& k = TheKept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.list.empty())
        return false;
    const DWORD now = GetTickCount();
    int32_t best = INT32_MAX;
    for (const KeptHangUp& h : k.list) {
        const int32_t left = ZVTickDiff(h.due, now);
        best = left < best ? left : best;
    }
    if (ms)
        *ms = best > 0 ? (DWORD)best : 0;
    return true;
}

void ZV_CMD_SetKeptHangUpLine(ZVWaker* line) { g_keptLine.store(line, std::memory_order_release); }

void ZV_CMD_ClearKeptHangUpLine(ZVWaker* line)
{
    // The pointer is cleared only while it is still the given one, so a late clear does not
    // unregister a line set since. The local copy is needed because a failed exchange writes the
    // current pointer into it.
    ZVWaker* mine = line;
    g_keptLine.compare_exchange_strong(mine, nullptr);
}

int ZV_CMD_RunDueHangUps()
{
    // Due entries are moved out first and run with the list unlocked: ZV_CMD_HangUp takes a
    // channel mutex and may keep a hang-up again, which locks this same non-recursive mutex.
    std::vector<KeptHangUp> due;
    {
        KeptHangUps& k = TheKept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.list.empty())
            return 0;
        const DWORD now = GetTickCount();
        for (size_t i = 0; i < k.list.size();) {
            if (ZVTickReached(now, k.list[i].due)) {
                due.push_back(std::move(k.list[i]));
                k.list.erase(k.list.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
    for (const KeptHangUp& h : due) {
        CZVCallControl* call = ZV_CMD_GetChannelCall(h.ch);
        // Stays -1 when the channel has no call control, a value outside the 1 to 32767 that
        // ZV_CMD_NextCallRef counts through, so the entry is dropped.
        int ref = -1;
        if (call) {
            ZVAPI::CMutexLock lock(call->GetChannelMutex());
            ref = call->GetCallReference();
        }
        if (ref != h.callRef) {
            CZVLogInterface::LogCat(kLogCategory, 2,
                                    "Kept HangUp on CH %d dropped: the channel placed another call since (%d, now %d)",
                                    h.ch, h.callRef, ref);
            continue;
        }
        ZV_CMD_HangUp(h.ch, h.code, h.description.c_str());
    }
    // Counts the dropped entries as well as the ones run.
    return (int)due.size();
}

int ZV_CMD_KeptHangUpCount()
{
    KeptHangUps& k = TheKept();
    std::lock_guard<std::mutex> lock(k.mutex);
    return (int)k.list.size();
}

// Forgets the kept hang-ups without running them or reporting an error.
void ZV_CMD_ClearKeptHangUps()
{
    KeptHangUps& k = TheKept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.list.clear();
}
