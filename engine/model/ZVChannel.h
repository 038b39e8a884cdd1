// A channel: one call control and the audio, DTMF, fax and tone controls, the channel mutex that
// all of them take, and the channel's media links. Numbered by index within its span and by a
// global index (the CH of log prefixes and event lines).
#pragma once
#include <cstdint>

#include "ZVMutex.h"
#include "zvtypes.h"

class CZVSpan;
class CZVDSP;
class CZVConferDSP;
class CZVCallControl;
class CZVAudioControl;
class CZVDTMFControl;
class CZVFaxControl;
class CZVToneControl;

class CZVChannel {
public:
    CZVChannel() = default;
    virtual ~CZVChannel() = default;
    CZVChannel(const CZVChannel&) = delete;
    CZVChannel& operator=(const CZVChannel&) = delete;

    virtual int Init();
    virtual int Start();
    virtual int Stop();
    virtual int Close();
    virtual void LogEx(DWORD category, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    virtual void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A line already admitted (ZVLogAdmits) and formatted, with the channel's prefix.
    void WriteLine(bool withCategory, DWORD category, int level, const char* message);
    virtual int GetBoardKind();
    virtual int IsBoardKindZero();
    virtual int GetBoardType();
    virtual int JoinDSP(CZVDSP*) { return 0; }
    virtual int JoinChannel(CZVChannel*) { return 0; }
    virtual int LeaveJoin() { return 0; }
    virtual int ListenToDSP(CZVDSP*) { return 0; }
    virtual int ListenToChannel(CZVChannel*) { return 0; }
    virtual int StopListen() { return 0; }
    virtual int SwitchWithChannel(CZVChannel*) { return 0; }
    virtual int StopSwitch() { return 0; }
    virtual void SetDSPOption(int) {}
    virtual void OnSwitchPacket(const BYTE* packet, int length, const char* senderIP, int senderPort)
    {
        (void)packet, (void)length, (void)senderIP, (void)senderPort;
    }
    virtual void SetVolume(int, int) {}
    virtual CZVDSP* CreateDSP() { return nullptr; }
    virtual void DestroyDSP() {}
    virtual void* CreateSecondObject() { return nullptr; }
    virtual void ReleaseSecondObject() {}
    virtual CZVCallControl* CreateCallControl();
    virtual void DestroyCallControl(CZVCallControl* control);
    virtual CZVAudioControl* CreateAudioControl();
    virtual void ReleaseAudioControl(CZVAudioControl* control);
    virtual CZVDTMFControl* CreateDTMFControl();
    virtual void ReleaseDTMFControl(CZVDTMFControl* control);
    virtual CZVFaxControl* CreateFaxControl();
    virtual void ReleaseFaxControl(CZVFaxControl* control);
    virtual CZVToneControl* CreateToneControl();
    virtual void ReleaseToneControl(CZVToneControl* control);

    ZVAPI::CMutex* GetChannelMutex() { return &m_mutex; }
    CZVSpan* GetSpan() const { return m_span; }
    void SetSpan(CZVSpan* span) { m_span = span; }
    int GetIndexInSpan() const { return m_indexInSpan; }
    void SetIndexInSpan(int i) { m_indexInSpan = i; }
    int GetGlobalIndex() const { return m_globalIndex; }
    void SetGlobalIndex(int i) { m_globalIndex = i; }
    int GetDirectionMask() const { return m_directionMask; }
    void SetDirectionMask(int m) { m_directionMask = m; }
    int GetContext() const { return m_context; }
    void SetContext(int c) { m_context = c; }

    CZVCallControl* GetCallControl() const { return m_callControl; }
    CZVAudioControl* GetAudioControl() const { return m_audioControl; }
    CZVDTMFControl* GetDTMFControl() const { return m_dtmfControl; }
    CZVFaxControl* GetFaxControl() const { return m_faxControl; }
    CZVToneControl* GetToneControl() const { return m_toneControl; }
    CZVDSP* GetDSP() const { return m_dsp; }

    // Media links, set by the SIP channel and by the server's conference operations.
    int m_twoWayLink = 0;
    int m_oneWayLink = 0;
    CZVChannel* m_peerChannel = nullptr;
    CZVDSP* m_peerDSP = nullptr;
    void* m_switchGroup = nullptr;
    CZVConferDSP* m_conferenceRoom = nullptr;

    // Formats "[B:%d,S:%d,C%d,CH%d] %s" with this channel's numbers.
    void FormatPrefixed(char* out, size_t size, const char* message) const;
    // One line for the channel table: numbers, call status, time idle at tick now (for an idle
    // or waiting call), direction mask, blocked flag and call id.
    void Describe(char* out, size_t size, DWORD now) const;

protected:

    CZVSpan* m_span = nullptr;
    CZVDSP* m_dsp = nullptr;
    void* m_secondObject = nullptr;
    int m_indexInSpan = 0;
    int m_globalIndex = 0;
    CZVCallControl* m_callControl = nullptr;
    CZVAudioControl* m_audioControl = nullptr;
    CZVDTMFControl* m_dtmfControl = nullptr;
    CZVFaxControl* m_faxControl = nullptr;
    CZVToneControl* m_toneControl = nullptr;
    int m_context = 0;
    int m_directionMask = 3;
    ZVAPI::CMutex m_mutex;
};
