// Speex narrowband adapter: one state per call serves both directions.
#pragma once
#include <speex/speex_bits.h>

#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

namespace ZVAUDIO {

class CZVSpeexCodec : public CZVCodecState {
public:
    CZVSpeexCodec() : CZVCodecState(ZV_STATE_SPEEX) {}
    ~CZVSpeexCodec() override;

    SpeexBits encBits{};
    void* encState = nullptr;
    int encFrameSize = 0;
    SpeexBits decBits{};
    void* decState = nullptr;
    int decFrameSize = 0;
    bool bitsReady = false;
};

}  // namespace ZVAUDIO

constexpr int ZV_SPEEX_FRAME_SAMPLES = 160;
// Longest payload handed to the decoder: a narrowband frame is at most 62 bytes; anything past
// this is trailing data that the one frame decoded per packet never reads.
constexpr int ZV_SPEEX_MAX_PAYLOAD = 512;

// Null when the library cannot give a narrowband coder of 160-sample frames.
ZVAUDIO::CZVSpeexCodec* speex_codec_create(int complexity, int quality);
void speex_codec_free(ZVAUDIO::CZVSpeexCodec* codec);
// One 160-sample frame to a packet: bytes written, 0 when the packet does not fit or no state.
int speex_codec_encode(ZVAUDIO::CZVSpeexCodec* codec, const int16_t* in, BYTE* out, int capacity);
// One frame out of the payload (an empty payload conceals a lost one): 160, or 0 when the payload
// is corrupt or no state.
int speex_codec_decode(ZVAUDIO::CZVSpeexCodec* codec, const BYTE* payload, int length, int16_t* out);
