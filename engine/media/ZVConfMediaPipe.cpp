/*
 * Turns the queued audio of many sources into one mix per listener. GetFrame draws a frame from
 * each source that holds a full one and sums them at 32 bits; MixFor then derives a link's version
 * from that sum or, when a group mask restricts a member, from the selected frames. An exclusive
 * source bypasses the mixing. The member table and mix buffers are scratch for a single call,
 * guarded by m_mutex, which stays held while the linked pipes are fed.
 */
#include "ZVConfMediaPipe.h"

#include <cstring>
#include <new>

#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVLog.h"
#include "ZVSampleUtil.h"

namespace {
unsigned Id(const void* p) { return (unsigned)(uintptr_t)p; }
// A member that has no DSP, or whose DSP keeps the default mask of -1, compares equal to this and
// does not turn filtering on.
constexpr uint32_t kAllGroups = 0xFFFFFFFFu;
}  // namespace

CZVConfMediaPipe::CZVConfMediaPipe(CZVDSP* owner) : CZVMediaPipeEx(owner)
{
    int limit = CZVCfgInterface::GetInt("zvsrv.conf.pipe.max.bytes", 3200);
    if (limit <= 0) {
        CZVLogInterface::Log(2, "zvsrv.conf.pipe.max.bytes %d is not positive, 3200 taken", limit);
        limit = 3200;
    }
    m_byteLimit = (uint32_t)limit;
    // A conference always mixes.
    if (!EnsureMixScratch())
        throw std::bad_alloc();
    m_memberFrames = new int16_t[(size_t)kMaxMembers * kMaxFrameSamples];
    m_select = new int32_t[kMaxFrameSamples];
    // Each slot keeps its slice of the block for good; GetFrame rewrites only the owner and the
    // mask.
    for (int k = 0; k < kMaxMembers; k++)
        m_members[k] = Member{nullptr, kAllGroups, m_memberFrames + (size_t)k * kMaxFrameSamples};
}

CZVConfMediaPipe::~CZVConfMediaPipe()
{
    delete[] m_memberFrames;
    delete[] m_select;
}

int CZVConfMediaPipe::Put(const CZVDSPBaseObj* key, WORD seq, DWORD timestamp, const void* data, int length)
{
    if (!data || length <= 0)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    (void)seq, (void)timestamp;
    // Looked up before the write, so a source first seen in this call is exempt from the limit.
    // With the limit at 3200, a ring holding exactly 3200 bytes stays, while one at 3520 is
    // emptied, the new frame included, and the write still counts as done.
    const bool known = FindSource(key) != nullptr;
    MediaPipeSource* s = nullptr;
    const int written = PutLocked(key, data, length, &s);
    if (known && written > 0 && s) {
        const uint32_t held = s->ring.GetDataLen();
        if (held > m_byteLimit) {
            CZVLogInterface::Log(1, "Conference(%u) Giving up %d bytes in conference media pipe.", Id(m_owner), (int)held);
            s->ring.Reset();
        }
    }
    return written;
}

void CZVConfMediaPipe::MixFor(int j, int own, bool filter, int samples)
{
    // The total of all members is in m_mix; a listener without filtering hears it minus its own
    // frame, with filtering the members its bit selects.
    if (!filter) {
        if (own < 0) {
            ZVMixSaturate(m_mixOut, m_mix, samples);
            return;
        }
        // Subtracting before saturation matters: for 30000 + 10000 + 5000 the second speaker gets
        // 35000, clipped to 32767, where a total clipped first would leave 22767.
        const int16_t* mine = m_members[own].frame;
        for (int i = 0; i < samples; i++)
            m_select[i] = m_mix[i] - mine[i];
        ZVMixSaturate(m_mixOut, m_select, samples);
        return;
    }
    const uint32_t bit = 1u << (j % 32);
    memset(m_select, 0, (size_t)samples * sizeof(int32_t));
    const int n = m_memberCount;
    for (int m = 0; m < n; m++)
        if (m != own && (m_members[m].mask & bit))
            ZVMixAccumulate(m_select, m_members[m].frame, samples);
    ZVMixSaturate(m_mixOut, m_select, samples);
}

int CZVConfMediaPipe::GetFrame(WORD* seq, DWORD* timestamp, void* data, int length)
{
    if (!data || length <= 0 || length > kMaxFrameBytes)
        return 0;
    memset(data, 0, (size_t)length);
    ZVAPI::CMutexLock lock(m_mutex);
    const int32_t count = m_sources.GetCount();
    if (count == 0)
        return 0;
    WORD s;
    DWORD ts;
    if (m_exclusive) {
        if (!DrawExclusive(data, length, false))
            return 0;
        Stamp(seq, timestamp, s, ts);
        CZVDSP* speaker = m_exclusive->GetDSP();
        const uint32_t mask = speaker ? (uint32_t)speaker->GetGroupMask() : kAllGroups;
        for (int32_t j = 0; j < m_links.GetCount(); j++) {
            auto* pipe = static_cast<CZVMediaPipeEx*>(m_links.ItemAt(j));
            if ((mask & (1u << (j % 32))) && pipe->GetOwner() != speaker)
                pipe->Put(this, s, ts, data, length);
        }
        return length;
    }

    const int samples = length / 2;
    bool filter = false;
    m_memberCount = 0;
    memset(m_mix, 0, (size_t)samples * sizeof(int32_t));
    const int32_t n = count < kMaxMembers ? count : kMaxMembers;
    for (int32_t i = 0; i < n; i++) {
        auto* src = static_cast<MediaPipeSource*>(m_sources.ItemAt(i));
        // A source short of a full frame sits this tick out and keeps its bytes: 200 queued of 320
        // wait for more.
        if (src->ring.GetDataLen() < (uint32_t)length)
            continue;
        Member& m = m_members[m_memberCount];
        m.owner = src->key ? src->key->GetDSP() : nullptr;
        m.mask = m.owner ? (uint32_t)m.owner->GetGroupMask() : kAllGroups;
        // One restricted member is enough to rule out subtraction for the whole tick, since the
        // total would contain voices some listeners may not hear.
        if (m.mask != kAllGroups)
            filter = true;
        // An odd last byte is not a sample: the frame is read whole, mixed by samples.
        src->ring.Read(m.frame, (uint32_t)length);
        ZVMixAccumulate(m_mix, m.frame, samples);
        m_memberCount++;
    }
    if (m_memberCount == 0)
        return 0;
    if (!filter) {
        ZVMixSaturate(m_mixOut, m_mix, samples);
        memcpy(data, m_mixOut, (size_t)samples * sizeof(int16_t));
    }
    Stamp(seq, timestamp, s, ts);
    for (int32_t j = 0; j < m_links.GetCount(); j++) {
        auto* pipe = static_cast<CZVMediaPipeEx*>(m_links.ItemAt(j));
        int own = -1;
        CZVDSP* listener = pipe->GetOwner();
        for (int k = 0; k < m_memberCount; k++) {
            if (m_members[k].owner == listener) {
                own = k;
                break;
            }
        }
        // data already holds the right mix for a listener that contributed nothing, so it is
        // passed on without another pass.
        if (!filter && own < 0) {
            pipe->Put(this, s, ts, data, length);
            continue;
        }
        MixFor((int)j, own, filter, samples);
        pipe->Put(this, s, ts, m_mixOut, samples * 2);
    }
    return length;
}
