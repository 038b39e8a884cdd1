// Inside the sound device layer: the state behind a buffer and a device, and what a backend
// provides. The buffer's loop, cursors and locks are common; a backend moves the cursor on (Pump)
// and hands played bytes to its sink or captured samples to the buffer.
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvcapturefx.h"
#include "zvsound.h"

// Played audio handed from the render buffer of a full-duplex pair to its capture effects.
struct ZVSoundDuplexLink {
    std::mutex mutex;
    std::deque<short> played;
};

class CZVSoundEndpoint;

struct ZVSoundBufferState {
    std::mutex mutex;
    ZVSoundDirection direction = ZV_SOUND_RENDER;
    std::vector<BYTE> data;
    DWORD size = 0;
    bool started = false;
    bool locked = false;
    bool lost = false;
    // Render: the play cursor (next byte the device takes). Capture: the capture cursor (next
    // byte the device writes).
    DWORD cursor = 0;
    DWORD recoveries = 0;
    // Locks the test made fail.
    ZVSoundResult failResult = ZV_SOUND_OK;
    int failCount = 0;
    std::unique_ptr<CZVSoundEndpoint> endpoint;

    // Full-duplex pair.
    std::shared_ptr<ZVSoundDuplexLink> link;
    bool hasAec = false, hasNs = false, aec = false, ns = false;
    CZVCaptureEffects effects;
    std::vector<short> staging;  // captured samples waiting for a whole effects step

    // Render, called by the backend as the device takes bytes: moves the play cursor by bytes
    // (even), handing what it passes to sink (at most one loop's worth; the rest is skipped) and
    // clearing it, so that a writer that stops leaves silence behind rather than a replay.
    template <class Sink>
    void RenderAdvance(DWORD bytes, Sink&& sink);
    // Capture, called by the backend with what the device captured: written at the capture
    // cursor (through the effects of a duplex pair, in whole steps), the cursor moved on.
    void CaptureIn(const short* samples, size_t count);

private:
    void WriteCaptured(const short* samples, size_t count);
};

// A backend's side of one buffer. Every call runs under the buffer's mutex.
class CZVSoundEndpoint {
public:
    virtual ~CZVSoundEndpoint() = default;
    virtual const char* Backend() const = 0;
    // Moves the device on to now (a started buffer only).
    virtual void Pump(ZVSoundBufferState& buffer) = 0;
    virtual ZVSoundResult OnStart(ZVSoundBufferState&) { return ZV_SOUND_OK; }
    virtual void OnStop(ZVSoundBufferState&) {}
    // Render: bytes from the play cursor to the write cursor.
    virtual DWORD WriteLead() const { return 0; }
    virtual ZVSoundResult Restore(ZVSoundBufferState&) { return ZV_SOUND_OK; }
};

struct ZVSoundDeviceState {
    ZVSoundDirection direction = ZV_SOUND_RENDER;
    std::string id;
    std::string backend;
    // Makes the backend side of a new buffer; null with the cause in result.
    virtual std::unique_ptr<CZVSoundEndpoint> MakeEndpoint(DWORD bytes, ZVSoundResult* result) = 0;
    // Called once the buffer exists (the manual backend keeps it for its controls).
    virtual void Attach(const std::shared_ptr<ZVSoundBufferState>&) {}
    virtual ~ZVSoundDeviceState() = default;
};

// Opened devices per backend; null with the cause in result.
std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenNull(ZVSoundDirection direction, ZVSoundResult* result);
std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenWav(ZVSoundDirection direction, const char* path, ZVSoundResult* result);
std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenManual(ZVSoundDirection direction, const char* name,
                                                      ZVSoundResult* result);
std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenAlsa(ZVSoundDirection direction, const char* pcm, ZVSoundResult* result);
// ALSA's PCM hints of that direction.
int ZVSoundEnumAlsa(ZVSoundDirection direction, ZVSoundDeviceInfo* list, int max);
// The manual backend refuses effects when its test says so.
bool ZVSoundManualEffectsRefused(const ZVSoundDeviceState* capture, bool aec, bool ns);

// The layer's clock in microseconds (the test's, else monotonic).
uint64_t ZVSoundNowUs();

// Paces a backend without a device clock: bytes due since the last call.
class CZVSoundPacer {
public:
    void Start() { m_startUs = ZVSoundNowUs(), m_doneBytes = 0; }
    DWORD Due()
    {
        uint64_t now = ZVSoundNowUs();
        uint64_t total = now > m_startUs ? (now - m_startUs) * ZV_SOUND_BYTES_PER_MS / 1000 : 0;
        total &= ~(uint64_t)1;
        uint64_t due = total > m_doneBytes ? total - m_doneBytes : 0;
        m_doneBytes = total > m_doneBytes ? total : m_doneBytes;
        return due > 0x7FFFFFFF ? 0x7FFFFFFE : (DWORD)due;
    }

private:
    uint64_t m_startUs = 0;
    uint64_t m_doneBytes = 0;
};

template <class Sink>
void ZVSoundBufferState::RenderAdvance(DWORD bytes, Sink&& sink)
{
    bytes &= ~1u;
    if (size == 0 || bytes == 0)
        return;
    DWORD skip = bytes > size ? bytes - size : 0;
    cursor = (DWORD)((cursor + (uint64_t)skip) % size);
    DWORD left = bytes - skip;
    while (left > 0) {
        DWORD n = std::min(left, size - cursor);
        sink(data.data() + cursor, n);
        if (link) {
            std::lock_guard<std::mutex> lock(link->mutex);
            const short* s = reinterpret_cast<const short*>(data.data() + cursor);
            link->played.insert(link->played.end(), s, s + n / 2);
            // The reference runs ahead of a stalled capture by at most a second.
            const size_t keep = ZV_SOUND_RATE;
            if (link->played.size() > keep)
                link->played.erase(link->played.begin(), link->played.begin() + (link->played.size() - keep));
        }
        memset(data.data() + cursor, 0, n);
        cursor = (cursor + n) % size;
        left -= n;
    }
}
