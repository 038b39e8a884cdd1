// What the command client delivers to the application: one virtual operation per kind of event
// line, and the four mixer operations that a sound-device reset reopens. Every default does
// nothing, so an environment overrides only what it follows. The environment also carries the
// event queue (base CZVEventInterface) that the client thread drains after each pass.
//
// The process-wide environment is the object the client hands its events to; the environment
// registers itself there and clears the pointer before it goes away.
#pragma once
#include <cstdint>

#include "ZVEventInterface.h"
#include "zvtypes.h"

class ZVNetCmdClientI : public CZVEventInterface {
public:
    ZVNetCmdClientI() = default;
    ~ZVNetCmdClientI() override;

    virtual void OpenCaptureMixer() {}
    virtual void CloseCaptureMixer() {}
    virtual void OpenPlaybackMixer() {}
    virtual void ClosePlaybackMixer() {}

    virtual void On_RecvConnected(int ch) { (void)ch; }
    virtual void On_RecvOffered(int ch, const char* caller, const char* callee, const char* destAddr,
                                const char* viaAddr, const char* ip, int port)
    {
        (void)ch, (void)caller, (void)callee, (void)destAddr, (void)viaAddr, (void)ip, (void)port;
    }
    virtual void On_RecvDialing(int ch, const char* caller, const char* callee) { (void)ch, (void)caller, (void)callee; }
    virtual void On_RecvRinging(int ch) { (void)ch; }
    virtual void On_RecvSessionProgress(int ch) { (void)ch; }
    virtual void On_RecvIdle(int ch, int code, const char* description) { (void)ch, (void)code, (void)description; }
    virtual void On_RecvHolding(int ch, int status) { (void)ch, (void)status; }
    virtual void On_RecvTransfering(int ch, const char* callee, const char* callId, const char* from, const char* to)
    {
        (void)ch, (void)callee, (void)callId, (void)from, (void)to;
    }
    virtual void On_RecvAudioPlayDone(int ch, int reason, const char* digits) { (void)ch, (void)reason, (void)digits; }
    virtual void On_RecvAudioRecordDone(int ch, int reason, const char* digits) { (void)ch, (void)reason, (void)digits; }
    virtual void On_RecvAudioStatus(int ch, int resource, int status, DWORD bytesDone)
    {
        (void)ch, (void)resource, (void)status, (void)bytesDone;
    }
    virtual void On_RecvConfAudioStatus(int room, int resource, int status, DWORD bytesDone)
    {
        (void)room, (void)resource, (void)status, (void)bytesDone;
    }
    virtual void On_RecvConfAudioPlayDone(int room, int reason, const char* digits)
    {
        (void)room, (void)reason, (void)digits;
    }
    virtual void On_RecvConfAudioRecordDone(int room, int reason, const char* digits)
    {
        (void)room, (void)reason, (void)digits;
    }
    virtual void On_RecvDXAudioStatus(int ch, int status, const char* file) { (void)ch, (void)status, (void)file; }
    virtual void On_RecvDTMFDone(int ch, int reason, const char* digits) { (void)ch, (void)reason, (void)digits; }
    // key: the character of the digit ('5' for the key number 53).
    virtual void On_RecvDTMFKeyDown(int ch, char key, DWORD ticks) { (void)ch, (void)key, (void)ticks; }
    virtual void On_RecvDTMFKeyUp(int ch, char key, DWORD ticks) { (void)ch, (void)key, (void)ticks; }
    virtual void On_RecvToneDetected(int ch, int frequency) { (void)ch, (void)frequency; }
    virtual void On_RecvFaxDone(int ch) { (void)ch; }
    virtual void On_RecvFaxStatus(int ch, int status) { (void)ch, (void)status; }
    // A range of channels (Begin, End) or one channel given twice.
    virtual void On_RecvStatus(int begin, int end, int status) { (void)begin, (void)end, (void)status; }
    virtual void On_RecvRegStatus(int account, int status, int regTime) { (void)account, (void)status, (void)regTime; }
    virtual void On_RecvSubscribeStatus(int account, int status, int time) { (void)account, (void)status, (void)time; }
    virtual void On_RecvError(int ch, int reason) { (void)ch, (void)reason; }
    virtual void On_RecvNotifySMS(const char* waiting, const char* account, const char* voiceMessages)
    {
        (void)waiting, (void)account, (void)voiceMessages;
    }
    virtual void On_RecvNotifyPresence(int ch, const char* waiting, const char* account, const char* voiceMessages)
    {
        (void)ch, (void)waiting, (void)account, (void)voiceMessages;
    }
    virtual void On_RecvMessageText(int ch, const char* caller, const char* callee, const char* destAddr,
                                    const char* viaAddr, const char* content)
    {
        (void)ch, (void)caller, (void)callee, (void)destAddr, (void)viaAddr, (void)content;
    }
    virtual void On_RecvMessageTextDelivered(int ch, int code, const char* text) { (void)ch, (void)code, (void)text; }
};

// Registers the process-wide environment (null clears it). When it returns, no event operation of
// the environment it replaced is under way on another thread.
void ZV_CLI_SetEnvironment(ZVNetCmdClientI* env);
ZVNetCmdClientI* ZV_CLI_GetEnvironment();

// Holds the process-wide environment for the scope: it cannot be cleared or replaced meanwhile
// (re-entrant on the holding thread). Get() is null when there is none.
class CZVClientEnvironmentUse {
public:
    CZVClientEnvironmentUse();
    ~CZVClientEnvironmentUse();
    CZVClientEnvironmentUse(const CZVClientEnvironmentUse&) = delete;
    CZVClientEnvironmentUse& operator=(const CZVClientEnvironmentUse&) = delete;
    ZVNetCmdClientI* Get() const { return m_env; }

private:
    ZVNetCmdClientI* m_env;
};
