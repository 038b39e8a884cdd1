/*
 * Turns device ids into opened backends and wraps their shared state in the device and buffer
 * objects the engine drives. CreateBuffer joins a looping byte buffer to an endpoint of the
 * device's backend; from then on the buffer methods work under the state's mutex and call the
 * endpoint to start, pump, stop or restore. Cursors move when the endpoint is pumped, which
 * GetCursors and Stop do here, and captured samples come in through CaptureIn, which may send them
 * through the effects before they reach the loop. A full-duplex pair is two such buffers sharing
 * one link, through which the capture side gets the samples played. Start must succeed before
 * pumping has any effect, and a lost buffer needs Restore before it can be locked again.
 */
#include "zvsound.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "zvplatformlog.h"
#include "zvsoundbackend.h"
#include "zvtick.h"

namespace {

// Atomic, so that a test can swap the clock while another thread is reading it; null selects the
// monotonic clock.
std::atomic<ZVSoundClock> g_clock{nullptr};

// Indexed by ZVSoundDirection. The set flag is kept apart from the list because an installed list
// may be empty, which means no devices rather than ALSA's own.
struct TestLists {
    std::mutex mutex;
    bool set[2] = {false, false};
    std::vector<ZVSoundDeviceInfo> list[2];
};
// A function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
TestLists& TheTestLists()
{
    static TestLists t;
    return t;
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

uint64_t ZVSoundNowUs()
{
    // Loaded once into a local, so that a reset to null between the test and the call cannot lead
    // to a call through null.
    ZVSoundClock clock = g_clock.load();
    return clock ? clock() : ZVMonotonicUs();
}

void ZVSoundSetClockForTests(ZVSoundClock clock) { g_clock.store(clock); }

const char* ZVSoundResultName(ZVSoundResult result)
{
    switch (result) {
    case ZV_SOUND_OK: return "ok";
    case ZV_SOUND_INVALID_PARAM: return "invalid parameter";
    case ZV_SOUND_INVALID_CALL: return "invalid call";
    case ZV_SOUND_PRIORITY_NEEDED: return "priority needed";
    case ZV_SOUND_BUFFER_LOST: return "buffer lost";
    case ZV_SOUND_NO_DRIVER: return "no driver";
    case ZV_SOUND_ALLOCATED: return "allocated";
    case ZV_SOUND_OUT_OF_MEMORY: return "out of memory";
    case ZV_SOUND_NO_AGGREGATION: return "no aggregation";
    case ZV_SOUND_FAILED: return "failed";
    }
    // Reached only by values outside the enumeration, such as a cast integer.
    return "unknown";
}

// ---- Device lists

int ZVSoundEnumDevices(ZVSoundDirection direction, ZVSoundDeviceInfo* list, int max)
{
    if (!list || max <= 0)
        return 0;
    if (max > ZV_SOUND_MAX_DEVICES)
        max = ZV_SOUND_MAX_DEVICES;
    {
        TestLists& t = TheTestLists();
        // The lock covers only the test list and is released before ALSA is asked.
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.set[direction]) {
            int n = (int)std::min<size_t>(t.list[direction].size(), (size_t)max);
            for (int i = 0; i < n; i++)
                list[i] = t.list[direction][i];
            return n;
        }
    }
    return ZVSoundEnumAlsa(direction, list, max);
}

void ZVSoundSetDeviceListForTests(ZVSoundDirection direction, const ZVSoundDeviceInfo* list, int count)
{
    TestLists& t = TheTestLists();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A negative count removes the test list. A count of 0, or a null list with a count of 0 or
    // more, installs an empty one, so enumeration then returns 0.
    t.set[direction] = count >= 0;
    t.list[direction].clear();
    if (count > 0 && list)
        t.list[direction].assign(list, list + count);
}

int ZVSoundMatchDevice(const char* name, const ZVSoundDeviceInfo* list, int count)
{
    if (!name || !*name || !list || count <= 0)
        return -1;
    const size_t len = strlen(name);
    // Only names of one or two characters can be an index. With three entries "2" gives 2 and "7"
    // gives -1, while "007" is searched for as text.
    bool digits = len <= 2;
    for (size_t i = 0; digits && i < len; i++)
        digits = isdigit((unsigned char)name[i]) != 0;
    if (digits) {
        int index = atoi(name);
        return index < count ? index : -1;
    }
    // The ids are searched to the end before any description, so an exact id late in the list wins
    // over a description match earlier on.
    for (int i = 0; i < count; i++)
        if (strcmp(list[i].id, name) == 0)
            return i;
    for (int i = 0; i < count; i++)
        if (strstr(list[i].description, name))
            return i;
    return -1;
}

bool ZVSoundIsBackendName(const char* name)
{
    // Must accept the same forms as OpenState: "null:" has to match whole, the other two are
    // prefixes and may be followed by nothing.
    return name && (strcmp(name, "null:") == 0 || StartsWith(name, "wav:") || StartsWith(name, "manual:"));
}

// ---- Buffers

void ZVSoundBufferState::CaptureIn(const short* samples, size_t count)
{
    // Without a link, an enabled effect or an open effects object the samples go straight to the
    // loop. Samples still staged from when effects were running are older, so they are written
    // first to keep the order.
    if (!link || (!aec && !ns) || !effects.IsOpen()) {
        if (!staging.empty()) {
            WriteCaptured(staging.data(), staging.size());
            staging.clear();
        }
        WriteCaptured(samples, count);
        return;
    }
    staging.insert(staging.end(), samples, samples + count);
    const size_t step = CZVCaptureEffects::kChunk;
    // The effects take whole chunks only, so the rest waits in staging for the next call. With a
    // chunk of N samples, N + 3 staged samples give N processed now and 3 kept; fewer than N write
    // nothing yet.
    size_t whole = staging.size() / step * step;
    if (whole == 0)
        return;
    // Starts as silence, so that when the render side has supplied fewer samples than are being
    // processed, the missing tail counts as nothing played.
    std::vector<short> played(whole, 0);
    {
        // The link belongs to both buffers of the pair, and each buffer's own mutex covers only
        // its own state, so the played samples need this separate lock. Samples used are removed,
        // which keeps the two streams in step from call to call.
        std::lock_guard<std::mutex> lock(link->mutex);
        size_t n = std::min(whole, link->played.size());
        std::copy(link->played.begin(), link->played.begin() + n, played.begin());
        link->played.erase(link->played.begin(), link->played.begin() + n);
    }
    // Processes staging in place, with the played samples as the reference.
    effects.ProcessFrame(played.data(), staging.data(), (int)whole);
    WriteCaptured(staging.data(), whole);
    staging.erase(staging.begin(), staging.begin() + whole);
}

// Copies samples into the loop at the capture cursor, wrapping at the end and overwriting what was
// there. The cursor ends where it would have been had all samples been written, even when some are
// dropped.
void ZVSoundBufferState::WriteCaptured(const short* samples, size_t count)
{
    if (size == 0 || count == 0)
        return;
    uint64_t bytes = (uint64_t)count * 2;
    // More than a loop at once: only the newest loop's worth stays.
    if (bytes > size) {
        // With size 320, cursor 100 and 200 samples, bytes is 400, so 40 samples are dropped and
        // the cursor moves to 180. The remaining 320 bytes go in as 140 up to the end and 180 from
        // the start, leaving the cursor at 180 again, which is (100 + 400) % 320.
        size_t drop = (size_t)((bytes - size) / 2);
        cursor = (DWORD)((cursor + (uint64_t)drop * 2) % size);
        samples += drop;
        bytes = size;
    }
    const BYTE* from = reinterpret_cast<const BYTE*>(samples);
    while (bytes > 0) {
        DWORD n = (DWORD)std::min<uint64_t>(bytes, size - cursor);
        memcpy(data.data() + cursor, from, n);
        from += n;
        cursor = (cursor + n) % size;
        bytes -= n;
    }
}

CZVSoundBuffer::CZVSoundBuffer(std::shared_ptr<ZVSoundBufferState> state) : m_state(std::move(state)) {}

// The state is shared and can outlive this object, so it is left stopped and without an endpoint.
// OnStop has to come before the endpoint is released.
CZVSoundBuffer::~CZVSoundBuffer()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->started && m_state->endpoint)
        m_state->endpoint->OnStop(*m_state);
    m_state->started = false;
    m_state->endpoint.reset();
}

// Direction and size are read without the mutex; CreateBuffer sets both before the buffer object
// exists.
ZVSoundDirection CZVSoundBuffer::Direction() const { return m_state->direction; }
DWORD CZVSoundBuffer::GetSize() const { return m_state->size; }

// Starting a running buffer succeeds and changes nothing. If the endpoint refuses, started stays
// false and the call can be repeated.
ZVSoundResult CZVSoundBuffer::Start()
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost)
        return ZV_SOUND_BUFFER_LOST;
    if (s.started)
        return ZV_SOUND_OK;
    // Done before OnStart, so that the endpoint begins with cursor 0, a silent loop and no samples
    // staged from an earlier run. This happens on each start from the stopped state; a render
    // buffer keeps its cursor and content.
    if (s.direction == ZV_SOUND_CAPTURE) {
        // Capture starts over at the start of its loop, as its reader expects.
        s.cursor = 0;
        s.staging.clear();
        memset(s.data.data(), 0, s.size);
    }
    ZVSoundResult r = s.endpoint->OnStart(s);
    if (r == ZV_SOUND_OK)
        s.started = true;
    return r;
}

ZVSoundResult CZVSoundBuffer::Stop()
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.started) {
        // Pumped once more before stopping, so that the cursor and data take in what the device
        // did since the last pump.
        s.endpoint->Pump(s);
        s.endpoint->OnStop(s);
    }
    s.started = false;
    return ZV_SOUND_OK;
}

bool CZVSoundBuffer::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->started;
}

ZVSoundResult CZVSoundBuffer::GetCursors(DWORD* first, DWORD* second)
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost)
        return ZV_SOUND_BUFFER_LOST;
    if (s.started)
        s.endpoint->Pump(s);
    // Checked again because the pump itself may find that the device has gone.
    if (s.lost)
        return ZV_SOUND_BUFFER_LOST;
    DWORD lead = 0;
    // The lead is held to size - 2 so that the write cursor cannot come round to the play cursor.
    // With size 320, cursor 10 and a lead of 400, the lead becomes 318 and the write cursor 8. For
    // capture, or a stopped render buffer, both cursors are equal.
    if (s.direction == ZV_SOUND_RENDER && s.started)
        lead = std::min(s.endpoint->WriteLead(), s.size - 2);
    if (first)
        *first = s.cursor;
    if (second)
        *second = (s.cursor + lead) % s.size;
    return ZV_SOUND_OK;
}

ZVSoundResult CZVSoundBuffer::SetPosition(DWORD position)
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.direction != ZV_SOUND_RENDER || s.started)
        return ZV_SOUND_INVALID_CALL;
    if (position >= s.size)
        return ZV_SOUND_INVALID_PARAM;
    // Rounds down to a whole 16-bit sample, so 101 becomes 100.
    s.cursor = position & ~1u;
    return ZV_SOUND_OK;
}

ZVSoundResult CZVSoundBuffer::Lock(DWORD offset, DWORD bytes, ZVSoundLock* out)
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!out || bytes == 0 || bytes > s.size || offset >= s.size)
        return ZV_SOUND_INVALID_PARAM;
    // Failures set by a test come before the real state checks. Ordinary results count down and
    // then clear; a buffer-lost result marks the buffer lost and stays, whatever the count, until
    // Restore clears it.
    if (s.failCount > 0 || s.failResult == ZV_SOUND_BUFFER_LOST) {
        ZVSoundResult r = s.failResult;
        if (r == ZV_SOUND_BUFFER_LOST)
            s.lost = true;
        if (--s.failCount <= 0 && r != ZV_SOUND_BUFFER_LOST)
            s.failResult = ZV_SOUND_OK;
        if (r != ZV_SOUND_OK)
            return r;
    }
    if (s.lost)
        return ZV_SOUND_BUFFER_LOST;
    if (s.locked)
        return ZV_SOUND_INVALID_CALL;
    *out = ZVSoundLock{};
    out->part1 = s.data.data() + offset;
    // A region past the end is split: with size 320, offset 300 and 50 bytes, part1 has 20 bytes
    // and part2 the 30 at the start. Without a wrap part2 stays null from the reset above.
    out->bytes1 = std::min(bytes, s.size - offset);
    if (out->bytes1 < bytes) {
        out->part2 = s.data.data();
        out->bytes2 = bytes - out->bytes1;
    }
    // The mutex is released on return, so this flag alone marks the region as handed out; a second
    // Lock is refused until Unlock or a successful Restore.
    s.locked = true;
    return ZV_SOUND_OK;
}

ZVSoundResult CZVSoundBuffer::Unlock(const ZVSoundLock& lk)
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.locked)
        return ZV_SOUND_INVALID_CALL;
    const BYTE* begin = s.data.data();
    // A region whose part1 lies outside this buffer is refused, and the lock stays held.
    if (lk.part1 < begin || lk.part1 >= begin + s.size)
        return ZV_SOUND_INVALID_PARAM;
    s.locked = false;
    return ZV_SOUND_OK;
}

ZVSoundResult CZVSoundBuffer::Restore()
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.lost)
        return ZV_SOUND_OK;
    // On failure the buffer stays lost, so the caller can try again later.
    ZVSoundResult r = s.endpoint->Restore(s);
    if (r != ZV_SOUND_OK)
        return r;
    s.lost = false;
    // A lock held when the buffer was lost ends here; a later Unlock for it gets
    // ZV_SOUND_INVALID_CALL.
    s.locked = false;
    if (s.failResult == ZV_SOUND_BUFFER_LOST) {
        s.failResult = ZV_SOUND_OK;
        s.failCount = 0;
    }
    memset(s.data.data(), 0, s.size);
    return ZV_SOUND_OK;
}

bool CZVSoundBuffer::HasEffect(ZVSoundEffect effect) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return effect == ZV_SOUND_EFFECT_AEC ? m_state->hasAec : m_state->hasNs;
}

// Switches one effect and keeps the other as it is. A change closes the effects object and opens
// it anew with the new pair of settings, so what it had adapted to is not carried over by this
// object. An effect the buffer was not created with is refused.
bool CZVSoundBuffer::EnableEffect(ZVSoundEffect effect, bool on)
{
    ZVSoundBufferState& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (effect == ZV_SOUND_EFFECT_AEC ? !s.hasAec : !s.hasNs)
        return false;
    bool aec = effect == ZV_SOUND_EFFECT_AEC ? on : s.aec;
    bool ns = effect == ZV_SOUND_EFFECT_NS ? on : s.ns;
    // Nothing to do only if the effects are really open or none is wanted. After a failed open the
    // old flags remain with the effects closed, so asking for the old settings again still opens
    // them.
    if (aec == s.aec && ns == s.ns && (s.effects.IsOpen() || (!aec && !ns)))
        return true;
    s.effects.Close();
    if ((aec || ns) && !s.effects.Open(aec, ns))
        return false;
    s.aec = aec;
    s.ns = ns;
    return true;
}

DWORD CZVSoundBuffer::Recoveries() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->recoveries;
}

const char* CZVSoundBuffer::Backend() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->endpoint ? m_state->endpoint->Backend() : "";
}

// ---- Devices

CZVSoundDevice::CZVSoundDevice(std::shared_ptr<ZVSoundDeviceState> state) : m_state(std::move(state)) {}
CZVSoundDevice::~CZVSoundDevice() = default;
ZVSoundDirection CZVSoundDevice::Direction() const { return m_state->direction; }
const char* CZVSoundDevice::Id() const { return m_state->id.c_str(); }
const char* CZVSoundDevice::Backend() const { return m_state->backend.c_str(); }

CZVSoundBuffer* CZVSoundDevice::CreateBuffer(DWORD bytes, ZVSoundResult* result)
{
    ZVSoundResult dummy;
    if (!result)
        result = &dummy;
    // At least 32 bytes (2 ms), even so that samples stay whole, and at most 16 MiB. The cursor
    // arithmetic relies on the size being even and not 0.
    if (bytes < 2 * ZV_SOUND_BYTES_PER_MS || (bytes & 1) || bytes > 16u * 1024 * 1024) {
        *result = ZV_SOUND_INVALID_PARAM;
        return nullptr;
    }
    auto state = std::make_shared<ZVSoundBufferState>();
    state->direction = m_state->direction;
    try {
        state->data.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        *result = ZV_SOUND_OUT_OF_MEMORY;
        return nullptr;
    }
    state->size = bytes;
    *result = ZV_SOUND_OK;
    // Data and size are in place before the endpoint is made, and the device learns of the state
    // only once it has an endpoint.
    state->endpoint = m_state->MakeEndpoint(bytes, result);
    if (!state->endpoint) {
        // Guarantees the caller a cause when the endpoint is missing but the backend reported
        // none.
        if (*result == ZV_SOUND_OK)
            *result = ZV_SOUND_FAILED;
        return nullptr;
    }
    m_state->Attach(state);
    return new CZVSoundBuffer(state);
}

namespace {

// Picks the backend by the id's form and passes on what follows the prefix, so "wav:a.wav" opens
// "a.wav". Null and "" both become ALSA's "default".
std::shared_ptr<ZVSoundDeviceState> OpenState(ZVSoundDirection direction, const char* id, ZVSoundResult* result)
{
    if (!id)
        id = "";
    if (strcmp(id, "null:") == 0)
        return ZVSoundOpenNull(direction, result);
    if (StartsWith(id, "wav:"))
        return ZVSoundOpenWav(direction, id + 4, result);
    if (StartsWith(id, "manual:"))
        return ZVSoundOpenManual(direction, id + 7, result);
    return ZVSoundOpenAlsa(direction, *id ? id : "default", result);
}

}  // namespace

CZVSoundDevice* ZVSoundOpenDevice(ZVSoundDirection direction, const char* id, ZVSoundResult* result)
{
    ZVSoundResult dummy = ZV_SOUND_OK;
    if (!result)
        result = &dummy;
    *result = ZV_SOUND_OK;
    std::shared_ptr<ZVSoundDeviceState> state = OpenState(direction, id, result);
    if (!state && direction == ZV_SOUND_RENDER) {
        // Logged before the second open, which may overwrite the cause in result.
        ZVPlatformLog(2, "Sound: playback device \"%s\" cannot be used (%s); playing into null: instead",
                      id && *id ? id : "default", ZVSoundResultName(*result));
        state = ZVSoundOpenNull(direction, result);
    } else if (!state) {
        ZVPlatformLog(2, "Sound: capture device \"%s\" cannot be used (%s); nothing is captured",
                      id && *id ? id : "default", ZVSoundResultName(*result));
    }
    if (!state)
        return nullptr;
    *result = ZV_SOUND_OK;
    // After a fallback the result is ZV_SOUND_OK, so the caller can tell only from the device's id
    // or backend. The caller owns the device.
    return new CZVSoundDevice(state);
}

// ---- Full duplex

namespace {

// Null for causes without a line of their own; the caller then logs the number.
const char* DuplexFailureLine(ZVSoundResult r)
{
    switch (r) {
    case ZV_SOUND_NO_AGGREGATION: return "DSERR_NOAGGREGATION!";
    case ZV_SOUND_OUT_OF_MEMORY: return "DSERR_OUTOFMEMORY!";
    case ZV_SOUND_INVALID_PARAM: return "DSERR_INVALIDPARAM!";
    case ZV_SOUND_ALLOCATED: return "DSERR_ALLOCATED!";
    case ZV_SOUND_INVALID_CALL: return "DSERR_INVALIDCALL!";
    case ZV_SOUND_NO_DRIVER: return "DSERR_NODRIVER!";
    default: return nullptr;
    }
}

}  // namespace

bool ZVSoundCreateFullDuplex(const char* renderId, const char* captureId, DWORD renderBytes, DWORD captureBytes,
                             ZVSoundDuplex* out)
{
    if (!out)
        return false;
    *out = ZVSoundDuplex{};
    struct Attempt {
        bool aec, ns;
        const char* line;
    };
    // Ordered from most to least effects; the last entry opens none. Devices and buffers are
    // opened once beforehand, and only the effects are retried.
    static const Attempt kAttempts[] = {
        {true, true, "DirectSound full-duplex: MS-AEC [yes], CtrlFreq [yes], NS [yes]"},
        {true, false, "DirectSound full-duplex: MS-AEC [yes], CtrlFreq [yes], NS[no]"},
        {false, false, "DirectSound full-duplex: MS-AEC [NO], CtrlFreq [yes], NS [no]"},
    };
    // Both devices must be real: a pair never falls back to null.
    ZVSoundResult r = ZV_SOUND_OK;
    std::shared_ptr<ZVSoundDeviceState> render = OpenState(ZV_SOUND_RENDER, renderId, &r);
    std::shared_ptr<ZVSoundDeviceState> capture;
    // Skipped when render failed, so that r still holds the first cause for the log.
    if (render)
        capture = OpenState(ZV_SOUND_CAPTURE, captureId, &r);
    std::unique_ptr<CZVSoundBuffer> renderBuffer, captureBuffer;
    if (render && capture) {
        // These wrappers last only for this block; render and capture keep the device states alive
        // for the final wrappers below.
        CZVSoundDevice rd(render), cd(capture);
        renderBuffer.reset(rd.CreateBuffer(renderBytes, &r));
        if (renderBuffer)
            captureBuffer.reset(cd.CreateBuffer(captureBytes, &r));
    }
    if (!renderBuffer || !captureBuffer) {
        const char* line = DuplexFailureLine(r);
        if (line)
            ZVPlatformLog(1, "%s", line);
        else
            ZVPlatformLog(1, "ERROR UNKNOW:%u", (unsigned)r);
        ZVPlatformLog(1, "DirectSoundFullDuplexCreate8 Failed!");
        return false;
    }
    ZVSoundBufferState& cs = *captureBuffer->State();
    bool won = false;
    for (size_t i = 0; i < sizeof(kAttempts) / sizeof(kAttempts[0]) && !won; i++) {
        const Attempt& a = kAttempts[i];
        std::lock_guard<std::mutex> lock(cs.mutex);
        cs.effects.Close();
        // Lets a manual device refuse the combination before the effects are opened.
        bool ok = !ZVSoundManualEffectsRefused(capture.get(), a.aec, a.ns);
        if (ok && (a.aec || a.ns))
            ok = cs.effects.Open(a.aec, a.ns);
        if (!ok) {
            if (i == 0)
                ZVPlatformLog(1, "%s", DuplexFailureLine(ZV_SOUND_NO_AGGREGATION));
            continue;
        }
        // The has flags record what EnableEffect may switch later, and the others what is on now;
        // both begin equal.
        cs.hasAec = cs.aec = a.aec;
        cs.hasNs = cs.ns = a.ns;
        ZVPlatformLog(4, "%s", a.line);
        won = true;
    }
    // Until the capture buffer has its link, CaptureIn bypasses the effects. The two mutexes are
    // taken one after the other and never together, so no lock order between the buffers is needed
    // here.
    auto link = std::make_shared<ZVSoundDuplexLink>();
    {
        std::lock_guard<std::mutex> lock(cs.mutex);
        cs.link = link;
    }
    {
        std::lock_guard<std::mutex> lock(renderBuffer->State()->mutex);
        renderBuffer->State()->link = link;
    }
    out->render = new CZVSoundDevice(render);
    out->capture = new CZVSoundDevice(capture);
    // The unique pointers give up ownership only now, so the earlier failure return frees
    // whichever buffer had been made.
    out->renderBuffer = renderBuffer.release();
    out->captureBuffer = captureBuffer.release();
    return true;
}

void ZVSoundReleaseDuplex(ZVSoundDuplex* duplex)
{
    if (!duplex)
        return;
    // Buffers go before the devices that made them, and null members are harmless to delete.
    // Clearing the pair afterwards makes a second call do nothing.
    delete duplex->captureBuffer;
    delete duplex->renderBuffer;
    delete duplex->capture;
    delete duplex->render;
    *duplex = ZVSoundDuplex{};
}
