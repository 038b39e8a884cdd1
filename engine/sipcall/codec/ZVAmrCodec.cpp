#include "ZVAmrCodec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

#include "ZVLog.h"

namespace ZVAUDIO {

CZVAmrCodec::~CZVAmrCodec()
{
    if (encState != nullptr)
        Encoder_Interface_exit(encState);
    if (decState != nullptr)
        Decoder_Interface_exit(decState);
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVAmrCodec;

namespace {

// Speech bytes per frame type (3GPP TS 26.101 class sizes rounded up to bytes).
const int kFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
constexpr int kNoData = 15;

bool IsEncoderHomingFrame(const int16_t* in)
{
    for (int i = 0; i < ZV_AMR_FRAME_SAMPLES; i++)
        if (in[i] != 0x0008)
            return false;
    return true;
}

}  // namespace

int ZVCodec_AMRFrameBytes(int frameType)
{
    return frameType >= 0 && frameType < 16 ? kFrameBytes[frameType] : -1;
}

CZVAmrCodec* ZVCodec_AMRCreate(int mode, bool dtx)
{
    if (mode < 0 || mode > 7) {
        CZVLogInterface::Log(2, "AMR mode %d is not 0..7, using 0 (4.75 kbit/s)", mode);
        mode = 0;
    }
    auto* codec = new CZVAmrCodec();
    codec->dtx = dtx;
    codec->encMode = mode;
    codec->encState = Encoder_Interface_init(dtx ? 1 : 0);
    codec->decState = Decoder_Interface_init();
    if (codec->encState == nullptr || codec->decState == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

void ZVCodec_AMRRelease(CZVAmrCodec* codec)
{
    delete codec;
}

int ZVCodec_AMREncode(CZVAmrCodec* codec, const int16_t* in, BYTE* out, int capacity)
{
    if (codec == nullptr || codec->encState == nullptr)
        return 0;
    // The library writes the storage form: the table-of-contents byte and the speech bytes.
    unsigned char frame[ZV_AMR_MAX_PAYLOAD];
    // The library filters its input in place, whatever its prototype says: give it a copy.
    [[gnu::uninitialized]] int16_t speech[ZV_AMR_FRAME_SAMPLES];
    std::memcpy(speech, in, sizeof(speech));
    int n = Encoder_Interface_Encode(codec->encState, static_cast<Mode>(codec->encMode), speech, frame, 0);
    if (IsEncoderHomingFrame(in)) {
        // The homing frame puts the encoder back to its initial state (3GPP TS 26.073), which
        // the library's interface only offers as a new encoder.
        Encoder_Interface_exit(codec->encState);
        codec->encState = Encoder_Interface_init(codec->dtx ? 1 : 0);
    }
    if (n <= 0 || n > ZV_AMR_MAX_PAYLOAD - 1)
        return 0;
    codec->lastFrameType = (frame[0] >> 3) & 15;
    if (1 + n > capacity)
        return 0;
    out[0] = ZV_AMR_NO_MODE_REQUEST;
    frame[0] &= 0x7C;  // a single frame: no follow bit, no padding bits
    std::memcpy(out + 1, frame, n);
    return 1 + n;
}

int ZVCodec_AMRDecode(CZVAmrCodec* codec, const BYTE* payload, int length, int16_t* out, int maxSamples)
{
    if (codec == nullptr || payload == nullptr || length < 2)
        return 0;
    int types[ZV_AMR_MAX_FRAMES];
    bool good[ZV_AMR_MAX_FRAMES];
    int frames = 0;
    int pos = 1;  // past the mode request
    int speechBytes = 0;
    for (;;) {
        if (pos >= length || frames == ZV_AMR_MAX_FRAMES)
            return 0;
        BYTE toc = payload[pos++];
        int type = (toc >> 3) & 15;
        int bytes = kFrameBytes[type];
        if (bytes < 0)
            return 0;
        types[frames] = type;
        good[frames] = (toc & 0x04) != 0;
        frames++;
        speechBytes += bytes;
        if ((toc & 0x80) == 0)
            break;
    }
    if (pos + speechBytes > length)
        return 0;

    int written = 0;
    for (int f = 0; f < frames && written + ZV_AMR_FRAME_SAMPLES <= maxSamples; f++) {
        int bytes = kFrameBytes[types[f]];
        unsigned char frame[ZV_AMR_MAX_PAYLOAD] = {};
        frame[0] = static_cast<unsigned char>((types[f] << 3) | (good[f] ? 0x04 : 0));
        std::memcpy(frame + 1, payload + pos, bytes);
        pos += bytes;
        // A damaged speech frame (quality bit clear) is concealed by the decoder.
        int bad = (!good[f] && types[f] != kNoData) ? 1 : 0;
        Decoder_Interface_Decode(codec->decState, frame, out + written, bad);
        written += ZV_AMR_FRAME_SAMPLES;
    }
    return written;
}
