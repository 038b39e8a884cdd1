// AMR-NB adapter: one state per call for both directions. Payloads on the wire are RFC 4867
// octet-aligned: a codec mode request byte, the table of contents (one byte a frame), then the
// speech bytes of each frame.
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

namespace ZVAUDIO {

class CZVAmrCodec : public CZVCodecState {
public:
    CZVAmrCodec() : CZVCodecState(ZV_STATE_AMR) {}
    ~CZVAmrCodec() override;

    void* encState = nullptr;
    bool dtx = false;
    int encMode = 0;       // 0..7, 4.75 to 12.2 kbit/s
    int lastFrameType = 0; // frame type of the last encode (8 SID, 15 no data)
    void* decState = nullptr;
};

}  // namespace ZVAUDIO

constexpr int ZV_AMR_FRAME_SAMPLES = 160;
constexpr int ZV_AMR_MAX_PAYLOAD = 1 + 1 + 31;  // one 12.2 kbit/s frame
constexpr int ZV_AMR_MAX_FRAMES = 16;           // frames of one received payload that are decoded
constexpr BYTE ZV_AMR_NO_MODE_REQUEST = 0xF0;

// Speech bytes after the table of contents for a frame type (0..8 speech and SID, 15 no data);
// -1 for the reserved types 9..14.
int ZVCodec_AMRFrameBytes(int frameType);

// Null when the library refuses. A mode outside 0..7 gives mode 0.
ZVAUDIO::CZVAmrCodec* ZVCodec_AMRCreate(int mode, bool dtx);
void ZVCodec_AMRRelease(ZVAUDIO::CZVAmrCodec* codec);
// 160 samples to one payload (mode request, table of contents, speech bytes): its length, or 0
// when it does not fit or no state.
int ZVCodec_AMREncode(ZVAUDIO::CZVAmrCodec* codec, const int16_t* in, BYTE* out, int capacity);
// Every frame of one payload, in order, up to maxSamples: the samples written, 0 when the table of
// contents is malformed or promises more bytes than the payload holds.
int ZVCodec_AMRDecode(ZVAUDIO::CZVAmrCodec* codec, const BYTE* payload, int length, int16_t* out, int maxSamples);
