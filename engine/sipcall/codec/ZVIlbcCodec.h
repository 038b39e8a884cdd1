// iLBC adapter (20 and 30 ms frames): one object per direction of a call, each holding both
// halves for its mode: the encoder of our own and libavcodec's decoder (which has no enhancer:
// frames are decoded without one). libavcodec checks nothing of what it is given, so the adapter
// hands it only whole frames, never an empty packet (which would drain it for good), and flushes
// it after any error. The decoder follows the frames that come: a peer sending the other mode's
// frames (a peer that read the negotiation otherwise) is decoded in that mode.
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "ilbc_encoder.h"
#include "zvtypes.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

constexpr int ZV_ILBC_MAX_BLOCK = ZVAUDIO::ILBC_BLOCK_30MS;
constexpr int ZV_ILBC_MAX_FRAME_BYTES = ZVAUDIO::ILBC_BYTES_30MS;

namespace ZVAUDIO {

class CZVIlbcCodec : public CZVCodecState {
public:
    CZVIlbcCodec() : CZVCodecState(ZV_STATE_ILBC) {}
    ~CZVIlbcCodec() override;

    int mode = 0;          // the agreed mode: 20 or 30 (ms)
    int blockSamples = 0;  // 160 or 240
    int frameBytes = 0;    // 38 or 50
    // The mode of the frames the decoder takes: the agreed one until a peer sends the other's.
    int decodeMode = 0;
    int decodeBlock = 0;
    int decodeBytes = 0;
    bool modeLogged = false;  // the decoder's change of mode was logged once
    ilbc_encoder encoder{};
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // One frame and the zero bytes libavcodec's bit reader may look at past its end.
    BYTE* packetData = nullptr;
    bool lengthLogged = false;  // a payload of the wrong length was logged once
};

}  // namespace ZVAUDIO

// Whether libavcodec has an iLBC decoder; asked once, then remembered.
bool ZVCodec_iLBCAvailable();

// Null (and logged) for a mode other than 20 or 30, or when the decoder does not open.
ZVAUDIO::CZVIlbcCodec* ZVCodec_iLBCInit(int mode);
// One block (160 or 240 samples) to one frame: 38 or 50 bytes, 0 for no state or a capacity
// below a frame.
int ZVCodec_iLBCEncode(ZVAUDIO::CZVIlbcCodec* codec, const int16_t* in, BYTE* out, int capacity);
// Frames in a payload of n bytes: k when it is k >= 1 whole frames of the decoder's mode; else,
// when it is whole frames of the other mode, the decoder changes to that mode (logged once a
// state) and k counts those; else 0 (the first such payload of a state is logged). A length
// whole in both modes (a multiple of 950 bytes) stays with the decoder's mode.
int ZVCodec_iLBCFrameCount(ZVAUDIO::CZVIlbcCodec* codec, int n);
// The mode (20 or 30) the decoder of an iLBC state takes frames in; 0 for any other state.
int ZVCodec_iLBCDecodeMode(ZVAUDIO::CZVCodecState* state);
// One frame of the decoder's mode to one block: the samples written (160 or 240), 0 for no state or
// when libavcodec refuses the frame (the decoder is then flushed).
int ZVCodec_iLBCDecode(ZVAUDIO::CZVIlbcCodec* codec, const BYTE* frame, int16_t* out);
