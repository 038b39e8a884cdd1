#include "zvsound.h"

struct ZVSoundBufferState {};
struct ZVSoundDeviceState {};

const char* ZVSoundResultName(ZVSoundResult) { return ""; }
int ZVSoundEnumDevices(ZVSoundDirection, ZVSoundDeviceInfo*, int) { return 0; }
void ZVSoundSetDeviceListForTests(ZVSoundDirection, const ZVSoundDeviceInfo*, int) {}
int ZVSoundMatchDevice(const char*, const ZVSoundDeviceInfo*, int) { return -1; }
bool ZVSoundIsBackendName(const char*) { return false; }

CZVSoundBuffer::CZVSoundBuffer(std::shared_ptr<ZVSoundBufferState> state) : m_state(std::move(state)) {}
CZVSoundBuffer::~CZVSoundBuffer() = default;
ZVSoundDirection CZVSoundBuffer::Direction() const { return ZV_SOUND_RENDER; }
DWORD CZVSoundBuffer::GetSize() const { return 0; }
ZVSoundResult CZVSoundBuffer::Start() { return ZV_SOUND_FAILED; }
ZVSoundResult CZVSoundBuffer::Stop() { return ZV_SOUND_FAILED; }
bool CZVSoundBuffer::IsStarted() const { return false; }
ZVSoundResult CZVSoundBuffer::GetCursors(DWORD*, DWORD*) { return ZV_SOUND_FAILED; }
ZVSoundResult CZVSoundBuffer::SetPosition(DWORD) { return ZV_SOUND_FAILED; }
ZVSoundResult CZVSoundBuffer::Lock(DWORD, DWORD, ZVSoundLock*) { return ZV_SOUND_FAILED; }
ZVSoundResult CZVSoundBuffer::Unlock(const ZVSoundLock&) { return ZV_SOUND_FAILED; }
ZVSoundResult CZVSoundBuffer::Restore() { return ZV_SOUND_FAILED; }
bool CZVSoundBuffer::HasEffect(ZVSoundEffect) const { return false; }
bool CZVSoundBuffer::EnableEffect(ZVSoundEffect, bool) { return false; }
DWORD CZVSoundBuffer::Recoveries() const { return 0; }
const char* CZVSoundBuffer::Backend() const { return "null"; }

CZVSoundDevice::CZVSoundDevice(std::shared_ptr<ZVSoundDeviceState> state) : m_state(std::move(state)) {}
CZVSoundDevice::~CZVSoundDevice() = default;
ZVSoundDirection CZVSoundDevice::Direction() const { return ZV_SOUND_RENDER; }
const char* CZVSoundDevice::Id() const { return "null:"; }
const char* CZVSoundDevice::Backend() const { return "null"; }
CZVSoundBuffer* CZVSoundDevice::CreateBuffer(DWORD, ZVSoundResult* result)
{
    if (result)
        *result = ZV_SOUND_FAILED;
    return nullptr;
}

CZVSoundDevice* ZVSoundOpenDevice(ZVSoundDirection, const char*, ZVSoundResult* result)
{
    if (result)
        *result = ZV_SOUND_NO_DRIVER;
    return nullptr;
}
bool ZVSoundCreateFullDuplex(const char*, const char*, DWORD, DWORD, ZVSoundDuplex*) { return false; }
void ZVSoundReleaseDuplex(ZVSoundDuplex*) {}
void ZVSoundSetClockForTests(ZVSoundClock) {}

void ZVSoundManualConfigure(const char*, const ZVSoundManualConfig&) {}
void ZVSoundManualAdvance(const char*, DWORD, DWORD) {}
size_t ZVSoundManualTakeRendered(const char*, short*, size_t) { return 0; }
void ZVSoundManualFeedCapture(const char*, const short*, size_t) {}
void ZVSoundManualFailLocks(const char*, ZVSoundDirection, ZVSoundResult, int) {}
bool ZVSoundManualGetStatus(const char*, ZVSoundManualStatus*) { return false; }
void ZVSoundManualReset() {}

CZVSoundPlayer* ZVSoundPlayerCreate(const char*) { return nullptr; }
void ZVSoundPlayerDestroy(CZVSoundPlayer*) {}
bool ZVSoundPlayerPlay(void*, const BYTE*, size_t, DWORD) { return false; }
