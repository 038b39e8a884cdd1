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
    [[gnu::uninitialized]] gsm_signal frame[ZV_GSM_FRAME_SAMPLES];
    std::memcpy(frame, in, sizeof(frame));
    return ZVCodec_GSMEncodeScratch(codec, frame, out);
}

int ZVCodec_GSMEncodeScratch(CZVGsmCodec* codec, int16_t* frame, BYTE* out)
{
    if (codec == nullptr)
        return 0;
    gsm_encode(codec->handle, frame, out);
    return ZV_GSM_FRAME_BYTES;
}

int ZVCodec_GSMDecode(CZVGsmCodec* codec, const BYTE* in, int16_t* out)
{
    if (codec == nullptr)
        return 0;
    // The library takes the frame writable but only reads it; it checks the signature before it
    // writes any sample, so a refused frame leaves out untouched.
    if (gsm_decode(codec->handle, const_cast<BYTE*>(in), out) != 0)
        return 0;
    return ZV_GSM_FRAME_SAMPLES;
}
