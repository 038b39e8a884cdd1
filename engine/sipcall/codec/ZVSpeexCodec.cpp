/*
 * Turns 160-sample frames of 16-bit audio into Speex narrowband packets and back, using one object
 * that holds an encoder, a decoder and a bit buffer for each. Creation yields either a complete
 * object or null, so encoding and decoding check the pointer but not its parts. Both coder states
 * carry history from frame to frame, so frames and packets must be passed in call order.
 */
#include "ZVSpeexCodec.h"

#include <speex/speex.h>

#include <cstring>

namespace ZVAUDIO {

// Also runs on a half-built object when creation fails, so each part is tested before its release.
CZVSpeexCodec::~CZVSpeexCodec()
{
    if (encState != nullptr)
        speex_encoder_destroy(encState);
    if (decState != nullptr)
        speex_decoder_destroy(decState);
    if (bitsReady) {
        speex_bits_destroy(&encBits);
        speex_bits_destroy(&decBits);
    }
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVSpeexCodec;

CZVSpeexCodec* speex_codec_create(int complexity, int quality)
{
    auto* codec = new CZVSpeexCodec();
    speex_bits_init(&codec->encBits);
    speex_bits_init(&codec->decBits);
    // Set before the coder states are made, so that the delete on failure also frees the bit
    // buffers.
    codec->bitsReady = true;
    codec->encState = speex_encoder_init(&speex_nb_mode);
    codec->decState = speex_decoder_init(&speex_nb_mode);
    if (codec->encState == nullptr || codec->decState == nullptr) {
        delete codec;
        return nullptr;
    }
    speex_encoder_ctl(codec->encState, SPEEX_GET_FRAME_SIZE, &codec->encFrameSize);
    speex_encoder_ctl(codec->encState, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(codec->encState, SPEEX_SET_QUALITY, &quality);
    speex_decoder_ctl(codec->decState, SPEEX_GET_FRAME_SIZE, &codec->decFrameSize);
    // Every buffer of the adapter is sized for 20 ms frames.
    if (codec->encFrameSize != ZV_SPEEX_FRAME_SAMPLES || codec->decFrameSize != ZV_SPEEX_FRAME_SAMPLES) {
        delete codec;
        return nullptr;
    }
    return codec;
}

void speex_codec_free(CZVSpeexCodec* codec)
{
    delete codec;
}

int speex_codec_encode(CZVSpeexCodec* codec, const int16_t* in, BYTE* out, int capacity)
{
    if (codec == nullptr || capacity <= 0)
        return 0;
    [[gnu::uninitialized]] spx_int16_t frame[ZV_SPEEX_FRAME_SAMPLES];
    // Speex may overwrite its input while encoding, so it works on a copy and the caller's samples
    // stay intact.
    std::memcpy(frame, in, sizeof(frame));
    // Without the reset this frame's bits would be appended to the previous packet's.
    speex_bits_reset(&codec->encBits);
    speex_encode_int(codec->encState, frame, &codec->encBits);
    // A packet cut to the buffer would not decode; send none instead.
    if (speex_bits_nbytes(&codec->encBits) > capacity)
        return 0;
    return speex_bits_write(&codec->encBits, reinterpret_cast<char*>(out), capacity);
}

int speex_codec_decode(CZVSpeexCodec* codec, const BYTE* payload, int length, int16_t* out)
{
    if (codec == nullptr || length < 0)
        return 0;
    [[gnu::uninitialized]] spx_int16_t frame[ZV_SPEEX_FRAME_SAMPLES];
    int result;
    if (length == 0) {
        // A null bit buffer tells Speex the frame was lost; it extrapolates one from its history.
        result = speex_decode_int(codec->decState, nullptr, frame);
    } else {
        if (length > ZV_SPEEX_MAX_PAYLOAD)
            length = ZV_SPEEX_MAX_PAYLOAD;
        speex_bits_read_from(&codec->decBits, reinterpret_cast<const char*>(payload), length);
        result = speex_decode_int(codec->decState, &codec->decBits, frame);
    }
    // On an error, out has not been written.
    if (result != 0)
        return 0;
    std::memcpy(out, frame, sizeof(frame));
    return ZV_SPEEX_FRAME_SAMPLES;
}
