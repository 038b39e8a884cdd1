// The call data with its status machine (CZVCall) and the call operations with their options
// (CZVCallControl). The SIP call control derives from CZVCallControl and overrides most call
// operations, but keeps the status machine, its hooks and the reports.
#pragma once
#include <atomic>
#include <cstdint>

#include "ZVAppControl.h"
#include "ZVCallState.h"
#include "zvtypes.h"

class CZVSpan;

class CZVCall : public CZVAppControl {
public:
    static constexpr int kPartyLen = 128;
    static constexpr int kIdLen = 512;

    CZVCall() = default;
    ~CZVCall() override = default;

    virtual void ResetCallInfo();
    // The one way to change the status: validated under the channel mutex, hooks run on change.
    virtual void SetCallStatus(int status);
    virtual void OnCallStatusChanged(int oldStatus, int newStatus);
    virtual void OnStateIdle();
    virtual void OnStateDialing();
    virtual void OnStateRinging();
    virtual void OnStateOffered();
    virtual void OnStateConnecting() {}
    virtual void OnStateConnected();
    virtual void OnStateDisconnecting() {}
    virtual void OnStateReleasing() {}
    virtual void OnStateOffLine() {}
    virtual void OnStateMarkedBusy() {}
    virtual void OnStateNotAvailable() {}
    virtual void ReportSessionProgress();
    virtual void ReportHolding(int status);
    virtual void ReportTransfering(const char* callee, const char* callId, const char* from, const char* to);

    // Stores the flag; on a change the status becomes IDLE (on) or NOT_AVAILABLE (off).
    void SetAvailable(int on);
    int IsAvailable() const { return m_available; }
    int GetCallStatus() const { return m_status; }
    DWORD GetIdleSince() const { return m_idleSince; }

    int GetCallID() const { return m_callId.load(); }
    // Under the channel mutex. The owner channel's span counts the ids its calls hold, so that its
    // search for an id no call holds ends at once.
    void SetCallID(int id);
    const char* GetCaller() const { return m_caller; }
    const char* GetCallee() const { return m_callee; }
    const char* GetDestAddr() const { return m_destAddr; }
    const char* GetViaAddr() const { return m_viaAddr; }
    const char* GetRemoteIP() const { return m_remoteIP; }
    WORD GetRemotePort() const { return m_remotePort; }
    const char* GetDestinationHost() const { return m_destinationHost; }
    const char* GetSIPCallID() const { return m_sipCallId; }
    const char* GetFromTag() const { return m_fromTag; }
    const char* GetToTag() const { return m_toTag; }
    void SetCaller(const char* s);
    void SetCallee(const char* s);
    void SetDestAddr(const char* s);
    void SetViaAddr(const char* s);
    void SetRemoteIP(const char* s);
    void SetRemotePort(WORD port) { m_remotePort = port; }
    void SetDestinationHost(const char* s);
    void SetSIPCallID(const char* s);
    void SetFromTag(const char* s);
    void SetToTag(const char* s);

    // End (hang-up) code and description, carried by the Idle line.
    int GetEndCode() const { return m_endCode; }
    const char* GetEndDescription() const { return m_endDescription; }
    void SetEndCode(int code) { m_endCode = code; }
    void SetEndDescription(const char* text);
    void ClearEndReason();

    int GetAnswered() const { return m_answered; }
    int GetReporting() const { return m_reporting; }
    void SetReporting(int on) { m_reporting = on; }
    // The word the command executors keep beside the idle stamp; 0 whenever the call goes idle.
    int GetIdleWord() const { return m_idleWord; }
    void SetIdleWord(int v) { m_idleWord = v; }

    // Global index of the owner channel, -1 without one.
    int GetChannelIndex() const;

protected:
    // Event lines are written only with reporting on, event reporting on and an owner channel.
    bool ShouldReport() const;

    // The connection id: the server's channel search reads it without the channel mutex (it holds
    // only the server's); it changes only under the channel mutex.
    std::atomic<int> m_callId{0};
    // The span that counts m_callId (null while it is 0 or the call has no span).
    std::atomic<CZVSpan*> m_callIdCountedIn{nullptr};
    char m_caller[kPartyLen + 1] = {};
    char m_callee[kPartyLen + 1] = {};
    char m_destAddr[kPartyLen + 1] = {};
    char m_viaAddr[kPartyLen + 1] = {};
    char m_remoteIP[kPartyLen + 1] = {};
    WORD m_remotePort = 0;
    char m_destinationHost[kPartyLen + 1] = {};
    WORD m_word1 = 0;
    char m_sipCallId[kIdLen] = {};
    char m_fromTag[kIdLen] = {};
    char m_toTag[kIdLen] = {};
    char m_text4[kIdLen] = {};
    char m_endDescription[kIdLen] = {};
    int m_endCode = 0;
    int m_answered = 0;
    // Status and idle stamp are read by the allocation without the channel mutex (it holds only
    // the server's), so they are atomic; they change only under the channel mutex.
    std::atomic<int> m_status{ZV_CALL_NOT_AVAILABLE};
    int m_available = 0;
    int m_reporting = 1;
    int m_word2 = 0;
    std::atomic<DWORD> m_idleSince{0};
    int m_idleWord = 0;
    int m_word3 = 0;
};

class CZVCallControl : public CZVCall {
public:
    CZVCallControl() = default;
    ~CZVCallControl() override = default;

    virtual int SetInService();
    virtual int SetOutOfService();
    virtual int MakeCall(const char* caller, const char* callee);
    virtual int MakeCallEx(const char* caller, const char* callee, const char* uri, const char* contact,
                           const char* authName, const char* authPassword, const char* destIP, int destPort);
    virtual void OnTrying() {}
    virtual void OnRinging() {}
    virtual void OnSessionProgress();
    virtual void OnAnswered();
    virtual int OnConnected() { return 1; }
    virtual int OnOffered(const char* caller, const char* callee);
    virtual int SendSessionProgress(const char*) { return 1; }
    virtual void AutoAnswer();
    virtual int SendTrying() { return 1; }
    virtual int SendRinging() { return 1; }
    virtual int AcceptCall() { return 1; }
    virtual void OnConnAck();
    virtual int WaitForCall();
    virtual int Hold() { return 1; }
    virtual int TransferTo(const char*, int) { return 1; }
    virtual int RedirectTo(const char*, const char*, const char*) { return 1; }
    virtual int Disconnect() { return 1; }
    virtual void ReleaseCall();
    virtual int ReleaseMedia() { return 1; }
    virtual void OnRemoteDisconnected();
    virtual int OnRequestTerminated() { return 1; }
    virtual void SetIdle();
    virtual int SetLocalAddress() { return 1; }
    virtual int ReleaseResources() { return 1; }
    virtual int GetVideoCodec() { return -1; }
    virtual void SetAudioCodec() {}
    virtual uintptr_t GetSocket() { return 0; }
    virtual const char* GetRemoteContact() { return ""; }
    virtual const char* GetRemoteSIPAddress() { return ""; }
    virtual WORD GetRemoteSIPPort() { return 0; }
    virtual const char* GetRemoteRTPAddress() { return ""; }
    virtual WORD GetRemoteRTPPort() { return 0; }
    virtual const char* GetRemoteContactText() { return ""; }
    virtual int IsAutoAnswer() { return m_autoAnswer; }
    virtual int IsAutoTransfer() { return m_autoTransfer; }
    virtual int IsAutoAccept() { return m_autoAccept; }
    virtual int IsAutoRing() { return m_autoRing; }
    virtual int IsBlocked() { return m_blocked; }
    // The channel's media could not be opened lately (its RTP port held elsewhere): automatic
    // channel choice gives it a new call only when no other channel is free. Read unlocked.
    virtual bool IsMediaFailing() { return false; }
    virtual int IsDoNotDisturb() { return m_doNotDisturb; }
    virtual int GetOption1() { return m_option1; }
    virtual int GetOption2() { return m_option2; }
    // Video settings of the SIP call control; nothing in the base.
    virtual void SetVideoDirection(int, int) {}
    virtual void ResetVideo() {}
    virtual void SetVideoSize(int, int) {}
    // Video of the call to and from files, and its stop; calls here carry no video.
    virtual int PlayAndRecordVideo(const char* in, const char* out)
    {
        (void)in, (void)out;
        return 0;
    }
    virtual int StopVideo(int flag)
    {
        (void)flag;
        return 0;
    }

    // Allocation: sets RESERVED when the status is still `wanted` and the call is not blocked,
    // testing and setting under the channel mutex so that no other status change slips between.
    // True when this call is now reserved; false too when the channel's mutex stays held for
    // kReserveLockMs.
    bool TryReserve(int wanted);
    static constexpr int kReserveLockMs = 100;

    void SetAutoAnswer(int v) { m_autoAnswer = v; }
    void SetAutoTransfer(int v) { m_autoTransfer = v; }
    void SetAutoAccept(int v) { m_autoAccept = v; }
    void SetAutoRing(int v) { m_autoRing = v; }
    void SetDoNotDisturb(int v) { m_doNotDisturb = v; }
    void SetBlocked(int v) { m_blocked = v; }

    // Written by the command executors: the reference of the last make (1..32767) and its tick.
    int GetCallReference() const { return m_callReference; }
    void SetCallReference(int ref) { m_callReference = ref; }
    DWORD GetMakeTick() const { return m_makeTick; }
    void SetMakeTick(DWORD tick) { m_makeTick = tick; }

protected:
    // DISCONNECTING when Disconnect took the call down, else IDLE.
    void DisconnectNow();

    int m_autoAnswer = 0;
    int m_autoTransfer = 0;
    int m_autoAccept = 1;
    int m_autoRing = 1;
    int m_doNotDisturb = 0;
    // Set by the server from the command thread, read by the allocation.
    std::atomic<int> m_blocked{0};
    int m_option1 = 0;
    int m_option2 = 0;
    int m_callReference = 0;
    DWORD m_makeTick = 0;
};
