// Base of every per-call codec state. The dispatchers receive states through this type and check
// the kind before they cast, so that a state of the wrong codec gives a failed frame rather than a
// library call on a foreign structure.
#pragma once

namespace ZVAUDIO {

enum ZVCodecStateKind : int {
    ZV_STATE_G726 = 1,
    ZV_STATE_G729_ENCODER,
    ZV_STATE_G729_DECODER,
    ZV_STATE_SPEEX,
    ZV_STATE_AMR,
    ZV_STATE_GSM,
    ZV_STATE_ILBC,
    ZV_STATE_G723,
};

class CZVCodecState {
public:
    explicit CZVCodecState(ZVCodecStateKind kind) : m_kind(kind) {}
    virtual ~CZVCodecState() = default;
    CZVCodecState(const CZVCodecState&) = delete;
    CZVCodecState& operator=(const CZVCodecState&) = delete;

    ZVCodecStateKind GetKind() const { return m_kind; }

private:
    const ZVCodecStateKind m_kind;
};

// The state as T when it is of that kind, else null.
template <class T>
inline T* ZVCodecStateAs(CZVCodecState* state, ZVCodecStateKind kind)
{
    return state != nullptr && state->GetKind() == kind ? static_cast<T*>(state) : nullptr;
}

}  // namespace ZVAUDIO
