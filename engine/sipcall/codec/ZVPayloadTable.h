// The payload table: for every format the engine knows, its payload number, SDP name, codec type,
// packet duration and size, bit rate, and whether the engine has a codec for it. Formats without
// one (G.723.1 or iLBC where libavcodec lacks their coders) stay in the table, so that an offer naming
// them is understood, but are marked unavailable: nothing offers or chooses them.
#pragma once
#include <cstdint>

#include "ZVCodecInfo.h"

struct ZVPayloadFormat {
    int32_t payloadType;       // static payload number; for dynamic formats the engine's own number
    BYTE codecType;            // 0 for formats known by their static payload number
    int32_t mediaKind;
    const char* rtpmapName;    // as the engine writes it ("G726-%d/8000" takes the rate)
    int32_t frameMs;
    int32_t frameBytes;
    int32_t bitRate;
    int32_t bitsPerSample;
    int32_t samplesPerPacket;  // 0 for video
    bool available;            // the engine can encode and decode it
};

// Every row, in table order; count in *count.
const ZVPayloadFormat* ZVCodec_GetPayloadTable(int* count);
// The row of a codec number (static payload number or codec type), null when unknown.
const ZVPayloadFormat* ZVCodec_FindFormat(int codecNumber);
// The row of a record: by codec type when set, else by payload type.
const ZVPayloadFormat* ZVCodec_FindFormat(const ZVCodecInfo& info);
// Whether offers and the codec choice may use the codec number.
bool ZVCodec_IsAvailable(int codecNumber);
// Fills the record's audio fields from a row (payload type left to the caller).
void ZVCodec_ApplyFormat(const ZVPayloadFormat& format, ZVCodecInfo& info);
