// G.729 Annex A adapter over bcg729: an encoder object and a decoder object per call. Frames are
// 80 samples to 10 bytes in the RTP bit order; a 2-byte Annex B silence descriptor may end a
// received payload.
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace ZVAUDIO {

class CZVG729 : public CZVCodecState {
public:
    // An encoder (with or without voice activity detection) or a decoder.
    static CZVG729* CreateEncoder(bool vad);
    static CZVG729* CreateDecoder();
    ~CZVG729() override;

    // 80 samples to a frame: 10 bytes, 2 for a silence descriptor, 0 for an untransmitted frame.
    int Encode(const int16_t* in, BYTE* out);
    // One frame of 10 bytes, or a 2-byte silence descriptor, to 80 samples.
    void Decode(const BYTE* in, int length, int16_t* out);

private:
    explicit CZVG729(ZVCodecStateKind kind) : CZVCodecState(kind) {}
    bcg729EncoderChannelContextStruct_struct* m_encoder = nullptr;
    bcg729DecoderChannelContextStruct_struct* m_decoder = nullptr;
};

}  // namespace ZVAUDIO

constexpr int ZV_G729_FRAME_SAMPLES = 80;
constexpr int ZV_G729_FRAME_BYTES = 10;
constexpr int ZV_G729_SID_BYTES = 2;

ZVAUDIO::CZVG729* ZVCodec_G729CreateEncoder(bool vad);
ZVAUDIO::CZVG729* ZVCodec_G729CreateDecoder();
// 80 samples to one frame: bytes written (10 without voice activity detection); 0 for no encoder.
int ZVCodec_G729Encode(ZVAUDIO::CZVG729* encoder, const int16_t* in, BYTE* out);
// One 10-byte frame (or 2-byte descriptor) to 80 samples: 160 (bytes written), 0 for no decoder
// or another length.
int ZVCodec_G729Decode(ZVAUDIO::CZVG729* decoder, const BYTE* in, int length, int16_t* out);
