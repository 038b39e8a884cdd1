// A call's codec states as the call control makes them when its RTP session opens, and a loop
// that carries a signal through ZVCodec_Encode and ZVCodec_Decode packet by packet.
#pragma once
#include <memory>
#include <vector>

#include "ZVAmrCodec.h"
#include "ZVCodec.h"
#include "ZVG711.h"
#include "ZVG723Codec.h"
#include "ZVG729.h"
#include "ZVGsmCodec.h"
#include "ZVIlbcCodec.h"
#include "ZVSpeexCodec.h"
#include "codec_signals.h"
#include "g726.h"

namespace zvtest {

struct CodecSession {
    ZVCodecInfo info{};
    std::unique_ptr<ZVAUDIO::CZVCodecState> encoder;
    std::unique_ptr<ZVAUDIO::CZVCodecState> decoder;  // null where one state serves both
    ZVAUDIO::CZVCodecState* Encoder() const { return encoder.get(); }
    ZVAUDIO::CZVCodecState* Decoder() const { return decoder ? decoder.get() : encoder.get(); }
};

// payload and SDP text as an offer would carry them; amrMode for AMR.
inline CodecSession OpenSession(int payload, const char* text, int amrMode = 7)
{
    CodecSession s;
    int ok = sdp_ParseCodecFormat(payload, text, &s.info);
    (void)ok;
    int number = ZVCodec_GetCodecNumber(s.info);
    switch (number) {
    case 3:
        s.encoder.reset(ZVCodec_GSMCreate());
        s.decoder.reset(ZVCodec_GSMCreate());
        break;
    case 4:
        s.encoder.reset(ZVCodec_G723CreateEncoder());
        s.decoder.reset(ZVCodec_G723CreateDecoder());
        break;
    case 18:
        s.encoder.reset(ZVCodec_G729CreateEncoder(false));
        s.decoder.reset(ZVCodec_G729CreateDecoder());
        break;
    case 96: case 97: case 98: case 99:
        s.encoder = std::make_unique<ZVAUDIO::g726_state>();
        s.decoder = std::make_unique<ZVAUDIO::g726_state>();
        break;
    case 102:
        s.encoder.reset(speex_codec_create(3, 8));
        break;
    case 103: case 104:
        s.encoder.reset(ZVCodec_iLBCInit(number == 103 ? 20 : 30));
        s.decoder.reset(ZVCodec_iLBCInit(number == 103 ? 20 : 30));
        break;
    case 105:
        s.encoder.reset(ZVCodec_AMRCreate(amrMode, false));
        break;
    default:
        break;
    }
    return s;
}

// The signal in packets of 20 ms of the line coding, out again in the same coding.
inline std::vector<int16_t> CarryThrough(const CodecSession& s, const std::vector<int16_t>& in, int coding)
{
    std::vector<int16_t> out;
    std::vector<BYTE> line(320), payload(4000), decoded(32000);
    for (size_t pos = 0; pos + 160 <= in.size(); pos += 160) {
        int n;
        if (coding == ZV_CODING_ULAW) {
            linear2ulaw(&in[pos], 160, line.data());
            n = 160;
        } else if (coding == ZV_CODING_ALAW) {
            linear2alaw(&in[pos], 160, line.data());
            n = 160;
        } else {
            std::memcpy(line.data(), &in[pos], 320);
            n = 320;
        }
        int p = ZVCodec_Encode(coding, line.data(), n, &s.info, s.Encoder(), payload.data(),
                               static_cast<int>(payload.size()));
        if (p == 0)
            continue;
        int d = ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), p, coding, decoded.data(),
                               static_cast<int>(decoded.size()));
        if (coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW) {
            std::vector<int16_t> pcm(d);
            if (coding == ZV_CODING_ULAW)
                ulaw2linear(decoded.data(), d, pcm.data());
            else
                alaw2linear(decoded.data(), d, pcm.data());
            out.insert(out.end(), pcm.begin(), pcm.end());
        } else {
            std::vector<int16_t> pcm = Samples(decoded.data(), d);
            out.insert(out.end(), pcm.begin(), pcm.end());
        }
    }
    return out;
}

}  // namespace zvtest
