/*
 * Holds the fixed list of audio and video formats and answers lookups on it by codec number.
 * Lookups, availability checks and the pointer handed out go through one table built on first use,
 * in which the iLBC and G.723.1 rows carry what the two probes reported. A record is turned into a
 * number and the number into a row, whose values ZVCodec_ApplyFormat can then copy into a record.
 * The two default fillers do not use the table; they clear the whole record, so they must run
 * before a row is applied, not after.
 */
#include "ZVPayloadTable.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ZVG723Codec.h"
#include "ZVIlbcCodec.h"

namespace {

// Payload 2 is a second static number for G.726-32; it is found by payload number only. The iLBC
// rows are available when libavcodec decodes iLBC, the G.723.1 row when it both encodes and
// decodes G.723.1 (see Table()).
const ZVPayloadFormat kRows[] = {
    {0, 0, ZV_MEDIA_AUDIO, "PCMU/8000", 20, 160, 64000, 8, 160, true},
    {8, 0, ZV_MEDIA_AUDIO, "PCMA/8000", 20, 160, 64000, 8, 160, true},
    {3, 0, ZV_MEDIA_AUDIO, "GSM/8000", 20, 33, 13200, 0, 160, true},
    {4, 0, ZV_MEDIA_AUDIO, "g723/8000", 30, 24, 6300, 0, 240, false},
    {18, 0, ZV_MEDIA_AUDIO, "g729/8000", 20, 20, 8000, 0, 160, true},
    {96, ZV_CODEC_G726_16, ZV_MEDIA_AUDIO, "G726-%d/8000", 20, 40, 16000, 2, 160, true},
    {97, ZV_CODEC_G726_24, ZV_MEDIA_AUDIO, "G726-%d/8000", 20, 60, 24000, 3, 160, true},
    {98, ZV_CODEC_G726_32, ZV_MEDIA_AUDIO, "G726-32/8000", 20, 80, 32000, 4, 160, true},
    {99, ZV_CODEC_G726_40, ZV_MEDIA_AUDIO, "G726-%d/8000", 20, 100, 40000, 5, 160, true},
    {2, ZV_CODEC_G726_32, ZV_MEDIA_AUDIO, "G726-32/8000", 20, 80, 32000, 4, 160, true},
    {102, ZV_CODEC_SPEEX, ZV_MEDIA_AUDIO, "speex/8000", 20, 160, 64000, 8, 160, true},
    {103, ZV_CODEC_ILBC_20, ZV_MEDIA_AUDIO, "iLBC/8000", 20, 38, 15200, 8, 160, true},
    {104, ZV_CODEC_ILBC_30, ZV_MEDIA_AUDIO, "iLBC/8000", 30, 50, 13330, 8, 240, true},
    {105, ZV_CODEC_AMR, ZV_MEDIA_AUDIO, "AMR/8000", 20, 160, 64000, 8, 160, true},
    {34, 0, ZV_MEDIA_VIDEO, "H263/90000", 20, 2048, 8000, 0, 0, true},
    {ZV_CODEC_H264, ZV_CODEC_H264, ZV_MEDIA_VIDEO, "H264/90000", 20, 2048, 8000, 0, 0, true},
    {ZV_CODEC_H263_1998, ZV_CODEC_H263_1998, ZV_MEDIA_VIDEO, "H263-1998/90000", 20, 2048, 8000, 0, 0, true},
    {ZV_CODEC_MP4V_ES, ZV_CODEC_MP4V_ES, ZV_MEDIA_VIDEO, "MP4V-ES/90000", 20, 2048, 8000, 0, 0, true},
    {ZV_CODEC_THEORA, ZV_CODEC_THEORA, ZV_MEDIA_VIDEO, "theora/90000", 20, 2048, 8000, 0, 0, true},
    {ZV_CODEC_SNOW, ZV_CODEC_SNOW, ZV_MEDIA_VIDEO, "x-snow/90000", 20, 2048, 8000, 0, 0, true},
};

constexpr int kCount = static_cast<int>(sizeof(kRows) / sizeof(kRows[0]));

// The rows with libavcodec's iLBC and G.723.1 coders asked for once, on first use.
const std::array<ZVPayloadFormat, kCount>& Table()
{
    // A function-local static is built once, even with several threads calling, and stays at one
    // address. Row pointers therefore remain valid until the program ends, and a later change in
    // what the probes answer is not noticed.
    static const std::array<ZVPayloadFormat, kCount> table = [] {
        std::array<ZVPayloadFormat, kCount> t;
        std::copy(std::begin(kRows), std::end(kRows), t.begin());
        bool ilbc = ZVCodec_iLBCAvailable();
        bool g723 = ZVCodec_G723Available();
        for (ZVPayloadFormat& f : t) {
            if (f.codecType == ZV_CODEC_ILBC_20 || f.codecType == ZV_CODEC_ILBC_30)
                f.available = ilbc;
            if (f.codecType == 0 && f.payloadType == static_cast<int32_t>(ZV_PT_G723))
                f.available = g723;
        }
        return t;
    }();
    return table;
}

}  // namespace

const ZVPayloadFormat* ZVCodec_GetPayloadTable(int* count)
{
    if (count != nullptr)
        *count = kCount;
    return Table().data();
}

const ZVPayloadFormat* ZVCodec_FindFormat(int codecNumber)
{
    for (const ZVPayloadFormat& f : Table()) {
        // The row of static payload 2 carries codec type 98 but is not what 98 names.
        bool own = f.codecType == 0 || f.payloadType == f.codecType;
        int number = f.codecType != 0 ? f.codecType : f.payloadType;
        if (own && number == codecNumber)
            return &f;
    }
    // The loop above passed over this payload's row, so it needs a second search that compares
    // payload numbers alone.
    if (codecNumber == static_cast<int>(ZV_PT_G726_32)) {
        for (const ZVPayloadFormat& f : Table())
            if (f.payloadType == codecNumber)
                return &f;
    }
    return nullptr;
}

const ZVPayloadFormat* ZVCodec_FindFormat(const ZVCodecInfo& info)
{
    return ZVCodec_FindFormat(ZVCodec_GetCodecNumber(info));
}

bool ZVCodec_IsAvailable(int codecNumber)
{
    const ZVPayloadFormat* f = ZVCodec_FindFormat(codecNumber);
    return f != nullptr && f->available;
}

// Only the fields below change: the payload number, picture size flags, profile, packetization
// mode and maxMbps keep what the caller put there.
void ZVCodec_ApplyFormat(const ZVPayloadFormat& format, ZVCodecInfo& info)
{
    info.mediaKind = format.mediaKind;
    info.codecType = format.codecType;
    info.clockRate = 8000;
    info.bitRate = static_cast<uint32_t>(format.bitRate);
    info.frameBytes = format.frameBytes;
    info.frameDuration = format.frameMs;
    info.bitsPerSample = format.bitsPerSample;
}

void ZVCodec_SetDefaultAudioInfo(ZVCodecInfo& info)
{
    // Fields not set below become zero. That includes codecType, so a lookup of this record goes
    // by its payload type.
    std::memset(&info, 0, sizeof(info));
    info.mediaKind = ZV_MEDIA_AUDIO;
    info.payloadType = ZV_PT_PCMU;
    info.clockRate = 8000;
    info.bitsPerSample = 8;
    info.bitRate = 64000;
    info.frameBytes = 160;
    info.frameDuration = 20;
    // -1 stands for "not given", the same value the SDP parser stores when the text lacks the
    // parameter.
    info.packetizationMode = -1;
    info.maxMbps = -1;
}

void ZVCodec_SetDefaultVideoInfo(ZVCodecInfo& info)
{
    // These defaults differ from the H263 row: frameBytes is 2000 here and 2048 there, bitRate
    // 64000 here and 8000 there. Applying that row afterwards replaces them.
    std::memset(&info, 0, sizeof(info));
    info.mediaKind = ZV_MEDIA_VIDEO;
    info.payloadType = ZV_PT_H263;
    info.clockRate = 8000;
    info.bitsPerSample = 8;
    info.bitRate = 64000;
    info.frameBytes = 2000;
    info.frameDuration = 20;
    info.flagQCIF = info.flagCIF = info.flagI = info.flagJ = info.flagT = 1;
    info.packetizationMode = 1;
    info.maxMbps = 0;
}
