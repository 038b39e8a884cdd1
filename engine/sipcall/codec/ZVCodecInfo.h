// The codec record of a call's audio or video format, and the line codings of frames inside the
// engine that the codec dispatchers convert to and from.
#pragma once
#include <cstdint>

#include "ZVMediaCoding.h"
#include "zvtypes.h"

// Line codings of the media clock's frames beyond the framework's own.
constexpr int ZV_CODING_GSM = 8;        // GSM 06.10 frames of 33 bytes
constexpr int ZV_CODING_G726_16 = 9;    // G.726 payload bytes, only as a pass-through target
constexpr int ZV_CODING_G726_24 = 10;
constexpr int ZV_CODING_G726_32 = 11;
constexpr int ZV_CODING_G726_40 = 12;

// Silence bytes of the line codings.
constexpr BYTE ZV_SILENCE_ULAW = 0xFF;
constexpr BYTE ZV_SILENCE_ALAW = 0xD5;

// Codec type numbers of the formats that have no static payload number of their own. They are
// also the numbers of these formats in the engine's codec lists (the preferred list, the forced
// codec); payload 2 carries codec type 98 as well.
constexpr BYTE ZV_CODEC_G726_16 = 96;
constexpr BYTE ZV_CODEC_G726_24 = 97;
constexpr BYTE ZV_CODEC_G726_32 = 98;
constexpr BYTE ZV_CODEC_G726_40 = 99;
constexpr BYTE ZV_CODEC_SPEEX = 102;
constexpr BYTE ZV_CODEC_ILBC_20 = 103;
constexpr BYTE ZV_CODEC_ILBC_30 = 104;
constexpr BYTE ZV_CODEC_AMR = 105;
constexpr BYTE ZV_CODEC_H263_1998 = 115;
constexpr BYTE ZV_CODEC_MP4V_ES = 116;
constexpr BYTE ZV_CODEC_THEORA = 117;
constexpr BYTE ZV_CODEC_SNOW = 118;
constexpr BYTE ZV_CODEC_H264 = 124;

// Static payload numbers the engine knows.
constexpr uint32_t ZV_PT_PCMU = 0;
constexpr uint32_t ZV_PT_G726_32 = 2;
constexpr uint32_t ZV_PT_GSM = 3;
constexpr uint32_t ZV_PT_G723 = 4;
constexpr uint32_t ZV_PT_PCMA = 8;
constexpr uint32_t ZV_PT_G729 = 18;
constexpr uint32_t ZV_PT_H263 = 34;

constexpr int ZV_MEDIA_AUDIO = 0;
constexpr int ZV_MEDIA_VIDEO = 1;

constexpr int ZV_PROFILE_LEVEL_ID_SIZE = 80;

// Copied by value; one per call for audio and one for video.
struct ZVCodecInfo {
    int32_t mediaKind;          // ZV_MEDIA_AUDIO or ZV_MEDIA_VIDEO
    uint32_t payloadType;       // RTP payload number on the wire (the peer's for dynamic formats)
    BYTE codecType;             // 0 for formats known by their static payload number
    uint32_t clockRate;         // RTP clock, 8000 for every format
    uint32_t bitRate;           // bits per second
    int32_t frameBytes;         // payload bytes of one packet (a buffer size for Speex and AMR)
    int32_t frameDuration;      // milliseconds of audio per packet
    int32_t bitsPerSample;      // code bits per sample, 0 where not meaningful
    uint32_t flagQCIF, flagCIF, flagI, flagJ, flagT;  // H.263 picture options
    char profileLevelId[ZV_PROFILE_LEVEL_ID_SIZE];    // H.264 and MPEG-4, empty when absent
    int32_t packetizationMode;  // H.264, -1 when absent
    int32_t maxMbps;            // H.264, -1 when absent
};

// The records a call holds before any negotiation: PCMU at 20 ms, and H.263 video.
void ZVCodec_SetDefaultAudioInfo(ZVCodecInfo& info);
void ZVCodec_SetDefaultVideoInfo(ZVCodecInfo& info);

// The number by which the engine's codec lists name a record's format: its codec type when not 0,
// else its payload type.
inline int ZVCodec_GetCodecNumber(const ZVCodecInfo& info)
{
    return info.codecType != 0 ? info.codecType : static_cast<int>(info.payloadType);
}
