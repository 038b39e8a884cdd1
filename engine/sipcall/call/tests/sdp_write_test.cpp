// The call's own SDP, word for word: offers from the forced codec or the preferred list, answers
// from the negotiated codec, with telephone events, silence suppression, packet time and
// direction; the origin version that grows with every SDP; the responses that carry them and
// where they go; the answer forwarded from a linked peer; the next hop of the call's requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVCallState.h"
#include "ZVCodec.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAccount.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPServer.h"
#include "ZVUDPSwitch.h"
#include "sdp_test_util.h"
#include "sipcall_fixture.h"

using namespace sdp_test;

namespace {

// --- the SDP text of offers and answers ---

class SdpWriting : public SettingsServerFixture {
protected:
    // Runs after the test has put its settings in place, since the fixture builds the server and
    // the call from them. The fixed address and port let the expected texts be plain literals. The
    // null check keeps a failed start from crashing here.
    void Start()
    {
        SettingsServerFixture::Start();
        if (cc)
            cc->SetLocalRTP("192.0.2.20", 16400);
    }
    // The SDP text of the elements the call adds; "" when it refuses.
    std::string Sdp(int direction, bool offer)
    {
        // Each call builds a fresh message, so elements of an earlier SDP cannot leak into the
        // next text. Every successful call also moves the call's origin version on by one.
        sip_msg m;
        if (cc->AddSDPElements(&m, direction, offer) != 0)
            return "";
        ZVAPI::CString out;
        EXPECT_EQ(m.EncodeSDP(out), 0);
        return out.c_str();
    }
    // The session part of the SDP just written.
    std::string Head(const char* name = "OSTRELL_SIP_SDK") const
    {
        // Id and version are read back from the call, so this must run after Sdp(): called before
        // it, the version would be one behind the text it is compared with. The name has to match
        // the session name setting in force.
        return std::string("v=0\r\no=- ") + cc->GetSDPSessionId() + " " + cc->GetSDPSessionVersion() +
               " IN IP4 192.0.2.20\r\ns=" + name + "\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";
    }
};

// One offer: the settings to apply before the start, the codec to force afterwards, and the
// expected text from the m= line to the end. A forced value of -1 leaves the choice to the
// preferred list.
struct OfferCase {
    const char* name;
    const char* preferred;
    int forced;
    const char* dtmfMethod;
    const char* vad;
    const char* dtmfPayload;
    int direction;
    const char* media;
};

// Formats follow the order of the preferred list, with the telephone-event number last, and only
// for DTMF methods 2 and 3. For "105,98,96,0,0" the 96 is dropped because G.726 is offered by 98
// alone, and the second 0 because it repeats, which leaves "105 98 0". The silence suppression
// line stands between the codec lines and a=ptime.
const OfferCase kOffers[] = {
    {"the default list", "102,104,103,3,0,8", -1, "3", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 102 104 103 3 0 8 101\r\na=rtpmap:102 speex/8000\r\na=rtpmap:104 iLBC/8000\r\na=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\na=rtpmap:3 GSM/8000\r\na=rtpmap:0 PCMU/8000\r\n"
     "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"list 0,8 with DTMF method 2", "0,8", -1, "2", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
     "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"list 18,0 with DTMF by INFO", "18,0", -1, "1", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 18 0\r\na=rtpmap:18 g729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:0 PCMU/8000\r\n"
     "a=ptime:20\r\na=sendrecv\r\n"},
    {"forced codec over the list", "102,104,103,3,0,8", 8, "3", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
     "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"silence suppression", "0", -1, "1", "1", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=silenceSupp:on\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"G.723.1 through libavcodec", "4,0", -1, "1", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 4 0\r\na=rtpmap:4 g723/8000\r\na=fmtp:4 bitrate=6.3\r\na=rtpmap:0 PCMU/8000\r\n"
     "a=ptime:20\r\na=sendrecv\r\n"},
    {"hold offer", "0", -1, "1", "0", "101", ZV_DIR_SENDONLY,
     "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendonly\r\n"},
    {"AMR octet-aligned, G.726 by 98 only, repeats once", "105,98,96,0,0", -1, "1", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 105 98 0\r\na=rtpmap:105 AMR/8000\r\na=fmtp:105 octet-align=1\r\n"
     "a=rtpmap:98 G726-32/8000\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"telephone events on speex's number leave speex out", "102,104,103,3,0,8", -1, "3", "0", "102", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 104 103 3 0 8 102\r\na=rtpmap:104 iLBC/8000\r\na=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\na=rtpmap:3 GSM/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
     "a=rtpmap:102 telephone-event/8000\r\na=fmtp:102 0-16\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"a list of nothing is the default list", "", -1, "1", "0", "101", ZV_SDP_OFFER,
     "m=audio 16400 RTP/AVP 102 104 103 3 0 8\r\na=rtpmap:102 speex/8000\r\na=rtpmap:104 iLBC/8000\r\na=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\na=rtpmap:3 GSM/8000\r\na=rtpmap:0 PCMU/8000\r\n"
     "a=rtpmap:8 PCMA/8000\r\na=ptime:20\r\na=sendrecv\r\n"},
};

TEST_F(SdpWriting, OfferTexts)
{
    for (const OfferCase& c : kOffers) {
        SCOPED_TRACE(c.name);
        // Each row sets all four values before Start(), so nothing carries over from the row
        // before it.
        settings.Set("zvsrv.sip.prefered.codec", c.preferred);
        settings.Set("zvsrv.sip.dtmf.method", c.dtmfMethod);
        settings.Set("zvsrv.sip.vad.enabled", c.vad);
        settings.Set("zvsrv.sip.default.dtmf.payload", c.dtmfPayload);
        Start();
        // The forced codec is state of the call and not a setting, so it is set after Start() has
        // provided the call.
        cc->SetAudioCodecNumber(c.forced);
        const std::string text = Sdp(c.direction, true);
        // The text was taken before Head() is called, so the version in Head() is the one this
        // text was written with.
        EXPECT_EQ(text, Head() + c.media);
    }
}

TEST_F(SdpWriting, OfferOfNothingWeCanRunIsRefused)
{
    // 96 and 99 are G.726 variants that can be answered when a peer offers them but are not put
    // into our own offers. A list of these two therefore leaves nothing to offer, and the call
    // refuses instead of falling back to the default list as it does for an empty one.
    settings.Set("zvsrv.sip.prefered.codec", "96,99");
    Start();
    LogCapture log;
    sip_msg m;
    EXPECT_EQ(cc->AddSDPElements(&m, ZV_SDP_OFFER, true), -1);
    EXPECT_EQ(log.Count("Error: no codec of the preferred list can be offered"), 1);

    // Nor can a codec without a coder be forced: the list stays in charge.
    cc->SetAudioCodecNumber(9);
    // The refused number leaves the forced codec at -1, the value for none. Accepting 18 right
    // afterwards shows that the refusal depends on the codec and not on the state of the call.
    EXPECT_EQ(cc->GetForcedCodec(), -1);
    cc->SetAudioCodecNumber(18);
    EXPECT_EQ(cc->GetForcedCodec(), 18);
}

// One answer: payload and format describe the codec as the peer named it, and the rest is the
// state of the call and its settings. There is no preferred list here, because an answer is
// written from the codec record alone.
struct AnswerCase {
    const char* name;
    int payload;
    const char* format;  // rtpmap and fmtp text of the peer's payload
    // -1 stands for no telephone events. A valid number is still left out of the answer when the
    // DTMF method is 1, as in the row that gives 101 but expects only format 8.
    int dtmfPayload;
    const char* dtmfMethod;
    const char* vad;
    int direction;
    const char* media;
};

// An answer names one codec under the number the peer chose, so speex appears here as 110 although
// our own offers call it 102. Packet time follows the negotiated frame: iLBC with mode=30 and
// G.723.1 give a=ptime:30, while an offer that lists G.723.1 says 20. The bit rate of G.723.1 is
// repeated from the peer's fmtp, as in 5.3.
const AnswerCase kAnswers[] = {
    {"PCMU with telephone events", 0, "", 101, "3", "0", ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
     "a=ptime:20\r\na=sendrecv\r\n"},
    {"G.729 says annexb=no in answers too", 18, "", -1, "3", "0", ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 18\r\na=rtpmap:18 g729/8000\r\na=fmtp:18 annexb=no\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"iLBC 30 ms under the peer's number", 97, "rtpmap:97 iLBC/8000\r\nfmtp:97 mode=30\r\n", -1, "1", "0",
     ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=30\r\na=ptime:30\r\na=sendrecv\r\n"},
    {"G.726-24 under the peer's number, sendonly", 97, "rtpmap:97 G726-24/8000\r\n", -1, "1", "0", ZV_DIR_SENDONLY,
     "m=audio 16400 RTP/AVP 97\r\na=rtpmap:97 G726-24/8000\r\na=ptime:20\r\na=sendonly\r\n"},
    {"G.726-32 on static 2, recvonly", 2, "", -1, "1", "0", ZV_DIR_RECVONLY,
     "m=audio 16400 RTP/AVP 2\r\na=rtpmap:2 G726-32/8000\r\na=ptime:20\r\na=recvonly\r\n"},
    {"G.723.1 at 5.3 kbit/s, inactive", 4, "rtpmap:4 G723/8000\r\nfmtp:4 bitrate=5.3\r\n", -1, "1", "0",
     ZV_DIR_INACTIVE,
     "m=audio 16400 RTP/AVP 4\r\na=rtpmap:4 g723/8000\r\na=fmtp:4 bitrate=5.3\r\na=ptime:30\r\na=inactive\r\n"},
    {"AMR with silence suppression", 96, "rtpmap:96 AMR/8000\r\nfmtp:96 octet-align=1\r\n", -1, "1", "1",
     ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 96\r\na=rtpmap:96 AMR/8000\r\na=fmtp:96 octet-align=1\r\na=silenceSupp:on\r\n"
     "a=ptime:20\r\na=sendrecv\r\n"},
    {"DTMF by INFO writes no telephone events", 8, "", 101, "1", "0", ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=ptime:20\r\na=sendrecv\r\n"},
    {"speex with the peer's telephone-event number", 110, "rtpmap:110 speex/8000\r\n", 100, "2", "0",
     ZV_DIR_SENDRECV,
     "m=audio 16400 RTP/AVP 110 100\r\na=rtpmap:110 speex/8000\r\na=rtpmap:100 telephone-event/8000\r\n"
     "a=fmtp:100 0-16\r\na=ptime:20\r\na=sendrecv\r\n"},
};

TEST_F(SdpWriting, AnswerTexts)
{
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.name);
        settings.Set("zvsrv.sip.dtmf.method", c.dtmfMethod);
        settings.Set("zvsrv.sip.vad.enabled", c.vad);
        // A configured session name replaces the default one in the s= line, which is why Head()
        // is given the same name below.
        settings.Set("zvsrv.sip.sdp.session.name", "Front door");
        Start();
        ZVCodecInfo record;
        // Stands in for the negotiation: the peer's payload number and format lines become a codec
        // record, which is then stored in the call. It has to be in place before Sdp(), because
        // the answer is written from AudioInfo().
        sdp_ParseCodecFormat(c.payload, c.format, &record);
        cc->AudioInfo() = record;
        cc->SetDTMFPayload(c.dtmfPayload);
        const std::string text = Sdp(c.direction, false);
        EXPECT_EQ(text, Head("Front door") + c.media);
    }
}

// Follows one call through four SDPs. If the first version is 417, the next ones must be 418, 419
// and 420, under an unchanged session id.
TEST_F(SdpWriting, OriginVersionGrowsByOneWithEverySdp)
{
    Start();
    EXPECT_NE(Sdp(ZV_SDP_OFFER, true), "");
    const std::string id = cc->GetSDPSessionId();
    const int first = atoi(cc->GetSDPSessionVersion());
    EXPECT_EQ(id.size(), 2u);
    EXPECT_TRUE(isdigit((unsigned char)id[0]) && isdigit((unsigned char)id[1])) << id;
    // Short versions are padded with zeros, so 7 is written as 007. The value 1000 takes four
    // digits, hence the lower bound on the length and not an exact one.
    EXPECT_GE(strlen(cc->GetSDPSessionVersion()), 3u) << "three digits at least";
    // A millisecond count runs from 0 to 999, and one is added before the first SDP is written,
    // which gives 1 to 1000.
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 1000) << "a millisecond count, plus one";
    for (int k = 1; k <= 3; k++) {
        // Odd steps write answers and even steps write an offer, so the loop shows that both kinds
        // share one counter.
        const std::string text = Sdp(ZV_DIR_SENDRECV, k % 2 == 0);
        EXPECT_EQ(cc->GetSDPSessionId(), id);
        EXPECT_EQ(atoi(cc->GetSDPSessionVersion()), first + k);
        char origin[64];
        // The same zero padding as in the call is needed here, or versions below 100 would not be
        // found in the text.
        snprintf(origin, sizeof(origin), "o=- %s %03d IN IP4", id.c_str(), first + k);
        EXPECT_NE(text.find(origin), std::string::npos) << text;
    }
}

// Drives AddCodecLines directly, without a whole SDP around it. Codec and payload are separate
// arguments: the codec picks the row of the table, and the payload is the number written, as with
// iLBC at 20 ms under 98.
TEST_F(SdpWriting, CodecLinesOfTheTable)
{
    Start();
    struct Case {
        int codec, payload;
        bool answer;
        // Chooses the G.723.1 rate, where 6300 gives bitrate=6.3. With 0 the text is 6.3 as well.
        uint32_t bitRate;
        const char* lines;  // "" when the table has no row
    } cases[] = {
        {4, 4, false, 0, "rtpmap:4 g723/8000|fmtp:4 bitrate=6.3"},
        {4, 4, true, 6300, "rtpmap:4 g723/8000|fmtp:4 bitrate=6.3"},
        {ZV_CODEC_ILBC_20, 103, false, 0, "rtpmap:103 iLBC/8000|fmtp:103 mode=20"},
        {ZV_CODEC_ILBC_20, 98, true, 0, "rtpmap:98 iLBC/8000|fmtp:98 mode=20"},
        {ZV_CODEC_G726_16, 96, false, 0, ""},
        {ZV_CODEC_G726_40, 121, true, 0, "rtpmap:121 G726-40/8000"},
        {2, 2, false, 0, ""},
        {9, 9, true, 0, ""},
        {-1, -1, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        sip_msg m;
        const bool written = cc->AddCodecLines(&m, c.codec, c.payload, c.answer, c.bitRate);
        std::string lines;
        // rtpmap and fmtp lines are stored one after another under the same element, so counting
        // up to the first empty index collects both kinds in the order written. The "|" keeps
        // their boundary visible in the comparison.
        for (int i = 0; m.HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++)
            lines += (i ? "|" : "") + std::string(m.GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i));
        EXPECT_EQ(lines, c.lines);
        // The return value must agree with the text: true exactly when lines were added.
        EXPECT_EQ(written, c.lines[0] != '\0');
    }
    // Nineteen lines taken: a codec of two lines does not fit, and nothing of it is written.
    sip_msg full;
    for (int i = 0; i < 19; i++)
        full.AddIE(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i, "x-filler");
    // G.729 needs an rtpmap and an fmtp line, which would make 21. Writing only the first would
    // announce the codec without annexb=no, so the space is checked for both before either is
    // stored.
    EXPECT_FALSE(cc->AddCodecLines(&full, 18, 18, false, 0));
    EXPECT_EQ(full.CountIEValues(ZV_IE_SDP_MEDIA_ATTR_RTPMAP), 19);
    // PCMU needs a single line and still fits as the twentieth, so the refusal before it was about
    // space and not about the message.
    EXPECT_TRUE(cc->AddCodecLines(&full, 0, 0, false, 0));
    EXPECT_FALSE(cc->AddCodecLines(nullptr, 0, 0, false, 0));
}

// Covers how a codec record maps to a codec number and which values a call has before anything is
// negotiated: PCMU for audio and 34 for video.
TEST_F(SdpWriting, CodecNumbersAndDefaults)
{
    Start();
    EXPECT_EQ(cc->GetAudioCodec(), 0);
    EXPECT_EQ(cc->GetVideoCodec(), 34);
    sdp_ParseCodecFormat(97, "rtpmap:97 speex/8000\r\n", &cc->AudioInfo());
    // The payload number 97 belongs to the peer and says nothing about the codec by itself. The
    // name in the rtpmap decides, so the result is the speex identifier and not 97.
    EXPECT_EQ(cc->GetAudioCodec(), ZV_CODEC_SPEEX) << "a dynamic codec by its identifier";
    cc->SetDefaultCodecParams();
    EXPECT_EQ(cc->GetAudioCodec(), 0);
    // The defaults describe one PCMU frame and have to agree with each other: 8000 samples a
    // second for 20 ms are 160 samples, at 8 bits each 160 bytes, and 160 bytes every 20 ms are
    // 64000 bits a second.
    const ZVCodecInfo& a = cc->GetAudioInfo();
    EXPECT_EQ(a.mediaKind, ZV_MEDIA_AUDIO);
    EXPECT_EQ(a.clockRate, 8000u);
    EXPECT_EQ(a.bitRate, 64000u);
    EXPECT_EQ(a.frameBytes, 160);
    EXPECT_EQ(a.frameDuration, 20);
    EXPECT_EQ(a.bitsPerSample, 8);
    const ZVCodecInfo& v = cc->GetVideoInfo();
    EXPECT_EQ(v.mediaKind, ZV_MEDIA_VIDEO);
    EXPECT_EQ(v.payloadType, 34u);
    EXPECT_EQ(v.frameBytes, 2000);
    LogCapture log;
    cc->SetAudioCodecNumber(8);
    // The logged name is SetAudioCodec, which differs from the name of the method called. The test
    // matches the text of the log, so changing that text breaks it.
    EXPECT_EQ(log.Count("CZVSIPAPICC::SetAudioCodec 8"), 1);
}

// The number the peer names wins over the configured default: the offer says 101 and the setting
// 120, and 101 is returned.
TEST_F(SdpWriting, TelephoneEventPayloadOfAMessage)
{
    settings.Set("zvsrv.sip.default.dtmf.payload", "120");
    settings.Set("zvsrv.sip.dtmf.method", "2");
    Start();
    auto baresip = ParseMessage(InviteText(SdpFile("baresip-offer.sdp")));
    EXPECT_EQ(cc->GetTelephoneEventPayload(baresip.get()), 101);
    // Method 2 sends RFC 2833 whatever the peer said, on the default payload; method 3 falls back
    // to tones where the peer named no telephone event.
    auto none = ParseMessage(InviteText(SdpFile("offer-8-0.sdp")));
    EXPECT_EQ(cc->GetTelephoneEventPayload(none.get()), 120);
    // A null message is treated like one that names no telephone event, so under method 2 it also
    // yields the default.
    EXPECT_EQ(cc->GetTelephoneEventPayload(nullptr), 120);

    LogCapture log;
    // Accepted values run from -1, meaning none, to 127, the highest RTP payload type. 128 and -2
    // lie one step outside at each end. They are logged and leave the stored 96 as it was.
    cc->SetDTMFPayload(96);
    cc->SetDTMFPayload(128);
    cc->SetDTMFPayload(-2);
    EXPECT_EQ(cc->GetDTMFPayload(), 96);
    EXPECT_EQ(log.Count("DTMF payload changed to 96"), 1);
    EXPECT_EQ(log.Count("is no RTP payload type"), 2);
}

// Has the same messages and default payload as the test before it, and only the method differs.
// Where the peer named none, method 3 gives -1 and not 120.
TEST_F(SdpWriting, MethodThreeTakesNoTelephoneEventsWhereThePeerNamedNone)
{
    settings.Set("zvsrv.sip.default.dtmf.payload", "120");
    settings.Set("zvsrv.sip.dtmf.method", "3");
    Start();
    auto baresip = ParseMessage(InviteText(SdpFile("baresip-offer.sdp")));
    EXPECT_EQ(cc->GetTelephoneEventPayload(baresip.get()), 101);
    auto none = ParseMessage(InviteText(SdpFile("offer-8-0.sdp")));
    EXPECT_EQ(cc->GetTelephoneEventPayload(none.get()), -1);
}

// --- answers to offers, as the incoming call writes them ---

// The session part of a peer's offer, before its media lines.
std::string PeerOffer(const std::string& media)
{
    // The caller supplies the media lines with their own line ends. The text is only a session
    // description, so it can also serve as the body of a 200 when the peer is the one answering.
    return "v=0\r\no=- 7 7 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n" + media;
}

// Adds the negotiation step to SdpWriting: the codec and telephone events come out of a parsed
// INVITE and are not set by hand.
class SdpAnswering : public SdpWriting {
protected:
    // Our answer to the offer: telephone events and codec taken from it as an incoming call takes
    // them, "refused" when no codec of it can be answered.
    std::string AnswerTo(const std::string& offer)
    {
        auto invite = ParseMessage(InviteText(offer));
        char events[CZVSIPAPICC::kDTMFEventsLen];
        // The number and the peer's event list travel together: the first call fills the buffer
        // and the second stores both in the call. Without the list the answer would name our full
        // range and not the part the peer asked for.
        cc->SetDTMFPayload(cc->GetTelephoneEventPayload(invite.get(), events, sizeof(events)), events);
        char address[64];
        WORD port = 0;
        int direction = -1;
        ZVCodecInfo codec{};
        // Zero means that no codec of the offer is acceptable. The telephone-event payload has
        // been stored by then, so it is set even for an offer that ends as "refused".
        if (!cc->ParseOfferAudioSDP(invite.get(), address, sizeof(address), &port, &codec, &direction, nullptr))
            return "refused";
        // Sdp() writes an answer from this record, so storing it later would answer with the codec
        // the call held before.
        cc->AudioInfo() = codec;
        const std::string text = Sdp(direction, false);
        // The session part holds a version that changes with each SDP, so only the media part is
        // returned for comparison. A text without m= comes back whole and shows up in the failure
        // message.
        const size_t media = text.find("m=");
        return media == std::string::npos ? text : text.substr(media);
    }
};

// The offers are strings built at run time by SdpFile or PeerOffer, so the tables of this type are
// filled inside the test.
struct OfferAnswerCase {
    const char* name;
    const char* preferred;
    const char* dtmfMethod;
    std::string offer;
    const char* answer;  // from the m= line on
    int dtmfPayload;     // the call's telephone-event payload afterwards
};

TEST_F(SdpAnswering, TelephoneEventsByClockRateUnderTheOffersNumber)
{
    // Events are cut to our range of 0-16: "0-11, 16,32-40" becomes "0-11,16", and "32-40" leaves
    // nothing, which turns telephone events off. A missing or unreadable fmtp counts as 0-15 and
    // not as our 0-16. Method 2 gives up too when only another clock rate is offered, although it
    // uses the default number when the peer names no telephone event at all.
    const OfferAnswerCase cases[] = {
        {"a softphone's offer of three rates", "102,104,103,3,0,8", "3", SdpFile("offer-te-48000-16000-8000.sdp"),
         "m=audio 16400 RTP/AVP 98 101\r\na=rtpmap:98 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
         101},
        {"the same, 8000 in the middle, its events narrowed", "102,104,103,3,0,8", "3",
         SdpFile("offer-te-8000-middle.sdp"),
         "m=audio 16400 RTP/AVP 98 100\r\na=rtpmap:98 speex/8000\r\na=rtpmap:100 telephone-event/8000\r\n"
         "a=fmtp:100 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
         100},
        {"only 16000: no telephone events (method 3)", "0,8", "3", SdpFile("offer-te-16000-only.sdp"),
         "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n", -1},
        {"only 16000: no telephone events (method 2 either)", "0,8", "2", SdpFile("offer-te-16000-only.sdp"),
         "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n", -1},
        {"events 0-16 kept", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 110\r\na=rtpmap:110 telephone-event/8000\r\na=fmtp:110 0-16\r\n"),
         "m=audio 16400 RTP/AVP 0 110\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:110 telephone-event/8000\r\n"
         "a=fmtp:110 0-16\r\na=ptime:20\r\na=sendrecv\r\n",
         110},
        {"events beyond ours narrowed, a subset kept as given", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-11, 16,32-40\r\n"),
         "m=audio 16400 RTP/AVP 0 96\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 telephone-event/8000\r\n"
         "a=fmtp:96 0-11,16\r\na=ptime:20\r\na=sendrecv\r\n",
         96},
        {"no fmtp: 0-15", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 127\r\na=rtpmap:127 TELEPHONE-EVENT/8000/1\r\n"),
         "m=audio 16400 RTP/AVP 0 127\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:127 telephone-event/8000\r\n"
         "a=fmtp:127 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
         127},
        {"an fmtp of nothing readable: 0-15", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 x-y,300\r\n"),
         "m=audio 16400 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
         101},
        {"none of our events: in-band", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 32-40\r\n"),
         "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n", -1},
        {"a rate with no digits is no 8000", "0", "3",
         PeerOffer("m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/\r\n"),
         "m=audio 16400 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n", -1},
    };
    for (const OfferAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings.Set("zvsrv.sip.prefered.codec", c.preferred);
        settings.Set("zvsrv.sip.dtmf.method", c.dtmfMethod);
        Start();
        // A new capture for each row, made after Start(), keeps the count below to the messages of
        // this one answer.
        LogCapture log;
        EXPECT_EQ(AnswerTo(c.offer), c.answer);
        EXPECT_EQ(cc->GetDTMFPayload(), c.dtmfPayload);
        // Three signs of the same outcome have to agree: a payload of -1, the call's own flag, and
        // exactly one log line. With a usable payload the flag is false and nothing is logged.
        EXPECT_EQ(cc->TelephoneEventsUnusable(), c.dtmfPayload < 0);
        EXPECT_EQ(log.Count("digits go in-band"), c.dtmfPayload < 0 ? 1 : 0);
    }
}

TEST_F(SdpAnswering, OurOfferListsTelephoneEventsAt8000Only)
{
    settings.Set("zvsrv.sip.prefered.codec", "0");
    settings.Set("zvsrv.sip.default.dtmf.payload", "101");
    Start();
    // An offer after a call that answered narrowed events still offers all of ours.
    AnswerTo(PeerOffer("m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\n"));
    // Written by the same call that has just stored 0-11, so the narrowed list is still at hand.
    // An offer must not reuse it, or the next peer would be told of fewer events than we handle.
    const std::string offer = Sdp(ZV_SDP_OFFER, true);
    EXPECT_NE(offer.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"), std::string::npos) << offer;
    EXPECT_EQ(offer.find("telephone-event/16000"), std::string::npos) << offer;
    EXPECT_EQ(offer.find("telephone-event/48000"), std::string::npos) << offer;
}

// The preferred column holds our number and the offer mostly uses another one: speex is 102 in our
// list, arrives as 110 and is answered as 110. G.726-32 is 98 to us, yet it is matched under
// static 2 as well as under 112.
TEST_F(SdpAnswering, EveryCodecKeepsTheOffersPayloadNumber)
{
    const struct {
        const char* preferred;
        // Starts in the middle of the m= line and ends without a line break, because the test puts
        // the fixed text before and after it.
        const char* format;  // the offer's format list and lines, with telephone events on 120
        const char* answer;
    } cases[] = {
        {"0", "0 120\r\na=rtpmap:0 PCMU/8000", "0 120\r\na=rtpmap:0 PCMU/8000"},
        {"8", "8 120\r\na=rtpmap:8 PCMA/8000", "8 120\r\na=rtpmap:8 PCMA/8000"},
        {"3", "3 120\r\na=rtpmap:3 GSM/8000", "3 120\r\na=rtpmap:3 GSM/8000"},
        {"18", "18 120\r\na=rtpmap:18 G729/8000", "18 120\r\na=rtpmap:18 g729/8000\r\na=fmtp:18 annexb=no"},
        {"98", "2 120\r\na=rtpmap:2 G726-32/8000", "2 120\r\na=rtpmap:2 G726-32/8000"},
        {"98", "112 120\r\na=rtpmap:112 G726-32/8000", "112 120\r\na=rtpmap:112 G726-32/8000"},
        {"96", "113 120\r\na=rtpmap:113 G726-16/8000", "113 120\r\na=rtpmap:113 G726-16/8000"},
        {"97", "114 120\r\na=rtpmap:114 G726-24/8000", "114 120\r\na=rtpmap:114 G726-24/8000"},
        {"99", "115 120\r\na=rtpmap:115 G726-40/8000", "115 120\r\na=rtpmap:115 G726-40/8000"},
        {"102", "110 120\r\na=rtpmap:110 speex/8000", "110 120\r\na=rtpmap:110 speex/8000"},
        {"103", "111 120\r\na=rtpmap:111 iLBC/8000\r\na=fmtp:111 mode=20",
         "111 120\r\na=rtpmap:111 iLBC/8000\r\na=fmtp:111 mode=20"},
        {"105", "118 120\r\na=rtpmap:118 AMR/8000\r\na=fmtp:118 octet-align=1",
         "118 120\r\na=rtpmap:118 AMR/8000\r\na=fmtp:118 octet-align=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        settings.Set("zvsrv.sip.prefered.codec", c.preferred);
        Start();
        const std::string offer = PeerOffer(std::string("m=audio 40000 RTP/AVP ") + c.format +
                                            "\r\na=rtpmap:120 telephone-event/8000\r\na=fmtp:120 0-15\r\n");
        // All rows share this tail with a=ptime:20. That is why the iLBC row offers mode=20, as
        // mode=30 would be answered with a=ptime:30. The events 0-15 come back as offered.
        EXPECT_EQ(AnswerTo(offer), std::string("m=audio 16400 RTP/AVP ") + c.answer +
                                       "\r\na=rtpmap:120 telephone-event/8000\r\na=fmtp:120 0-15\r\na=ptime:20\r\n"
                                       "a=sendrecv\r\n");
    }
}

// In our own numbering 97 is G.726-24, but here the offer gives it to iLBC, so the codec is found
// by the rtpmap name. A missing mode is answered as 30 ms with mode=30 written out, so both sides
// work with the same frame size.
TEST_F(SdpAnswering, IlbcModeOfOurAnswer)
{
    const struct {
        const char* name;
        const char* fmtp;  // the offer's fmtp line for 97, "" for none
        const char* answer;
    } cases[] = {
        {"mode=20", "a=fmtp:97 mode=20\r\n",
         "m=audio 16400 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=20\r\na=ptime:20\r\na=sendrecv\r\n"},
        {"mode=30", "a=fmtp:97 mode=30\r\n",
         "m=audio 16400 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=30\r\na=ptime:30\r\na=sendrecv\r\n"},
        {"no mode: 30 ms, said", "",
         "m=audio 16400 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=30\r\na=ptime:30\r\na=sendrecv\r\n"},
    };
    // Method 1 keeps telephone-event lines out of the answers, so the rows differ only in what
    // concerns iLBC. It is the same for all of them and is set once before the loop.
    settings.Set("zvsrv.sip.dtmf.method", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        EXPECT_EQ(AnswerTo(PeerOffer(std::string("m=audio 40000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n") + c.fmtp)),
                  c.answer);
    }
}

TEST_F(SdpAnswering, IlbcModeOfThePeersAnswerToOurOffer)
{
    // Our default offer: 104 without a mode (30 ms), 103 with mode=20. Only where both sides say
    // 20 are the frames 20 ms.
    const struct {
        // The row called forced gets its single codec from a preferred list of one entry, not
        // through SetAudioCodecNumber.
        const char* name;
        const char* preferred;
        const char* lines;
        int codec;
        int payload;
        // Tells the two frame sizes apart: an iLBC frame of 20 ms has 38 bytes and one of 30 ms
        // has 50.
        int frameBytes;
    } cases[] = {
        {"20 to our 30", "102,104,103,3,0,8", "a=rtpmap:104 iLBC/8000\r\na=fmtp:104 mode=20\r\n", ZV_CODEC_ILBC_30,
         104, 50},
        {"30 to our 30", "102,104,103,3,0,8", "a=rtpmap:104 iLBC/8000\r\na=fmtp:104 mode=30\r\n", ZV_CODEC_ILBC_30,
         104, 50},
        {"none to our 30", "102,104,103,3,0,8", "a=rtpmap:104 iLBC/8000\r\n", ZV_CODEC_ILBC_30, 104, 50},
        {"20 to our 20", "102,104,103,3,0,8", "a=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\n", ZV_CODEC_ILBC_20,
         103, 38},
        {"30 to our 20", "102,104,103,3,0,8", "a=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=30\r\n", ZV_CODEC_ILBC_30,
         103, 50},
        {"none to our 20", "102,104,103,3,0,8", "a=rtpmap:103 iLBC/8000\r\n", ZV_CODEC_ILBC_30, 103, 50},
        {"20 to our forced 20", "103", "a=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\n", ZV_CODEC_ILBC_20, 103, 38},
        {"20 to a number we never offered", "0", "a=rtpmap:103 iLBC/8000\r\na=fmtp:103 mode=20\r\n", ZV_CODEC_ILBC_30,
         103, 50},
    };
    settings.Set("zvsrv.sip.dtmf.method", "1");
    // The setting switches between two ways of choosing a codec from the peer's answer. The iLBC
    // mode must come out the same in both, so the table runs twice.
    for (const bool byList : {false, true}) {
        settings.Set("zvsrv.sip.use.prefer.codec.in.ok", byList ? "1" : "0");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byList ? ", by the list" : ""));
            settings.Set("zvsrv.sip.prefered.codec", c.preferred);
            Start();
            // The offer has to be written first, because the frame size depends on what we
            // offered. A peer's mode=20 counts for 103, which we offered with mode=20, but not for
            // 104, which we offered without a mode.
            ASSERT_NE(Sdp(ZV_SDP_OFFER, true), "");
            char formats[16];
            snprintf(formats, sizeof(formats), "%d", c.payload);
            auto ok = ParseMessage(OkText(PeerOffer(std::string("m=audio 40000 RTP/AVP ") + formats + "\r\n" + c.lines)));
            char address[64];
            WORD port = 0;
            int direction = -1;
            ZVCodecInfo codec{};
            // The row with list "0" is the only one whose answer names a codec we did not list. By
            // the list it is refused with 0, and the other way it is accepted at 30 ms, since no
            // 20 ms offer of ours stands behind it.
            if (byList && std::string(c.preferred) == "0") {
                // A codec the list lacks is refused when the list decides.
                EXPECT_EQ(cc->ParseAnswerAudioSDP(ok.get(), address, sizeof(address), &port, &codec, &direction,
                                                  nullptr),
                          0);
                continue;
            }
            ASSERT_EQ(
                cc->ParseAnswerAudioSDP(ok.get(), address, sizeof(address), &port, &codec, &direction, nullptr), 1);
            // Codec and payload number can part here: a 30 ms answer under 103 turns the codec
            // into the 30 ms variant, while packets still carry 103.
            EXPECT_EQ(ZVCodec_GetCodecNumber(codec), c.codec);
            EXPECT_EQ((int)codec.payloadType, c.payload);
            EXPECT_EQ(codec.frameBytes, c.frameBytes);
        }
    }
}

// A call control whose next-hop fields a test may set.
class NextHopCC : public CZVSIPAPICC {
public:
    // A port of 0 means that none was given, and the lookup then fills in 5060.
    void SetNextHop(const char* host, WORD port)
    {
        snprintf(m_nextHopHost, sizeof(m_nextHopHost), "%s", host);
        m_nextHopPort = port;
    }
    // Only the pointer is kept, so the account must live as long as the call uses it. A nonzero
    // second argument makes the lookup pass over the account's proxy.
    void SetAccount(ZVSIPAPI::zv_sip_user_reg_profile* account, int withoutProxy)
    {
        m_account = account;
        m_sendWithoutProxy = withoutProxy;
    }
};

// Walks through the sources of a next hop in rising priority: no account, an empty one, the proxy
// of the account, and a manual host. The steps build on each other, since the call and the account
// keep what earlier steps set.
TEST_F(SdpWriting, NextHopOfTheCallsRequests)
{
    Start();
    NextHopCC call;
    ZVSIPAPI::zv_sip_user_reg_profile account;
    char host[CZVSIPAPICC::kHostLen];
    // Starts at 1, so the 0 expected below proves that the port is written even when no host is
    // found.
    WORD port = 1;
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "") << "no account: the request URI decides";
    EXPECT_EQ(port, 0);

    call.SetAccount(&account, 0);
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "") << "an empty account";

    snprintf(account.userName, sizeof(account.userName), "1001");
    // The scheme is stripped and the port split off, so the host comes back as a bare address with
    // 5070 beside it.
    snprintf(account.proxy, sizeof(account.proxy), "sip:192.0.2.50:5070");
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "192.0.2.50");
    EXPECT_EQ(port, 5070);
    // The lookup also records its result in the call as the remote SIP address, so it changes
    // state and does more than fill the caller's buffer.
    EXPECT_STREQ(call.GetRemoteSIPAddress(), "192.0.2.50");
    EXPECT_EQ(call.GetRemoteSIPPort(), 5070);

    snprintf(account.proxy, sizeof(account.proxy), "192.0.2.51");
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "192.0.2.51");
    // Without a port in the proxy text the SIP default applies, and the 5070 of the step before is
    // not kept.
    EXPECT_EQ(port, 5060);

    call.SetAccount(&account, 1);
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "") << "flagged to go without the proxy";

    // The flag to go without the proxy is still set here, and it does not affect a manual host.
    call.SetNextHop("198.51.100.4", 0);
    call.SendRequestToNextHop(host, sizeof(host), &port);
    EXPECT_STREQ(host, "198.51.100.4") << "a manual next hop wins";
    EXPECT_EQ(port, 5060);

    char small[4];
    call.SendRequestToNextHop(small, sizeof(small), &port);
    EXPECT_STREQ(small, "198") << "cut to the buffer, terminated";
    // The account was declared after the call and is destroyed before it. Clearing the pointer
    // keeps the call's destructor from seeing an account that is gone.
    call.SetAccount(nullptr, 0);
}

TEST_F(SdpWriting, NoStackNoSending)
{
    // No server at all: nothing can be sent, and nothing breaks.
    cc = new CZVSIPAPICC();
    auto invite = ParseMessage(InviteText(SdpFile("offer-8-0.sdp")));
    // The two senders report failure differently: SendCallResponse returns 0 for success and -1
    // for failure, while BuildSDPAnswer returns 1 for success and 0 for failure.
    EXPECT_EQ(cc->SendCallResponse(invite.get(), 200, "OK", "192.0.2.10:5060", "c", "<sip:a@b>", "<sip:c@d>", "", 1,
                                   ZV_DIR_SENDRECV),
              -1);
    EXPECT_EQ(cc->BuildSDPAnswer(invite.get()), 0);
}

// --- responses on the wire ---

// A UDP socket on loopback that collects what arrives.
class UdpSink {
public:
    UdpSink()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        // The port stays 0, so the system picks a free one when binding. getsockname then tells
        // which, and tests put that number into the Via or Contact that should lead here.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    // The object owns its socket and closes it, so tests refer to a sink by reference and do not
    // copy it.
    ~UdpSink() { close(fd); }
    // The next datagram, "" when none comes within ms.
    std::string Receive(int ms = 3000)
    {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a failed poll both end as "", which lets a test use the same call to show
        // that nothing arrived.
        if (poll(&p, 1, ms) != 1)
            return "";
        // A datagram longer than the buffer would be cut, so expected messages have to stay below
        // 8192 bytes.
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, (size_t)n) : "";
    }
    int fd = -1;
    WORD port = 0;
};

std::string BodyOf(const std::string& text)
{
    size_t end = text.find("\r\n\r\n");
    // The four skipped characters are the blank line that ends the headers. Without one there is
    // no body, and the result is "".
    return end == std::string::npos ? "" : text.substr(end + 4);
}

bool HasLine(const std::string& text, const std::string& line)
{
    // The line breaks on both sides make this a match of the whole line: "Call-ID: sdp-call-1" is
    // not found in "Call-ID: sdp-call-12". The status line has no break before it and is checked
    // separately.
    return text.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Sends over a real socket: Offer() makes an INVITE look as if it came from the sink, the call
// answers it, and the test reads the answer from the sink.
class SdpSending : public sipcall_test::CallFixture {
protected:
    void SetUp() override
    {
        // Comes first, because the server and the channels used below belong to the base fixture.
        CallFixture::SetUp();
        ch = MakeChannel(1);
        ASSERT_NE(ch, nullptr);
        cc = CallOf(ch);
        uint32_t connId = 0;
        // The event describes a received INVITE and gets a connection id from the group, as
        // AttachRequest needs both to make the message the call's pending one.
        ASSERT_EQ(server->GetGroup()->NextConnectionId(&connId), 0);
        event.kind = ZV_EVENT_SIP_MESSAGE_REQUEST;
        event.code = ZV_SIP_CODE_INVITE;
        event.conn_id = connId;
    }
    // An INVITE from the sink's port carrying the body, made the call's pending message.
    sip_msg* Offer(const std::string& body, const std::string& extraHeaders = "")
    {
        std::string text = InviteText(body, extraHeaders);
        const std::string via = "192.0.2.10:5060";
        // Points the Via address at the sink, so a response sent by the Via arrives there. The
        // first occurrence is the one replaced, and the From header keeps its address because it
        // has no port.
        text.replace(text.find(via), via.size(), "127.0.0.1:" + std::to_string(sink.port));
        // Ownership leaves the test here: the raw pointer goes to the call through AttachRequest,
        // and the test may use it afterwards but must not delete it.
        sip_msg* invite = ParseMessage(text).release();
        // Gives the parsed message the source it would have had from a socket. The address is in
        // network byte order from inet_addr, and the port is in host order.
        invite->SetAddresses(inet_addr("127.0.0.1"), sink.port, 0, 0);
        cc->AttachRequest(event, invite, "127.0.0.1", sink.port, 1);
        return invite;
    }

    CZVSIPAPIChan* ch = nullptr;
    CZVSIPAPICC* cc = nullptr;
    ZVSIPEvent event;
    UdpSink sink;
};

TEST_F(SdpSending, AnswerToABaresipOfferOnTheWire)
{
    sip_msg* invite = Offer(SdpFile("baresip-offer.sdp"), "Record-Route: <sip:192.0.2.1;lr>\r\n"
                                                          "User-Agent: baresip v1.0.0 (x86_64/linux)\r\n");
    char address[64];
    WORD port = 0;
    int direction = -1;
    // Has the scope of the test, so the channel stays locked while the offer is read, the answers
    // are sent and the call's values are compared.
    ZVAPI::CMutexLock lock(cc->GetChannelMutex());
    // The codec is parsed straight into the call's record, so no separate step is needed before
    // the answer is written from it.
    ASSERT_EQ(cc->ParseOfferAudioSDP(invite, address, sizeof(address), &port, &cc->AudioInfo(), &direction, nullptr),
              1);
    // Only the number is taken over and not the event list, so the answer below names our full
    // 0-16 although the offer lists 0-15.
    cc->SetDTMFPayload(cc->GetTelephoneEventPayload(invite));
    ASSERT_EQ(cc->SendCallResponse(invite, 200, "OK", invite->GetIEValue(ZV_IE_SIP_VIA_ADDRESS),
                                   invite->GetIEValue(ZV_IE_SIP_CALLID), invite->GetIEValue(ZV_IE_SIP_TO),
                                   invite->GetIEValue(ZV_IE_SIP_FROM), cc->GetOwnContact(), 1, direction),
              0);
    const std::string text = sink.Receive();
    ASSERT_FALSE(text.empty());
    // A search backwards from position 0 can match only at the start, so this tests that the text
    // begins with the status line.
    EXPECT_EQ(text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << text;
    // The stack keeps no transaction of this INVITE (it came from no socket): the answer is
    // whole by itself, Via branch and CSeq included.
    EXPECT_TRUE(HasLine(text, "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sink.port) + ";branch=z9hG4bKsdp1"))
        << text;
    EXPECT_TRUE(HasLine(text, "CSeq: 1 INVITE")) << text;
    EXPECT_TRUE(HasLine(text, "Call-ID: sdp-call-1")) << text;
    EXPECT_TRUE(HasLine(text, "From: <sip:alice@192.0.2.10>;tag=a1")) << text;
    EXPECT_TRUE(HasLine(text, "Record-Route: <sip:192.0.2.1;lr> ")) << text;
    EXPECT_TRUE(HasLine(text, std::string("Contact: ") + cc->GetOwnContact())) << text;
    EXPECT_TRUE(HasLine(text, "User-Agent: Ostrell-SIP-SDK")) << text;
    EXPECT_TRUE(HasLine(text, "Content-Type: application/sdp")) << text;
    char port2[16];
    // The port comes from the channel and is not a fixed value as in SdpWriting, so the expected
    // text is built from what the call reports.
    snprintf(port2, sizeof(port2), "%d", (int)cc->GetLocalRTPPort());
    EXPECT_EQ(BodyOf(text), std::string("v=0\r\no=- ") + cc->GetSDPSessionId() + " " + cc->GetSDPSessionVersion() +
                                " IN IP4 127.0.0.1\r\ns=OSTRELL_SIP_SDK\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio " + port2 + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n");

    // A 100 carries no Record-Route and no body.
    ASSERT_EQ(cc->SendCallResponse(invite, 100, "Trying", invite->GetIEValue(ZV_IE_SIP_VIA_ADDRESS), "sdp-call-1",
                                   invite->GetIEValue(ZV_IE_SIP_TO), invite->GetIEValue(ZV_IE_SIP_FROM), nullptr, 0,
                                   ZV_DIR_SENDRECV),
              0);
    const std::string trying = sink.Receive();
    EXPECT_EQ(trying.rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << trying;
    EXPECT_EQ(trying.find("Record-Route"), std::string::npos) << trying;
    EXPECT_EQ(BodyOf(trying), "");
}

TEST_F(SdpSending, PbxContactIsFollowedOnlyOnTheRequestsOwnHost)
{
    // A second socket plays the host named in Contact, while the fixture's sink stays the source
    // of the request. Which of the two receives the ringing response shows the route chosen.
    UdpSink contactSink;
    struct Case {
        const char* agent;
        std::string contactHost;
        bool toContact;
    } cases[] = {
        {"Cisco-CP7960G/8.0", "127.0.0.1", true},
        {"OmiPCX Enterprise R11", "127.0.0.1", true},
        {"Cisco-CP7960G/8.0", "198.51.100.9", false},  // elsewhere: the answer goes to the source
        {"baresip v1.0.0", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + c.contactHost);
        sip_msg* invite = Offer(SdpFile("offer-8-0.sdp"), std::string("User-Agent: ") + c.agent + "\r\n");
        // Set on the message after it was attached, so the call must read Contact when it sends
        // and not when the request comes in.
        invite->PutIE(ZV_IE_SIP_CONTACT, 0,
                      ("<sip:1000@" + c.contactHost + ":" + std::to_string(contactSink.port) + ">").c_str());
        ASSERT_EQ(cc->SendCallResponse(invite, 180, "Ringing", invite->GetIEValue(ZV_IE_SIP_VIA_ADDRESS), "sdp-call-1",
                                       invite->GetIEValue(ZV_IE_SIP_TO), invite->GetIEValue(ZV_IE_SIP_FROM),
                                       cc->GetOwnContact(), 0, ZV_DIR_SENDRECV),
                  0);
        UdpSink& expected = c.toContact ? contactSink : sink;
        UdpSink& other = c.toContact ? sink : contactSink;
        // The expected socket is read first and waits for the datagram. Only then is a short
        // silence on the other one meaningful, and both are empty when the next row starts.
        EXPECT_EQ(expected.Receive().rfind("SIP/2.0 180 Ringing", 0), 0u);
        EXPECT_EQ(other.Receive(200), "");
    }
}

TEST_F(SdpSending, PeersAnswerIsForwardedUnderOurInvite)
{
    // The forwarded answer takes its Via, Call-ID, From and Record-Route from this pending INVITE,
    // so it has to be attached before BuildSDPAnswer.
    Offer(SdpFile("offer-0-8-18-101.sdp"), "Record-Route: <sip:192.0.2.1;lr>\r\n");
    // The 200 of the other leg, with that leg's identity and the other peer's SDP.
    const std::string peerSdp = SdpFile("baresip-offer.sdp");
    auto answer = ParseMessage(OkText(peerSdp));
    ASSERT_EQ(cc->BuildSDPAnswer(answer.get()), 1);
    const std::string text = sink.Receive();
    EXPECT_EQ(text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << text;
    EXPECT_TRUE(HasLine(text, "Call-ID: sdp-call-1")) << text;
    EXPECT_TRUE(HasLine(text, "From: <sip:alice@192.0.2.10>;tag=a1")) << text;
    EXPECT_TRUE(HasLine(text, "To: <sip:bob@127.0.0.1>")) << "the other leg's tag a2 is not ours: " << text;
    EXPECT_TRUE(HasLine(text, "Record-Route: <sip:192.0.2.1;lr> ")) << text;
    EXPECT_TRUE(HasLine(text, std::string("Contact: ") + cc->GetOwnContact())) << text;
    EXPECT_EQ(text.find("sdp-call-2"), std::string::npos) << text;
    std::string expected = peerSdp;
    // The nine characters are the seven of the text and its line break. The rest of the peer's
    // body must arrive unchanged, including its address and media port, because the two calls are
    // not switched together here.
    expected.erase(expected.find("b=AS:81\r\n"), 9);  // bandwidth lines are not kept
    EXPECT_EQ(BodyOf(text), expected);

    // With a forced codec the formats are ours: that codec and our telephone-event lines (the
    // events the peer named, 0-15), the peer's other attributes kept.
    cc->SetAudioCodecNumber(8);
    ASSERT_EQ(cc->BuildSDPAnswer(answer.get()), 1);
    const std::string forced = BodyOf(sink.Receive());
    // Port 10014 is still the peer's, so only the formats and their lines are replaced. The
    // forwarded answer also sets the call's own telephone-event payload, which the next check
    // reads.
    EXPECT_NE(forced.find("m=audio 10014 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                          "a=fmtp:101 0-15\r\na=sendrecv\r\na=label:1\r\na=rtcp-rsize\r\na=ptime:20\r\n"),
              std::string::npos)
        << forced;
    EXPECT_EQ(cc->GetDTMFPayload(), 101);

    // The same answer is forwarded once more with another codec, which shows that the forced codec
    // is looked up each time. G.729 brings its annexb=no line along here too.
    cc->SetAudioCodecNumber(18);
    ASSERT_EQ(cc->BuildSDPAnswer(answer.get()), 1);
    const std::string g729 = BodyOf(sink.Receive());
    EXPECT_NE(g729.find("m=audio 10014 RTP/AVP 18 101\r\na=rtpmap:18 g729/8000\r\na=fmtp:18 annexb=no\r\n"),
              std::string::npos)
        << g729;
}

TEST_F(SdpSending, RelayedAnswerNamesOurAddressAndDropsRtcp)
{
    ASSERT_TRUE(ZVSwitchServerStart());  // the server's own, started with it
    CZVSIPAPIChan* other = MakeChannel(2);
    ASSERT_NE(other, nullptr);
    // Both calls get a remote RTP address before they are joined, so the relay has somewhere to
    // send each side's packets.
    cc->SetRemoteRTP("127.0.0.1", 40000);
    CallOf(other)->SetRemoteRTP("127.0.0.1", 40002);
    ASSERT_EQ(ch->SwitchWithChannel(other), 0);
    Offer(SdpFile("offer-8-0.sdp"));
    // Names the peer's address in three places, o= and two c= lines, and its ports in m= and
    // a=rtcp. Any of them left in the answer could lead media past the relay.
    const std::string peerSdp = "v=0\r\no=- 5 6 IN IP4 198.51.100.20\r\ns=-\r\nc=IN IP4 198.51.100.20\r\nt=0 0\r\n"
                                "m=audio 30000 RTP/AVP 8\r\nc=IN IP4 198.51.100.21\r\na=rtcp:30001\r\n"
                                "a=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";
    auto answer = ParseMessage(OkText(peerSdp));
    ASSERT_EQ(cc->BuildSDPAnswer(answer.get()), 1);
    const std::string text = sink.Receive();
    char port[16];
    snprintf(port, sizeof(port), "%d", (int)cc->GetLocalRTPPort());
    // The origin keeps the peer's numbers 5 and 6 and takes our address. The session's c= line is
    // rewritten and the one under m= removed, so a single address remains. The m= line carries our
    // own RTP port.
    EXPECT_EQ(BodyOf(text), std::string("v=0\r\no=- 5 6 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "m=audio ") +
                                port + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n")
        << text;
    // Takes the relay apart while both channels still exist, before the fixture tears them down.
    EXPECT_EQ(ch->StopSwitch(), 0);
}

TEST_F(SdpSending, ForwardedAnswerNeedsThePendingInvite)
{
    LogCapture log;
    auto answer = ParseMessage(OkText(SdpFile("baresip-offer.sdp")));
    // Offer() was not called, so there is no request to take the Via and Call-ID from. The null
    // answer below is logged with the same message, which gives the count of two.
    EXPECT_EQ(cc->BuildSDPAnswer(answer.get()), 0);
    EXPECT_EQ(cc->BuildSDPAnswer(nullptr), 0);
    EXPECT_EQ(log.Count("has no pending INVITE to answer"), 2);
    // Returning 0 is not enough by itself: the short wait confirms that no partial response went
    // out.
    EXPECT_EQ(sink.Receive(200), "");
}

}  // namespace
