// The pipe of a conference room: every tick it reads one frame from each member and gives each
// linked pipe the mix of the others (mix minus its own contribution). A member is a source whose
// key belongs to a DSP; that DSP's group mask says which listeners may hear it: bit j % 32 for the
// linked pipe at index j.
#pragma once
#include "ZVMediaPipe.h"

class CZVConfMediaPipe : public CZVMediaPipeEx {
public:
    static constexpr int kMaxMembers = 128;

    explicit CZVConfMediaPipe(CZVDSP* owner = nullptr);
    ~CZVConfMediaPipe() override;

    // As the plain pipe, and a known source holding more than the byte limit is emptied.
    int Put(const CZVDSPBaseObj* key, WORD seq, DWORD timestamp, const void* data, int length) override;
    // data gets the mix of all members (silence when group masks filter); each linked pipe gets its
    // own mix.
    int GetFrame(WORD* seq, DWORD* timestamp, void* data, int length) override;

    uint32_t GetByteLimit() const { return m_byteLimit; }

private:
    struct Member {
        CZVDSP* owner;
        uint32_t mask;
        int16_t* frame;
    };
    // Mix of the members selected for linked pipe j (own: the member to leave out, -1 none) into
    // m_mixOut.
    void MixFor(int j, int own, bool filter, int samples);

    uint32_t m_byteLimit;
    int m_memberCount = 0;
    Member m_members[kMaxMembers];
    int16_t* m_memberFrames = nullptr;
    int32_t* m_select = nullptr;
};
