/*
 * Builds and tears down a channel's parts, prefixes its log lines with its numbers and describes
 * its state in one line. Init obtains the call control, second object and DSP through virtual
 * hooks, and Close releases them through the matching hooks. Start and Stop only pass the request
 * to the call control. The audio, DTMF, fax and tone controls are made on request, with this
 * channel set as their owner.
 */
#include "ZVChannel.h"

#include <cstdarg>
#include <cstdio>

#include "ZVBoard.h"
#include "ZVCallControl.h"
#include "ZVChannelControls.h"
#include "ZVLog.h"
#include "ZVObjectFactory.h"
#include "ZVSpan.h"
#include "zvtick.h"

int CZVChannel::Init()
{
    m_callControl = CreateCallControl();
    // Repeats what CreateCallControl does here, so an override of that hook need not set the owner
    // itself.
    if (m_callControl)
        m_callControl->SetOwnerChannel(this);
    m_secondObject = CreateSecondObject();
    m_dsp = CreateDSP();
    return 1;
}

int CZVChannel::Start() { return m_callControl ? m_callControl->SetLocalAddress() : 0; }

int CZVChannel::Stop() { return m_callControl ? m_callControl->ReleaseResources() : 0; }

int CZVChannel::Close()
{
    // These hooks take no argument, so both pointers are cleared only after the hooks have run; an
    // override can still read them.
    ReleaseSecondObject();
    DestroyDSP();
    m_secondObject = nullptr;
    m_dsp = nullptr;
    if (m_callControl) {
        DestroyCallControl(m_callControl);
        m_callControl = nullptr;
    }
    return 1;
}

void CZVChannel::FormatPrefixed(char* out, size_t size, const char* message) const
{
    int board = 0, span = 0;
    if (m_span) {
        span = m_span->GetIndexInBoard();
        if (m_span->GetBoard())
            board = m_span->GetBoard()->GetBoardIndex();
    }
    // Without a span, board and span both print as 0: index 2 and global index 34 give
    // "[B:0,S:0,C2,CH34] " before the message.
    snprintf(out, size, "[B:%d,S:%d,C%d,CH%d] %s", board, span, m_indexInSpan, m_globalIndex, message);
}

void CZVChannel::Describe(char* out, size_t size, DWORD now) const
{
    char idle[32] = "-";
    const char* status = "no call control";
    int blocked = 0, callId = 0;
    // No lock is taken here, so unless the caller holds the channel mutex, the values may straddle
    // a status change.
    if (CZVCallControl* cc = m_callControl) {
        const int s = cc->GetCallStatus();
        status = ZVCallStatusName(s) ? ZVCallStatusName(s) : "?";
        if (s == ZV_CALL_IDLE || s == ZV_CALL_WAIT)
            snprintf(idle, sizeof(idle), "%u ms", (unsigned)ZVTickElapsed(now, cc->GetIdleSince()));
        blocked = cc->IsBlocked();
        callId = cc->GetCallID();
    }
    char text[160];
    snprintf(text, sizeof(text), "%s idle %s mask %d blocked %d callid %d", status, idle, m_directionMask, blocked,
             callId);
    FormatPrefixed(out, size, text);
}

void CZVChannel::LogEx(DWORD category, int level, const char* format, ...)
{
    // The return address must be taken in the function the caller invoked; taken in a shared
    // helper, it would point into this class.
    if (!ZVLogAdmits(level, format, __builtin_return_address(0)))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLine(true, category, level, message);
}

void CZVChannel::Log(int level, const char* format, ...)
{
    if (!ZVLogAdmits(level, format, __builtin_return_address(0)))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLine(false, 0, level, message);
}

void CZVChannel::WriteLine(bool withCategory, DWORD category, int level, const char* message)
{
    // Prefix and message share this buffer: a prefix of 20 characters leaves room for 1003 of the
    // message.
    char line[1024];
    FormatPrefixed(line, sizeof(line), message);
    if (withCategory)
        ZVLogWriteCat(category, level, line);
    else
        ZVLogWrite(level, line);
}

// A channel without a span or board counts as kind 0, so IsBoardKindZero answers 1 for it.
int CZVChannel::GetBoardKind()
{
    CZVBoard* b = m_span ? m_span->GetBoard() : nullptr;
    return b ? b->GetKind() : 0;
}

int CZVChannel::IsBoardKindZero() { return GetBoardKind() == 0 ? 1 : 0; }

int CZVChannel::GetBoardType() { return m_span ? m_span->GetBoardType() : 0; }

CZVCallControl* CZVChannel::CreateCallControl()
{
    auto* cc = static_cast<CZVCallControl*>(ZVFactoryCreate(ZV_OBJ_CALLCONTROL));
    if (cc)
        cc->SetOwnerChannel(this);
    return cc;
}

// Counterpart of CreateCallControl: what the factory made must return to it under the same object
// type.
void CZVChannel::DestroyCallControl(CZVCallControl* control) { ZVFactoryDestroy(ZV_OBJ_CALLCONTROL, control); }

namespace {
template <class T>
T* NewControl(CZVChannel* owner)
{
    T* control = new T();
    control->SetOwnerChannel(owner);
    return control;
}
}  // namespace

CZVAudioControl* CZVChannel::CreateAudioControl() { return NewControl<CZVAudioControl>(this); }
void CZVChannel::ReleaseAudioControl(CZVAudioControl* control) { ZVDeleteObject(control); }
CZVDTMFControl* CZVChannel::CreateDTMFControl() { return NewControl<CZVDTMFControl>(this); }
void CZVChannel::ReleaseDTMFControl(CZVDTMFControl* control) { ZVDeleteObject(control); }
CZVFaxControl* CZVChannel::CreateFaxControl() { return NewControl<CZVFaxControl>(this); }
void CZVChannel::ReleaseFaxControl(CZVFaxControl* control) { ZVDeleteObject(control); }
CZVToneControl* CZVChannel::CreateToneControl() { return NewControl<CZVToneControl>(this); }
void CZVChannel::ReleaseToneControl(CZVToneControl* control) { ZVDeleteObject(control); }
