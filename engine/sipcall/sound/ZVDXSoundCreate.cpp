// The sound application's devices: choosing them by the configured names, the full-duplex pair
// with the device's own echo effects (echo mode 3), the engine's echo object (modes 1, 2 and 4),
// separate render and capture devices otherwise, and starting and stopping their buffers.
#include <cstdlib>
#include <cstring>

#include "ZVAgcWraper.h"
#include "ZVConfig.h"
#include "ZVEchoPath.h"
#include "ZVLog.h"
#include "ZVRTMB.h"
#include "ZVSIPSoundApp.h"
#include "zvsound.h"

namespace {

void CopyId(char* out, size_t size, const char* id)
{
    if (size == 0)
        return;
    snprintf(out, size, "%s", id ? id : "");
}

// A level text of the AGC keys: its number when above 1000, else 8000; null for an empty text.
agc_wraper* MakeAgc(const char* text, int frameSamples)
{
    if (!text || !*text)
        return nullptr;
    const double n = atof(text);
    const float level = n > 1000 && n <= 32767 ? (float)n : 8000.0f;
    return agc_wraper_new(frameSamples, 8000, level);
}

}  // namespace

CZVDXSoundApp::CZVDXSoundApp(CZVServer* server) : CZVSIPSoundApp(server) {}

CZVDXSoundApp::~CZVDXSoundApp()
{
    ZVAPI::CMutexLock lock(m_mutex);
    StopBuffers();
    ReleaseDevices();
}

void CZVDXSoundApp::ReleaseDevices()
{
    ZVAPI::CMutexLock lock(m_mutex);
    delete m_captureBuffer;
    m_captureBuffer = nullptr;
    delete m_renderBuffer;
    m_renderBuffer = nullptr;
    delete m_captureDevice;
    m_captureDevice = nullptr;
    delete m_renderDevice;
    m_renderDevice = nullptr;
}

void CZVDXSoundApp::ChooseDevice(int direction, const char* name, char* id, size_t idSize)
{
    CopyId(id, idSize, "");
    if (!name || !*name)
        return;
    const bool render = direction == ZV_SOUND_RENDER;
    if (ZVSoundIsBackendName(name)) {
        CopyId(id, idSize, name);
        return;
    }
    ZVSoundDeviceInfo list[ZV_SOUND_MAX_DEVICES];
    const int count = ZVSoundEnumDevices(render ? ZV_SOUND_RENDER : ZV_SOUND_CAPTURE, list, ZV_SOUND_MAX_DEVICES);
    for (int i = 0; i < count; i++)
        CZVLogInterface::Log(4, render ? "Playback Device(%d):%s" : "Capture Device(%d):%s", i + 1, list[i].description);
    const int chosen = ZVSoundMatchDevice(name, list, count);
    if (chosen < 0 || chosen >= count)
        return;
    CZVLogInterface::Log(4, render ? "Playback Device(%d):%s will play sound." : "Capture Device(%d):%s will record sound.",
                         chosen + 1, list[chosen].description);
    if (!list[chosen].isDefault)
        CopyId(id, idSize, list[chosen].id);
}

bool CZVDXSoundApp::CreateDuplex(const char* renderId, const char* captureId)
{
    ZVSoundDuplex pair;
    if (!ZVSoundCreateFullDuplex(renderId, captureId, (DWORD)m_settings.playBufferMs * kBytesPerMs,
                                 (DWORD)m_settings.recordBufferMs * kBytesPerMs, &pair))
        return false;
    if (pair.captureBuffer && pair.captureBuffer->HasEffect(ZV_SOUND_EFFECT_AEC) &&
        pair.captureBuffer->EnableEffect(ZV_SOUND_EFFECT_AEC, true))
        CZVLogInterface::Log(4, "Using MS AEC!");
    else
        CZVLogInterface::Log(4, "Cannot use MS AEC!");
    if (pair.captureBuffer && pair.captureBuffer->HasEffect(ZV_SOUND_EFFECT_NS) &&
        pair.captureBuffer->EnableEffect(ZV_SOUND_EFFECT_NS, true))
        CZVLogInterface::Log(4, "Using MS Noise Suppress!");
    else
        CZVLogInterface::Log(4, "Cannot use MS Noise Suppress!");
    m_renderDevice = pair.render;
    m_renderBuffer = pair.renderBuffer;
    m_captureDevice = pair.capture;
    m_captureBuffer = pair.captureBuffer;
    return true;
}

void CZVDXSoundApp::OpenEchoObject()
{
    // A re-creation (Restart) must not keep the previous canceller alive beside the new one.
    m_echo->Close();
    const int mode = m_settings.echoMode;
    if (mode == 1 || mode == 2 || mode == 4)
        m_echo->Open(mode, FrameSamples());
}

int CZVDXSoundApp::DXCreate(void*)
{
    ZVAPI::CMutexLock lock(m_mutex);
    // Devices of an earlier creation go first: they are replaced, never leaked.
    ReleaseDevices();
    m_echo->Close();
    const char* device = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device", "");
    const char* playbackKey = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.playback", "");
    const char* captureKey = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.capture", "");
    char playbackName[256], captureName[256];
    CopyId(playbackName, sizeof(playbackName), *playbackKey ? playbackKey : device);
    CopyId(captureName, sizeof(captureName), *captureKey ? captureKey : device);
    if (!*device && !*playbackKey && !*captureKey) {
        CZVLogInterface::Log(4, "Using Default DirectX Device to play and record sound.");
    } else {
        CZVLogInterface::Log(4, "Specified Playback DirectX Device:%s", playbackName);
        CZVLogInterface::Log(4, "Specified Recording DirectX Device:%s", captureName);
    }
    char renderId[256], captureId[256];
    ChooseDevice(ZV_SOUND_RENDER, playbackName, renderId, sizeof(renderId));
    ChooseDevice(ZV_SOUND_CAPTURE, captureName, captureId, sizeof(captureId));

    if (m_settings.echoMode == 3) {
        if (CreateDuplex(renderId, captureId))
            return 1;
        CZVLogInterface::Log(4, "DXCreate - Create duplex buffer failed");
    }
    OpenEchoObject();

    CZVLogInterface::Log(4, "DXCreate - 1");
    m_renderDevice = ZVSoundOpenDevice(ZV_SOUND_RENDER, renderId);
    if (!m_renderDevice) {
        CZVLogInterface::Log(4, "DXCreate - 2");
        return 0;
    }
    CZVLogInterface::Log(4, "DXCreate - 3");
    // The cooperative level has no counterpart here: the device is ours once opened.
    CZVLogInterface::Log(4, "DXCreate - 5");
    ZVSoundResult result = ZV_SOUND_OK;
    m_renderBuffer = m_renderDevice->CreateBuffer((DWORD)m_settings.playBufferMs * kBytesPerMs, &result);
    if (!m_renderBuffer) {
        CZVLogInterface::Log(4, "DXCreate - 6");
        delete m_renderDevice;
        m_renderDevice = nullptr;
        return 0;
    }
    CZVLogInterface::Log(4, "DXCreate - 7");
    m_captureDevice = ZVSoundOpenDevice(ZV_SOUND_CAPTURE, captureId, &result);
    if (!m_captureDevice) {
        CZVLogInterface::Log(4, "DXCreate - 8");
        return 1;
    }
    CZVLogInterface::Log(4, "DXCreate - 9");
    m_captureBuffer = m_captureDevice->CreateBuffer((DWORD)m_settings.recordBufferMs * kBytesPerMs, &result);
    if (!m_captureBuffer)
        CZVLogInterface::Log(4, "DXCreate - 10");
    return 1;
}

void CZVDXSoundApp::SetupAgc()
{
    agc_wraper_delete(m_renderAgc);
    agc_wraper_delete(m_captureAgc);
    m_renderAgc = MakeAgc(CZVCfgInterface::GetString("zvsrv.dx.play.agc.level", ""), FrameSamples());
    m_captureAgc = MakeAgc(CZVCfgInterface::GetString("zvsrv.dx.capture.agc.level", ""), FrameSamples());
}

bool CZVDXSoundApp::StartPlayback()
{
    int delay = CZVCfgInterface::GetInt("zvsrv.sip.dx.playback.delay", 2);
    if (delay < 1 || delay > 4) {
        CZVLogInterface::Log(2, "zvsrv.sip.dx.playback.delay = %d is outside 1..4; 2 is used", delay);
        delay = 2;
    }
    m_playbackDelay = delay;
    m_renderPosition = (DWORD)(delay * FrameBytes());
    EnsureScratch();
    m_referenceRing->Reset();
    // What the device plays first is the silence the buffer is cleared to; held as reference, it
    // is the slack that lets the capture clock run a frame ahead of the tick's.
    const BYTE silence[kMaxFrameMs * kBytesPerMs] = {};
    for (int i = 0; i < kReferenceSlackFrames; i++)
        m_referenceRing->Write(silence, (uint32_t)FrameBytes());
    m_renderRing->Reset();
    if (!m_renderBuffer)
        return false;
    m_renderBuffer->Stop();
    m_renderBuffer->SetPosition(0);
    ZVSoundLock lock;
    if (m_renderBuffer->Lock(0, m_renderBuffer->GetSize(), &lock) == ZV_SOUND_OK) {
        if (lock.part1)
            memset(lock.part1, 0, lock.bytes1);
        if (lock.part2)
            memset(lock.part2, 0, lock.bytes2);
        m_renderBuffer->Unlock(lock);
    }
    return m_renderBuffer->Start() == ZV_SOUND_OK;
}

bool CZVDXSoundApp::StartCapture()
{
    m_captureReadPosition = 0;
    EnsureScratch();
    m_captureRing->Reset();
    const int mode = m_settings.echoMode;
    if (mode == 1 || mode == 2 || mode == 4)
        m_echo->Reset();
    if (!m_captureBuffer)
        return false;
    const bool started = m_captureBuffer->Start() == ZV_SOUND_OK;
    // A buffer started before holds its cursors where they stopped: reading starts from there
    // rather than from 0, which would take a stale stretch as fresh capture.
    DWORD cursor = 0, read = 0;
    if (started && m_captureBuffer->GetCursors(&cursor, &read) == ZV_SOUND_OK)
        m_captureReadPosition = read;
    return started;
}

int CZVDXSoundApp::Start()
{
    ZVAPI::CMutexLock lock(m_mutex);
    SetupAgc();
    StartPlayback();
    StartCapture();
    m_recordCheckMs = 0;
    m_frameCounter = 1;
    m_byteCounter = 0;
    m_renderValid = false;
    m_captureFlowing = false;
    m_referenceStall = false;
    m_started.store(true);
    return 1;
}

void CZVDXSoundApp::StopBuffers()
{
    ZVAPI::CMutexLock lock(m_mutex);
    // Each buffer that exists stops: a play-only phone must not loop its last buffer's audio.
    if (m_renderBuffer)
        m_renderBuffer->Stop();
    if (m_captureBuffer)
        m_captureBuffer->Stop();
    m_frameCounter = 1;
    m_byteCounter = 0;
    m_started.store(false);
}
