// The sound device as the engine drives it: render and capture device lists, a full-duplex open
// with capture effects, and looping 8000 Hz mono 16-bit buffers read and written at their cursors
// under locks of one or two parts. The tick that drives the buffers never waits on a device: each
// cursor reading moves the backend on by as much as the device (or the clock) allows.
//
// Which backend serves a device follows its id:
//   "null:"        render consumed at the monotonic clock's pace; no capture;
//   "wav:PATH"     render written into the WAV file PATH, or capture read from it and then silence,
//                  at the monotonic clock's pace;
//   "manual:NAME"  cursors moved by a test (ZVSoundManual* below);
//   anything else  an ALSA PCM ("" = the system's default). A PCM that cannot be opened falls back
//                  to "null:" for render (logged); capture then has no device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zvtypes.h"

class CZVCaptureEffects;

constexpr int ZV_SOUND_RATE = 8000;
constexpr int ZV_SOUND_BYTES_PER_MS = 16;  // mono, 16-bit
constexpr int ZV_SOUND_MAX_DEVICES = 10;   // entries kept of each device list

enum ZVSoundDirection {
    ZV_SOUND_RENDER = 0,
    ZV_SOUND_CAPTURE = 1,
};

// Results of device and buffer calls; the names map onto the causes the engine logs.
enum ZVSoundResult {
    ZV_SOUND_OK = 0,
    ZV_SOUND_INVALID_PARAM,     // bad offset, size or pointer
    ZV_SOUND_INVALID_CALL,      // not valid in the object's state (e.g. locked twice)
    ZV_SOUND_PRIORITY_NEEDED,   // the device needs a higher access level
    ZV_SOUND_BUFFER_LOST,       // the device went away under the buffer: Restore, then lock again
    ZV_SOUND_NO_DRIVER,         // no such device
    ZV_SOUND_ALLOCATED,         // the device is in use elsewhere
    ZV_SOUND_OUT_OF_MEMORY,
    ZV_SOUND_NO_AGGREGATION,    // capture effects refused for this pair
    ZV_SOUND_FAILED,            // any other device error
};
const char* ZVSoundResultName(ZVSoundResult result);

// One entry of a device list.
struct ZVSoundDeviceInfo {
    char id[256];           // what ZVSoundOpenDevice takes; "" for the system default
    char description[255];  // shown to the user, matched by name
    char module[255];       // driver or backend
    bool isDefault;         // the entry stands for the default device (it has no explicit id)
};

// Fills list with at most max (and at most ZV_SOUND_MAX_DEVICES) devices of that direction: ALSA's
// PCM hints whose direction fits (hints without one serve both), in ALSA's order, or the list a
// test installed. Returns the count.
int ZVSoundEnumDevices(ZVSoundDirection direction, ZVSoundDeviceInfo* list, int max);
// Replaces ALSA's list for that direction by a test's (count < 0 restores ALSA's).
void ZVSoundSetDeviceListForTests(ZVSoundDirection direction, const ZVSoundDeviceInfo* list, int count);

// The entry a configured name selects, or -1 for the default device: a name of digits only, at
// most two of them, is an index from 0 (an index beyond the list selects the default); any other
// name selects the first entry whose id equals it, else the first whose description contains it.
int ZVSoundMatchDevice(const char* name, const ZVSoundDeviceInfo* list, int count);
// true for the names that open a backend of their own ("null:", "wav:...", "manual:...") rather
// than an entry of the list.
bool ZVSoundIsBackendName(const char* name);

// Both parts of a locked region of a looping buffer; part2 is null when the region does not wrap.
struct ZVSoundLock {
    BYTE* part1 = nullptr;
    DWORD bytes1 = 0;
    BYTE* part2 = nullptr;
    DWORD bytes2 = 0;
};

// Capture effects a full-duplex capture buffer may carry.
enum ZVSoundEffect {
    ZV_SOUND_EFFECT_AEC = 0,  // acoustic echo cancellation against the pair's render buffer
    ZV_SOUND_EFFECT_NS = 1,   // noise suppression
};

struct ZVSoundBufferState;

// A looping buffer of 8000 Hz mono 16-bit PCM.
// Render: the device plays from the play cursor; the region from the play cursor up to the write
// cursor is already committed, everything else may be written.
// Capture: the device writes at the capture cursor; the region from the stored read position up to
// the read cursor holds captured audio.
class CZVSoundBuffer {
public:
    explicit CZVSoundBuffer(std::shared_ptr<ZVSoundBufferState> state);
    ~CZVSoundBuffer();
    CZVSoundBuffer(const CZVSoundBuffer&) = delete;
    CZVSoundBuffer& operator=(const CZVSoundBuffer&) = delete;

    ZVSoundDirection Direction() const;
    DWORD GetSize() const;
    // Starts the buffer looping (render: playing from the play position; capture: capturing from
    // cursor 0 on the first start).
    ZVSoundResult Start();
    ZVSoundResult Stop();
    bool IsStarted() const;
    // Render: play and write cursors. Capture: capture and read cursors. Moves the device on first.
    ZVSoundResult GetCursors(DWORD* first, DWORD* second);
    // Render only: the play position (stopped buffer).
    ZVSoundResult SetPosition(DWORD position);
    // bytes at offset, in one part or two around the end; one lock at a time.
    ZVSoundResult Lock(DWORD offset, DWORD bytes, ZVSoundLock* lock);
    ZVSoundResult Unlock(const ZVSoundLock& lock);
    // After ZV_SOUND_BUFFER_LOST: reopens what was lost; the content is zeroed.
    ZVSoundResult Restore();

    // Capture buffers of a full-duplex pair: whether the effect is there, and switching it.
    bool HasEffect(ZVSoundEffect effect) const;
    bool EnableEffect(ZVSoundEffect effect, bool on);

    // Device errors recovered (ALSA xruns and suspends) since the buffer was made.
    DWORD Recoveries() const;
    // "null", "wav", "manual" or "alsa".
    const char* Backend() const;

    ZVSoundBufferState* State() const { return m_state.get(); }

private:
    std::shared_ptr<ZVSoundBufferState> m_state;
};

struct ZVSoundDeviceState;

// One opened device of one direction.
class CZVSoundDevice {
public:
    explicit CZVSoundDevice(std::shared_ptr<ZVSoundDeviceState> state);
    ~CZVSoundDevice();
    CZVSoundDevice(const CZVSoundDevice&) = delete;
    CZVSoundDevice& operator=(const CZVSoundDevice&) = delete;

    ZVSoundDirection Direction() const;
    // The id the device was opened with ("null:" after a fallback).
    const char* Id() const;
    const char* Backend() const;
    // A looping buffer of bytes (even, at least 2 x 16); null with the cause in result.
    CZVSoundBuffer* CreateBuffer(DWORD bytes, ZVSoundResult* result = nullptr);

    ZVSoundDeviceState* State() const { return m_state.get(); }

private:
    std::shared_ptr<ZVSoundDeviceState> m_state;
};

// Opens the device of that id (null or "" = the default). A render device that cannot be opened
// falls back to "null:" (logged); a capture device that cannot be opened returns null with the
// cause in result.
CZVSoundDevice* ZVSoundOpenDevice(ZVSoundDirection direction, const char* id, ZVSoundResult* result = nullptr);

// A full-duplex pair: render and capture opened together, the capture buffer carrying echo
// cancellation (against this render buffer) and noise suppression where they can be had.
struct ZVSoundDuplex {
    CZVSoundDevice* render = nullptr;
    CZVSoundBuffer* renderBuffer = nullptr;
    CZVSoundDevice* capture = nullptr;
    CZVSoundBuffer* captureBuffer = nullptr;
};
// Tries, in order and logged as it goes: both effects, echo cancellation alone, no effects. The
// first attempt that opens wins and is logged with its line; the failure of the first is logged by
// cause. false (logged) when none opens; out then holds nothing.
bool ZVSoundCreateFullDuplex(const char* renderId, const char* captureId, DWORD renderBytes, DWORD captureBytes,
                             ZVSoundDuplex* out);
// Deletes what the pair holds and clears it.
void ZVSoundReleaseDuplex(ZVSoundDuplex* duplex);

// The clock the "null:" and "wav:" backends (and the ALSA backend's bound on unpaced PCMs) run at,
// in microseconds; null restores the monotonic clock.
typedef uint64_t (*ZVSoundClock)();
void ZVSoundSetClockForTests(ZVSoundClock clock);

// ---- The manual backend's test controls. A "manual:NAME" device exists from its first mention
// (open or control) until ZVSoundManualReset. The controls take the buffers' own locks, but a
// region handed out by Lock is the caller's until Unlock: a test moves the cursors from the thread
// that ticks the buffers' user, or between its ticks.

struct ZVSoundManualConfig {
    bool refuseRender = false;     // opening render fails (ZV_SOUND_NO_DRIVER)
    bool refuseCapture = false;    // opening capture fails
    bool refuseAec = false;        // a full-duplex open asking for echo cancellation fails
    bool refuseNs = false;         // ... asking for noise suppression fails
    DWORD writeLead = 160;         // render: write cursor = play cursor + this many bytes
    size_t renderedLimit = 160000; // render: bytes kept for ManualTakeRendered; the oldest go first
};
void ZVSoundManualConfigure(const char* name, const ZVSoundManualConfig& config);

// Moves the play cursor by renderBytes and the capture cursor by captureBytes (even counts) on the
// started buffers. What the play cursor passes is kept for ZVSoundManualTakeRendered; what the
// capture cursor passes is filled from the queued capture input, then silence (and run through the
// capture effects of a full-duplex pair).
void ZVSoundManualAdvance(const char* name, DWORD renderBytes, DWORD captureBytes);
// Samples played so far, oldest first, taken out of the backend; returns the count.
size_t ZVSoundManualTakeRendered(const char* name, short* out, size_t maxSamples);
// Queues microphone input for the capture cursor to pass over.
void ZVSoundManualFeedCapture(const char* name, const short* samples, size_t count);
// The next count locks of that direction fail with result (ZV_SOUND_BUFFER_LOST stays until
// Restore).
void ZVSoundManualFailLocks(const char* name, ZVSoundDirection direction, ZVSoundResult result, int count);

struct ZVSoundManualStatus {
    bool renderOpen = false, captureOpen = false;     // a buffer of that direction exists
    bool renderStarted = false, captureStarted = false;
    DWORD renderSize = 0, captureSize = 0;
    DWORD playCursor = 0, captureCursor = 0;
    size_t renderedQueued = 0;  // bytes waiting for ZVSoundManualTakeRendered
    size_t captureQueued = 0;   // bytes of input not yet captured
    bool aec = false, ns = false;  // effects on the capture buffer, as enabled
};
bool ZVSoundManualGetStatus(const char* name, ZVSoundManualStatus* status);
// Forgets every manual device (buffers still open keep working on their own).
void ZVSoundManualReset();

// ---- The play-sound player handed to the engine's ZVSetSoundPlayer: WAV images of mono 8- or
// 16-bit PCM at 8000, 16000 or 44100 Hz, played on its own thread through a render device.

constexpr DWORD ZV_SOUND_PLAY_ASYNC = 0x0001;
constexpr DWORD ZV_SOUND_PLAY_MEMORY = 0x0004;
constexpr DWORD ZV_SOUND_PLAY_LOOP = 0x0008;

class CZVSoundPlayer;
// A player on that render device (null or "" = the default).
CZVSoundPlayer* ZVSoundPlayerCreate(const char* deviceId);
void ZVSoundPlayerDestroy(CZVSoundPlayer* player);
// The player callback: context is a CZVSoundPlayer. A null image stops what plays; without
// ZV_SOUND_PLAY_ASYNC it returns when the sound has played. false for an image it cannot play.
bool ZVSoundPlayerPlay(void* context, const BYTE* image, size_t size, DWORD flags);
