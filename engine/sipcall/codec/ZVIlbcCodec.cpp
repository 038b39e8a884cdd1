/*
 * Encodes iLBC with the engine's own encoder and decodes it with libavcodec, both halves in one
 * state. ZVCodec_iLBCInit fixes the encoder's mode for the life of the state, while the decoder's
 * mode can change with the payloads that arrive. For each payload ZVCodec_iLBCFrameCount has to
 * run before ZVCodec_iLBCDecode, since it may reopen the decoder and so change how many bytes a
 * decode reads and how many samples it writes. The output buffer therefore needs room for 240
 * samples a frame even where 20 ms was agreed.
 */
#include "ZVIlbcCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "ZVLog.h"

namespace ZVAUDIO {

CZVIlbcCodec::~CZVIlbcCodec()
{
    // The decoder may be null here, after a failed open or a failed change of mode; the free
    // functions accept that.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    av_free(packetData);
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVIlbcCodec;

namespace {

const AVCodec* FindDecoder()
{
    return avcodec_find_decoder(AV_CODEC_ID_ILBC);
}

// The decoder of the mode: its block_align names the mode, and bit_rate 0 leaves it nothing else
// to guess the mode from, so that any other frame size fails to open. A decoder of another mode
// the state had is closed first.
bool OpenDecoder(CZVIlbcCodec* codec, int mode)
{
    const AVCodec* decoder = FindDecoder();
    if (decoder == nullptr) {
        CZVLogInterface::Log(1, "iLBC: libavcodec has no iLBC decoder");
        return false;
    }
    avcodec_free_context(&codec->decoder);
    // These are set before the open because the start frame below is already decoded with them. If
    // the open fails they keep the new mode, so a caller that wants the old one back has to
    // remember it.
    codec->decodeMode = mode;
    codec->decodeBlock = mode == 20 ? ZVAUDIO::ILBC_BLOCK_20MS : ZVAUDIO::ILBC_BLOCK_30MS;
    codec->decodeBytes = mode == 20 ? ZVAUDIO::ILBC_BYTES_20MS : ZVAUDIO::ILBC_BYTES_30MS;
    codec->decoder = avcodec_alloc_context3(decoder);
    // The packet, the frame and the buffer outlive a change of mode and are allocated only once.
    // The buffer is sized for the 50-byte frame, so it also takes the 38-byte one.
    if (codec->packet == nullptr)
        codec->packet = av_packet_alloc();
    if (codec->frame == nullptr)
        codec->frame = av_frame_alloc();
    if (codec->packetData == nullptr)
        codec->packetData =
            static_cast<BYTE*>(av_mallocz(ZV_ILBC_MAX_FRAME_BYTES + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec->decoder == nullptr || codec->packet == nullptr || codec->frame == nullptr ||
        codec->packetData == nullptr) {
        CZVLogInterface::Log(1, "iLBC: out of memory for the %d ms decoder", mode);
        return false;
    }
    codec->decoder->block_align = codec->decodeBytes;
    codec->decoder->bit_rate = 0;
    codec->decoder->sample_rate = 8000;
    av_channel_layout_default(&codec->decoder->ch_layout, 1);
    int ret = avcodec_open2(codec->decoder, decoder, nullptr);
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof(text));
        CZVLogInterface::Log(1, "iLBC: the %d ms decoder does not open: %s", mode, text);
        return false;
    }
    // The silent start frame leaves the decoder with the mean LSFs an RFC decoder starts from, so
    // that a peer's first frame does not come out near full scale.
    BYTE start[ZV_ILBC_MAX_FRAME_BYTES];
    int16_t silence[ZV_ILBC_MAX_BLOCK];
    ZVAUDIO::ilbc_StartFrame(mode, nullptr, start);
    // The samples are thrown away. The call doubles as a trial: a decoder that opens but does not
    // return a block of the expected size fails here and not on the peer's first frame.
    if (ZVCodec_iLBCDecode(codec, start, silence) == 0) {
        CZVLogInterface::Log(1, "iLBC: the %d ms decoder does not decode", mode);
        return false;
    }
    return true;
}

}  // namespace

bool ZVCodec_iLBCAvailable()
{
    static const bool available = FindDecoder() != nullptr;
    return available;
}

CZVIlbcCodec* ZVCodec_iLBCInit(int mode)
{
    if (mode != 20 && mode != 30) {
        CZVLogInterface::Log(1, "iLBC mode %d is not 20 or 30: no codec", mode);
        return nullptr;
    }
    auto* codec = new CZVIlbcCodec();
    codec->mode = mode;
    codec->blockSamples = mode == 20 ? ZVAUDIO::ILBC_BLOCK_20MS : ZVAUDIO::ILBC_BLOCK_30MS;
    codec->frameBytes = mode == 20 ? ZVAUDIO::ILBC_BYTES_20MS : ZVAUDIO::ILBC_BYTES_30MS;
    ZVAUDIO::ilbc_InitEncoder(&codec->encoder, mode);
    if (!OpenDecoder(codec, mode)) {
        delete codec;
        return nullptr;
    }
    return codec;
}

int ZVCodec_iLBCEncode(CZVIlbcCodec* codec, const int16_t* in, BYTE* out, int capacity)
{
    // The encoder writes a whole frame without knowing the capacity, so a buffer below 38 or 50
    // bytes is turned away first.
    if (codec == nullptr || in == nullptr || out == nullptr || capacity < codec->frameBytes)
        return 0;
    return ZVAUDIO::ilbc_EncodeBlock(&codec->encoder, in, out);
}

int ZVCodec_iLBCFrameCount(CZVIlbcCodec* codec, int n)
{
    if (codec == nullptr || codec->decoder == nullptr)
        return 0;
    // The current mode is tried first, which settles lengths that fit both: 950 bytes are 25
    // frames of 38 or 19 of 50, and a 20 ms decoder counts 25. With that decoder 76 bytes give 2
    // frames, while 100 bytes leave a remainder of 24 and go on to the test for the other mode.
    if (n > 0 && n % codec->decodeBytes == 0)
        return n / codec->decodeBytes;
    const int other = codec->decodeMode == 20 ? 30 : 20;
    const int otherBytes = other == 20 ? ZVAUDIO::ILBC_BYTES_20MS : ZVAUDIO::ILBC_BYTES_30MS;
    if (n > 0 && n % otherBytes == 0) {
        // Saved because OpenDecoder overwrites decodeMode even when it fails.
        const int was = codec->decodeMode;
        // The old context is closed on the way, so the decoder starts the new mode without the
        // history of earlier frames. A later payload in the former mode switches it back by the
        // same path.
        if (!OpenDecoder(codec, other)) {
            // The mode it had, if that still opens; else the state decodes nothing more.
            if (!OpenDecoder(codec, was))
                avcodec_free_context(&codec->decoder);
            return 0;
        }
        if (!codec->modeLogged) {
            codec->modeLogged = true;
            CZVLogInterface::Log(2, "iLBC: the peer sends %d-byte frames of %d ms where %d ms was agreed; they are "
                                    "decoded as they come",
                                 otherBytes, other, codec->mode);
        }
        return n / otherBytes;
    }
    if (!codec->lengthLogged) {
        codec->lengthLogged = true;
        CZVLogInterface::Log(2, "iLBC: a payload of %d bytes is not whole %d-byte frames of %d ms, nor of %d ms; such "
                                "payloads are dropped",
                             n, codec->decodeBytes, codec->decodeMode, other);
    }
    return 0;
}

int ZVCodec_iLBCDecodeMode(ZVAUDIO::CZVCodecState* state)
{
    // Any codec's state may be passed, so the kind is checked before the cast.
    auto* codec = ZVAUDIO::ZVCodecStateAs<CZVIlbcCodec>(state, ZVAUDIO::ZV_STATE_ILBC);
    return codec != nullptr ? codec->decodeMode : 0;
}

int ZVCodec_iLBCDecode(CZVIlbcCodec* codec, const BYTE* frame, int16_t* out)
{
    if (codec == nullptr || codec->decoder == nullptr || frame == nullptr || out == nullptr)
        return 0;
    // The padding behind the frame stays zero from the allocation on.
    std::memcpy(codec->packetData, frame, codec->decodeBytes);
    codec->packet->data = codec->packetData;
    codec->packet->size = codec->decodeBytes;
    int ret = avcodec_send_packet(codec->decoder, codec->packet);
    if (ret >= 0)
        ret = avcodec_receive_frame(codec->decoder, codec->frame);
    int samples = 0;
    if (ret >= 0) {
        AVFrame* f = codec->frame;
        // The comparison with decodeBlock also bounds the copy, so out never receives more than
        // the 160 or 240 samples of the current mode.
        if (f->format == AV_SAMPLE_FMT_S16 && f->nb_samples == codec->decodeBlock && f->data[0] != nullptr) {
            std::memcpy(out, f->data[0], codec->decodeBlock * sizeof(int16_t));
            samples = codec->decodeBlock;
        } else {
            // Sends an unexpected frame down the same path as a refusal, with a flush and a result
            // of 0.
            ret = AVERROR_INVALIDDATA;
        }
        av_frame_unref(f);
    }
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof(text));
        CZVLogInterface::Log(2, "iLBC: the decoder refused a frame (%s); it starts afresh", text);
        // Whatever it holds (a frame it did not give back, an end of stream) would spoil the next.
        avcodec_flush_buffers(codec->decoder);
        return 0;
    }
    return samples;
}
