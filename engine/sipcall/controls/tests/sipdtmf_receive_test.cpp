// Digits the SIP DTMF control takes in: RFC 2833 packet runs, INFO signals and in-band tones, as
// key downs and key ups with their ticks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "ZVAudioControl.h"
#include "ZVDSPAudioApp.h"
#include "ZVG711.h"
#include "zvpath.h"
#include "sdp_test_util.h"
#include "sipdtmf_fixture.h"

using namespace sipdtmf_test;

namespace {

// Feeds RTP events, INFO signals and audio frames into the DTMF control of a server channel and
// compares the keys it reports, with their ticks, to an expected string. Collecting starts the
// server with the given method, makes the channel, starts collection and fixes the origin; At then
// places an input on the clock relative to it. The table tests tear the server down after each
// row, so no event, CSeq or tone state passes into the next. The last test follows a terminator
// through to the end of a recording.
class DTMFReceive : public DTMFFixture {
protected:
    // A channel of the server with the method, collecting (and so detecting).
    RecordingDTMF* Collecting(int method, int coding = ZV_CODING_LINEAR_ALT)
    {
        StartWith(method);
        // Set before MakeChannel, so that the channel is made with this coding in place.
        server->m_mediaFormat[0] = coding;
        ch = MakeChannel(1);
        RecordingDTMF* dtmf = DTMF(ch);
        EXPECT_EQ(dtmf->StartCollect(0, "", 0), 1);
        EXPECT_EQ(dtmf->IsDetecting(), 1);
        // The recorder gets the same origin and subtracts it from the ticks it notes, so a key
        // down 120 ms before it reads @-120.
        origin = HoldClock();
        dtmf->origin = origin;
        return dtmf;
    }
    void At(int ms) { SetClock(origin + (DWORD)ms); }

    CZVSIPAPIChan* ch = nullptr;
    DWORD origin = 0;
};

// One telephone-event packet, handed over at ms after the origin.
struct EventIn {
    int at;
    int code;
    bool end;
    int duration;
    WORD seq;
    DWORD timestamp;
    // The length told to the control; it can be less than the four bytes the test fills in.
    int length = 4;
};

// A clean run of one key: packets every 20 ms from at, durations 160 ... n x 160, the end sent three
// times.
std::vector<EventIn> Clean(int code, int at, WORD seq, DWORD ts, int packets = 6)
{
    std::vector<EventIn> run;
    // The durations of the default six packets run from 160 to 960 units, 20 to 120 ms at 8 kHz,
    // while the timestamp stays at the event's start. From seq 65533 the WORD cast wraps the
    // fourth packet to 0.
    for (int i = 0; i < packets; i++)
        run.push_back({at + 20 * i, code, false, 160 * (i + 1), (WORD)(seq + i), ts});
    run.back().end = true;
    // Both copies keep the time, sequence number and duration of the end packet; a control that
    // took each for a new end would report extra keys.
    run.push_back(run.back());
    run.push_back(run.back());
    return run;
}

std::vector<EventIn> Join(std::vector<std::vector<EventIn>> parts)
{
    std::vector<EventIn> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The run without its first packets, as if they were lost: first = 2 starts a clean run at 40 ms,
// and 5 leaves only the three end packets.
std::vector<EventIn> From(std::vector<EventIn> run, size_t first)
{
    return std::vector<EventIn>(run.begin() + (long)first, run.end());
}

// The run cut off before its end packets. count must not exceed the run's length, or resize pads
// it with packets of code 0.
std::vector<EventIn> Upto(std::vector<EventIn> run, size_t count)
{
    run.resize(count);
    return run;
}

struct EventRow {
    const char* name;
    std::vector<EventIn> packets;
    const char* keys;
    const char* line;  // logged, or null
};

// A key down takes the arrival tick of the first packet seen, and the key up lies the last known
// duration later: a run first seen at 40 ms and ending with 960 units gives 40 + 120 = 160. If
// that first packet is already an end, the key down is dated back, 100 - 120 = -20. Where the ends
// were lost, the next timestamp closes the old key after its 480 units, at 60 ms. The late packet
// carries the older timestamp 1000 and must neither close key 2 nor open key 1 again.
TEST_F(DTMFReceive, RFC2833Runs)
{
    const EventRow rows[] = {
        {"clean", Clean(1, 0, 1, 1000), "v1@0 ^1@120", nullptr},
        {"lost start", From(Clean(1, 0, 1, 1000), 2), "v1@40 ^1@160", nullptr},
        {"end packets only", From(Clean(1, 0, 1, 1000), 5), "v1@-20 ^1@100", nullptr},
        {"55 whose ends were lost", Join({Upto(Clean(5, 0, 1, 1000), 3), Clean(5, 200, 4, 2600)}),
         "v5@0 ^5@60 v5@200 ^5@320", nullptr},
        {"event 16 is a flash", Clean(16, 0, 1, 1000), "vX@0 ^X@120", nullptr},
        {"every other code", {{0, 17, false, 160, 1, 1000}}, "",
         "Ignoring RTP 2833 Event: 00000011. Not a DTMF Digit."},
        {"a 2-byte payload", {{0, 3, true, 160, 1, 1000, 2}}, "", "is too short: dropped"},
        {"sequence numbers wrap", Clean(2, 0, 65533, 1000), "v2@0 ^2@120", nullptr},
        {"timestamps wrap", Join({Clean(3, 0, 1, 0xFFFFFF00u), Clean(4, 200, 10, 0x100)}),
         "v3@0 ^3@120 v4@200 ^4@320", nullptr},
        {"a late packet of the earlier event", Join({Clean(1, 0, 1, 1000), Upto(Clean(2, 200, 10, 2600), 2),
                                                   {{230, 1, false, 640, 4, 1000}}, From(Clean(2, 200, 10, 2600), 2)}),
         "v1@0 ^1@120 v2@200 ^2@320", nullptr},
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDTMF* dtmf = Collecting(ZV_SIP_DTMF_RFC2833);
        sdp_test::LogCapture log;
        for (const EventIn& p : row.packets) {
            // The event code, the end bit with volume 10, then the duration with its high byte
            // first: 960 becomes 03 C0.
            const BYTE payload[4] = {(BYTE)p.code, (BYTE)((p.end ? 0x80 : 0) | 10), (BYTE)(p.duration >> 8),
                                     (BYTE)p.duration};
            At(p.at);
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            dtmf->OnRTPEvent(payload, p.length, p.seq, p.timestamp, false);
        }
        EXPECT_EQ(dtmf->Keys(), row.keys);
        if (row.line) {
            EXPECT_GE(log.Count(row.line), 1);
        }
        // gtest runs SetUp once for the whole loop, so each row ends its own server. After the
        // last row gtest calls TearDown again, so it has to stand a second call.
        TearDown();
    }
}

struct InfoIn {
    int at;
    const char* signal;
    const char* duration;
    // Tells a repeated request from a new press of the same key.
    uint32_t cseq;
};

struct InfoRow {
    const char* name;
    std::vector<InfoIn> requests;
    const char* keys;
    int refused;  // lines for signals that are no digit
};

// The key up is dated ahead by the stated duration and noted at once, without the clock moving: a
// request at 0 with 250 gives ^*@250. A negative or unreadable duration counts as 0, so the key is
// still reported, with down and up on one tick. The request at 50 ms repeats CSeq 7 and adds no
// key; CSeq 8 at 200 ms does.
TEST_F(DTMFReceive, InfoSignals)
{
    const InfoRow rows[] = {
        {"a digit", {{0, "5", "100", 1}}, "v5@0 ^5@100", 0},
        {"star as itself", {{0, "*", "250", 1}}, "v*@0 ^*@250", 0},
        {"star and pound by number", {{0, "10", "100", 1}, {200, "11", "100", 2}}, "v*@0 ^*@100 v#@200 ^#@300", 0},
        {"pound as itself", {{0, "#", "100", 1}}, "v#@0 ^#@100", 0},
        {"A to D as themselves and by number", {{0, "A", "100", 1}, {200, "15", "100", 2}},
         "vA@0 ^A@100 vD@200 ^D@300", 0},
        {"16 is a flash", {{0, "16", "100", 1}}, "vX@0 ^X@100", 0},
        {"17 is no digit", {{0, "17", "100", 1}}, "", 1},
        {"lower case is no digit", {{0, "x", "100", 1}}, "", 1},
        {"empty", {{0, "", "100", 1}}, "", 1},
        {"spaces around the signal", {{0, " 3 ", "100", 1}}, "v3@0 ^3@100", 0},
        {"a repeated CSeq", {{0, "1", "100", 7}, {50, "1", "100", 7}, {200, "2", "100", 8}},
         "v1@0 ^1@100 v2@200 ^2@300", 0},
        {"a duration that is no number", {{0, "9", "soon", 1}}, "v9@0 ^9@0", 0},
        {"a negative duration", {{0, "9", "-50", 1}}, "v9@0 ^9@0", 0},
    };
    for (const InfoRow& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDTMF* dtmf = Collecting(ZV_SIP_DTMF_INFO);
        sdp_test::LogCapture log;
        for (const InfoIn& r : row.requests) {
            At(r.at);
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            dtmf->OnInfoDigit(r.signal, r.duration, r.cseq);
        }
        EXPECT_EQ(dtmf->Keys(), row.keys);
        EXPECT_EQ(log.Count("is not a DTMF digit: ignored"), row.refused);
        TearDown();
    }
}

// Events and INFO count while collecting with a method other than in-band, and always on a
// two-way link (they are relayed).
TEST_F(DTMFReceive, WhenEventsAndInfoCount)
{
    struct Row {
        const char* name;
        int method;
        bool collecting;
        bool linked;
        bool counted;
    };
    const Row rows[] = {
        {"collecting, RFC 2833", ZV_SIP_DTMF_RFC2833, true, false, true},
        {"collecting, INFO", ZV_SIP_DTMF_INFO, true, false, true},
        {"collecting, in-band", ZV_SIP_DTMF_INBAND, true, false, false},
        {"not collecting", ZV_SIP_DTMF_RFC2833, false, false, false},
        {"not collecting, linked", ZV_SIP_DTMF_RFC2833, false, true, true},
        {"in-band, linked", ZV_SIP_DTMF_INBAND, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDTMF* dtmf = Collecting(row.method);
        if (!row.collecting)
            dtmf->StopCollect();
        {
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            // The flag alone makes the channel count as linked, with no peer set here, so it is
            // cleared again before the lock is released.
            ch->m_twoWayLink = row.linked ? 1 : 0;
            // Key 8 with the end bit and duration 0x03C0 = 960, or 120 ms. It arrives at the
            // origin as the first packet of its event, hence v8@-120 ^8@0.
            const BYTE end[4] = {8, 0x8A, 0x03, 0xC0};
            dtmf->OnRTPEvent(end, 4, 1, 1000, false);
            dtmf->OnInfoDigit("9", "100", 1);
            ch->m_twoWayLink = 0;
        }
        EXPECT_EQ(dtmf->Keys(), row.counted ? "v8@-120 ^8@0 v9@0 ^9@100" : "");
        TearDown();
    }
}

// --- in-band detection ---

struct ToneRow {
    const char* name;
    int method;
    int dtmfPayload;
    int coding;
    std::vector<std::pair<int, int>> parts;  // digit (-1 silence) and ms
    const char* keys;
};

// The key down is dated to the start of the tone, although 100 ms of tone is too short to count
// and 120 ms is enough. Two tones without a gap close and open on the same tick, 160. Method 3
// listens to the audio only where no telephone event was negotiated.
TEST_F(DTMFReceive, InbandTones)
{
    const ToneRow rows[] = {
        {"12 as it is sent", ZV_SIP_DTMF_INBAND, -1, ZV_CODING_LINEAR_ALT, {{1, 160}, {-1, 40}, {2, 160}, {-1, 40}},
         "v1@0 ^1@160 v2@200 ^2@360"},
        {"on a u-law server", ZV_SIP_DTMF_INBAND, -1, ZV_CODING_ULAW, {{11, 160}, {-1, 40}}, "v#@0 ^#@160"},
        {"a 100 ms tone", ZV_SIP_DTMF_INBAND, -1, ZV_CODING_LINEAR_ALT, {{5, 100}, {-1, 100}}, ""},
        {"a 120 ms tone", ZV_SIP_DTMF_INBAND, -1, ZV_CODING_LINEAR_ALT, {{5, 120}, {-1, 100}}, "v5@0 ^5@120"},
        {"one tone into the next", ZV_SIP_DTMF_INBAND, -1, ZV_CODING_LINEAR_ALT, {{3, 160}, {4, 160}, {-1, 40}},
         "v3@0 ^3@160 v4@160 ^4@320"},
        {"method 3 without a telephone event", ZV_SIP_DTMF_AUTO, -1, ZV_CODING_LINEAR_ALT, {{7, 160}, {-1, 40}},
         "v7@0 ^7@160"},
        {"method 3 with a telephone event", ZV_SIP_DTMF_AUTO, 101, ZV_CODING_LINEAR_ALT, {{7, 160}, {-1, 40}}, ""},
        {"RFC 2833", ZV_SIP_DTMF_RFC2833, -1, ZV_CODING_LINEAR_ALT, {{7, 160}, {-1, 40}}, ""},
    };
    for (const ToneRow& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDTMF* dtmf = Collecting(row.method, row.coding);
        // Set after collection has started, so the two method 3 rows differ only if the control
        // looks at the type later than StartCollect.
        Info(ch)->SetDTMFPayload(row.dtmfPayload);
        std::vector<int16_t> audio;
        for (const auto& [digit, ms] : row.parts) {
            const auto part = DigitTone(digit, ms);
            audio.insert(audio.end(), part.begin(), part.end());
        }
        // 20 ms frames, one a tick.
        for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
            // At 8 samples a millisecond, the frame that begins at sample 160 is handed over at 20
            // ms.
            At((int)(at / 8));
            if (row.coding == ZV_CODING_ULAW) {
                uint8_t frame[160];
                // Frames go in the server's coding: 160 bytes of u-law here, 320 bytes for as many
                // linear samples below.
                linear2ulaw(audio.data() + at, 160, frame);
                dtmf->OnInputFrame(0, 0, frame, 160);
            } else {
                dtmf->OnInputFrame(0, 0, (const BYTE*)(audio.data() + at), 320);
            }
        }
        EXPECT_EQ(dtmf->Keys(), row.keys);
        TearDown();
    }
}

// A recording that stops on DTMF ends when a terminator comes in: the collection's end reaches
// the channel's audio control, which stops the recording and the collection.
TEST_F(DTMFReceive, CollectionDoneStopsTheAudioControlsRecording)
{
    StartWith(ZV_SIP_DTMF_INFO);
    RawPeer peer;
    ch = OpenCall(1, peer, -1);
    auto* audio = dynamic_cast<CZVDSPAudioApp*>(ch->GetAudioControl());
    ASSERT_NE(audio, nullptr);
    // The process id keeps test processes that run at once from writing to the same file.
    const std::string file = ZVGetTempFolder() + "zvdtmf." + std::to_string(getpid()) + ".wav";
    // This also starts a collection on the channel's DTMF control with # as its terminator, which
    // is why the control is detecting below.
    ASSERT_EQ(audio->RecordWithDTMFStop(file.c_str(), 0, "#", 0, 0), 1);
    RecordingDTMF* dtmf = DTMF(ch);
    EXPECT_EQ(dtmf->IsDetecting(), 1);
    {
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        dtmf->OnInfoDigit("1", "100", 1);
        EXPECT_EQ(audio->GetRecordState(), ZV_AUDIO_RECORDING);
        dtmf->OnInfoDigit("#", "100", 2);
    }
    // Everything has ended by the time OnInfoDigit returns: the test has run no timers and no
    // ticks since.
    EXPECT_EQ(audio->GetRecordState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(audio->GetStopOnDTMF(), 0);
    EXPECT_EQ(dtmf->IsDetecting(), 0);
    unlink(file.c_str());
}

}  // namespace
