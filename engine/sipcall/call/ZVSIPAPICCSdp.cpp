// The call's own SDP: its codec records, the rtpmap and fmtp lines of each codec, the offer and
// answer elements, the responses that carry them, the answer a linked call forwards from its
// peer, and the next hop of the call's requests.
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZVCodec.h"
#include "ZVConfig.h"
#include "ZVSDPLines.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPAccount.h"
#include "ZVSIPChannel.h"
#include "ZVSIPDestination.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVUDPSwitch.h"

namespace {

constexpr int kLineLen = 64;

// The telephone events the DTMF control sends and reads: the digits, *, #, A to D, and flash.
constexpr int kMaxOwnEvent = 16;
constexpr const char* kOwnEvents = "0-16";
// The clock rate of every audio codec the engine has, and so of its telephone events.
constexpr long kAudioClockRate = 8000;

// The clock rate of an rtpmap value "<n> telephone-event/<rate>[/<channels>]", -1 when it names
// none.
long TelephoneEventRate(const char* rtpmap)
{
    const char* name = strcasestr(rtpmap, "telephone-event/");
    if (!name)
        return -1;
    const char* p = name + strlen("telephone-event/");
    if (*p < '0' || *p > '9')
        return -1;
    long rate = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if ((rate = rate * 10 + (*p - '0')) > 10000000)
            return -1;
    return rate;
}

// The events of an fmtp value ("0-15,66,70") that the engine sends and reads, written as ranges
// ("0-15"); "" when none of them is ours. No list at all means 0-15 (RFC 4733 section 2.4.1), and
// so does a list without one readable item. Items outside 0-255 or not numbers are passed over.
void NarrowEvents(const char* list, char* out, size_t size)
{
    bool ours[kMaxOwnEvent + 1] = {};
    bool readable = false;
    for (const char* p = list; p && *p;) {
        while (*p == ' ' || *p == ',')
            p++;
        char* end = nullptr;
        if (*p < '0' || *p > '9') {
            while (*p && *p != ',')
                p++;
            continue;
        }
        long first = strtol(p, &end, 10), last = first;
        p = end;
        if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
            last = strtol(p + 1, &end, 10);
            p = end;
        }
        while (*p == ' ')
            p++;
        if (*p && *p != ',') {
            while (*p && *p != ',')
                p++;
            continue;
        }
        if (first > last || last > 255)
            continue;
        readable = true;
        for (long e = first; e <= last && e <= kMaxOwnEvent; e++)
            ours[e] = true;
    }
    if (!readable)
        for (int e = 0; e <= 15; e++)
            ours[e] = true;
    size_t used = 0;
    out[0] = '\0';
    for (int e = 0; e <= kMaxOwnEvent; e++) {
        if (!ours[e] || (e > 0 && ours[e - 1]))
            continue;
        int last = e;
        while (last < kMaxOwnEvent && ours[last + 1])
            last++;
        char item[32];
        if (last == e)
            snprintf(item, sizeof(item), "%s%d", used ? "," : "", e);
        else
            snprintf(item, sizeof(item), "%s%d-%d", used ? "," : "", e, last);
        if (used + strlen(item) + 1 > size)
            break;
        memcpy(out + used, item, strlen(item) + 1);
        used += strlen(item);
    }
}

// The value of the fmtp line of payload, past "fmtp:<n> "; null when there is none.
const char* FmtpValue(const sip_msg& m, int payload)
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
        const char* v = m.GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
        if (!sdp_AttrMatchesPayload(v, "fmtp:", payload))
            continue;
        const char* p = v + strlen("fmtp:");
        while (*p == ' ')
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        while (*p == ' ')
            p++;
        return p;
    }
    return nullptr;
}

// Another rtpmap line of the message gives the payload number an encoding other than telephone
// events.
bool NamesOtherEncoding(const sip_msg& m, int payload)
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
        const char* v = m.GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
        if (sdp_ParseRtpmapPayload(v) == payload && !strcasestr(v, "telephone-event"))
            return true;
    }
    return false;
}

// The lines of one codec: by codec number, printing `payload`. 0 when the table has no row.
int CodecLineTexts(int codec, int payload, bool answer, uint32_t bitRate, char (&lines)[2][kLineLen])
{
    const int pt = answer ? payload : codec;
    auto one = [&](int n, const char* format, int value) { snprintf(lines[n], kLineLen, format, value); };
    switch (codec) {
    case 0:
        one(0, "rtpmap:%d PCMU/8000", pt);
        return 1;
    case 3:
        one(0, "rtpmap:%d GSM/8000", pt);
        return 1;
    case 4:
        one(0, "rtpmap:%d g723/8000", pt);
        one(1, answer && bitRate != 6300 ? "fmtp:%d bitrate=5.3" : "fmtp:%d bitrate=6.3", pt);
        return 2;
    case 8:
        one(0, "rtpmap:%d PCMA/8000", pt);
        return 1;
    case 18:
        // Our G.729 sends no comfort-noise frames: every answer says so, not only the offers.
        one(0, "rtpmap:%d g729/8000", pt);
        one(1, "fmtp:%d annexb=no", pt);
        return 2;
    case 2:
    case ZV_CODEC_G726_16:
    case ZV_CODEC_G726_24:
    case ZV_CODEC_G726_32:
    case ZV_CODEC_G726_40: {
        // Offers name G.726 by 98 alone; answers take whatever number the peer gave it.
        if (!answer && codec != ZV_CODEC_G726_32)
            return 0;
        const int rate = codec == ZV_CODEC_G726_16   ? 16
                         : codec == ZV_CODEC_G726_24 ? 24
                         : codec == ZV_CODEC_G726_40 ? 40
                                                     : 32;
        snprintf(lines[0], kLineLen, "rtpmap:%d G726-%d/8000", pt, rate);
        return 1;
    }
    case ZV_CODEC_SPEEX:
        one(0, "rtpmap:%d speex/8000", pt);
        return 1;
    case ZV_CODEC_ILBC_20:
        one(0, "rtpmap:%d iLBC/8000", pt);
        one(1, "fmtp:%d mode=20", pt);
        return 2;
    case ZV_CODEC_ILBC_30:
        // An offer without a mode means 30 ms; an answer says so, as a peer that offered none
        // may take an answer without one for its own default.
        one(0, "rtpmap:%d iLBC/8000", pt);
        if (!answer)
            return 1;
        one(1, "fmtp:%d mode=30", pt);
        return 2;
    case ZV_CODEC_AMR:
        // Our AMR payloads are octet-aligned; without the parameter a peer reads them as
        // bandwidth-efficient.
        one(0, "rtpmap:%d AMR/8000", pt);
        one(1, "fmtp:%d octet-align=1", pt);
        return 2;
    default:
        return 0;
    }
}

int FreeAttributeSlots(const sip_msg* m)
{
    return ZV_SIP_IE_MAX_VALUES - m->CountIEValues(ZV_IE_SDP_MEDIA_ATTR_RTPMAP);
}

int AppendAttribute(sip_msg* m, const char* text)
{
    const int next = m->CountIEValues(ZV_IE_SDP_MEDIA_ATTR_RTPMAP);
    if (next >= ZV_SIP_IE_MAX_VALUES)
        return ZV_SIP_ERR_NO_SLOT;
    return m->AddIE(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, next, text);
}

// The two telephone-event lines of payload (none for -1), with the events of the fmtp line.
int AddTelephoneEventLines(sip_msg* m, int payload, const char* events)
{
    if (payload < 0)
        return 0;
    char line[kLineLen];
    snprintf(line, sizeof(line), "rtpmap:%d telephone-event/8000", payload);
    int r = AppendAttribute(m, line);
    snprintf(line, sizeof(line), "fmtp:%d %s", payload, events && *events ? events : kOwnEvents);
    return r | AppendAttribute(m, line);
}

const char* DirectionText(int direction)
{
    switch (direction) {
    case ZV_DIR_SENDONLY:
        return "sendonly";
    case ZV_DIR_RECVONLY:
        return "recvonly";
    case ZV_DIR_INACTIVE:
        return "inactive";
    default:
        return "sendrecv";
    }
}

// What follows the codec lines of our SDP: telephone events, silence suppression, packet time
// and direction.
int AddTrailingLines(sip_msg* m, int dtmfPayload, const char* events, int vad, const char* ptime, int direction)
{
    int r = AddTelephoneEventLines(m, dtmfPayload, events);
    if (vad)
        r |= AppendAttribute(m, "silenceSupp:on");
    r |= AppendAttribute(m, ptime);
    return r | AppendAttribute(m, DirectionText(direction));
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The values of an attribute element that pass keep, packed from index 0 again (the writer
// stops at the first missing index).
template <class Keep>
void FilterAttributes(sip_msg* m, uint32_t type, Keep keep)
{
    std::vector<std::string> kept;
    bool dropped = false;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m->HasIEValue(type, i); i++) {
        const char* v = m->GetIEValue(type, i);
        if (keep(v))
            kept.emplace_back(v);
        else
            dropped = true;
    }
    if (!dropped)
        return;
    m->RemoveIE(type, 0);
    for (size_t i = 0; i < kept.size(); i++)
        m->AddIE(type, (int)i, kept[i].c_str());
}

}  // namespace

UDPItem_t* CZVSIPAPICC::GetSwitchItem() const
{
    auto* channel = dynamic_cast<CZVSIPAPIChan*>(m_ownerChannel);
    return channel && channel->m_switchGroup ? channel->GetSwitchItem() : nullptr;
}

void CZVSIPAPICC::SetDefaultCodecParams()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVCodec_SetDefaultAudioInfo(m_audioCodec);
    ZVCodec_SetDefaultVideoInfo(m_videoCodec);
}

int CZVSIPAPICC::GetAudioCodec()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return ZVCodec_GetCodecNumber(m_audioCodec);
}

int CZVSIPAPICC::GetVideoCodec()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return ZVCodec_GetCodecNumber(m_videoCodec);
}

void CZVSIPAPICC::SetAudioCodecNumber(int codec)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::SetAudioCodec %d", codec);
    // A codec the engine cannot run would leave offers without a format and refuse every call.
    if (codec >= 0 && !ZVCodec_IsAvailable(codec)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "Codec %d is not available; the preferred list is used", codec);
        codec = -1;
    }
    m_forcedCodec = codec < 0 ? -1 : codec;
}

bool CZVSIPAPICC::AddCodecLines(sip_msg* m, int codecNumber, int payloadNumber, bool answer, uint32_t bitRate)
{
    if (!m)
        return false;
    char lines[2][kLineLen];
    const int n = CodecLineTexts(codecNumber, payloadNumber, answer, bitRate, lines);
    if (n == 0)
        return false;
    if (FreeAttributeSlots(m) < n) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "SDP: no room for the lines of codec %d", codecNumber);
        return false;
    }
    for (int i = 0; i < n; i++)
        if (AppendAttribute(m, lines[i]) != ZV_SIP_OK)
            return false;
    return true;
}

void CZVSIPAPICC::NextSDPVersion()
{
    if (!m_sdpSessionId[0]) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm parts;
        localtime_r(&now.tv_sec, &parts);
        char seconds[8];
        snprintf(seconds, sizeof(seconds), "%02d", parts.tm_sec);
        snprintf(m_sdpSessionId, sizeof(m_sdpSessionId), "%.2s", seconds);
        m_sdpVersion = (unsigned short)(now.tv_nsec / 1000000);
    }
    m_sdpVersion++;
    snprintf(m_sdpSessionVersion, sizeof(m_sdpSessionVersion), "%03hu", m_sdpVersion);
}

int CZVSIPAPICC::AddSDPElements(sip_msg* m, int direction, bool offer)
{
    if (!m)
        return ZV_SIP_ERR_NULL_HANDLE;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(server);
    NextSDPVersion();

    char sessionName[256];
    ZVStrCopyN(sessionName, sizeof(sessionName),
               CZVCfgInterface::GetString("zvsrv.sip.sdp.session.name", "OSTRELL_SIP_SDK"));
    sessionName[strcspn(sessionName, "\r\n")] = '\0';
    char port[16];
    snprintf(port, sizeof(port), "%d", (int)m_sdpMediaPort);

    int r = 0;
    auto put = [&](uint32_t type, const char* text) {
        if (r == 0)
            r = m->PutIE(type, 0, text);
    };
    put(ZV_IE_SDP_VERSION, "0");
    put(ZV_IE_SDP_OWNER_USERNAME, "-");
    put(ZV_IE_SDP_OWNER_SESSION_ID, m_sdpSessionId);
    put(ZV_IE_SDP_OWNER_SESSION_VERSION, m_sdpSessionVersion);
    put(ZV_IE_SDP_OWNER_NETWORK_TYPE, "IN");
    put(ZV_IE_SDP_OWNER_ADDRESS_TYPE, "IP4");
    put(ZV_IE_SDP_OWNER_ADDRESS, m_sdpOriginAddress);
    if (sessionName[0])
        put(ZV_IE_SDP_SESSION_NAME, sessionName);
    put(ZV_IE_SDP_CONNECTION_NETWORK_TYPE, "IN");
    put(ZV_IE_SDP_CONNECTION_ADDRESS_TYPE, "IP4");
    put(ZV_IE_SDP_CONNECTION_ADDRESS, m_sdpConnectionAddress);
    put(ZV_IE_SDP_TIMESTAMP_START, "0");
    put(ZV_IE_SDP_TIMESTAMP_STOP, "0");
    put(ZV_IE_SDP_MEDIA_TYPE, "audio");
    put(ZV_IE_SDP_MEDIA_PORT, port);
    put(ZV_IE_SDP_MEDIA_TRANSPORT, "RTP/AVP");
    if (r != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: the SDP of CALL ID:%d cannot be written (%d)", GetCallID(), r);
        return r;
    }
    m->RemoveIE(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 0);
    m->RemoveIE(ZV_IE_SIP_PAYLOAD, 0);

    const bool dtmfLines = settings.dtmfMethod == 2 || settings.dtmfMethod == 3;
    if (offer) {
        if (dtmfLines && m_dtmfPayload < 0)
            SetDTMFPayload(settings.defaultDtmfPayload);
        // The lines after the codecs: telephone events, silence suppression, ptime, direction.
        const int trailing = (dtmfLines ? 2 : 0) + (settings.vadEnabled ? 1 : 0) + 2;
        const int* list = ZVSdp_PreferredAudio(server);
        const int forced[1] = {m_forcedCodec};
        const int* codecs = m_forcedCodec >= 0 ? forced : list;
        const int count = m_forcedCodec >= 0 ? 1 : ZVSIPAPI::CZVSIPServer::kMaxCodecs;
        std::vector<int> written;
        m_ilbc20OfferedPayload = -1;
        for (int i = 0; i < count && codecs[i] >= 0; i++) {
            const int codec = codecs[i];
            char lines[2][kLineLen];
            const int n = CodecLineTexts(codec, codec, false, 0, lines);
            bool repeated = false;
            for (int w : written)
                repeated = repeated || w == codec;
            if (n == 0 || repeated || !ZVCodec_IsAvailable(codec))
                continue;
            if (dtmfLines && codec == m_dtmfPayload) {
                LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "Codec %d is not offered: telephone events use its payload number",
                      codec);
                continue;
            }
            if (FreeAttributeSlots(m) < n + trailing) {
                LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "SDP offer: codecs from list position %d on are left out (no room)",
                      i);
                break;
            }
            if (AddCodecLines(m, codec, codec, false, 0)) {
                written.push_back(codec);
                if (codec == ZV_CODEC_ILBC_20)
                    m_ilbc20OfferedPayload = codec;
            }
        }
        if (written.empty()) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: no codec of the preferred list can be offered");
            return -1;
        }
        return r | AddTrailingLines(m, dtmfLines ? m_dtmfPayload : -1, kOwnEvents, settings.vadEnabled, "ptime:20",
                                    direction);
    }

    const int codec = ZVCodec_GetCodecNumber(m_audioCodec);
    if (!AddCodecLines(m, codec, (int)m_audioCodec.payloadType, true, m_audioCodec.bitRate)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: codec %d cannot be written into an SDP answer", codec);
        return -1;
    }
    // A packet holds at least one frame: 30 ms for iLBC's 30 ms mode and for G.723.1.
    const bool thirty = m_audioCodec.codecType == ZV_CODEC_ILBC_30 ||
                        (m_audioCodec.codecType == 0 && m_audioCodec.payloadType == ZV_PT_G723);
    const char* ptime = thirty ? "ptime:30" : "ptime:20";
    return r | AddTrailingLines(m, dtmfLines ? m_dtmfPayload : -1, m_dtmfEvents, settings.vadEnabled, ptime,
                                direction);
}

int CZVSIPAPICC::SendCallResponse(sip_msg* request, int code, const char* reason, const char* viaAddress,
                                  const char* callId, const char* to, const char* from, const char* contact,
                                  int withSDP, int direction)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!group) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: no SIP stack; the %d of CALL ID:%d is not sent", code, GetCallID());
        return -1;
    }
    sip_msg* m = nullptr;
    int r = group->AllocMessage(&m);
    if (r != 0 || !m)
        return r != 0 ? r : ZV_SIP_ERR_NO_MEMORY;

    char text[16];
    snprintf(text, sizeof(text), "%d", code);
    r |= group->AddIE(m, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, text);
    auto add = [&](uint32_t type, const char* value) {
        if (value && *value)
            r |= group->AddIE(m, type, 0, value);
    };
    add(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, reason);
    add(ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, "SIP/2.0");
    add(ZV_IE_SIP_USER_AGENT, group->GetUserAgent());
    add(ZV_IE_SIP_MAX_FORWARDS, "70");
    add(ZV_IE_SIP_VIA_PROTOCOL, "SIP/2.0/UDP");
    add(ZV_IE_SIP_VIA_ADDRESS, viaAddress);
    add(ZV_IE_SIP_TO, to);
    add(ZV_IE_SIP_FROM, from);
    add(ZV_IE_SIP_CALLID, callId);
    add(ZV_IE_SIP_CONTACT, contact);
    if (request) {
        // The request's whole Via set (branch, rport) with our Via address on top: without it a
        // response the stack cannot match to a transaction would reach the peer unmatchable.
        if (request->HasIEValue(ZV_IE_SIP_VIA_ADDRESS, 0)) {
            m->CopyViaSet(*request);
            if (viaAddress && *viaAddress)
                m->PutIE(ZV_IE_SIP_VIA_ADDRESS, 0, viaAddress);
        }
        if (code != 100)
            sip_CopyRecordRoute(request, m, false);
        // The answer stays whole even when the stack's dialog has gone.
        for (uint32_t type : {ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO_TAG})
            if (request->HasIEValue(type, 0) && !m->HasIEValue(type, 0))
                m->PutIE(type, 0, request->GetIEValue(type, 0));
    }
    if (withSDP && r == 0)
        r |= AddSDPElements(m, direction, direction == ZV_SDP_OFFER);

    // Some PBX phones want the answer at their Contact; only a Contact on the very host the
    // request came from is followed, so that a message cannot send our answers elsewhere.
    char host[kHostLen] = "";
    WORD port = 0;
    const char* agent = request ? request->GetIEValue(ZV_IE_SIP_USER_AGENT, 0) : "";
    if (request && (StartsWith(agent, "Cisco-CP") || StartsWith(agent, "OmiPCX Enterprise"))) {
        std::string contactHost;
        uint16_t contactPort = 0;
        const std::string uri = sip_ContactURI(request->GetIEValue(ZV_IE_SIP_CONTACT, 0));
        if (sip_SplitTarget(uri.c_str(), &contactHost, &contactPort) == 0 && request->src_ip != 0 &&
            strcmp(contactHost.c_str(), ZVInetNtoa(request->src_ip)) == 0) {
            ZVStrCopyN(host, sizeof(host), contactHost.c_str());
            port = contactPort ? contactPort : 5060;
        } else {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 4,
                  "The Contact of %s is not where the request came from; the answer goes to its source", agent);
        }
    }
    if (!host[0] && GetRemoteIP()[0]) {
        ZVStrCopyN(host, sizeof(host), GetRemoteIP());
        port = GetRemotePort() ? GetRemotePort() : 5060;
    }
    if (r == 0)
        r = group->SendMessage(m, host[0] ? host : nullptr, port, (uint32_t)GetCallID());
    else
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: the %d of CALL ID:%d cannot be built (%d)", code, GetCallID(), r);
    group->FreeMessage(m);
    return r;
}

int CZVSIPAPICC::GetTelephoneEventPayload(sip_msg* message, char* events, size_t eventsSize)
{
    if (events && eventsSize > 0)
        snprintf(events, eventsSize, "%s", kOwnEvents);
    m_dtmfUnusable = 0;
    if (message) {
        char otherRates[64] = "";
        size_t otherUsed = 0;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && message->HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
            const char* v = message->GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
            if (!strcasestr(v, "telephone-event"))
                continue;
            // Events go with the clock of the audio they belong to (RFC 4733 section 2.1): a line of
            // another rate is another format, whatever its number.
            const long rate = TelephoneEventRate(v);
            if (rate != kAudioClockRate) {
                char text[16] = "?";
                if (rate >= 0)
                    snprintf(text, sizeof(text), "%ld", rate);
                if (otherUsed + strlen(text) + 2 < sizeof(otherRates))
                    otherUsed += (size_t)snprintf(otherRates + otherUsed, sizeof(otherRates) - otherUsed, "%s%s",
                                                  otherUsed ? "," : "", text);
                continue;
            }
            const int payload = sdp_ParseRtpmapPayload(v);
            // Only a dynamic type of its own: a peer naming its audio type would have every audio
            // packet taken for a telephone event.
            if (payload < 96 || payload > 127 || NamesOtherEncoding(*message, payload)) {
                LogEx(ZV_LOG_CAT_CALLCONTROL, 2,
                      "Telephone events of \"%.40s\" refused: not a dynamic type of their own", v);
                otherUsed = 0;
                break;
            }
            char narrowed[kDTMFEventsLen];
            NarrowEvents(FmtpValue(*message, payload), narrowed, sizeof(narrowed));
            if (!narrowed[0]) {
                LogEx(ZV_LOG_CAT_CALLCONTROL, 2,
                      "CALL ID:%d: telephone events %d name none of the events 0-16; digits go in-band",
                      GetCallID(), payload);
                m_dtmfUnusable = 1;
                return -1;
            }
            if (events && eventsSize > 0)
                snprintf(events, eventsSize, "%s", narrowed);
            return payload;
        }
        if (otherUsed > 0) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 2,
                  "CALL ID:%d: telephone events only at %s Hz, none at the audio's 8000 Hz; no telephone events, "
                  "digits go in-band",
                  GetCallID(), otherRates);
            m_dtmfUnusable = 1;
            return -1;
        }
    }
    // Method 3 sends RFC 2833 only where the peer took telephone events and falls back to tones
    // (and in-band detection) where it did not; method 2 always sends them, on the default payload.
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(GetSIPServer());
    return settings.dtmfMethod == 3 ? -1 : settings.defaultDtmfPayload;
}

void CZVSIPAPICC::SetDTMFPayload(int payload, const char* events)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (payload < -1 || payload > 127) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "DTMF payload %d is no RTP payload type; %d is kept", payload, m_dtmfPayload);
        return;
    }
    m_dtmfPayload = payload;
    snprintf(m_dtmfEvents, sizeof(m_dtmfEvents), "%s", events && *events ? events : kOwnEvents);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "DTMF payload changed to %d", payload);
    if (UDPItem_t* item = GetSwitchItem())
        ZVSwitchItemSetDTMF(item, payload);
}

int CZVSIPAPICC::BuildSDPAnswer(sip_msg* message)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    sip_msg* invite = m_pending;
    if (!group || !message || !invite || !invite->IsInvite()) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: CALL ID:%d has no pending INVITE to answer with its peer's SDP",
              GetCallID());
        return 0;
    }
    sip_msg* m = nullptr;
    if (group->AllocMessage(&m) != 0 || !m)
        return 0;
    if (m->Copy(*message) != ZV_SIP_OK) {
        group->FreeMessage(m);
        return 0;
    }
    // The peer leg's identity, routes and Via set make way for those of our INVITE.
    m->PutIE(ZV_IE_SIP_USER_AGENT, 0, group->GetUserAgent());
    m->PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    m->CopyViaSet(*invite);
    for (uint32_t type : {ZV_IE_SIP_TO, ZV_IE_SIP_FROM, ZV_IE_SIP_CALLID, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_CSEQ_NUMBER,
                          ZV_IE_SIP_CSEQ_METHOD})
        if (!m->CopyIEFrom(*invite, type, 0))
            m->RemoveIE(type, 0);
    m->RemoveIE(ZV_IE_SIP_TO_TAG, 0);
    m->RemoveIE(ZV_IE_SIP_ROUTE, 0);
    if (m_ownContact[0])
        m->PutIE(ZV_IE_SIP_CONTACT, 0, m_ownContact);
    else
        m->RemoveIE(ZV_IE_SIP_CONTACT, 0);
    sip_CopyRecordRoute(invite, m, false);

    const bool withSDP = m->FindIE(ZV_IE_SDP_VERSION) != nullptr;
    if (withSDP && GetSwitchItem()) {
        // The audio runs through our relay: the SDP names our address and port.
        char port[16];
        snprintf(port, sizeof(port), "%d", (int)m_publicRTPPort);
        m->RemoveIE(ZV_IE_SIP_CONTENT_LENGTH, 0);
        m->PutIE(ZV_IE_SDP_OWNER_ADDRESS, 0, m_publicRTPAddress);
        m->PutIE(ZV_IE_SDP_CONNECTION_NETWORK_TYPE, 0, "IN");
        m->PutIE(ZV_IE_SDP_CONNECTION_ADDRESS_TYPE, 0, "IP4");
        m->PutIE(ZV_IE_SDP_CONNECTION_ADDRESS, 0, m_publicRTPAddress);
        for (uint32_t type : {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, ZV_IE_SDP_CONNECTION_ADDRESS_TYPE,
                              ZV_IE_SDP_CONNECTION_ADDRESS})
            m->TruncateIE(type, ZV_SDP_MEDIA_CONNECTION_BASE);
        const int audio = sdp_FindMediaLine(*m, "audio");
        m->PutIE(ZV_IE_SDP_MEDIA_PORT, audio < 0 ? 0 : audio, port);
        auto noRtcp = [](const char* v) { return strstr(v, "rtcp:") == nullptr; };
        FilterAttributes(m, ZV_IE_SDP_MEDIA_ATTR_RTPMAP, noRtcp);
        FilterAttributes(m, ZV_IE_SDP_VIDEO_ATTR, noRtcp);
        for (uint32_t type = ZV_IE_SDP_MEDIA_BLOCK_ATTR; type <= ZV_IE_SDP_MEDIA_BLOCK_ATTR_LAST; type++)
            FilterAttributes(m, type, noRtcp);
    }
    int r = 0;
    if (withSDP && m_forcedCodec >= 0) {
        std::vector<std::string> kept;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m->HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
            const char* v = m->GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
            if (!StartsWith(v, "rtpmap:") && !StartsWith(v, "fmtp:"))
                kept.emplace_back(v);
        }
        m->RemoveIE(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 0);
        m->RemoveIE(ZV_IE_SIP_PAYLOAD, 0);
        // The forced codec under the number the caller's offer gave it, when it offered it.
        ZVCodecInfo offered;
        bool written = ZVSdp_FindAudioCodec(*invite, m_forcedCodec, &offered)
                           ? AddCodecLines(m, m_forcedCodec, (int)offered.payloadType, true, offered.bitRate)
                           : AddCodecLines(m, m_forcedCodec, m_forcedCodec, false, 0);
        if (!written)
            r = -1;
        const int method = ZVSdp_Settings(GetSIPServer()).dtmfMethod;
        if (r == 0 && (method == 2 || method == 3)) {
            char events[kDTMFEventsLen];
            SetDTMFPayload(GetTelephoneEventPayload(message, events, sizeof(events)), events);
            r |= AddTelephoneEventLines(m, m_dtmfPayload, m_dtmfEvents);
        }
        for (const std::string& v : kept)
            if (r == 0)
                r = AppendAttribute(m, v.c_str());
    }
    if (r == 0)
        r = group->SendMessage(m, nullptr, 0, (uint32_t)GetCallID());
    if (r != 0)
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: the answer of CALL ID:%d with its peer's SDP is not sent (%d)",
              GetCallID(), r);
    group->FreeMessage(m);
    return r == 0 ? 1 : 0;
}

void CZVSIPAPICC::SendRequestToNextHop(char* host, size_t hostSize, WORD* port)
{
    if (!host || hostSize == 0 || !port)
        return;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    host[0] = '\0';
    *port = 0;
    if (m_nextHopHost[0]) {
        ZVStrCopyN(host, hostSize, m_nextHopHost);
        *port = m_nextHopPort ? m_nextHopPort : 5060;
        return;
    }
    if (!m_account || m_account->IsEmpty() || m_sendWithoutProxy)
        return;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    if (sip_SplitTarget(m_account->proxy, &proxyHost, &proxyPort) != 0) {
        if (m_account->proxy[0])
            LogEx(ZV_LOG_CAT_CALLCONTROL, 2,
                  "The proxy \"%s\" of the call's account names no host; the request URI decides", m_account->proxy);
        return;
    }
    ZVStrCopyN(m_remoteSIPHost, sizeof(m_remoteSIPHost), proxyHost.c_str());
    m_remoteSIPPort = proxyPort ? proxyPort : 5060;
    ZVStrCopyN(host, hostSize, m_remoteSIPHost);
    *port = m_remoteSIPPort;
}
