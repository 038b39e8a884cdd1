/*
 * Checks PCM audio handling from the bottom up: a growing byte ring, sample mixing, gain and
 * format conversion, then pipes that queue audio per producer, and last a conference room built
 * from them. In the pipes, Put only queues bytes under the producer's address; it is GetFrame that
 * mixes one frame from the queued sources and pushes the result into the linked pipes, filed there
 * under the address of the feeding pipe. The conference tests therefore have to draw from the
 * room's pipe before they ask what a member heard. Buffers are often prefilled with a value the
 * result cannot have, so that an untouched output shows up.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ZVConfMediaPipe.h"
#include "ZVConferDSP.h"
#include "ZVDSP.h"
#include "ZVG711.h"
#include "ZVMediaPipe.h"
#include "ZVRTMB.h"
#include "ZVSampleUtil.h"

namespace {

// Pipe and ring lengths are in bytes, while the mixing and gain routines count 16-bit samples: 320
// bytes are 160 samples. Mixing the two units up would read or write twice or half the buffer.
constexpr int kFrame = 320;
constexpr int kSamples = kFrame / 2;

// A constant frame lets one number stand for a whole mix: Frame(1000) and Frame(20000) together
// have to give Frame(21000).
std::vector<int16_t> Frame(int16_t value)
{
    return std::vector<int16_t>(kSamples, value);
}

// A producer key that belongs to no DSP.
struct Key : CZVDSPBaseObj {};

// --- byte ring ---

TEST(MediaRing, GrowsByDoublingAndKeepsOrderAcrossTheWrap)
{
    ZV_RTMB_Manager* ring = ZV_RTMB_Create(true);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->GetCapacity(), 16000u);
    // Move the offsets near the end so that the growth copies a wrapped ring.
    std::vector<BYTE> pad(15000, 0xEE), sink(15000);
    // Writing 15000 bytes and reading 14000 leaves 1000 bytes of padding queued, with both offsets
    // far from the start of the 16000-byte ring.
    ASSERT_EQ(ZV_RTMB_Write(ring, pad.data(), 15000), 15000);
    ASSERT_EQ(ZV_RTMB_Read(ring, sink.data(), 14000), 14000);
    std::vector<BYTE> data(20000);
    // The pattern repeats only after 256 bytes, so bytes lost, doubled or shifted by less than
    // that break the comparison below.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (BYTE)(i * 7 + 3);
    // The 1000 bytes still queued and these 20000 make 21000, more than 16000 but within a single
    // doubling, hence the capacity of 32000.
    ASSERT_EQ(ZV_RTMB_Write(ring, data.data(), 20000), 20000);
    EXPECT_EQ(ring->GetCapacity(), 32000u);
    ASSERT_EQ(ZV_RTMB_Read(ring, sink.data(), 1000), 1000);  // the rest of the pad
    std::vector<BYTE> out(20000);
    ASSERT_EQ(ZV_RTMB_Read(ring, out.data(), 20000), 20000);
    EXPECT_EQ(out, data);
    EXPECT_EQ(ZV_RTMB_GetDataLen(ring), 0);
    delete ring;
}

TEST(MediaRing, ReadsWholeFramesOnlyAndIsNullSafe)
{
    ZV_RTMB_Manager ring(false);
    std::vector<BYTE> in(319, 5), out(320, 0);
    ring.Write(in.data(), 319);
    // A read is all or nothing: with 319 of the 320 bytes present it returns 0 and leaves the 319
    // queued for a later call.
    EXPECT_EQ(ZV_RTMB_Read(&ring, out.data(), 320), 0);
    EXPECT_EQ(ZV_RTMB_GetDataLen(&ring), 319);
    EXPECT_EQ(ZV_RTMB_Write(&ring, nullptr, 10), 0);
    EXPECT_EQ(ZV_RTMB_Write(&ring, in.data(), 0), 0);
    EXPECT_EQ(ZV_RTMB_Write(nullptr, in.data(), 10), 0);
    EXPECT_EQ(ZV_RTMB_Read(nullptr, out.data(), 10), 0);
    EXPECT_EQ(ZV_RTMB_Reset(nullptr), 0);
    EXPECT_EQ(ZV_RTMB_GetDataLen(nullptr), 0);
    // A write the ring could never hold is refused whole, nothing past the buffer.
    EXPECT_EQ(ring.Write(in.data(), ZV_RTMB_Manager::kMaxCapacity), 0u);
    // With 319 bytes already queued, a further kMaxCapacity cannot fit at any size. The unchanged
    // length shows that no part of the write was taken.
    EXPECT_EQ(ring.GetDataLen(), 319u);
}

// --- sample routines ---

TEST(MediaSamples, MixSumsWideAndSaturatesOnce)
{
    // The last two rows also tell a wide sum from pairwise clamping: 32767 + 1 - 1 would end at
    // 32766, and -32768 - 32768 + 32767 would end at -1 instead of the clamped -32769.
    struct Case {
        int16_t a, b, c, want;
    } cases[] = {
        {100, 200, -50, 250},
        {20000, 20000, -30000, 10000},  // pairwise saturation would give 2767
        {20000, 20000, 20000, 32767},
        {-20000, -20000, -20000, -32768},
        {32767, 1, -1, 32767},
        {-32768, -32768, 32767, -32768},
    };
    for (const Case& c : cases) {
        // The output starts at 1, so the zero expected in out[1] proves that the second sample was
        // written and not skipped.
        int16_t a[2] = {c.a, 0}, b[2] = {c.b, 0}, cc[2] = {c.c, 0}, out[2] = {1, 1};
        const int16_t* in[3] = {a, b, cc};
        ZVMixSamples(out, in, 3, 2);
        EXPECT_EQ(out[0], c.want) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(out[1], 0);
    }
}

TEST(MediaSamples, MixEdgeCounts)
{
    std::vector<int16_t> one = Frame(1234), out = Frame(7);
    // All the pointers share one buffer, so only the count differs between the calls. The 7 in the
    // output survives counts 128 and 0, which shows they are refused without clearing anything.
    std::vector<const int16_t*> many(128, one.data());
    ZVMixSamples(out.data(), many.data(), 128, kSamples);
    EXPECT_EQ(out, Frame(7));  // 128 inputs: nothing written
    ZVMixSamples(out.data(), many.data(), 0, kSamples);
    EXPECT_EQ(out, Frame(7));
    ZVMixSamples(out.data(), many.data(), 1, kSamples);
    EXPECT_EQ(out, Frame(1234));
    // The largest accepted count: 127 x 1234 = 156718, which clamps to 32767.
    ZVMixSamples(out.data(), many.data(), 127, kSamples);
    EXPECT_EQ(out, Frame(32767));
}

TEST(MediaSamples, GainClampsInFloatBeforeTheConversion)
{
    // Gain limits at 32000 either way, not at the 16-bit ends: 2 x 20000 = 40000 becomes 32000.
    // The huge and infinite factors need the clamp first, because converting a float outside the
    // integer's range is undefined in C++. NaN compares false with both limits, so it needs its
    // own answer, silence.
    struct Case {
        float factor;
        int16_t in, want;
    } cases[] = {
        {2.0f, 20000, 32000},
        {2.0f, -20000, -32000},
        {0.5f, 3, 1},    // truncated toward zero
        {0.5f, -3, -1},
        {1e30f, 5, 32000},
        {-1e30f, 5, -32000},
        {std::numeric_limits<float>::infinity(), -1, -32000},
        {std::numeric_limits<float>::quiet_NaN(), 1000, 0},
    };
    for (const Case& c : cases) {
        ZVGain* gain = ZVGainCreate(c.factor);
        int16_t s = c.in;
        ZVApplyGain(gain, &s, 1);
        EXPECT_EQ(s, c.want) << c.factor << " x " << c.in;
        ZVGainFree(gain);
    }
    // A null gain means no change, not silence.
    int16_t s = 100;
    ZVApplyGain(nullptr, &s, 1);
    EXPECT_EQ(s, 100);
}

TEST(MediaSamples, LevelAndConversions)
{
    // The magnitude of -32768 does not fit in 16 bits, so it has to be taken in a wider type. The
    // mean is 32776 / 4 = 8194.
    int16_t levels[4] = {-4, 4, 0, -32768};
    EXPECT_DOUBLE_EQ(ZVMeanAbsLevel(levels, 4), (4 + 4 + 0 + 32768) / 4.0);
    // An empty frame has level 0, with no division by the zero count.
    EXPECT_DOUBLE_EQ(ZVMeanAbsLevel(levels, 0), 0.0);

    alignas(2) BYTE linear[8];
    const int16_t pcm[4] = {0, 1000, -1000, 32000};
    // Samples go in and out of the byte buffers through memcpy, so the test itself never reads a
    // BYTE array through an int16_t pointer.
    memcpy(linear, pcm, sizeof(pcm));
    BYTE law[4], back[8], out[16];
    // The return value is the number of bytes written, not read: 8 linear bytes are 4 samples and
    // give 4 law bytes, and the way back turns 4 into 8.
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_LINEAR_ALT, linear, 8, ZV_CODING_ULAW, law, 4), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(law[i], ZVLinearToULaw(pcm[i]));
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_ULAW, law, 4, ZV_CODING_LINEAR, back, 8), 8);
    int16_t decoded[4];
    memcpy(decoded, back, 8);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(decoded[i], ZVULawToLinear(law[i]));
    // Law to law is held to the table entry for the byte, so a route through linear samples would
    // have to agree with it exactly.
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_ULAW, law, 4, ZV_CODING_ALAW, out, 4), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[i], ZVG711::kULawToALaw[law[i]]);
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_LINEAR, linear, 8, ZV_CODING_LINEAR_ALT, out, 8), 8);
    // Too small an output, or a pair the engine does not code: nothing.
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_ULAW, law, 4, ZV_CODING_LINEAR, out, 7), 0);
    // Four samples need 4 output bytes and only 3 are offered. The call returns 0 rather than
    // converting the samples that would fit.
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_LINEAR_ALT, linear, 8, ZV_CODING_ALAW, out, 3), 0);
    EXPECT_EQ(ZVConvertAudio(6, linear, 8, 6, out, 16), 0);
    EXPECT_EQ(ZVConvertAudio(ZV_CODING_ULAW, law, 4, 6, out, 16), 0);
    // A linear sample takes two bytes and a law sample one, so the same duration gives 320 and
    // 160. An unknown coding gives 0.
    EXPECT_EQ(ZVFrameBytes(ZV_CODING_LINEAR_ALT, 20), 320);
    EXPECT_EQ(ZVFrameBytes(ZV_CODING_ALAW, 20), 160);
    EXPECT_EQ(ZVFrameBytes(6, 20), 0);
}

// --- plain pipe ---

TEST(MediaPipe, OneSourceDrawsFramesStampedFromOne)
{
    CZVMediaPipeEx pipe;
    Key key;
    std::vector<int16_t> in = Frame(5), out(kSamples);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pipe.Put(&key, 99, 99, in.data(), kFrame), kFrame);
    WORD seq = 0;
    DWORD ts = 0;
    for (int i = 0; i < 3; i++) {
        // The 99s given to Put do not come back out: the pipe numbers its own draws, here 1, 2, 3
        // with stamps 0, 160, 320.
        ASSERT_EQ(pipe.GetFrame(&seq, &ts, out.data(), kFrame), kFrame);
        EXPECT_EQ(seq, i + 1);
        EXPECT_EQ(ts, (DWORD)(160 * i));
        EXPECT_EQ(out, in);
    }
    EXPECT_EQ(pipe.GetFrame(&seq, &ts, out.data(), kFrame), 0);
    EXPECT_EQ(out, Frame(0));  // zeroed even when there is nothing
    // Frames of another length advance the stamps by 160 all the same.
    pipe.Put(&key, 0, 0, in.data(), 160);
    // The empty draw above used up no number. Three frames came out before, so this one is 4 with
    // a stamp of 3 x 160 = 480.
    ASSERT_EQ(pipe.GetFrame(&seq, &ts, out.data(), 160), 160);
    EXPECT_EQ(seq, 4);
    EXPECT_EQ(ts, 480u);
    EXPECT_EQ(pipe.GetFrame(&seq, &ts, out.data(), 2049), 0);
    EXPECT_EQ(pipe.GetFrame(&seq, &ts, out.data(), 0), 0);
    // Reset starts the numbering over, so the next frame is 1 at stamp 0 again.
    pipe.Reset();
    pipe.Put(&key, 0, 0, in.data(), kFrame);
    ASSERT_EQ(pipe.GetFrame(&seq, &ts, out.data(), kFrame), kFrame);
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(ts, 0u);
}

TEST(MediaPipe, SourceFifteenFramesBehindIsEmptiedAfterOneFrame)
{
    CZVMediaPipeEx pipe;
    Key key;
    std::vector<int16_t> in = Frame(1), out(kSamples);
    for (int i = 0; i < 15; i++)
        pipe.Put(&key, 0, 0, in.data(), kFrame);
    // One frame is delivered and the 14 behind it are dropped, which cuts the delay. The queue
    // then reports 0 and not -1, so the source itself stays registered.
    EXPECT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(pipe.GetQueuedBytes(&key), 0);
    EXPECT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), 0);
}

// A source past the bound keeps its newest whole frames (and a partial one behind them, still
// filling); a source within the bound, or asked with arguments that make no sense, keeps all.
TEST(MediaPipe, TrimKeepsTheNewestFramesOfASourcePastTheBound)
{
    CZVMediaPipeEx pipe;
    Key ahead, within;
    for (int i = 0; i < 12; i++)
        pipe.Put(&ahead, 0, 0, Frame((int16_t)(i + 1)).data(), kFrame);
    pipe.Put(&ahead, 0, 0, Frame(99).data(), kFrame / 2);
    for (int i = 0; i < 10; i++)
        pipe.Put(&within, 0, 0, Frame(50).data(), kFrame);
    for (const int bad : {0, -1})
        EXPECT_EQ(pipe.TrimSources(bad, 10, 2), 0);
    // Keeping 11 frames under a bound of 10 contradicts itself, so nothing is dropped although 12
    // frames are queued.
    EXPECT_EQ(pipe.TrimSources(kFrame, 10, 11), 0);
    EXPECT_EQ(pipe.GetQueuedBytes(&ahead), 12 * kFrame + kFrame / 2);
    int most = 0;
    // Twelve whole frames exceed the bound of 10, so 10 are dropped to keep 2. The other source
    // sits exactly at the bound and is left alone. The last argument receives the longest queue
    // before trimming, 12 x 320 + 160 = 4000 bytes.
    EXPECT_EQ(pipe.TrimSources(kFrame, 10, 2, &most), 10);
    EXPECT_EQ(most, 12 * kFrame + kFrame / 2);
    EXPECT_EQ(pipe.GetQueuedBytes(&ahead), 2 * kFrame + kFrame / 2);
    EXPECT_EQ(pipe.GetQueuedBytes(&within), 10 * kFrame);
    // Without this the 50s of the other source would be mixed in, giving 61 and 62 instead of 11
    // and 12.
    pipe.RemoveSource(&within);
    std::vector<int16_t> out(kSamples);
    for (int16_t v : {11, 12}) {
        ASSERT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
        EXPECT_EQ(out, Frame(v));
    }
    EXPECT_EQ(pipe.TrimSources(kFrame, 0, 0), 0);  // half a frame is no whole one to drop
}

TEST(MediaPipe, MixOfThreeProducersMatchesHandComputedFrames)
{
    CZVMediaPipeEx pipe;
    Key a, b, c;
    // a: a ramp, b: a constant, c: loud enough to saturate in places.
    std::vector<int16_t> fa(kSamples), fb = Frame(-300), fc(kSamples);
    for (int i = 0; i < kSamples; i++) {
        // The ramp runs from -16000 to 15800 and so stays within 16 bits.
        fa[i] = (int16_t)(i * 200 - 16000);
        fc[i] = (int16_t)(i % 2 ? 30000 : -30000);
    }
    pipe.Put(&a, 0, 0, fa.data(), kFrame);
    pipe.Put(&b, 0, 0, fb.data(), kFrame);
    pipe.Put(&c, 0, 0, fc.data(), kFrame);
    std::vector<int16_t> out(kSamples);
    ASSERT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    // Hand-computed: i = 0: -16000 - 300 - 30000 = -46300 -> -32768; i = 1: -15800 - 300 + 30000 =
    // 13900; i = 80: 0 - 300 - 30000 = -30300; i = 159: 15800 - 300 + 30000 = 45500 -> 32767.
    EXPECT_EQ(out[0], -32768);
    EXPECT_EQ(out[1], 13900);
    EXPECT_EQ(out[80], -30300);
    EXPECT_EQ(out[159], 32767);
    for (int i = 0; i < kSamples; i++) {
        int32_t sum = fa[i] + fb[i] + fc[i];
        EXPECT_EQ(out[i], (int16_t)std::max(-32768, std::min(32767, sum))) << i;
    }
    // A producer without a whole frame sits this tick out; the others still mix.
    pipe.Put(&a, 0, 0, fa.data(), kFrame);
    // Producer b is one sample short and c has nothing queued, so a alone makes up the mix.
    pipe.Put(&b, 0, 0, fb.data(), kFrame - 2);
    ASSERT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, fa);
}

TEST(MediaPipe, ExclusiveListenerIsTheOnlySourceHeardAndOthersAreDrained)
{
    CZVMediaPipeEx pipe;
    Key a, b;
    std::vector<int16_t> fa = Frame(11), fb = Frame(22), out(kSamples);
    pipe.Put(&a, 0, 0, fa.data(), kFrame);
    pipe.Put(&b, 0, 0, fb.data(), kFrame);
    // The listener is set after both frames are queued, so the choice takes effect at the draw.
    // Producer a loses its frame as well, otherwise it would be heard late once the listener is
    // cleared.
    pipe.SetListener(&b, true);
    ASSERT_EQ(pipe.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, fb);
    EXPECT_EQ(pipe.GetQueuedBytes(&a), 0);
    pipe.SetListener(&a, false);  // not the listener: nothing changes
    EXPECT_EQ(pipe.GetListener(), &b);
    pipe.SetListener(&b, false);
    EXPECT_EQ(pipe.GetListener(), nullptr);
}

TEST(MediaPipe, LinkedPipesGetEveryDrawnFrameAndForgetTheSourceOnUnlink)
{
    CZVMediaPipeEx from, to, other;
    Key key;
    // Link makes the called pipe feed its argument. A repeated link reports success but adds no
    // second entry, so a frame is not delivered twice. Linking a pipe to itself is refused, as it
    // would feed on its own output.
    EXPECT_EQ(from.Link(&to), 1);
    EXPECT_EQ(from.Link(&to), 1);  // once only
    EXPECT_EQ(from.GetLinkCount(), 1);
    EXPECT_EQ(from.Link(&from), 0);
    EXPECT_EQ(from.Link(nullptr), 0);
    EXPECT_EQ(from.Unlink(nullptr), 0);
    EXPECT_EQ(other.LinkTo(&from), 1);  // from feeds other
    EXPECT_TRUE(from.IsLinkedTo(&other));
    std::vector<int16_t> in = Frame(77), out(kSamples);
    from.Put(&key, 0, 0, in.data(), kFrame);
    ASSERT_EQ(from.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(to.GetQueuedBytes(&from), kFrame);
    EXPECT_EQ(other.GetQueuedBytes(&from), kFrame);
    WORD seq;
    ASSERT_EQ(to.GetFrame(&seq, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, in);
    EXPECT_EQ(seq, 1);  // the receiving pipe's own stamps
    EXPECT_EQ(other.UnlinkFrom(&from), 1);
    // -1 means the source is unknown, while 0 means known but empty. Unlinking removes the source
    // together with the frame still queued under it.
    EXPECT_EQ(other.GetQueuedBytes(&from), -1);
    EXPECT_EQ(other.GetSourceCount(), 0);
}

TEST(MediaPipe, APipeThatGoesAwayLeavesNoPointerBehind)
{
    CZVMediaPipeEx keeper, sink;
    Key key;
    std::vector<int16_t> in = Frame(3), out(kSamples);
    {
        // These two die at the end of the block while keeper lives on, one registered as its
        // source and the other as its link target, so both kinds of pointer have to be cleared.
        CZVMediaPipeEx feeder, fed;
        feeder.Link(&keeper);
        keeper.Link(&fed);
        keeper.Link(&sink);
        feeder.Put(&key, 0, 0, in.data(), kFrame);
        feeder.GetFrame(nullptr, nullptr, out.data(), kFrame);
        EXPECT_EQ(keeper.GetQueuedBytes(&feeder), kFrame);
    }
    EXPECT_EQ(keeper.GetSourceCount(), 0);
    EXPECT_EQ(keeper.GetLinkCount(), 1);
    keeper.Put(&key, 0, 0, in.data(), kFrame);
    EXPECT_EQ(keeper.GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);  // no write to a freed pipe
    // Exactly one frame: the one feeder had queued in keeper went away with it, undrawn.
    EXPECT_EQ(sink.GetQueuedBytes(&keeper), kFrame);
}

// --- conference pipe ---

// Three channel DSPs around one conference pipe, each both ways, as channels join a room.
class ConferencePipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        room = new CZVConferDSP(nullptr);
        for (auto& m : members) {
            m = new CZVDSP(nullptr, 0);
            ASSERT_TRUE(m->JoinPipesBoth(room));
        }
    }
    void TearDown() override
    {
        // Deleting a null pointer does nothing, so a test may delete a member early if it nulls
        // the slot. The array starts out null for the same reason, in case SetUp stops halfway.
        for (auto* m : members)
            delete m;
        delete room;
    }
    // What member k says this tick reaches the room keyed by its input pipe.
    void Say(int k, const std::vector<int16_t>& f) { pipe()->Put(members[k]->GetInputPipe(), 0, 0, f.data(), kFrame); }
    CZVConfMediaPipe* pipe() { return room->GetConferencePipe(); }
    // Takes one frame from the member's output, so a tick can be asked about once per member. An
    // empty result means no frame arrived, which differs from Frame(0), a delivered frame of
    // silence.
    std::vector<int16_t> Heard(int k)
    {
        std::vector<int16_t> out(kSamples, 1);
        if (members[k]->GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame) != kFrame)
            return {};
        return out;
    }
    CZVConferDSP* room = nullptr;
    std::array<CZVDSP*, 3> members{};
};

TEST_F(ConferencePipe, EachMemberHearsTheOthersButNotItself)
{
    Say(0, Frame(1000));
    Say(1, Frame(20000));
    Say(2, Frame(20000));
    std::vector<int16_t> all(kSamples);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    EXPECT_EQ(all, Frame(32767));
    EXPECT_EQ(Heard(0), Frame(32767));  // 40000 saturated
    // Own audio has to be left out before clamping: 1000 + 20000 = 21000, whereas the clamped
    // total 32767 less the member's own 20000 would be 12767.
    EXPECT_EQ(Heard(1), Frame(21000));
    EXPECT_EQ(Heard(2), Frame(21000));
}

TEST_F(ConferencePipe, LoneMemberHearsSilenceAndAListenerHearsEverything)
{
    CZVDSP listener(nullptr, 0);
    // Joined one way only, so the listener has no voice of its own to leave out and gets the full
    // mix.
    ASSERT_TRUE(room->JoinPipes(&listener));  // hears the room, says nothing
    Say(1, Frame(-1234));
    std::vector<int16_t> all(kSamples);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    EXPECT_EQ(Heard(1), Frame(0));
    EXPECT_EQ(Heard(0), Frame(-1234));
    std::vector<int16_t> out(kSamples);
    ASSERT_EQ(listener.GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, Frame(-1234));
}

TEST_F(ConferencePipe, GroupMasksChooseWhoHearsWhom)
{
    // Listeners are linked in member order: member k's output is link k. Member 2 may be heard
    // only by link 1.
    members[2]->SetGroupMask(1 << 1);
    Say(0, Frame(1));
    Say(1, Frame(10));
    Say(2, Frame(100));
    std::vector<int16_t> all(kSamples, 5);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    EXPECT_EQ(all, Frame(0));  // filtering: the room's own frame stays silent
    // Member 0 misses the 100 because bit 0 is not in member 2's mask. Member 1 gets 1 + 100 and
    // member 2 gets 1 + 10, each still without its own voice.
    EXPECT_EQ(Heard(0), Frame(10));
    EXPECT_EQ(Heard(1), Frame(101));
    EXPECT_EQ(Heard(2), Frame(11));
}

TEST_F(ConferencePipe, MasksBeyondThirtyTwoListenersWrapInsteadOfOverrunning)
{
    std::vector<CZVDSP*> more;
    // With the three members this makes 43 links, more than a 32-bit mask has bits.
    for (int i = 0; i < 40; i++) {
        more.push_back(new CZVDSP(nullptr, 0));
        room->JoinPipes(more.back());
    }
    // Links 0-2 are the members, 3-42 the listeners; link 33 uses bit 1 like link 1.
    members[0]->SetGroupMask(1 << 1);
    Say(0, Frame(9));
    std::vector<int16_t> all(kSamples), out(kSamples);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    // more[30] is link 33, and 33 - 32 = 1 is the bit that is set. more[31] is link 34, which
    // falls on bit 2 and gets silence.
    ASSERT_EQ(more[30]->GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, Frame(9));
    ASSERT_EQ(more[31]->GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame), kFrame);
    EXPECT_EQ(out, Frame(0));
    for (auto* d : more)
        delete d;
}

TEST_F(ConferencePipe, ALeavingMemberIsGoneFromEverySourceList)
{
    Say(0, Frame(5));
    Say(1, Frame(6));
    // A source appears with its first Put, so member 2, joined but silent so far, is not counted.
    EXPECT_EQ(pipe()->GetSourceCount(), 2);
    ASSERT_TRUE(members[0]->LeavePipesBoth(room));
    EXPECT_EQ(pipe()->GetSourceCount(), 1);
    EXPECT_EQ(pipe()->GetQueuedBytes(members[0]->GetInputPipe()), -1);
    EXPECT_FALSE(pipe()->IsLinkedTo(members[0]->GetOutputPipe()));
    delete members[0];  // nothing of it stays in the room
    // Keeps TearDown from deleting the member a second time.
    members[0] = nullptr;
    std::vector<int16_t> all(kSamples);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    // The frame of 5s queued before the member left is gone too, otherwise this would be 11.
    EXPECT_EQ(Heard(2), Frame(6));
}

TEST_F(ConferencePipe, SourceBeyondTheByteLimitIsGivenUp)
{
    const uint32_t limit = pipe()->GetByteLimit();
    // One frame more than fits whole, so the total passes the limit whatever its value: a limit of
    // 3200 would give 11 frames, or 3520 bytes.
    const int frames = (int)(limit / kFrame) + 1;
    for (int i = 0; i < frames; i++)
        Say(0, Frame(1));
    // The cast turns -1 into a huge number, so the check also fails if the source is no longer
    // registered at all.
    EXPECT_LE((uint32_t)pipe()->GetQueuedBytes(members[0]->GetInputPipe()), limit);
}

TEST_F(ConferencePipe, ExclusiveSpeakerReachesOthersOnly)
{
    pipe()->SetListener(members[1]->GetInputPipe(), true);
    Say(0, Frame(3));
    Say(1, Frame(4));
    std::vector<int16_t> all(kSamples);
    ASSERT_EQ(pipe()->GetFrame(nullptr, nullptr, all.data(), kFrame), kFrame);
    EXPECT_EQ(all, Frame(4));
    EXPECT_EQ(Heard(0), Frame(4));
    // The exclusive speaker gets no frame at all, unlike a lone member in the normal mix, who gets
    // one of silence.
    EXPECT_TRUE(Heard(1).empty());
    EXPECT_EQ(Heard(2), Frame(4));
}

}  // namespace
