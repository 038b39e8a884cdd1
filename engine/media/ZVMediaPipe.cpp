/*
 * Collects audio from producers and hands it out a frame at a time. Put appends to the producer's
 * ring, made on its first put; GetFrame draws from the exclusive source, the lone source or the
 * mix, stamps the frame and puts it into the linked pipes with this pipe as the producer. The
 * mutex covers sources, links and stamps, and forwarding holds it while taking the next pipe's, so
 * locks are taken along the links. A link is noted at both ends, which lets the destructor detach
 * the pipe from either side.
 */
#include "ZVMediaPipe.h"

#include <cstring>
#include <new>

#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVSampleUtil.h"

namespace {
// Log lines name objects by the low 32 bits of their address.
unsigned Id(const void* p) { return (unsigned)(uintptr_t)p; }
}  // namespace

CZVMediaPipeEx::CZVMediaPipeEx(CZVDSP* owner) : m_owner(owner) {}

// The block is 2048 32-bit words, 8192 bytes: 4096 for the 1024 wide sums, then 2048 each for
// m_frame and m_mixOut. It stays until the pipe is destroyed, even when the pipe drops back to one
// source.
bool CZVMediaPipeEx::EnsureMixScratch()
{
    if (m_mix)
        return true;
    // One block: the wide mix, then the frame read from a source and the mix out.
    auto* block = new (std::nothrow) int32_t[(size_t)kMaxFrameSamples * 2];
    if (!block)
        return false;
    m_mix = block;
    m_frame = reinterpret_cast<int16_t*>(block + kMaxFrameSamples);
    m_mixOut = m_frame + kMaxFrameSamples;
    return true;
}

CZVMediaPipeEx::~CZVMediaPipeEx()
{
    // Feeders hold this pipe in their link lists; they let go under their own locks, which is the
    // direction of the link (feeder, then this pipe).
    for (;;) {
        CZVMediaPipeEx* feeder = nullptr;
        {
            ZVAPI::CMutexLock lock(m_mutex);
            if (m_feeders.GetCount() > 0)
                feeder = static_cast<CZVMediaPipeEx*>(m_feeders.ItemAt(m_feeders.GetCount() - 1));
        }
        if (!feeder)
            break;
        // Unlink takes the feeder's mutex first and then calls RemoveFeeder here, which needs
        // m_mutex, so the lock above must be gone by now. That call also shortens m_feeders, which
        // is what ends the loop.
        feeder->Unlink(this);
    }
    for (;;) {
        CZVMediaPipeEx* linked = nullptr;
        {
            ZVAPI::CMutexLock lock(m_mutex);
            if (m_links.GetCount() > 0)
                linked = static_cast<CZVMediaPipeEx*>(m_links.ItemAt(m_links.GetCount() - 1));
        }
        if (!linked)
            break;
        Unlink(linked);
    }
    ZVPtArrayDeleteAllAs<MediaPipeSource>(m_sources);
    delete[] m_mix;
}

ZV_MEDIA_PATH MediaPipeSource* CZVMediaPipeEx::FindSource(const CZVDSPBaseObj* key) const
{
    for (int32_t i = 0; i < m_sources.GetCount(); i++) {
        auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
        if (s->key == key)
            return s;
    }
    return nullptr;
}

ZV_MEDIA_PATH int CZVMediaPipeEx::Put(const CZVDSPBaseObj* key, WORD, DWORD, const void* data, int length)
{
    if (!data || length <= 0)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    return PutLocked(key, data, length);
}

ZV_MEDIA_PATH int CZVMediaPipeEx::PutLocked(const CZVDSPBaseObj* key, const void* data, int length, MediaPipeSource** written)
{
    MediaPipeSource* source = FindSource(key);
    if (!source) {
        // A second source makes the pipe mix: its scratch is made with the source, never on a tick.
        const bool mixes = m_sources.GetCount() >= 1;
        source = mixes && !EnsureMixScratch() ? nullptr : new (std::nothrow) MediaPipeSource(key);
        // Add comes last, so a source refused here is not in the list when it is deleted. A second
        // source is refused when the mix scratch cannot be had, which is why GetFrame finds m_mix
        // set once two sources exist.
        if (!source || source->ring.GetCapacity() == 0 || m_sources.Add(source) < 0) {
            delete source;
            CZVLogInterface::Log(1, "CZVMediaPipeEx::Put DSP(%u) no room for a new source(%x)", Id(m_owner), Id(key));
            return 0;
        }
        NoteSourceCount();
    }
    if (written)
        *written = source;
    // The ring takes all of length or nothing, so a failed write gives 0 and leaves the queue as
    // it was.
    return (int)source->ring.Write(data, (uint32_t)length);
}

// After construction or Reset the first frame gets 1 and 0, the second 2 and 160. The step does
// not depend on the frame's length, and a tick that yields no frame advances neither counter.
ZV_MEDIA_PATH void CZVMediaPipeEx::Stamp(WORD* seq, DWORD* timestamp, WORD& s, DWORD& ts)
{
    s = m_nextSeq++;
    ts = m_nextTimestamp;
    m_nextTimestamp += 160;
    if (seq)
        *seq = s;
    if (timestamp)
        *timestamp = ts;
}

// The other sources lose one frame a tick, so they keep pace and do not give old audio once the
// exclusive source is cleared. When the exclusive key has no source yet, nothing is read but the
// others still drain.
ZV_MEDIA_PATH bool CZVMediaPipeEx::DrawExclusive(void* data, int length, bool checkBehind)
{
    bool got = false;
    const uint32_t behind = (uint32_t)kBehindFrames * (uint32_t)length;
    for (int32_t i = 0; i < m_sources.GetCount(); i++) {
        auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
        const uint32_t held = s->ring.GetDataLen();
        if (s->key == m_exclusive) {
            if (held >= (uint32_t)length)
                got = s->ring.Read(data, (uint32_t)length) > 0;
            // held was taken before the read: with 320-byte frames the limit is 4800, so a ring
            // with 4800 bytes still gives its frame and then loses the other 4480.
            if (checkBehind && held >= behind) {
                CZVLogInterface::Log(1, "CZVMediaPipeEx::GetFrame DSP(%u) frameSource(%x) has %d data in RTMB, reset to 0.",
                                     Id(m_owner), Id(s->key), (int)held);
                s->ring.Reset();
            }
        } else {
            if (held >= (uint32_t)length)
                s->ring.Skip((uint32_t)length);
            if (checkBehind && held >= behind)
                s->ring.Reset();
        }
    }
    return got;
}

ZV_MEDIA_PATH int CZVMediaPipeEx::GetFrame(WORD* seq, DWORD* timestamp, void* data, int length)
{
    if (!data || length <= 0 || length > kMaxFrameBytes)
        return 0;
    // Cleared before the early returns below, so a caller that ignores a 0 result has silence in
    // data.
    memset(data, 0, (size_t)length);
    // A source added meanwhile is read on the next tick, as if its first frame came a little later.
    if (m_sourceCount.load(std::memory_order_acquire) == 0)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    // A source can be removed between the unlocked look at m_sourceCount and the lock, so the
    // count is read again.
    const int32_t count = m_sources.GetCount();
    if (count == 0)
        return 0;
    const uint32_t behind = (uint32_t)kBehindFrames * (uint32_t)length;
    int result = 0;
    if (m_exclusive) {
        result = DrawExclusive(data, length, true) ? length : 0;
    } else if (count == 1) {
        auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(0));
        const uint32_t held = s->ring.GetDataLen();
        if (held >= (uint32_t)length)
            result = (int)s->ring.Read(data, (uint32_t)length);
        if (held >= behind) {
            CZVLogInterface::Log(1, "CZVMediaPipeEx::GetFrame DSP(%u) frameSource(%x) has %d data in RTMB. reset to 0",
                                 Id(m_owner), Id(s->key), (int)held);
            s->ring.Reset();
        }
    } else if (m_mix) {
        const int samples = length / 2;
        // Sums are 32 bits wide: 128 sources at full scale reach 128 * 32768 = 4194304, far inside
        // the range, so clipping can wait until ZVMixSaturate.
        memset(m_mix, 0, (size_t)samples * sizeof(int32_t));
        int read = 0;
        const int32_t n = count < kMaxMixSources ? count : kMaxMixSources;
        for (int32_t i = 0; i < n; i++) {
            auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
            const uint32_t held = s->ring.GetDataLen();
            if (held >= (uint32_t)length && s->ring.Read(m_frame, (uint32_t)length) > 0) {
                ZVMixAccumulate(m_mix, m_frame, samples);
                read++;
            }
            if (held >= behind) {
                CZVLogInterface::Log(1, "CZVMediaPipeEx::GetFrame DSP(%u) frameSource(%x) has %d data in RTMB",
                                     Id(m_owner), Id(s->key), (int)held);
                s->ring.Reset();
            }
        }
        if (read > 0) {
            ZVMixSaturate(m_mixOut, m_mix, samples);
            memcpy(data, m_mixOut, (size_t)samples * sizeof(int16_t));
            result = length;
        }
    }
    if (result > 0) {
        WORD s;
        DWORD ts;
        Stamp(seq, timestamp, s, ts);
        // Still under m_mutex: Unlink needs the same mutex to shorten m_links, so it cannot return
        // while a frame is on its way to the pipe it removes. The key is this pipe, the one Unlink
        // later hands to RemoveSource.
        for (int32_t j = 0; j < m_links.GetCount(); j++)
            static_cast<CZVMediaPipeEx*>(m_links.ItemAt(j))->Put(this, s, ts, data, result);
    }
    return result;
}

// Turning off works only for the current key, so a late off from an earlier listener does not
// disturb the one that replaced it.
void CZVMediaPipeEx::SetListener(const CZVDSPBaseObj* key, bool on)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (on)
        m_exclusive = key;
    else if (m_exclusive == key)
        m_exclusive = nullptr;
}

const CZVDSPBaseObj* CZVMediaPipeEx::GetListener()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return m_exclusive;
}

void CZVMediaPipeEx::AddFeeder(CZVMediaPipeEx* pipe)
{
    ZVAPI::CMutexLock lock(m_mutex);
    int32_t index;
    if (!m_feeders.Find(pipe, &index))
        m_feeders.Add(pipe);
}

void CZVMediaPipeEx::RemoveFeeder(CZVMediaPipeEx* pipe)
{
    ZVAPI::CMutexLock lock(m_mutex);
    m_feeders.Remove(pipe);
}

int CZVMediaPipeEx::Link(CZVMediaPipeEx* pipe)
{
    if (!pipe || pipe == this)
        return 0;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        int32_t index;
        if (!m_links.Find(pipe, &index) && m_links.Add(pipe) < 0) {
            CZVLogInterface::Log(1, "CZVMediaPipeEx::Link DSP(%u) cannot link pipe(%x)", Id(m_owner), Id(pipe));
            return 0;
        }
    }
    pipe->AddFeeder(this);
    return 1;
}

int CZVMediaPipeEx::Unlink(CZVMediaPipeEx* pipe)
{
    if (!pipe)
        return 0;
    bool was;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        was = m_links.Remove(pipe);
    }
    // Once out of the list no frame of this pipe reaches pipe any more: what it queued there goes.
    pipe->RemoveFeeder(this);
    // Only a real link is cleaned up: without one, a source keyed by this pipe came from a direct
    // Put and stays. It must follow the removal from m_links, since a frame still being forwarded
    // could make the source again.
    if (was)
        pipe->RemoveSource(this);
    return 1;
}

void CZVMediaPipeEx::Reset()
{
    ZVAPI::CMutexLock lock(m_mutex);
    ZVPtArrayDeleteAllAs<MediaPipeSource>(m_sources);
    NoteSourceCount();
    m_nextSeq = 1;
    m_nextTimestamp = 0;
    m_exclusive = nullptr;
}

int CZVMediaPipeEx::RemoveSource(const CZVDSPBaseObj* key)
{
    ZVAPI::CMutexLock lock(m_mutex);
    int removed = 0;
    for (int32_t i = m_sources.GetCount() - 1; i >= 0; i--) {
        auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
        if (s->key == key) {
            m_sources.RemoveAt(i);
            delete s;
            removed = 1;
        }
    }
    NoteSourceCount();
    // Cleared even when key had no source: left set, it would name a departed producer, and
    // GetFrame would drain the others without giving a frame.
    if (m_exclusive == key)
        m_exclusive = nullptr;
    return removed;
}

int CZVMediaPipeEx::GetSourceCount()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return m_sources.GetCount();
}

int CZVMediaPipeEx::GetLinkCount()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return m_links.GetCount();
}

bool CZVMediaPipeEx::IsLinkedTo(const CZVMediaPipeEx* pipe)
{
    ZVAPI::CMutexLock lock(m_mutex);
    int32_t index;
    return m_links.Find(pipe, &index);
}

int CZVMediaPipeEx::TrimSources(int frameBytes, int mostFrames, int keepFrames, int* mostHeld)
{
    if (mostHeld)
        *mostHeld = 0;
    if (frameBytes <= 0 || mostFrames < 0 || keepFrames < 0 || keepFrames > mostFrames)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    int dropped = 0;
    for (int32_t i = 0; i < m_sources.GetCount(); i++) {
        auto* s = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
        const uint32_t held = s->ring.GetDataLen();
        if (mostHeld && (int)held > *mostHeld)
            *mostHeld = (int)held;
        if (held <= (uint32_t)mostFrames * (uint32_t)frameBytes)
            continue;
        // With 320-byte frames, mostFrames 5 and keepFrames 2, a ring of 2000 bytes is over 1600
        // and holds 6 whole frames: 4 go, and 720 bytes stay, two frames and the 80-byte start of
        // another. The check that keepFrames is at most mostFrames keeps the subtraction from
        // going below zero.
        const uint32_t frames = held / (uint32_t)frameBytes - (uint32_t)keepFrames;
        dropped += (int)(s->ring.Skip(frames * (uint32_t)frameBytes) / (uint32_t)frameBytes);
    }
    return dropped;
}

int CZVMediaPipeEx::GetQueuedBytes(const CZVDSPBaseObj* key)
{
    ZVAPI::CMutexLock lock(m_mutex);
    MediaPipeSource* s = FindSource(key);
    return s ? (int)s->ring.GetDataLen() : -1;
}
