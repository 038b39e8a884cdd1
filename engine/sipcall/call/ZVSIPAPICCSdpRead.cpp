// The peer's SDP as the call reads it: the audio and video block of an offer or an answer, their
// address and port, the codec chosen among the payloads the peer lists, the direction and the
// packet time. Everything the peer wrote is checked before the call takes it: only IN IP4
// addresses, ports 1 to 65535 (0 declines the stream), packet times of 10 to 120 ms.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVCodec.h"
#include "ZVSDPLines.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVString.h"
#include "ZVTextUtil.h"

namespace {

const int kDefaultAudioList[ZVSIPAPI::CZVSIPServer::kMaxCodecs] = {102, 104, 103, 3, 0, 8, -1};
const int kDefaultVideoList[ZVSIPAPI::CZVSIPServer::kMaxCodecs] = {34, 124, 115, -1};

constexpr int kMinPacketTime = 10;
constexpr int kMaxPacketTime = 120;
constexpr int kDefaultPacketTime = 20;

// The elements of the first audio or video block.
struct MediaBlock {
    bool video;
    int line;
    uint32_t payloads;
    uint32_t attrs;
};

bool FindBlock(const sip_msg& m, bool video, MediaBlock* b)
{
    b->video = video;
    b->line = sdp_FindMediaLine(m, video ? "video" : "audio");
    b->payloads = video ? ZV_IE_SDP_VIDEO_PAYLOAD : ZV_IE_SIP_PAYLOAD;
    b->attrs = video ? ZV_IE_SDP_VIDEO_ATTR : ZV_IE_SDP_MEDIA_ATTR_RTPMAP;
    return b->line >= 0;
}

// The block's port: 1 usable (1 to 65535), 0 the stream declined (port 0), -1 none or no port.
int ReadPort(const sip_msg& m, const MediaBlock& b, WORD* port)
{
    const char* text = m.FindIEValue(ZV_IE_SDP_MEDIA_PORT, b.line);
    if (!text || !ZVIsAllDigits(text) || strlen(text) > 5)
        return -1;
    const long n = strtol(text, nullptr, 10);
    if (n > 65535)
        return -1;
    *port = (WORD)n;
    return n == 0 ? 0 : 1;
}

// The block's address (its own c=, else the session's): 1 an IN IP4 dotted address, 0 none, -1
// any other kind (logged).
int ReadAddress(CZVSIPAPICC& call, const sip_msg& m, const MediaBlock& b, char* out, size_t size)
{
    const int index = sdp_ConnectionIndex(m, b.line);
    const char* address = m.FindIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, index);
    if (!address)
        return 0;
    const char* net = m.GetIEValue(ZV_IE_SDP_CONNECTION_NETWORK_TYPE, index);
    const char* type = m.GetIEValue(ZV_IE_SDP_CONNECTION_ADDRESS_TYPE, index);
    struct in_addr parsed;
    if (strcasecmp(net, "IN") != 0 || strcasecmp(type, "IP4") != 0 || inet_pton(AF_INET, address, &parsed) != 1) {
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 1,
                   "CALL ID:%d, the remote %s address \"%s %s %s\" is refused: only IN IP4 addresses are taken",
                   call.GetCallID(), b.video ? "video" : "audio", net, type, address);
        return -1;
    }
    if (strlen(address) >= size) {
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d, the remote %s address %s does not fit %d bytes",
                   call.GetCallID(), b.video ? "video" : "audio", address, (int)size);
        return -1;
    }
    ZVStrCopyN(out, size, address);
    return 1;
}

// Direction attributes as our side's direction, the last one winning; the packet time of a
// "ptime:" line (20 for one outside 10 to 120 ms), -1 when there is none.
void ReadDirectionAndPtime(const sip_msg& m, const MediaBlock& b, int* direction, int* ptime)
{
    *direction = ZV_DIR_SENDRECV;
    if (ptime)
        *ptime = -1;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(b.attrs, i); i++) {
        const char* v = m.GetIEValue(b.attrs, i);
        if (strcasecmp(v, "sendonly") == 0)
            *direction = ZV_DIR_RECVONLY;
        else if (strcasecmp(v, "recvonly") == 0)
            *direction = ZV_DIR_SENDONLY;
        else if (strcasecmp(v, "inactive") == 0)
            *direction = ZV_DIR_INACTIVE;
        else if (strcasecmp(v, "sendrecv") == 0)
            *direction = ZV_DIR_SENDRECV;
        else if (ptime && strncmp(v, "ptime:", 6) == 0) {
            const char* p = v + 6;
            while (*p == ' ')
                p++;
            char* end = nullptr;
            const long n = strtol(p, &end, 10);
            *ptime = end != p && n >= kMinPacketTime && n <= kMaxPacketTime ? (int)n : kDefaultPacketTime;
        }
    }
}

struct Candidate {
    ZVCodecInfo record;
    const char* value;
};

// The block's payloads that map to a record of the block's media kind, in the peer's order
// (video takes only numbers from 1 on). Every payload tried is logged with the format; a video
// block's payload of another kind is logged as such.
int Candidates(CZVSIPAPICC& call, const sip_msg& m, const MediaBlock& b, const char* logFormat,
               Candidate (&out)[ZV_SIP_IE_MAX_VALUES], bool firstOnly)
{
    const int kind = b.video ? ZV_MEDIA_VIDEO : ZV_MEDIA_AUDIO;
    int n = 0;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(b.payloads, i); i++) {
        const char* value = m.GetIEValue(b.payloads, i);
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 4, logFormat, value);
        const int payload = ZVSdp_PayloadNumber(value);
        if (payload < 0 || (b.video && payload < 1) || !ZVSdp_MapPayload(m, b.attrs, payload, &out[n].record))
            continue;
        if (out[n].record.mediaKind != kind) {
            if (b.video)
                call.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Codec Type %d:%d is not Video.", i,
                           ZVCodec_GetCodecNumber(out[n].record));
            continue;
        }
        out[n++].value = value;
        if (firstOnly)
            break;
    }
    return n;
}

// The candidate whose codec stands earliest in the list; the earlier candidate on a tie. -1 when
// none is in it.
int ChooseByList(const Candidate* c, int n, const int* list)
{
    int best = -1, bestRank = ZVSIPAPI::CZVSIPServer::kMaxCodecs;
    for (int i = 0; i < n; i++) {
        const int rank = ZVSdp_PreferredRank(list, ZVCodec_GetCodecNumber(c[i].record));
        if (rank < bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return best;
}

// An answer to our offer: iLBC runs in 20 ms frames only where the offer and the answer both say
// mode=20 (RFC 3952 section 5). A candidate whose answer says 20 for a payload our offer left at
// 30 ms (or without a mode) becomes the 30 ms codec under the same number.
void AnswerIlbcMode(CZVSIPAPICC& call, Candidate* c, int n, int offered20)
{
    for (int i = 0; i < n; i++) {
        ZVCodecInfo& r = c[i].record;
        if (r.codecType != ZV_CODEC_ILBC_20 || (int)r.payloadType == offered20)
            continue;
        char text[48];
        snprintf(text, sizeof(text), "rtpmap:%u iLBC/8000\r\n", (unsigned)r.payloadType);
        ZVCodecInfo thirty;
        if (!sdp_ParseCodecFormat((int)r.payloadType, text, &thirty))
            continue;
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 3,
                   "CALL ID:%d, the answer's iLBC %u says mode=20 to an offer of 30 ms: 30 ms frames both ways",
                   call.GetCallID(), (unsigned)r.payloadType);
        r = thirty;
    }
}

// The audio choice of an offer (or of an answer read by the preferred list): the forced codec,
// else the current codec, else the preferred list. -1 when none applies.
int ChooseAudio(const Candidate* c, int n, int forced, const ZVCodecInfo* current, const int* list)
{
    if (forced >= 0) {
        for (int i = 0; i < n; i++)
            if (ZVCodec_GetCodecNumber(c[i].record) == forced)
                return i;
        return -1;
    }
    if (current) {
        for (int i = 0; i < n; i++) {
            const bool same = current->codecType != 0 ? c[i].record.codecType == current->codecType
                                                      : c[i].record.codecType == 0 &&
                                                            c[i].record.payloadType == current->payloadType;
            if (same)
                return i;
        }
        return -1;
    }
    return ChooseByList(c, n, list);
}

// What a reader logs where the peer's block falls short of a stream. A reader without a noBlock
// text takes a missing block for a block without a port.
struct ReaderTexts {
    const char* noBlock;  // level 4, with the call id
    const char* badPort;
    const char* badAddress;
};

// The peer's stream as one block of its SDP gives it.
struct RemoteStream {
    MediaBlock block;
    WORD port = 0;
    int portState = -1;  // as ReadPort
    char address[CZVSIPAPICC::kHostLen] = "";
};

// The block's port and address, checked: false (logged) when the reader has no stream to take. A
// declined stream (port 0) needs no address.
bool ReadStream(CZVSIPAPICC& call, const sip_msg& m, bool video, const ReaderTexts& texts, size_t addressSize,
                RemoteStream* s)
{
    const bool found = FindBlock(m, video, &s->block);
    if (!found && texts.noBlock) {
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 4, texts.noBlock, call.GetCallID());
        return false;
    }
    s->portState = found ? ReadPort(m, s->block, &s->port) : -1;
    if (s->portState < 0) {
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "%s", texts.badPort);
        return false;
    }
    if (ReadAddress(call, m, s->block, s->address, std::min(sizeof(s->address), addressSize)) <= 0 &&
        s->portState > 0) {
        call.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "%s", texts.badAddress);
        return false;
    }
    return true;
}

// Hands the stream and its chosen codec to the reader's caller; a declined stream is inactive
// whatever its direction says. The audio block's packet time, -1 when it gives none.
int TakeStream(CZVSIPAPICC& call, const sip_msg& m, const RemoteStream& s, const ZVCodecInfo& chosen,
               char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec, int* direction)
{
    const bool audio = !s.block.video;
    int ptime = -1;
    ReadDirectionAndPtime(m, s.block, direction, audio ? &ptime : nullptr);
    if (s.portState == 0) {
        if (audio)
            call.LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, the remote audio stream is declined (port 0): no RTP",
                       call.GetCallID());
        *direction = ZV_DIR_INACTIVE;
    }
    *codec = chosen;
    *port = s.port;
    ZVStrCopyN(address, addressSize, s.address);
    return ptime;
}

}  // namespace

// --- shared with the SDP writer ---

const ZVSIPAPI::ZVSIPServerSettings& ZVSdp_Settings(const ZVSIPAPI::CZVSIPServer* server)
{
    static const ZVSIPAPI::ZVSIPServerSettings kDefaults;
    return server ? server->Settings() : kDefaults;
}

namespace {
const int* ListOr(const int* configured, const int* fallback)
{
    return configured && configured[0] >= 0 ? configured : fallback;
}
}  // namespace

const int* ZVSdp_PreferredAudio(const ZVSIPAPI::CZVSIPServer* server)
{
    return ListOr(server ? server->GetPreferredCodecs() : nullptr, kDefaultAudioList);
}

const int* ZVSdp_PreferredVideo(const ZVSIPAPI::CZVSIPServer* server)
{
    return ListOr(server ? server->GetPreferredVideoCodecs() : nullptr, kDefaultVideoList);
}

int ZVSdp_PreferredRank(const int* list, int codec)
{
    for (int i = 0; list && i < ZVSIPAPI::CZVSIPServer::kMaxCodecs && list[i] >= 0; i++)
        if (list[i] == codec)
            return i;
    return ZVSIPAPI::CZVSIPServer::kMaxCodecs;
}

int ZVSdp_PayloadNumber(const char* value)
{
    if (!value || !ZVIsAllDigits(value) || strlen(value) > 3)
        return -1;
    const int n = atoi(value);
    return n <= 127 ? n : -1;
}

void ZVSdp_PayloadText(const sip_msg& m, unsigned attrType, int payload, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(attrType, i); i++) {
        const char* v = m.GetIEValue(attrType, i);
        if (!sdp_AttrMatchesPayload(v, "rtpmap:", payload) && !sdp_AttrMatchesPayload(v, "fmtp:", payload))
            continue;
        const size_t n = strlen(v);
        if (used + n + 2 >= size)
            break;
        memcpy(out + used, v, n);
        memcpy(out + used + n, "\r\n", 3);
        used += n + 2;
    }
}

bool ZVSdp_MapPayload(const sip_msg& m, unsigned attrType, int payload, ZVCodecInfo* record)
{
    char text[ZV_SDP_PAYLOAD_TEXT_MAX];
    ZVSdp_PayloadText(m, attrType, payload, text, sizeof(text));
    ZVCodecInfo r;
    if (!sdp_ParseCodecFormat(payload, "", &r) && !sdp_ParseCodecFormat(payload, text, &r))
        return false;
    if (r.codecType == ZV_CODEC_AMR && !strstr(text, "octet-align=1"))
        return false;
    *record = r;
    return true;
}

bool ZVSdp_FindAudioCodec(const sip_msg& m, int codec, ZVCodecInfo* record)
{
    MediaBlock b;
    if (!FindBlock(m, false, &b))
        return false;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(b.payloads, i); i++) {
        const int payload = ZVSdp_PayloadNumber(m.GetIEValue(b.payloads, i));
        ZVCodecInfo r;
        if (payload < 0 || !ZVSdp_MapPayload(m, b.attrs, payload, &r) || r.mediaKind != ZV_MEDIA_AUDIO)
            continue;
        if (ZVCodec_GetCodecNumber(r) == codec) {
            if (record)
                *record = r;
            return true;
        }
    }
    return false;
}

// --- the four readers ---

int CZVSIPAPICC::ParseOfferAudioSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                                    int* direction, const ZVCodecInfo* current)
{
    static const ReaderTexts kTexts = {
        "CALL ID:%d, the offer has no audio medium",
        "Error: Unable to obtain audio RTP port information from incoming INVITE",
        "Error: Unable to obtain audio RTP address information from incoming INVITE",
    };
    if (!m || !address || addressSize == 0 || !port || !codec || !direction)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    RemoteStream s;
    if (!ReadStream(*this, *m, false, kTexts, addressSize, &s))
        return 0;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CALL ID:%d, the remote audio RTP address is %s:%d", GetCallID(), s.address,
          (int)s.port);

    Candidate c[ZV_SIP_IE_MAX_VALUES];
    const int n = Candidates(*this, *m, s.block, "INVITE Audio Playload is %s", c, false);
    if (n == 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain Audio RTP codecs from incoming INVITE");
        return 0;
    }
    const int chosen = ChooseAudio(c, n, m_forcedCodec, current, ZVSdp_PreferredAudio(GetSIPServer()));
    if (chosen < 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Codec is not in prefered list: Unable to answer incoming call");
        return 0;
    }
    const int ptime = TakeStream(*this, *m, s, c[chosen].record, address, addressSize, port, codec, direction);
    if (ptime > 0)
        m_packetTime = ptime;
    return 1;
}

int CZVSIPAPICC::ParseAnswerAudioSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                                     int* direction, const ZVCodecInfo* current)
{
    static const ReaderTexts kTexts = {
        "CALL ID:%d, the answer has no audio medium",
        "Cannot get remote RTP port from OK.",
        "Cannot get remote RTP address from OK.",
    };
    if (!m || !address || addressSize == 0 || !port || !codec || !direction)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    RemoteStream s;
    if (!ReadStream(*this, *m, false, kTexts, addressSize, &s))
        return 0;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "remote RTP address %s", s.address);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "remote RTP port %d", (int)s.port);

    const ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const bool byList = ZVSdp_Settings(server).usePreferCodecInOk != 0;
    Candidate c[ZV_SIP_IE_MAX_VALUES];
    int chosen;
    if (byList) {
        const int n = Candidates(*this, *m, s.block, "OK Playload is %s", c, false);
        if (n == 0) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain RTP codecs from incoming OK");
            return 0;
        }
        AnswerIlbcMode(*this, c, n, m_ilbc20OfferedPayload);
        chosen = ChooseAudio(c, n, m_forcedCodec, current, ZVSdp_PreferredAudio(server));
    } else {
        chosen = Candidates(*this, *m, s.block, "Response of INVITE Playload is %s", c, true) > 0 ? 0 : -1;
        if (chosen == 0)
            AnswerIlbcMode(*this, c, 1, m_ilbc20OfferedPayload);
    }
    if (chosen < 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Codec is not in prefered list: Unable to answer incoming call");
        return 0;
    }
    const int ptime = TakeStream(*this, *m, s, c[chosen].record, address, addressSize, port, codec, direction);
    if (ptime > 0)
        m_packetTime = ptime;
    return 1;
}

int CZVSIPAPICC::ParseOfferVideoSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                                    int* direction)
{
    static const ReaderTexts kTexts = {
        nullptr,
        "Error: Unable to obtain Video RTP port information from incoming INVITE",
        "Error: Unable to obtain Video RTP address information from incoming INVITE",
    };
    if (!m || !address || addressSize == 0 || !port || !codec || !direction)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    RemoteStream s;
    if (!ReadStream(*this, *m, true, kTexts, addressSize, &s))
        return 0;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CALL ID:%d, the remote video RTP address is %s:%d", GetCallID(), s.address,
          (int)s.port);

    Candidate c[ZV_SIP_IE_MAX_VALUES];
    const int n = Candidates(*this, *m, s.block, "INVITE Video Playload is %s", c, false);
    if (n == 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain Video RTP codecs from incoming INVITE");
        return 0;
    }
    const int chosen = ChooseByList(c, n, ZVSdp_PreferredVideo(GetSIPServer()));
    if (chosen < 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Video Codec is not in prefered list.");
        return 0;
    }
    TakeStream(*this, *m, s, c[chosen].record, address, addressSize, port, codec, direction);
    return 1;
}

int CZVSIPAPICC::ParseAnswerVideoSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                                     int* direction)
{
    static const ReaderTexts kTexts = {
        nullptr,
        "Cannot get remote Video RTP port from OK.",
        "Cannot get remote Video RTP address from OK.",
    };
    if (!m || !address || addressSize == 0 || !port || !codec || !direction)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    RemoteStream s;
    if (!ReadStream(*this, *m, true, kTexts, addressSize, &s))
        return 0;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "remote Video RTP address %s", s.address);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "remote Video RTP port %d", (int)s.port);

    const ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const bool byList = ZVSdp_Settings(server).usePreferCodecInOk != 0;
    Candidate c[ZV_SIP_IE_MAX_VALUES];
    const char* logFormat = byList ? "OK Video Playload is %s" : "Response of INVITE Video Playload is %s";
    const int n = Candidates(*this, *m, s.block, logFormat, c, !byList);
    if (n == 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain RTP video codecs from incoming OK");
        return 0;
    }
    const int chosen = byList ? ChooseByList(c, n, ZVSdp_PreferredVideo(server)) : 0;
    if (chosen < 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Video codec is not in prefered list: Unable to answer incoming call");
        return 0;
    }
    TakeStream(*this, *m, s, c[chosen].record, address, addressSize, port, codec, direction);
    return 1;
}

bool CZVSIPAPICC::AcceptsCodec(int codec, ZVCodecInfo* record)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_subState != ZV_SIPSUB_INVITE_TRYING_SENT && m_subState != ZV_SIPSUB_INVITE_RINGING_SENT)
        return true;
    return m_pending && ZVSdp_FindAudioCodec(*m_pending, codec, record);
}
