/*
 * Checks how sdp_ParseCodecFormat turns a payload number and SDP text into a ZVCodecInfo, and what
 * the codec table reports as available. Audio cases run from a table of expected fields, while
 * video cases are written out one by one because their fmtp parameters differ. Records are filled
 * with a byte pattern before the audio and rejection cases, so a field left unset, or touched on a
 * refusal, shows up. The last test turns from parsing to table lookups and to the default audio
 * and video records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZVCodec.h"
#include "ZVG723Codec.h"
#include "ZVIlbcCodec.h"

namespace {

struct ParseCase {
    int payload;
    const char* text;
    int result;
    // The number of the coding the text names, which can differ from the payload: iLBC sent as 97
    // gives 104, although 97 is itself the number for G.726-24. The static payloads 0, 3, 4, 8 and
    // 18 leave it 0, but 2 gives 98.
    int codecType;
    // Bytes for frameMs at bitRate, rounded to the nearest: 13200 bit/s over 20 ms is 33, and
    // 13330 over 30 ms is 49.99, so 50.
    int frameBytes;
    int bitRate;
    int frameMs;
    // For the G.726 rows this is bitRate / 8000, so 32000 gives 4. GSM, G.729 and G.723.1 have 0.
    int bitsPerSample;
};

// Near misses sit beside the valid forms: mode=20 on the rtpmap line leaves iLBC at 30 ms, and a
// bare "bitrate=5.3" without an fmtp line leaves G.723.1 at 6300.
const ParseCase kAudioCases[] = {
    {0, "", 1, 0, 160, 64000, 20, 8},
    {8, nullptr, 1, 0, 160, 64000, 20, 8},
    {3, "rtpmap:3 GSM/8000", 1, 0, 33, 13200, 20, 0},
    {18, "rtpmap:18 G729/8000\r\nfmtp:18 annexb=no\r\n", 1, 0, 20, 8000, 20, 0},
    // Payload 2 and 98 are both G.726-32; the parsed number is the one sent.
    {2, "", 1, 98, 80, 32000, 20, 4},
    {98, "rtpmap:98 G726-32/8000\r\n", 1, 98, 80, 32000, 20, 4},
    {110, "rtpmap:110 g721/8000\r\n", 1, 98, 80, 32000, 20, 4},
    {96, "rtpmap:96 G726-16/8000\r\n", 1, 96, 40, 16000, 20, 2},
    {97, "rtpmap:97 g723-24/8000\r\n", 1, 97, 60, 24000, 20, 3},
    {99, "rtpmap:99 G723-40/8000\r\n", 1, 99, 100, 40000, 20, 5},
    {102, "rtpmap:102 speex/8000\r\n", 1, 102, 160, 64000, 20, 8},
    {105, "rtpmap:105 AMR/8000\r\nfmtp:105 octet-align=1\r\n", 1, 105, 160, 64000, 20, 8},
    // iLBC: 20 ms only with an fmtp line naming mode=20 (libavcodec decodes it here).
    {97, "rtpmap:97 iLBC/8000\r\nfmtp:97 mode=30\r\n", 1, 104, 50, 13330, 30, 8},
    {103, "rtpmap:103 iLBC/8000\r\nfmtp:103 mode=20\r\n", 1, 103, 38, 15200, 20, 8},
    {104, "rtpmap:104 iLBC/8000\r\n", 1, 104, 50, 13330, 30, 8},
    {104, "rtpmap:104 iLBC/8000 mode=20\r\n", 1, 104, 50, 13330, 30, 8},
    // G.723.1 through libavcodec (which encodes and decodes it here).
    {4, "rtpmap:4 G723/8000\r\nfmtp:4 bitrate=5.3\r\n", 1, 0, 20, 5300, 30, 0},
    {4, "rtpmap:4 G723/8000\r\nfmtp:4 bitrate=6.3\r\n", 1, 0, 24, 6300, 30, 0},
    {4, "bitrate=5.3", 1, 0, 24, 6300, 30, 0},
};

TEST(PayloadParse, AudioFormats)
{
    for (const ParseCase& c : kAudioCases) {
        SCOPED_TRACE(std::to_string(c.payload) + " " + (c.text ? c.text : "(null)"));
        ZVCodecInfo info;
        // A non-zero fill, so that fields expected to be 0 or empty pass only if the parser wrote
        // them.
        std::memset(&info, 0xAB, sizeof(info));
        ASSERT_EQ(sdp_ParseCodecFormat(c.payload, c.text, &info), c.result);
        EXPECT_EQ(info.mediaKind, ZV_MEDIA_AUDIO);
        EXPECT_EQ(info.payloadType, static_cast<uint32_t>(c.payload));
        EXPECT_EQ(info.codecType, c.codecType);
        EXPECT_EQ(info.clockRate, 8000u);
        EXPECT_EQ(info.frameBytes, c.frameBytes);
        EXPECT_EQ(info.bitRate, static_cast<uint32_t>(c.bitRate));
        EXPECT_EQ(info.frameDuration, c.frameMs);
        EXPECT_EQ(info.bitsPerSample, c.bitsPerSample);
        EXPECT_EQ(info.profileLevelId[0], '\0');
    }
}

TEST(PayloadParse, UnknownFormatsLeaveTheRecordAlone)
{
    // A known name does not rescue a number outside 0 to 127, and 96 without a name is refused
    // although it is a codec number. 0x10000 would become 0, a valid payload, if it were cut to 16
    // bits.
    const std::pair<int, const char*> unknown[] = {
        {5, ""},  {9, "rtpmap:9 G722/8000"}, {33, ""}, {120, "rtpmap:120 opus/48000/2"},
        {101, "rtpmap:101 telephone-event/8000\r\nfmtp:101 0-16"}, {96, ""},
        {128, "rtpmap:128 AMR/8000"}, {-1, "rtpmap:-1 speex/8000"}, {0x10000, "speex/8000"},
    };
    for (const auto& [payload, text] : unknown) {
        ZVCodecInfo info, before;
        std::memset(&info, 0x5A, sizeof(info));
        before = info;
        EXPECT_EQ(sdp_ParseCodecFormat(payload, text, &info), 0) << payload << " " << text;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0) << payload;
    }
    // Payload 0 with empty text parses elsewhere, so the null record alone causes this 0.
    EXPECT_EQ(sdp_ParseCodecFormat(0, "", nullptr), 0);
}

TEST(PayloadParse, VideoFormats)
{
    // One record serves all the parses without being cleared, so values left from an earlier
    // format would show: flagQCIF goes from 1 to 0, and maxMbps from 11880 to -1.
    ZVCodecInfo info;
    ASSERT_EQ(sdp_ParseCodecFormat(34, "rtpmap:34 H263/90000\r\nfmtp:34 QCIF=1\r\n", &info), 1);
    EXPECT_EQ(info.mediaKind, ZV_MEDIA_VIDEO);
    EXPECT_EQ(info.codecType, 0);
    EXPECT_EQ(info.frameBytes, 2048);
    // The clock rate stays 8000 although the rtpmap line says 90000.
    EXPECT_EQ(info.clockRate, 8000u);
    // Names are plain substrings: "QCIF=1" also reads as "CIF=1".
    EXPECT_EQ(info.flagQCIF, 1u);
    EXPECT_EQ(info.flagCIF, 1u);

    ASSERT_EQ(sdp_ParseCodecFormat(115, "rtpmap:115 H263-1998/90000\r\nfmtp:115 CIF=1;I=1;T=1\r\n", &info), 1);
    EXPECT_EQ(info.codecType, ZV_CODEC_H263_1998);
    EXPECT_EQ(info.flagQCIF, 0u);
    EXPECT_EQ(info.flagCIF, 1u);
    EXPECT_EQ(info.flagI, 1u);
    EXPECT_EQ(info.flagJ, 0u);
    EXPECT_EQ(info.flagT, 1u);

    // The spaces around the profile value must be dropped, both after the equals sign and before
    // the semicolon.
    ASSERT_EQ(sdp_ParseCodecFormat(
                  109, "rtpmap:109 H264/90000\r\nfmtp:109 profile-level-id= 42e01f ;packetization-mode=1;max-mbps=11880\r\n",
                  &info),
              1);
    EXPECT_EQ(info.codecType, ZV_CODEC_H264);
    EXPECT_EQ(info.payloadType, 109u);
    EXPECT_STREQ(info.profileLevelId, "42e01f");
    EXPECT_EQ(info.packetizationMode, 1);
    EXPECT_EQ(info.maxMbps, 11880);

    // The last parameter of a line stops at the line's end, whatever follows.
    ASSERT_EQ(sdp_ParseCodecFormat(109, "fmtp:109 packetization-mode=0;profile-level-id=4d0028\r\nrtpmap:109 H264/90000\r\n",
                                   &info),
              1);
    EXPECT_STREQ(info.profileLevelId, "4d0028");
    EXPECT_EQ(info.packetizationMode, 0);
    // -1 means the parameter was absent.
    EXPECT_EQ(info.maxMbps, -1);

    // Three bad values at once: a profile of 200 characters is cut to 79, while an empty number
    // and one too large for a 32-bit int both read as -1.
    std::string longProfile = "rtpmap:109 H264/90000\r\nfmtp:109 profile-level-id=" + std::string(200, 'f') +
                              ";packetization-mode=;max-mbps=99999999999\r\n";
    ASSERT_EQ(sdp_ParseCodecFormat(109, longProfile.c_str(), &info), 1);
    EXPECT_EQ(std::strlen(info.profileLevelId), 79u);
    EXPECT_EQ(info.packetizationMode, -1);
    EXPECT_EQ(info.maxMbps, -1);

    ASSERT_EQ(sdp_ParseCodecFormat(116, "rtpmap:116 MP4V-ES/90000\r\nfmtp:116 profile-level-id=3\r\n", &info), 1);
    EXPECT_EQ(info.codecType, ZV_CODEC_MP4V_ES);
    EXPECT_STREQ(info.profileLevelId, "3");
    // The encoding name is enough without an "rtpmap:" prefix.
    EXPECT_EQ(sdp_ParseCodecFormat(117, "theora/90000", &info), 1);
    EXPECT_EQ(sdp_ParseCodecFormat(118, "x-snow/90000", &info), 1);
}

TEST(PayloadTable, UnavailableFormatsAreNeverOffered)
{
    // iLBC and G.723.1 are there because libavcodec has their coders here.
    ASSERT_TRUE(ZVCodec_iLBCAvailable());
    ASSERT_TRUE(ZVCodec_G723Available());
    for (int codec : {0, 8, 3, 18, 2, 4, 96, 97, 98, 99, 102, 103, 104, 105})
        EXPECT_TRUE(ZVCodec_IsAvailable(codec)) << codec;
    for (int codec : {101, 13, -1})
        EXPECT_FALSE(ZVCodec_IsAvailable(codec)) << codec;

    // The default preferred list "102,104,103,3,0,8" is offered whole.
    std::string offered;
    for (int codec : {102, 104, 103, 3, 0, 8})
        if (ZVCodec_IsAvailable(codec))
            offered += std::to_string(codec) + ",";
    EXPECT_EQ(offered, "102,104,103,3,0,8,");

    // 98 and 2 keep separate table entries, even though parsing payload 2 gives codecType 98.
    ASSERT_NE(ZVCodec_FindFormat(98), nullptr);
    EXPECT_EQ(ZVCodec_FindFormat(98)->payloadType, 98);
    ASSERT_NE(ZVCodec_FindFormat(2), nullptr);
    EXPECT_EQ(ZVCodec_FindFormat(2)->payloadType, 2);
    EXPECT_STREQ(ZVCodec_FindFormat(104)->rtpmapName, "iLBC/8000");

    ZVCodecInfo audio, video;
    ZVCodec_SetDefaultAudioInfo(audio);
    ZVCodec_SetDefaultVideoInfo(video);
    EXPECT_EQ(ZVCodec_GetCodecNumber(audio), 0);
    EXPECT_EQ(audio.frameBytes, 160);
    EXPECT_EQ(ZVCodec_GetCodecNumber(video), 34);
    // The defaults differ from a parsed H.263 record, which has 2048 here, and maxMbps starts at 0
    // rather than the -1 of an absent parameter.
    EXPECT_EQ(video.frameBytes, 2000);
    EXPECT_EQ(video.packetizationMode, 1);
    EXPECT_EQ(video.maxMbps, 0);
}

}  // namespace
