// A peer's SDP as the call reads it: the codec chosen by the forced codec, the current codec or the
// preferred list; address, port, direction and packet time; and bodies that must be refused or
// bounded rather than believed.
#include <cstring>
#include <memory>
#include <string>

#include "ZVCodec.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEvent.h"
#include "ZVSIPServer.h"
#include "sdp_test_util.h"

using namespace sdp_test;

namespace {

// Reads one SDP body through the message parser and the call control's offer or answer reader, and
// hands back what the reader wrote as a single value to compare. A test must call Start() before
// either read, because the fixture's call control is null until then.
class SdpReading : public SettingsServerFixture {
protected:
    // The starting values are markers no successful read in the tables expects. A refused body
    // must leave address, port and direction untouched, so the refused rows below expect exactly
    // "unset", 1 and -7.
    struct Read {
        int ok = -1;
        char address[CZVSIPAPICC::kHostLen] = "unset";
        WORD port = 1;
        ZVCodecInfo codec{};
        int direction = -7;
    };
    // The answer flag picks both the wrapping message (a 200 or an INVITE) and the matching
    // reader, so the two always agree. A null current means the call has no codec yet, and the
    // forced codec or the list decides.
    Read ReadAudio(const std::string& file, bool answer, const ZVCodecInfo* current = nullptr)
    {
        Read r;
        auto m = ParseMessage(answer ? OkText(SdpFile(file)) : InviteText(SdpFile(file)));
        // RTP payload types end at 127, so 999 cannot come from a body: a read that reports
        // success without filling in the codec fails the payload check, even where payload 0 is
        // expected.
        r.codec.payloadType = 999;
        r.ok = answer ? cc->ParseAnswerAudioSDP(m.get(), r.address, sizeof(r.address), &r.port, &r.codec,
                                                &r.direction, current)
                      : cc->ParseOfferAudioSDP(m.get(), r.address, sizeof(r.address), &r.port, &r.codec,
                                               &r.direction, current);
        return r;
    }
    // The video readers take no current codec. The payload type starts at 0 here, not at 999 as in
    // ReadAudio.
    Read ReadVideo(const std::string& file, bool answer)
    {
        Read r;
        auto m = ParseMessage(answer ? OkText(SdpFile(file)) : InviteText(SdpFile(file)));
        r.ok = answer ? cc->ParseAnswerVideoSDP(m.get(), r.address, sizeof(r.address), &r.port, &r.codec, &r.direction)
                      : cc->ParseOfferVideoSDP(m.get(), r.address, sizeof(r.address), &r.port, &r.codec, &r.direction);
        return r;
    }
};

// Makes the codec record a call would hold for a payload number. Static payloads such as 8 need no
// text, while a dynamic number means nothing without its rtpmap line.
ZVCodecInfo Record(int payload, const char* text)
{
    ZVCodecInfo r{};
    sdp_ParseCodecFormat(payload, text, &r);
    return r;
}

struct ChoiceCase {
    const char* name;
    const char* file;
    bool answer;
    const char* preferred;  // null: the engine's default list
    // -1 forces nothing and leaves the choice to the list. A forced codec does not have to be in
    // the list: 18 is taken although the default list lacks it.
    int forced;
    int preferInOk;
    int ok;
    // Checked only when ok is 1; refused rows carry 0 as filler. The two numbers differ when the
    // peer's numbering is not the engine's: iLBC arrives as payload 97 but is codec
    // ZV_CODEC_ILBC_30.
    int payload;  // chosen payload type and codec number
    int codec;
    const char* address;
    int port;
    // Seen from our side, so it mirrors the peer's attribute: a peer's sendonly is expected as
    // ZV_DIR_RECVONLY. Rows that write a plain 0 mean ZV_DIR_SENDRECV, as the offer-8-0.sdp rows
    // show by using both.
    int direction;
    // The call's packet time after the read, checked on refused rows too, where it stays at 20.
    int packetTime;
    const char* log;  // a line the reader writes, or null
};

// For an offer the order of our list decides, not the peer's: with 102,104,103,3,0,8 against an
// offer of 8 then 0, the first four entries find nothing, 0 matches, and PCMU wins. An answer goes
// by the peer's order and gives 8, unless preferInOk is 1, which brings back the list and gives 0.
// A forced codec that is not offered refuses the body; there is no falling back to the list, even
// though PCMU is offered.
const ChoiceCase kChoiceCases[] = {
    {"default list: PCMU before PCMA, G.729 unlisted", "offer-0-8-18-101.sdp", false, nullptr, -1, 0, 1, 0, 0,
     "192.0.2.10", 16400, ZV_DIR_SENDRECV, 20, "INVITE Audio Playload is 18"},
    {"PCMA offered first loses to PCMU", "offer-8-0.sdp", false, nullptr, -1, 0, 1, 0, 0, "192.0.2.10", 16400,
     ZV_DIR_SENDRECV, 30, nullptr},
    {"list 0,8 over 8 then 0", "offer-8-0.sdp", false, "0,8", -1, 0, 1, 0, 0, "192.0.2.10", 16400, 0, 30, nullptr},
    {"list 8,0 over 8 then 0", "offer-8-0.sdp", false, "8,0", -1, 0, 1, 8, 8, "192.0.2.10", 16400, 0, 30, nullptr},
    {"list 18,0 takes G.729", "offer-0-8-18-101.sdp", false, "18,0", -1, 0, 1, 18, 18, "192.0.2.10", 16400, 0, 20,
     nullptr},
    {"forced codec offered", "offer-0-8-18-101.sdp", false, nullptr, 18, 0, 1, 18, 18, "192.0.2.10", 16400, 0, 20,
     nullptr},
    {"forced codec not offered", "offer-0-18-101.sdp", false, nullptr, 8, 0, 0, 0, 0, "unset", 1, -7, 20,
     "Codec is not in prefered list: Unable to answer incoming call"},
    {"nothing of the list offered", "offer-0-18-101.sdp", false, "8", -1, 0, 0, 0, 0, "unset", 1, -7, 20,
     "Codec is not in prefered list: Unable to answer incoming call"},
    {"a list that names nothing is the default list", "offer-8-0.sdp", false, "", -1, 0, 1, 0, 0, "192.0.2.10",
     16400, 0, 30, nullptr},
    {"only iLBC at 97 with mode 30", "offer-ilbc-97-mode30.sdp", false, "104,0", -1, 0, 1, 97, ZV_CODEC_ILBC_30,
     "192.0.2.10", 16400, 0, 20, nullptr},
    {"9 beside 97's rtpmap: 97 is speex", "offer-9-beside-97.sdp", false, nullptr, -1, 0, 1, 97, ZV_CODEC_SPEEX,
     "192.0.2.10", 16400, 0, 20, nullptr},
    {"AMR without octet-align is not ours", "offer-amr-bandwidth-efficient.sdp", false, "105,0", -1, 0, 1, 0, 0,
     "192.0.2.10", 16400, 0, 20, nullptr},
    {"AMR octet-aligned", "offer-amr-octet-aligned.sdp", false, "105,0", -1, 0, 1, 96, ZV_CODEC_AMR, "192.0.2.10",
     16400, 0, 20, nullptr},
    {"G.726-32 on static payload 2", "offer-g726-static-2.sdp", false, "98", -1, 0, 1, 2, ZV_CODEC_G726_32,
     "192.0.2.10", 16400, 0, 20, nullptr},
    {"answer: its first payload that maps", "answer-8-0.sdp", true, nullptr, -1, 0, 1, 8, 8, "192.0.2.10", 16500, 0,
     40, "Response of INVITE Playload is 8"},
    {"answer read by the list when asked to", "answer-8-0.sdp", true, nullptr, -1, 1, 1, 0, 0, "192.0.2.10", 16500, 0,
     40, "OK Playload is 0"},
    {"answer whose only attribute is sendonly", "answer-sendonly.sdp", true, nullptr, -1, 0, 1, 0, 0, "192.0.2.10",
     16500, ZV_DIR_RECVONLY, 20, "remote RTP port 16500"},
    {"baresip offer", "baresip-offer.sdp", false, nullptr, -1, 0, 1, 0, 0, "192.0.2.10", 10014, ZV_DIR_SENDRECV, 20,
     "CALL ID:0, the remote audio RTP address is 192.0.2.10:10014"},
    {"baresip holds with sendonly", "baresip-hold.sdp", false, nullptr, -1, 0, 1, 0, 0, "192.0.2.10", 10014,
     ZV_DIR_RECVONLY, 20, nullptr},
    {"baresip answers our hold with recvonly", "baresip-hold-answer.sdp", true, nullptr, -1, 0, 1, 0, 0, "192.0.2.10",
     10014, ZV_DIR_SENDONLY, 20, nullptr},
};

TEST_F(SdpReading, CodecChoice)
{
    for (const ChoiceCase& c : kChoiceCases) {
        SCOPED_TRACE(c.name);
        // Settings come before Start(), since the server reads them once while starting. Start()
        // also replaces the call control, so no packet time or forced codec is carried from one
        // row to the next.
        settings.Set("zvsrv.sip.prefered.codec", c.preferred ? c.preferred : "102,104,103,3,0,8");
        settings.Set("zvsrv.sip.use.prefer.codec.in.ok", c.preferInOk ? "1" : "0");
        Start();
        // Must follow Start(), which would otherwise throw the forced codec away together with the
        // old call control.
        cc->SetAudioCodecNumber(c.forced);
        // A new capture for each row, opened after the server has started, so that the count of 1
        // below covers this read alone.
        LogCapture log;
        Read r = ReadAudio(c.file, c.answer);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.codec.payloadType, (uint32_t)c.payload);
            EXPECT_EQ(ZVCodec_GetCodecNumber(r.codec), c.codec);
            EXPECT_EQ(r.codec.mediaKind, ZV_MEDIA_AUDIO);
        }
        // From here on the checks run for refused rows too: they prove that a failed read wrote
        // nothing to the caller's variables.
        EXPECT_STREQ(r.address, c.address);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(cc->GetPacketTime(), c.packetTime);
        if (c.log) {
            EXPECT_EQ(log.Count(c.log), 1) << c.log;
        }
    }
}

// Bodies a peer may send: each is refused with its reason, or read within bounds.
struct HostileCase {
    const char* file;
    bool answer;
    int ok;
    // Compared only when ok is 1; a refused row's 0 is filler.
    int payload;
    const char* address;
    int port;
    int direction;
    int packetTime;
    const char* log;      // written once
    const char* absent;   // never written, or null
};

// A bad port or address refuses the body, while a bad packet time only leaves the call at 20 ms.
// Port 70000 has to be refused before it is stored: cut to a 16-bit WORD it would become 4464 and
// look like a usable port. The video-only rows also check that a missing audio medium gets its own
// message and not the general error.
const HostileCase kHostileCases[] = {
    // Port 0 declines the stream: the read succeeds, with no port and nothing to send or receive.
    {"port-0.sdp", false, 1, 0, "192.0.2.10", 0, ZV_DIR_INACTIVE, 20, "declined (port 0): no RTP", nullptr},
    {"port-0.sdp", true, 1, 0, "192.0.2.10", 0, ZV_DIR_INACTIVE, 20, "declined (port 0): no RTP", nullptr},
    {"port-70000.sdp", false, 0, 0, "unset", 1, -7, 20,
     "Error: Unable to obtain audio RTP port information from incoming INVITE", nullptr},
    {"port-70000.sdp", true, 0, 0, "unset", 1, -7, 20, "Cannot get remote RTP port from OK.", nullptr},
    {"port-x.sdp", false, 0, 0, "unset", 1, -7, 20,
     "Error: Unable to obtain audio RTP port information from incoming INVITE", nullptr},
    {"ip6.sdp", false, 0, 0, "unset", 1, -7, 20, "\"IN IP6 2001:db8::10\" is refused", nullptr},
    {"ip6.sdp", true, 0, 0, "unset", 1, -7, 20, "Cannot get remote RTP address from OK.", nullptr},
    {"hostname.sdp", false, 0, 0, "unset", 1, -7, 20,
     "Error: Unable to obtain audio RTP address information from incoming INVITE", nullptr},
    {"ptime-0.sdp", false, 1, 0, "192.0.2.10", 16400, 0, 20, nullptr, nullptr},
    {"ptime-minus-5.sdp", false, 1, 0, "192.0.2.10", 16400, 0, 20, nullptr, nullptr},
    {"ptime-100000.sdp", true, 1, 0, "192.0.2.10", 16400, 0, 20, nullptr, nullptr},
    // Only the first twenty payloads of a line are kept: PCMU as the 200th is never seen.
    {"payloads-200-pcmu-last.sdp", false, 0, 0, "unset", 1, -7, 20,
     "Error: Unable to obtain Audio RTP codecs from incoming INVITE", nullptr},
    {"payloads-200-pcma-first.sdp", false, 1, 8, "192.0.2.10", 16400, 0, 20, nullptr, nullptr},
    {"no-c.sdp", false, 0, 0, "unset", 1, -7, 20,
     "Error: Unable to obtain audio RTP address information from incoming INVITE", nullptr},
    {"two-c-session.sdp", false, 1, 0, "192.0.2.10", 16400, 0, 20, nullptr, nullptr},
    // The audio block's own (first) c= wins over the session's and the video block's.
    {"audio-own-c.sdp", false, 1, 0, "198.51.100.7", 16400, 0, 20, nullptr, nullptr},
    {"audio-own-c.sdp", true, 1, 0, "198.51.100.7", 16400, 0, 20, "remote RTP address 198.51.100.7", nullptr},
    {"video-only.sdp", false, 0, 0, "unset", 1, -7, 20, "the offer has no audio medium", "Error: Unable"},
    {"video-only.sdp", true, 0, 0, "unset", 1, -7, 20, "the answer has no audio medium", "Cannot get"},
    // "inactive" is a hold from the peer's side: nothing is sent, and the answer says inactive.
    {"inactive.sdp", false, 1, 8, "192.0.2.10", 16400, ZV_DIR_INACTIVE, 20, nullptr, nullptr},
};

TEST_F(SdpReading, HostileBodiesAreRefusedOrBounded)
{
    // One start serves every row because no row changes a setting; only the call control is
    // renewed inside the loop.
    Start();
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(std::string(c.file) + (c.answer ? " as an answer" : " as an offer"));
        // A fresh call for each row, so the packet time checked below cannot be left over from an
        // earlier body. The fixture frees the last one.
        delete cc;
        cc = new CZVSIPAPICC();
        LogCapture log;
        Read r = ReadAudio(c.file, c.answer);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.codec.payloadType, (uint32_t)c.payload);
        }
        EXPECT_STREQ(r.address, c.address);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(cc->GetPacketTime(), c.packetTime);
        if (c.log) {
            EXPECT_EQ(log.Count(c.log), 1) << c.log;
        }
        if (c.absent) {
            EXPECT_EQ(log.Count(c.absent), 0) << c.absent;
        }
    }
}

TEST_F(SdpReading, PacketTimeWithinTenToHundredTwentyIsTaken)
{
    Start();
    // Both limits are inclusive: 10 and 120 are taken, while 9 and 121 fall back to 20. A space
    // after the colon is accepted, and a value that is missing or no number also gives 20.
    for (const auto& [line, expected] : std::initializer_list<std::pair<const char*, int>>{
             {"a=ptime:10", 10}, {"a=ptime:120", 120}, {"a=ptime: 30", 30}, {"a=ptime:9", 20}, {"a=ptime:121", 20},
             {"a=ptime:x", 20}, {"a=ptime:", 20}}) {
        SCOPED_TRACE(line);
        // Without a new call, the 30 taken from "a=ptime: 30" could still be there when the next
        // row expects 20.
        delete cc;
        cc = new CZVSIPAPICC();
        const std::string body = "v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                                 "m=audio 16400 RTP/AVP 0\r\n" +
                                 std::string(line) + "\r\n";
        auto m = ParseMessage(InviteText(body));
        char address[64];
        WORD port = 0;
        ZVCodecInfo codec;
        int direction = 0;
        // The offer must be accepted in every row: an unusable ptime costs the peer its packet
        // time, not the call.
        ASSERT_EQ(cc->ParseOfferAudioSDP(m.get(), address, sizeof(address), &port, &codec, &direction, nullptr), 1);
        EXPECT_EQ(cc->GetPacketTime(), expected);
    }
}

TEST_F(SdpReading, CurrentCodecIsKeptInAReInvite)
{
    Start();
    // Speex is recorded under 110 while the offer below carries it as 97, so a match by payload
    // number alone would fail.
    const ZVCodecInfo pcma = Record(8, ""), speex = Record(110, "rtpmap:110 speex/8000\r\n"), g729 = Record(18, "");
    // The default list would take PCMU; the call stays with its PCMA.
    Read r = ReadAudio("offer-8-0.sdp", false, &pcma);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.codec.payloadType, 8u);
    // A dynamic codec is the same codec under the number the peer gives it now.
    r = ReadAudio("offer-9-beside-97.sdp", false, &speex);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.codec.payloadType, 97u);
    EXPECT_EQ(r.codec.codecType, ZV_CODEC_SPEEX);
    LogCapture log;
    // Neither payload 8 nor 0 is G.729, so the read is refused although both are in the default
    // list: a current codec replaces the list instead of merely going first.
    r = ReadAudio("offer-8-0.sdp", false, &g729);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(log.Count("Codec is not in prefered list: Unable to answer incoming call"), 1);
}

TEST_F(SdpReading, VideoChoice)
{
    Start();
    // The body offers both 34 and 99. The default list starts with 34, so the offer reader settles
    // on that one.
    Read r = ReadVideo("audio-video.sdp", false);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.codec.payloadType, 34u) << "H.263 leads the default video list";
    EXPECT_EQ(r.codec.mediaKind, ZV_MEDIA_VIDEO);
    EXPECT_STREQ(r.address, "192.0.2.10");
    EXPECT_EQ(r.port, 16402);
    EXPECT_EQ(r.direction, ZV_DIR_SENDONLY) << "the peer's recvonly";

    // The same body read as an answer gives 99, because an answer is taken in the peer's order and
    // the video list is not consulted.
    r = ReadVideo("audio-video.sdp", true);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.codec.payloadType, 99u) << "an answer's first video payload";
    EXPECT_EQ(r.codec.codecType, ZV_CODEC_H264);
    EXPECT_STREQ(r.codec.profileLevelId, "42e01f");
    EXPECT_EQ(r.codec.packetizationMode, 1);

    settings.Set("zvsrv.sip.prefered.video.codec", "124,34");
    // The new list takes effect only with a new server, so both the server and the call control
    // are replaced here.
    Start();
    r = ReadVideo("video-only.sdp", false);
    ASSERT_EQ(r.ok, 1);
    // The list's first entry, 124, is matched to the peer's payload 99: list entries are the
    // engine's codec numbers, not payload numbers on the wire.
    EXPECT_EQ(r.codec.payloadType, 99u);

    LogCapture log;
    // A body without a video medium fails in both readers, and each writes its own message, so
    // each line is counted once.
    EXPECT_EQ(ReadVideo("offer-0-8-18-101.sdp", false).ok, 0);
    EXPECT_EQ(ReadVideo("offer-0-8-18-101.sdp", true).ok, 0);
    EXPECT_EQ(log.Count("Error: Unable to obtain Video RTP port information from incoming INVITE"), 1);
    EXPECT_EQ(log.Count("Cannot get remote Video RTP port from OK."), 1);
}

TEST_F(SdpReading, AcceptsCodecOnlyWhatThePendingInviteOffers)
{
    Start();
    ZVCodecInfo record = Record(0, "");
    // 55 is a marker: it must survive the first call, which accepts the codec without writing to
    // the record.
    record.payloadType = 55;
    // Not an unanswered incoming call: anything goes, nothing is handed back.
    EXPECT_TRUE(cc->AcceptsCodec(18, &record));
    EXPECT_EQ(record.payloadType, 55u);

    auto invite = ParseMessage(InviteText(SdpFile("offer-9-beside-97.sdp")));
    ZVSIPEvent event;
    event.kind = ZV_EVENT_SIP_MESSAGE_REQUEST;
    event.code = ZV_SIP_CODE_INVITE;
    event.conn_id = 41;
    // release() gives up the test's ownership of the message, so the unique_ptr does not free it
    // while the call still refers to it.
    cc->AttachRequest(event, invite.release(), "192.0.2.10", 5060, 0);
    // Both sub-states come before a final answer, so in each of them the stored offer limits what
    // may be accepted.
    for (int subState : {ZV_SIPSUB_INVITE_TRYING_SENT, ZV_SIPSUB_INVITE_RINGING_SENT}) {
        cc->SetSubState(subState);
        EXPECT_TRUE(cc->AcceptsCodec(ZV_CODEC_SPEEX, &record));
        EXPECT_EQ(record.payloadType, 97u) << "the peer's number for it";
        EXPECT_EQ(record.codecType, ZV_CODEC_SPEEX);
        EXPECT_FALSE(cc->AcceptsCodec(0, &record));
        // The null record shows that a refusal needs nowhere to write.
        EXPECT_FALSE(cc->AcceptsCodec(9, nullptr));
    }
    // Puts the call back to idle, so that TearDown does not delete it while it still counts as an
    // unanswered incoming call.
    cc->SetSubState(ZV_SIPSUB_IDLE);
}

TEST_F(SdpReading, ReadersRefuseMissingArgumentsAndMessages)
{
    Start();
    char address[64];
    WORD port = 0;
    ZVCodecInfo codec;
    int direction = 0;
    // CodecChoice reads this same body successfully as an offer, so the offer reader's refusals
    // below come from the arguments and not from the SDP.
    auto m = ParseMessage(InviteText(SdpFile("offer-8-0.sdp")));
    // Each of these four calls leaves out one thing (message, address buffer, port, codec) and
    // each goes to a different reader, so all four are covered.
    EXPECT_EQ(cc->ParseOfferAudioSDP(nullptr, address, sizeof(address), &port, &codec, &direction, nullptr), 0);
    EXPECT_EQ(cc->ParseAnswerAudioSDP(m.get(), nullptr, 0, &port, &codec, &direction, nullptr), 0);
    EXPECT_EQ(cc->ParseOfferVideoSDP(m.get(), address, sizeof(address), nullptr, &codec, &direction), 0);
    EXPECT_EQ(cc->ParseAnswerVideoSDP(m.get(), address, sizeof(address), &port, nullptr, &direction), 0);
    // An address buffer too small for the address refuses it rather than cutting it.
    char tiny[8];
    EXPECT_EQ(cc->ParseOfferAudioSDP(m.get(), tiny, sizeof(tiny), &port, &codec, &direction, nullptr), 0);
}

}  // namespace
