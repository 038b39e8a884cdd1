// A media pipe: the meeting point of audio between the objects a DSP drives. Producers put bytes
// into it, each into its own byte ring keyed by the producer; once a tick the DSP draws one frame
// out of it (one producer's data, or the mix of all of them), stamps it with the pipe's sequence
// number and timestamp, and puts it into every pipe linked to this one. Links are how DSPs
// exchange audio: a frame drawn from a pipe flows into the pipes it links to.
#pragma once
#include <atomic>
#include <cstdint>

#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVRTMB.h"
#include "zvtypes.h"

class CZVDSP;

// Base of everything a DSP drives: its applications and its pipes. A producer key of a pipe is
// one of these, and the conference pipe asks it for the DSP it belongs to.
class CZVDSPBaseObj {
public:
    CZVDSPBaseObj() = default;
    virtual ~CZVDSPBaseObj() = default;
    CZVDSPBaseObj(const CZVDSPBaseObj&) = delete;
    CZVDSPBaseObj& operator=(const CZVDSPBaseObj&) = delete;
    // The DSP this object belongs to; null when none.
    virtual CZVDSP* GetDSP() const { return nullptr; }
};

// One producer of a pipe and its ring (without a mutex: the pipe's covers it).
struct MediaPipeSource {
    explicit MediaPipeSource(const CZVDSPBaseObj* k) : key(k), ring(false) {}
    virtual ~MediaPipeSource() = default;
    const CZVDSPBaseObj* key;
    ZV_RTMB_Manager ring;
};

class CZVMediaPipeEx : public CZVDSPBaseObj {
public:
    static constexpr int kMaxFrameBytes = 2048;
    static constexpr int kMaxFrameSamples = kMaxFrameBytes / 2;
    // Sources mixed in one frame; those beyond are drawn on later ticks only when earlier ones
    // leave.
    static constexpr int kMaxMixSources = 128;
    // A source this many frames behind has its queue emptied.
    static constexpr int kBehindFrames = 15;

    explicit CZVMediaPipeEx(CZVDSP* owner = nullptr);
    // Unlinks this pipe from every pipe it feeds and every pipe that feeds it, so that none of
    // them keeps a pointer to it.
    ~CZVMediaPipeEx() override;

    CZVDSP* GetDSP() const override { return m_owner; }
    virtual CZVDSP* GetOwner() const { return m_owner; }
    void SetOwner(CZVDSP* owner) { m_owner = owner; }

    // Appends length bytes to key's ring (made on the key's first put); the bytes written. seq and
    // timestamp are not kept: frames drawn get the pipe's own.
    virtual int Put(const CZVDSPBaseObj* key, WORD seq, DWORD timestamp, const void* data, int length);
    // Draws one frame of length bytes into data (zeroed first); the bytes of the frame, 0 when
    // there is none. seq and timestamp may be null.
    virtual int GetFrame(WORD* seq, DWORD* timestamp, void* data, int length);
    // on: key becomes the one source drawn from (the others are drained); off: cleared when it is
    // key.
    virtual void SetListener(const CZVDSPBaseObj* key, bool on);

    // Frames drawn from this pipe are also put into pipe. 1 when linked (or linked already), 0 for
    // null, for this pipe itself, or when the link list cannot grow.
    virtual int Link(CZVMediaPipeEx* pipe);
    // 1 when pipe is no longer linked (0 for null); pipe forgets the source this pipe fed it.
    virtual int Unlink(CZVMediaPipeEx* pipe);
    int LinkTo(CZVMediaPipeEx* pipe) { return pipe ? pipe->Link(this) : 0; }
    int UnlinkFrom(CZVMediaPipeEx* pipe) { return pipe ? pipe->Unlink(this) : 0; }

    // Every source with its queued bytes goes, sequence 1, timestamp 0, no exclusive source. Links
    // stay.
    void Reset();
    // Drops key's source and its queued bytes; 1 when there was one. A producer that goes away
    // leaves no key behind.
    int RemoveSource(const CZVDSPBaseObj* key);

    // Every source holding more than mostFrames frames of frameBytes loses its oldest whole frames
    // down to keepFrames; the frames dropped, and the most a source held before in *mostHeld.
    int TrimSources(int frameBytes, int mostFrames, int keepFrames, int* mostHeld = nullptr);

    int GetSourceCount();
    int GetLinkCount();
    bool IsLinkedTo(const CZVMediaPipeEx* pipe);
    // Bytes queued for key; -1 when key has no source.
    int GetQueuedBytes(const CZVDSPBaseObj* key);
    const CZVDSPBaseObj* GetListener();

protected:
    // Put under the pipe's mutex, held by the caller; the source written to when wanted.
    int PutLocked(const CZVDSPBaseObj* key, const void* data, int length, MediaPipeSource** written = nullptr);
    MediaPipeSource* FindSource(const CZVDSPBaseObj* key) const;
    // The next sequence number and timestamp, advanced.
    void Stamp(WORD* seq, DWORD* timestamp, WORD& s, DWORD& ts);
    // Reads one frame of the exclusive source into data and drains the others; true when the
    // exclusive source gave one. logBehind: the behind check of the exclusive source is logged.
    bool DrawExclusive(void* data, int length, bool checkBehind);
    void AddFeeder(CZVMediaPipeEx* pipe);
    void RemoveFeeder(CZVMediaPipeEx* pipe);

    ZVAPI::CMutex m_mutex;
    CPtArray m_sources{20, false};
    // The number of sources, written under the mutex after each change: a tick finds a pipe
    // nobody writes to empty without taking the mutex.
    std::atomic<int32_t> m_sourceCount{0};
    void NoteSourceCount() { m_sourceCount.store(m_sources.GetCount(), std::memory_order_release); }
    CPtArray m_links{20, false};
    // Pipes that link to this one, so that a pipe going away can be unlinked from them.
    CPtArray m_feeders{20, false};
    const CZVDSPBaseObj* m_exclusive = nullptr;
    WORD m_nextSeq = 1;
    DWORD m_nextTimestamp = 0;
    CZVDSP* m_owner = nullptr;

    // Makes the mixing scratch below (once); false when memory is short.
    bool EnsureMixScratch();

    // Scratch of GetFrame, one block made when the pipe first has two sources to mix (a pipe with
    // one source never needs it, and without it the pipe, its DSP and the DSP's applications sit
    // close together in memory): the wide mix, one frame read from a source, the mix out.
    int32_t* m_mix = nullptr;
    int16_t* m_frame = nullptr;
    int16_t* m_mixOut = nullptr;
};
