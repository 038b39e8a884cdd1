// GSM 06.10 full-rate adapter over libgsm: one state per direction.
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

struct gsm_state;

namespace ZVAUDIO {

class CZVGsmCodec : public CZVCodecState {
public:
    CZVGsmCodec() : CZVCodecState(ZV_STATE_GSM) {}
    ~CZVGsmCodec() override;
    gsm_state* handle = nullptr;
};

}  // namespace ZVAUDIO

constexpr int ZV_GSM_FRAME_SAMPLES = 160;
constexpr int ZV_GSM_FRAME_BYTES = 33;

ZVAUDIO::CZVGsmCodec* ZVCodec_GSMCreate();
void ZVCodec_GSMDestroy(ZVAUDIO::CZVGsmCodec* codec);
// 160 samples to a 33-byte frame: 33, 0 for no state.
int ZVCodec_GSMEncode(ZVAUDIO::CZVGsmCodec* codec, const int16_t* in, BYTE* out);
// The same from a frame of the caller's that the encoder may use as its scratch (the library's
// encoder takes its input writable): no copy of the frame.
int ZVCodec_GSMEncodeScratch(ZVAUDIO::CZVGsmCodec* codec, int16_t* frame, BYTE* out);
// A 33-byte frame to 160 samples: 160, 0 for no state or a frame without the GSM signature.
int ZVCodec_GSMDecode(ZVAUDIO::CZVGsmCodec* codec, const BYTE* in, int16_t* out);
