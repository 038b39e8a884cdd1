// Encode and decode of one 20 ms frame (16-bit linear line coding) per codec through the engine's
// dispatchers, each beside the bare library call on the same frame: the difference is what the
// dispatch, its checks and its conversions cost.
#include <benchmark/benchmark.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <speex/speex.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "ZVAmrCodec.h"
#include "ZVCodec.h"
#include "ZVG711.h"
#include "ZVG729.h"
#include "ZVGsmCodec.h"
#include "ZVSpeexCodec.h"
#include "g726.h"

namespace {

struct Frame {
    int16_t pcm[160];
    Frame()
    {
        for (int i = 0; i < 160; i++)
            pcm[i] = static_cast<int16_t>(6000 * std::sin(i * 0.19) + 2500 * std::sin(i * 0.71 + 1) +
                                          900 * std::sin(i * 1.9));
    }
};
const Frame kFrame;
const BYTE* kLinear = reinterpret_cast<const BYTE*>(kFrame.pcm);

ZVCodecInfo Info(int payload, const char* text)
{
    ZVCodecInfo info{};
    sdp_ParseCodecFormat(payload, text, &info);
    return info;
}

// Through ZVCodec_Encode and ZVCodec_Decode.
void RunDispatch(benchmark::State& state, const ZVCodecInfo& info, ZVAUDIO::CZVCodecState* enc,
                 ZVAUDIO::CZVCodecState* dec)
{
    BYTE payload[400], out[640];
    for (auto _ : state) {
        int n = ZVCodec_Encode(ZV_CODING_LINEAR, kLinear, 320, &info, enc, payload, sizeof(payload));
        int d = ZVCodec_Decode(&info, dec, payload, n, ZV_CODING_LINEAR, out, sizeof(out));
        benchmark::DoNotOptimize(d);
        benchmark::ClobberMemory();
    }
}

void BM_Dispatch_PCMU(benchmark::State& state)
{
    RunDispatch(state, Info(0, ""), nullptr, nullptr);
}
void BM_Bare_PCMU(benchmark::State& state)
{
    BYTE payload[160];
    int16_t out[160];
    for (auto _ : state) {
        linear2ulaw(kFrame.pcm, 160, payload);
        ulaw2linear(payload, 160, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_Dispatch_G726_32(benchmark::State& state)
{
    ZVAUDIO::g726_state enc, dec;
    RunDispatch(state, Info(2, ""), &enc, &dec);
}
void BM_Bare_G726_32(benchmark::State& state)
{
    ZVAUDIO::g726_state enc, dec;
    BYTE payload[80];
    int16_t out[160];
    for (auto _ : state) {
        int n = g726_32_EncodeLinear(&enc, kFrame.pcm, 160, payload);
        int d = g726_32_DecodeLinear(&dec, payload, n, out);
        benchmark::DoNotOptimize(d);
        benchmark::ClobberMemory();
    }
}

void BM_Dispatch_GSM(benchmark::State& state)
{
    std::unique_ptr<ZVAUDIO::CZVGsmCodec> enc(ZVCodec_GSMCreate()), dec(ZVCodec_GSMCreate());
    RunDispatch(state, Info(3, ""), enc.get(), dec.get());
}
void BM_Bare_GSM(benchmark::State& state)
{
    gsm enc = gsm_create(), dec = gsm_create();
    gsm_signal in[160], out[160];
    gsm_frame frame;
    for (auto _ : state) {
        std::memcpy(in, kFrame.pcm, sizeof(in));
        gsm_encode(enc, in, frame);
        gsm_decode(dec, frame, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
}

void BM_Dispatch_G729(benchmark::State& state)
{
    std::unique_ptr<ZVAUDIO::CZVG729> enc(ZVCodec_G729CreateEncoder(false)), dec(ZVCodec_G729CreateDecoder());
    RunDispatch(state, Info(18, ""), enc.get(), dec.get());
}
void BM_Bare_G729(benchmark::State& state)
{
    auto* enc = initBcg729EncoderChannel(0);
    auto* dec = initBcg729DecoderChannel();
    uint8_t bits[20], length;
    int16_t out[160];
    for (auto _ : state) {
        bcg729Encoder(enc, kFrame.pcm, bits, &length);
        bcg729Encoder(enc, kFrame.pcm + 80, bits + 10, &length);
        bcg729Decoder(dec, bits, 10, 0, 0, 0, out);
        bcg729Decoder(dec, bits + 10, 10, 0, 0, 0, out + 80);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
}

void BM_Dispatch_Speex(benchmark::State& state)
{
    std::unique_ptr<ZVAUDIO::CZVSpeexCodec> codec(speex_codec_create(3, 8));
    RunDispatch(state, Info(102, "speex/8000"), codec.get(), codec.get());
}
void BM_Bare_Speex(benchmark::State& state)
{
    void* enc = speex_encoder_init(&speex_nb_mode);
    void* dec = speex_decoder_init(&speex_nb_mode);
    int complexity = 3, quality = 8;
    speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    SpeexBits encBits, decBits;
    speex_bits_init(&encBits);
    speex_bits_init(&decBits);
    spx_int16_t in[160], out[160];
    char packet[200];
    for (auto _ : state) {
        std::memcpy(in, kFrame.pcm, sizeof(in));
        speex_bits_reset(&encBits);
        speex_encode_int(enc, in, &encBits);
        int n = speex_bits_write(&encBits, packet, sizeof(packet));
        speex_bits_read_from(&decBits, packet, n);
        speex_decode_int(dec, &decBits, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    speex_bits_destroy(&encBits);
    speex_bits_destroy(&decBits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
}

void BM_Dispatch_AMR(benchmark::State& state)
{
    std::unique_ptr<ZVAUDIO::CZVAmrCodec> codec(ZVCodec_AMRCreate(7, false));
    RunDispatch(state, Info(105, "AMR/8000"), codec.get(), codec.get());
}
void BM_Bare_AMR(benchmark::State& state)
{
    void* enc = Encoder_Interface_init(0);
    void* dec = Decoder_Interface_init();
    int16_t in[160], out[160];
    unsigned char frame[32];
    for (auto _ : state) {
        std::memcpy(in, kFrame.pcm, sizeof(in));
        Encoder_Interface_Encode(enc, MR122, in, frame, 0);
        Decoder_Interface_Decode(dec, frame, out, 0);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    Encoder_Interface_exit(enc);
    Decoder_Interface_exit(dec);
}

}  // namespace

BENCHMARK(BM_Bare_PCMU);
BENCHMARK(BM_Dispatch_PCMU);
BENCHMARK(BM_Bare_G726_32);
BENCHMARK(BM_Dispatch_G726_32);
BENCHMARK(BM_Bare_GSM);
BENCHMARK(BM_Dispatch_GSM);
BENCHMARK(BM_Bare_G729);
BENCHMARK(BM_Dispatch_G729);
BENCHMARK(BM_Bare_Speex);
BENCHMARK(BM_Dispatch_Speex);
BENCHMARK(BM_Bare_AMR);
BENCHMARK(BM_Dispatch_AMR);

BENCHMARK_MAIN();
