// libFuzzer target of a peer's SDP: any bytes as the body of an INVITE, read by the call as an
// offer (media addresses, the codec chosen from the default list, direction, telephone events,
// silence suppression, video), then answered: the SDP the call writes for the chosen codec must
// parse back, read as an answer, to the same codec, payload, address and port, with the direction
// seen from the other side. The same bytes are also read as the SDP of a peer's 200.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ZVCodec.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEvent.h"
#include "ZVSIPMessage.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::string WithBody(std::string head, const char* body, size_t size)
{
    head += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    head.append(body, size);
    return head;
}

std::string Invite(const char* body, size_t size)
{
    return WithBody("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKfuzz1\r\n"
                    "From: <sip:alice@192.0.2.10>;tag=a1\r\n"
                    "To: <sip:bob@127.0.0.1>\r\n"
                    "Call-ID: fuzz-call-1\r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
                    "Max-Forwards: 70\r\n",
                    body, size);
}

std::string Ok(const char* body, size_t size)
{
    return WithBody("SIP/2.0 200 OK\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKfuzz2\r\n"
                    "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
                    "To: <sip:alice@192.0.2.10>;tag=a2\r\n"
                    "Call-ID: fuzz-call-2\r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Contact: <sip:alice@192.0.2.10:5060>\r\n",
                    body, size);
}

// The message of a whole text; null when it is no request or response.
std::unique_ptr<sip_msg> Parse(const std::string& text)
{
    auto m = std::make_unique<sip_msg>();
    ZVSIPEvent ev;
    m->Parse(text.c_str(), &ev);
    if (ev.kind != ZV_EVENT_SIP_MESSAGE_REQUEST && ev.kind != ZV_EVENT_SIP_MESSAGE_RESPONSE)
        return nullptr;
    return m;
}

// The direction an answer written with ours reads as on the other side.
int Mirror(int direction)
{
    switch (direction) {
    case ZV_DIR_SENDONLY: return ZV_DIR_RECVONLY;
    case ZV_DIR_RECVONLY: return ZV_DIR_SENDONLY;
    default: return direction;
    }
}

struct Read {
    char address[CZVSIPAPICC::kHostLen] = "";
    WORD port = 0;
    ZVCodecInfo codec{};
    int direction = ZV_DIR_SENDRECV;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* body = reinterpret_cast<const char*>(data);
    // The body as text: the parser reads the message as a NUL-ended string.
    if (memchr(body, 0, size))
        return 0;

    // The same bytes as a peer's answer to our offer.
    if (auto ok = Parse(Ok(body, size))) {
        auto cc = std::make_unique<CZVSIPAPICC>();
        cc->SetDefaultCodecParams();
        Read audio, video;
        if (cc->ParseAnswerAudioSDP(ok.get(), audio.address, sizeof(audio.address), &audio.port, &audio.codec,
                                    &audio.direction, nullptr))
            Require(strlen(audio.address) < sizeof(audio.address) &&
                    (audio.port != 0 || audio.direction == ZV_DIR_INACTIVE));  // port 0 declines the stream
        cc->ParseAnswerVideoSDP(ok.get(), video.address, sizeof(video.address), &video.port, &video.codec,
                                &video.direction);
        cc->GetTelephoneEventPayload(ok.get());
    }

    auto invite = Parse(Invite(body, size));
    if (!invite)
        return 0;
    auto cc = std::make_unique<CZVSIPAPICC>();
    cc->SetDefaultCodecParams();
    cc->SetDTMFPayload(cc->GetTelephoneEventPayload(invite.get()));
    CZVSIPAPICC::ReadRemoteVAD(invite.get());
    cc->ParseSDPMedia(invite.get());
    Read video;
    cc->ParseOfferVideoSDP(invite.get(), video.address, sizeof(video.address), &video.port, &video.codec,
                           &video.direction);
    Read offer;
    offer.codec = cc->GetAudioInfo();
    if (!cc->ParseOfferAudioSDP(invite.get(), offer.address, sizeof(offer.address), &offer.port, &offer.codec,
                                &offer.direction, nullptr))
        return 0;
    Require(strlen(offer.address) < sizeof(offer.address));
    Require(offer.codec.mediaKind == ZV_MEDIA_AUDIO);
    // Only IN IP4 addresses are taken (a declined stream may have none), packet times of 10 to 120 ms.
    struct in_addr parsed;
    Require(offer.port == 0 || inet_pton(AF_INET, offer.address, &parsed) == 1);
    Require(cc->GetPacketTime() >= 10 && cc->GetPacketTime() <= 120);

    // The same offer again in the call (a re-INVITE) keeps the codec in use, and a call whose
    // codec is forced to the one chosen chooses it too.
    Read again;
    Require(cc->ParseOfferAudioSDP(invite.get(), again.address, sizeof(again.address), &again.port, &again.codec,
                                   &again.direction, &offer.codec) == 1);
    Require(ZVCodec_GetCodecNumber(again.codec) == ZVCodec_GetCodecNumber(offer.codec));
    Require(strcmp(again.address, offer.address) == 0 && again.port == offer.port && again.direction == offer.direction);
    auto forced = std::make_unique<CZVSIPAPICC>();
    forced->SetDefaultCodecParams();
    forced->SetAudioCodecNumber(ZVCodec_GetCodecNumber(offer.codec));
    Read byForce;
    Require(forced->ParseOfferAudioSDP(invite.get(), byForce.address, sizeof(byForce.address), &byForce.port,
                                       &byForce.codec, &byForce.direction, nullptr) == 1);
    Require(ZVCodec_GetCodecNumber(byForce.codec) == ZVCodec_GetCodecNumber(offer.codec));

    // The answer, as the call writes it into its 200.
    cc->AudioInfo() = offer.codec;
    cc->SetNegotiatedDirection(offer.direction);
    cc->SetLocalRTP("192.0.2.20", 16400);
    sip_msg answer;
    Require(cc->AddSDPElements(&answer, offer.direction, false) == 0);
    ZVAPI::CString text;
    Require(answer.EncodeSDP(text) == 0);
    const std::string sdp = text.c_str();
    auto back = Parse(Ok(sdp.data(), sdp.size()));
    Require(back != nullptr);

    auto peer = std::make_unique<CZVSIPAPICC>();
    peer->SetDefaultCodecParams();
    Read read;
    Require(peer->ParseAnswerAudioSDP(back.get(), read.address, sizeof(read.address), &read.port, &read.codec,
                                      &read.direction, nullptr) == 1);
    Require(strcmp(read.address, "192.0.2.20") == 0 && read.port == 16400);
    Require(read.codec.payloadType == offer.codec.payloadType);
    Require(ZVCodec_GetCodecNumber(read.codec) == ZVCodec_GetCodecNumber(offer.codec));
    Require(read.codec.mediaKind == ZV_MEDIA_AUDIO);
    // Answers ask for 20 ms packets, 30 for iLBC's 30 ms mode, whatever the offer asked.
    Require(peer->GetPacketTime() == (offer.codec.codecType == ZV_CODEC_ILBC_30 ? 30 : 20));
    Require(read.direction == Mirror(offer.direction));
    return 0;
}
