// The SIP server's sound device: the sound-device DSP with its sound application, made at Init
// for the phone model or when the first channel joins it, the channels joined to it and left
// again, its restart and its capture mute.
#include "ZVAudioFile.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVDxDSP.h"
#include "ZVLog.h"
#include "ZVSIPChannel.h"
#include "ZVSIPServer.h"
#include "ZVSIPSoundApp.h"
#include "zvsound.h"

namespace ZVSIPAPI {

namespace {

// The render device the environment's sounds play on: a backend named by the keys, else the
// default device.
const char* PlayerDevice()
{
    const char* playback = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.playback", "");
    // The playback key wins; the general device key is read only when that one is empty.
    const char* name = *playback ? playback : CZVCfgInterface::GetString("zvsrv.sip.dxsound.device", "");
    return ZVSoundIsBackendName(name) ? name : "";
}

}  // namespace

// Returns the one sound DSP, making it on first demand if create is set and otherwise returning
// null when there is none. The mutex is held through the whole construction, so two callers at
// once cannot build two devices. The second argument is ignored.
CZVDSP* CZVSIPServer::GetDxDSP(bool create, bool)
{
    ZVAPI::CMutexLock lock(m_dxMutex);
    if (m_dxDSP || !create)
        return m_dxDSP;
    auto* dsp = new CZVDxDSP(this);
    auto* app = new CZVDXSoundApp(this);
    dsp->AddApp(app);
    ZVSoundSettings s;
    s.echoMode = m_settings.echoMode;
    s.vad = m_settings.vadEnabled;
    s.agc = m_settings.agcEnabled;
    s.denoise = m_settings.denoiseEnabled;
    s.onDxAudio = m_settings.onDxAudio;
    GetDxBufferLengths(&s.playBufferMs, &s.recordBufferMs);
    app->SetSettings(s);
    // A mute chosen before the device existed is kept in m_dxCaptureMute and takes effect here,
    // ahead of the first tick.
    app->SetCaptureMute(m_dxCaptureMute.load() != 0);
    // A refused format is only logged: the DSP is still started, stored and returned.
    if (!app->SetFormat(m_ownerWindow, m_mediaFormat, (int)CZVDxDSP::kSoundPeriod))
        CZVLogInterface::Log(1, "DirectX Sound Buffer Error! You softphone cannot work correctly!");
    dsp->StartTick(CZVDxDSP::kSoundPeriod);
    // If no player can be made the pointer stays null, and the next creation of the DSP tries
    // again.
    if (!m_soundPlayer) {
        m_soundPlayer = ZVSoundPlayerCreate(PlayerDevice());
        if (m_soundPlayer)
            ZVSetSoundPlayer(&ZVSoundPlayerPlay, m_soundPlayer);
    }
    m_dxDSP = dsp;
    m_dxApp = app;
    m_mainDSP = dsp;
    return dsp;
}

CZVDXSoundApp* CZVSIPServer::GetDxSoundApp()
{
    ZVAPI::CMutexLock lock(m_dxMutex);
    return m_dxApp;
}

// The pointers are taken out under the mutex and the teardown runs after it is released, so
// callers meanwhile find no device rather than a half-destroyed one.
void CZVSIPServer::DestroyDxDSP()
{
    CZVDxDSP* dsp;
    CZVDXSoundApp* app;
    {
        ZVAPI::CMutexLock lock(m_dxMutex);
        if (m_soundPlayer) {
            // The player is unregistered before it is destroyed, so that no sound is sent to a
            // freed one.
            ZVSetSoundPlayer(nullptr, nullptr);
            ZVSoundPlayerDestroy(m_soundPlayer);
            m_soundPlayer = nullptr;
        }
        dsp = m_dxDSP;
        app = m_dxApp;
        m_dxDSP = nullptr;
        m_dxApp = nullptr;
        if (m_mainDSP == dsp)
            m_mainDSP = nullptr;
    }
    if (!dsp)
        return;
    // The tick ends first; clients and the application are then removed from a DSP that is no
    // longer driven.
    dsp->StopTick();
    // Channels still joined would keep links into the pipes that go with the DSP.
    for (int i = 0, n = GetChannelCount(); i < n; i++) {
        auto* ch = dynamic_cast<CZVSIPAPIChan*>(GetChannelByIndex(i));
        if (!ch || !ch->IsSoundDeviceAttached())
            continue;
        if (app)
            app->RemoveClient(ch);
        // A channel that has since joined another DSP keeps that join.
        if (ch->m_peerDSP == dsp)
            ch->LeaveJoin();
        ch->SetSoundDeviceAttached(0);
    }
    if (app) {
        dsp->RemoveApp(app);
        delete app;
    }
    delete dsp;
}

// Makes the device if needed, even when the channel then proves unknown. Returns 1 when the
// channel is attached, including when it already was.
int CZVSIPServer::StartDXAudio(int channel)
{
    CZVDSP* dsp = GetDxDSP(true, true);
    CZVDXSoundApp* app = GetDxSoundApp();
    if (!dsp || !app)
        return 0;
    // Channel -1 registers a null client: the application runs with no channel joined to the DSP.
    if (channel == -1) {
        app->AddClient(nullptr);
        return 1;
    }
    auto* ch = dynamic_cast<CZVSIPAPIChan*>(GetChannelByIndex(channel));
    if (!ch) {
        CZVLogInterface::Log(2, "StartDXAudio: no SIP channel %d", channel);
        return 0;
    }
    if (ch->IsSoundDeviceAttached())
        return 1;
    app->AddClient(ch);
    // A failed join is only logged. The channel remains a client and is marked attached, so
    // StopDXAudio will still remove it.
    if (ch->JoinDSP(dsp) != 0)
        CZVLogInterface::Log(1, "StartDXAudio: CH %d cannot join the sound device", channel);
    ch->SetSoundDeviceAttached(1);
    return 1;
}

// Never creates the device: 0 means there is none, while a channel that is unknown or not attached
// counts as already stopped and gives 1.
int CZVSIPServer::StopDXAudio(int channel)
{
    CZVDSP* dsp = GetDxDSP(false, false);
    CZVDXSoundApp* app = GetDxSoundApp();
    if (!dsp || !app)
        return 0;
    if (channel == -1) {
        app->RemoveClient(nullptr);
        return 1;
    }
    auto* ch = dynamic_cast<CZVSIPAPIChan*>(GetChannelByIndex(channel));
    if (!ch || !ch->IsSoundDeviceAttached())
        return 1;
    app->RemoveClient(ch);
    if (ch->m_peerDSP == dsp)
        ch->LeaveJoin();
    ch->SetSoundDeviceAttached(0);
    return 1;
}

int CZVSIPServer::RestartDxSound()
{
    CZVDXSoundApp* app = GetDxSoundApp();
    return app ? app->Restart(m_ownerWindow) : 0;
}

void CZVSIPServer::SetDxCaptureMute(int on)
{
    // Storing the flag under the mutex closes a gap with GetDxDSP: either the creation reads the
    // new value, or the application already exists and is told here.
    ZVAPI::CMutexLock lock(m_dxMutex);
    m_dxCaptureMute.store(on ? 1 : 0);
    if (m_dxApp)
        m_dxApp->SetCaptureMute(on != 0);
}

int CZVSIPServer::GetDxCaptureMute() { return m_dxCaptureMute.load(); }

}  // namespace ZVSIPAPI
