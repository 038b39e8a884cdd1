// G.723.1 adapter over libavcodec: one state per direction, an encoder (6.3 kbit/s, 24-byte
// frames: the only rate libavcodec encodes, and one every G.723.1 decoder reads) or a decoder
// (both rates, silence descriptors and untransmitted frames). A frame is 30 ms (240 samples).
// The frame type in the low two bits of a frame's first byte gives its length, so a payload of
// several frames is split here and each goes to libavcodec alone, never an empty packet.
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

constexpr int ZV_G723_FRAME_SAMPLES = 240;
constexpr int ZV_G723_FRAME_BYTES_63 = 24;
constexpr int ZV_G723_FRAME_BYTES_53 = 20;
constexpr int ZV_G723_MAX_FRAME_BYTES = ZV_G723_FRAME_BYTES_63;

namespace ZVAUDIO {

class CZVG723Codec : public CZVCodecState {
public:
    CZVG723Codec() : CZVCodecState(ZV_STATE_G723) {}
    ~CZVG723Codec() override;

    bool encoder = false;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // One frame and the zero bytes libavcodec's bit reader may look at past its end.
    BYTE* packetData = nullptr;
    bool refusedLogged = false;  // a frame libavcodec refused was logged once
};

}  // namespace ZVAUDIO

// Whether libavcodec has both a G.723.1 encoder and a decoder; asked once, then remembered.
bool ZVCodec_G723Available();
// Null (and logged) when libavcodec lacks the coder or it does not open.
ZVAUDIO::CZVG723Codec* ZVCodec_G723CreateEncoder();
ZVAUDIO::CZVG723Codec* ZVCodec_G723CreateDecoder();
// The length of the frame that begins with this byte: 24 (6.3 kbit/s), 20 (5.3 kbit/s), 4 (a
// silence descriptor) or 1 (untransmitted).
int ZVCodec_G723FrameBytes(BYTE first);
// 240 samples to one 6.3 kbit/s frame: 24, 0 for no encoder state, a capacity below 24 or a frame
// libavcodec refuses.
int ZVCodec_G723Encode(ZVAUDIO::CZVG723Codec* codec, const int16_t* in, BYTE* out, int capacity);
// One frame of n bytes (n as its first byte says) to 240 samples: 240, 0 for no decoder state, a
// frame of another length, or one libavcodec refuses (the decoder then starts afresh).
int ZVCodec_G723Decode(ZVAUDIO::CZVG723Codec* codec, const BYTE* frame, int n, int16_t* out);
