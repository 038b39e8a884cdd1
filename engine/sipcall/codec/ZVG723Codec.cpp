/*
 * Opens a libavcodec G.723.1 encoder or decoder for one direction of a call and passes single
 * frames through it. Create builds either kind with its packet, frame and input buffer, and the
 * encode and decode calls test the encoder flag, so a state serves one direction only. Each call
 * sends one input and takes its output back before it returns; an error in either step goes to
 * Refused and gives the caller 0. A payload of several frames has to be walked with
 * ZVCodec_G723FrameBytes, since decoding accepts exactly one frame at a time.
 */
#include "ZVG723Codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "ZVLog.h"

namespace ZVAUDIO {

CZVG723Codec::~CZVG723Codec()
{
    // Create deletes a half-built state when a step fails, so these pointers may still be null,
    // which the libav free functions accept.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    // The decoder's packet only borrows this buffer, without a reference count, so av_packet_free
    // does not release it.
    av_free(packetData);
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVG723Codec;

namespace {

constexpr int kBitRate = 6300;

void LogError(const char* what, int ret)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(ret, text, sizeof(text));
    CZVLogInterface::Log(1, "G.723.1: %s: %s", what, text);
}

CZVG723Codec* Create(bool encoder)
{
    const AVCodec* coder = encoder ? avcodec_find_encoder(AV_CODEC_ID_G723_1) : avcodec_find_decoder(AV_CODEC_ID_G723_1);
    if (coder == nullptr) {
        CZVLogInterface::Log(1, "G.723.1: libavcodec has no %s", encoder ? "encoder" : "decoder");
        return nullptr;
    }
    auto* codec = new CZVG723Codec();
    codec->encoder = encoder;
    codec->context = avcodec_alloc_context3(coder);
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    codec->packetData = static_cast<BYTE*>(av_mallocz(ZV_G723_MAX_FRAME_BYTES + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec->context == nullptr || codec->packet == nullptr || codec->frame == nullptr ||
        codec->packetData == nullptr) {
        CZVLogInterface::Log(1, "G.723.1: out of memory for the %s", encoder ? "encoder" : "decoder");
        delete codec;
        return nullptr;
    }
    AVCodecContext* c = codec->context;
    c->sample_rate = 8000;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    if (encoder)
        c->bit_rate = kBitRate;
    int ret = avcodec_open2(c, coder, nullptr);
    if (ret < 0) {
        LogError(encoder ? "the encoder does not open" : "the decoder does not open", ret);
        delete codec;
        return nullptr;
    }
    // The encoder sets frame_size while it opens, so the test can only come here. Encoding copies
    // 240 samples a call (30 ms at 8000 Hz), and another size would break the rule of one frame
    // in, one packet out.
    if (encoder && c->frame_size != ZV_G723_FRAME_SAMPLES) {
        CZVLogInterface::Log(1, "G.723.1: the encoder takes frames of %d samples, not %d", c->frame_size,
                             ZV_G723_FRAME_SAMPLES);
        delete codec;
        return nullptr;
    }
    if (encoder) {
        codec->frame->format = AV_SAMPLE_FMT_S16;
        codec->frame->nb_samples = ZV_G723_FRAME_SAMPLES;
        codec->frame->sample_rate = 8000;
        av_channel_layout_default(&codec->frame->ch_layout, 1);
        // The buffer's size follows from the format, sample count and channel layout, so these are
        // set first: 240 samples of 2 bytes make 480 bytes of audio. A decoder's frame gets its
        // buffers from avcodec_receive_frame instead.
        if ((ret = av_frame_get_buffer(codec->frame, 0)) < 0) {
            LogError("no frame for the encoder", ret);
            delete codec;
            return nullptr;
        }
    }
    return codec;
}

// After a refusal: whatever the coder holds would spoil the next frame.
void Refused(CZVG723Codec* codec, int ret)
{
    if (!codec->refusedLogged) {
        codec->refusedLogged = true;
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof(text));
        CZVLogInterface::Log(2, "G.723.1: the %s refused a frame (%s); it starts afresh",
                             codec->encoder ? "encoder" : "decoder", text);
    }
    avcodec_flush_buffers(codec->context);
}

}  // namespace

bool ZVCodec_G723Available()
{
    static const bool available =
        avcodec_find_encoder(AV_CODEC_ID_G723_1) != nullptr && avcodec_find_decoder(AV_CODEC_ID_G723_1) != nullptr;
    return available;
}

CZVG723Codec* ZVCodec_G723CreateEncoder() { return Create(true); }

CZVG723Codec* ZVCodec_G723CreateDecoder() { return Create(false); }

int ZVCodec_G723FrameBytes(BYTE first)
{
    // The mask keeps the index within 0 to 3, so every byte value yields a length: a first byte of
    // 0x06 gives 6 & 3 = 2 and so 4 bytes.
    static const int kBytes[4] = {ZV_G723_FRAME_BYTES_63, ZV_G723_FRAME_BYTES_53, 4, 1};
    return kBytes[first & 3];
}

int ZVCodec_G723Encode(CZVG723Codec* codec, const int16_t* in, BYTE* out, int capacity)
{
    if (codec == nullptr || !codec->encoder || in == nullptr || out == nullptr || capacity < ZV_G723_FRAME_BYTES_63)
        return 0;
    AVFrame* f = codec->frame;
    // The encoder may still hold a reference to the samples of an earlier call; this gives the
    // frame a buffer of its own before they are overwritten.
    int ret = av_frame_make_writable(f);
    if (ret >= 0) {
        std::memcpy(f->data[0], in, ZV_G723_FRAME_SAMPLES * sizeof(int16_t));
        ret = avcodec_send_frame(codec->context, f);
    }
    if (ret >= 0)
        ret = avcodec_receive_packet(codec->context, codec->packet);
    // A receive that only asks for more input is negative too and counts as a refusal, because
    // each call has to return its own packet.
    if (ret < 0) {
        Refused(codec, ret);
        return 0;
    }
    int written = 0;
    // A packet larger than the caller's buffer is dropped with a result of 0 but without a call to
    // Refused, as the coder itself reported no error.
    if (codec->packet->size > 0 && codec->packet->size <= capacity) {
        std::memcpy(out, codec->packet->data, codec->packet->size);
        written = codec->packet->size;
    }
    av_packet_unref(codec->packet);
    return written;
}

int ZVCodec_G723Decode(CZVG723Codec* codec, const BYTE* frame, int n, int16_t* out)
{
    // The order matters: null and n <= 0 are ruled out before frame[0] is read. The length match
    // also caps n at 24, which keeps the copy inside packetData.
    if (codec == nullptr || codec->encoder || frame == nullptr || out == nullptr || n <= 0 ||
        n != ZVCodec_G723FrameBytes(frame[0]))
        return 0;
    // The padding behind the frame stays zero from the allocation on.
    std::memcpy(codec->packetData, frame, n);
    // Clears what a longer earlier frame left behind: a 4-byte descriptor after a 24-byte frame
    // has bytes 4 to 23 zeroed.
    std::memset(codec->packetData + n, 0, ZV_G723_MAX_FRAME_BYTES - n);
    codec->packet->data = codec->packetData;
    codec->packet->size = n;
    int ret = avcodec_send_packet(codec->context, codec->packet);
    if (ret >= 0)
        ret = avcodec_receive_frame(codec->context, codec->frame);
    int samples = 0;
    if (ret >= 0) {
        AVFrame* f = codec->frame;
        // Mono: planar and packed samples lie alike.
        const bool s16 = f->format == AV_SAMPLE_FMT_S16 || f->format == AV_SAMPLE_FMT_S16P;
        if (s16 && f->nb_samples == ZV_G723_FRAME_SAMPLES && f->data[0] != nullptr) {
            std::memcpy(out, f->data[0], ZV_G723_FRAME_SAMPLES * sizeof(int16_t));
            samples = ZV_G723_FRAME_SAMPLES;
        } else {
            // Output of another format or length is treated like a refusal, so the decoder is
            // flushed and out stays unwritten.
            ret = AVERROR_INVALIDDATA;
        }
        av_frame_unref(f);
    }
    if (ret < 0) {
        Refused(codec, ret);
        return 0;
    }
    return samples;
}
