/*
 * Wraps bcg729's encoder and decoder channels in one state class whose kind tells which of the two
 * it holds. The create functions return null when the library gives no channel. The free functions
 * check the kind before they call a member, because Encode and Decode use their channel pointer
 * unchecked.
 */
#include "ZVG729.h"

// The library's headers declare C functions without saying so to C++.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace ZVAUDIO {

CZVG729* CZVG729::CreateEncoder(bool vad)
{
    auto* codec = new CZVG729(ZV_STATE_G729_ENCODER);
    codec->m_encoder = initBcg729EncoderChannel(vad ? 1 : 0);
    if (codec->m_encoder == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

CZVG729* CZVG729::CreateDecoder()
{
    auto* codec = new CZVG729(ZV_STATE_G729_DECODER);
    codec->m_decoder = initBcg729DecoderChannel();
    if (codec->m_decoder == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

CZVG729::~CZVG729()
{
    // At most one of the two is set, and neither after a failed creation.
    if (m_encoder != nullptr)
        closeBcg729EncoderChannel(m_encoder);
    if (m_decoder != nullptr)
        closeBcg729DecoderChannel(m_decoder);
}

int CZVG729::Encode(const int16_t* in, BYTE* out)
{
    uint8_t length = 0;
    bcg729Encoder(m_encoder, in, out, &length);
    return length;
}

void CZVG729::Decode(const BYTE* in, int length, int16_t* out)
{
    // Length alone marks a silence descriptor. The two zero arguments say that the frame was not
    // lost and that it is no RFC 3389 comfort noise payload.
    bool sid = length == ZV_G729_SID_BYTES;
    bcg729Decoder(m_decoder, in, static_cast<uint8_t>(length), 0, sid ? 1 : 0, 0, out);
}

}  // namespace ZVAUDIO

using ZVAUDIO::CZVG729;

CZVG729* ZVCodec_G729CreateEncoder(bool vad)
{
    return CZVG729::CreateEncoder(vad);
}

CZVG729* ZVCodec_G729CreateDecoder()
{
    return CZVG729::CreateDecoder();
}

int ZVCodec_G729Encode(CZVG729* encoder, const int16_t* in, BYTE* out)
{
    if (encoder == nullptr || encoder->GetKind() != ZVAUDIO::ZV_STATE_G729_ENCODER)
        return 0;
    return encoder->Encode(in, out);
}

int ZVCodec_G729Decode(CZVG729* decoder, const BYTE* in, int length, int16_t* out)
{
    if (decoder == nullptr || decoder->GetKind() != ZVAUDIO::ZV_STATE_G729_DECODER)
        return 0;
    if (length != ZV_G729_FRAME_BYTES && length != ZV_G729_SID_BYTES)
        return 0;
    decoder->Decode(in, length, out);
    // Counts bytes, not samples: 2 * 80 = 160.
    return 2 * ZV_G729_FRAME_SAMPLES;
}
