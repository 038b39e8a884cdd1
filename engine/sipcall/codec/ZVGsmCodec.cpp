#include "ZVGsmCodec.h"

#include <gsm.h>

#include <cstring>

namespace ZVAUDIO {

CZVGsmCodec::~CZVGsmCodec()
{
    if (handle != nullptr)
        gsm_destroy(handle);
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVGsmCodec;

CZVGsmCodec* ZVCodec_GSMCreate()
{
    auto* codec = new CZVGsmCodec();
    codec->handle = gsm_create();
    if (codec->handle == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

void ZVCodec_GSMDestroy(CZVGsmCodec* codec)
{
    delete codec;
}

int ZVCodec_GSMEncode(CZVGsmCodec* codec, const int16_t* in, BYTE* out)
{
    if (codec == nullptr)
        return 0;
    gsm_signal frame[ZV_GSM_FRAME_SAMPLES];
    std::memcpy(frame, in, sizeof(frame));
    gsm_encode(codec->handle, frame, out);
    return ZV_GSM_FRAME_BYTES;
}

int ZVCodec_GSMDecode(CZVGsmCodec* codec, const BYTE* in, int16_t* out)
{
    if (codec == nullptr)
        return 0;
    gsm_byte frame[ZV_GSM_FRAME_BYTES];
    std::memcpy(frame, in, sizeof(frame));
    gsm_signal pcm[ZV_GSM_FRAME_SAMPLES];
    if (gsm_decode(codec->handle, frame, pcm) != 0)
        return 0;
    std::memcpy(out, pcm, sizeof(pcm));
    return ZV_GSM_FRAME_SAMPLES;
}
