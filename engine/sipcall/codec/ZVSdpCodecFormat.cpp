// Payload number and SDP attribute text to a codec record. Names are found as plain substrings of
// the text, in a fixed order, the first hit winning.
#include <cstdlib>
#include <cstring>

#include "ZVCodec.h"
#include "ZVString.h"

namespace {

// Up to four spellings of one codec; unused slots are null and are skipped by the search.
struct DynamicName {
    const char* names[4];
    int codecNumber;
};

// The comparison is case-sensitive, which is why the G.726 names appear in both cases. They carry
// no clock rate, so "G726-32" matches whatever follows it. iLBC starts out as the 30 ms form, and
// the caller changes it to 20 ms when the text asks for that.
const DynamicName kDynamicNames[] = {
    {{"G726-16", "g726-16", nullptr, nullptr}, ZV_CODEC_G726_16},
    {{"G726-24", "g726-24", "G723-24", "g723-24"}, ZV_CODEC_G726_24},
    {{"G726-32", "g726-32", "G721", "g721"}, ZV_CODEC_G726_32},
    {{"G726-40", "g726-40", "G723-40", "g723-40"}, ZV_CODEC_G726_40},
    {{"iLBC/8000", nullptr, nullptr, nullptr}, ZV_CODEC_ILBC_30},
    {{"speex/8000", nullptr, nullptr, nullptr}, ZV_CODEC_SPEEX},
    {{"AMR/8000", nullptr, nullptr, nullptr}, ZV_CODEC_AMR},
    {{"H264/90000", nullptr, nullptr, nullptr}, ZV_CODEC_H264},
    {{"H263-1998/90000", nullptr, nullptr, nullptr}, ZV_CODEC_H263_1998},
    {{"MP4V-ES/90000", nullptr, nullptr, nullptr}, ZV_CODEC_MP4V_ES},
    {{"theora/90000", nullptr, nullptr, nullptr}, ZV_CODEC_THEORA},
    {{"x-snow/90000", nullptr, nullptr, nullptr}, ZV_CODEC_SNOW},
};

bool Has(const char* text, const char* what)
{
    return std::strstr(text, what) != nullptr;
}

int FindDynamic(const char* text)
{
    for (const DynamicName& d : kDynamicNames)
        for (const char* name : d.names)
            if (name != nullptr && Has(text, name))
                return d.codecNumber;
    // No row has the number -1, so the caller's table lookup gives null and the parse ends with 0.
    return -1;
}

// The value after key up to ';' or the end of its line, blanks trimmed, cut to the buffer.
void CopyParameter(const char* text, const char* key, char* out, size_t outSize)
{
    // Ending the output first means a missing key leaves an empty string; outSize must be at least
    // 1.
    out[0] = '\0';
    const char* p = std::strstr(text, key);
    if (p == nullptr)
        return;
    p += std::strlen(key);
    while (*p == ' ')
        p++;
    // The scan also stops at the end of the text. With "= 1 ;" the leading blank is already
    // skipped, len is 2 for "1 ", and the loop below trims it to 1.
    size_t len = std::strcspn(p, ";\r\n");
    while (len > 0 && p[len - 1] == ' ')
        len--;
    // The value has no terminator of its own inside the text, so it is cut out here first and then
    // copied with the caller's buffer size.
    char value[ZV_PROFILE_LEVEL_ID_SIZE];
    if (len >= sizeof(value))
        len = sizeof(value) - 1;
    std::memcpy(value, p, len);
    value[len] = '\0';
    ZVStrCopyN(out, outSize, value);
}

// Decimal value after key, -1 when absent or empty.
int32_t NumberParameter(const char* text, const char* key)
{
    char value[16];
    CopyParameter(text, key, value, sizeof(value));
    if (value[0] == '\0')
        return -1;
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    // Text without digits, negative numbers and values above INT32_MAX count as absent. Text after
    // the digits is ignored, so "12x" gives 12.
    if (end == value || v < 0 || v > INT32_MAX)
        return -1;
    return static_cast<int32_t>(v);
}

}  // namespace

// Returns 1 only for a format the engine can use. A rejected or unknown payload returns 0 with the
// record untouched, while a known but unavailable format returns 0 with the record filled in.
int sdp_ParseCodecFormat(int payload, const char* text, ZVCodecInfo* info)
{
    // RTP payload numbers are seven bits.
    if (info == nullptr || payload < 0 || payload > 127)
        return 0;
    if (text == nullptr)
        text = "";

    int codecNumber;
    // Numbers above 34 are identified by name alone, since the peer chooses them. Payload 97 with
    // "iLBC/8000" and "fmtp:97 mode=20" becomes ZV_CODEC_ILBC_20, with 38-byte frames of 20 ms,
    // and the record still carries 97.
    if (payload > 34) {
        codecNumber = FindDynamic(text);
        if (codecNumber == ZV_CODEC_ILBC_30 && Has(text, "fmtp:") && Has(text, "mode=20"))
            codecNumber = ZV_CODEC_ILBC_20;
    } else {
        switch (payload) {
        case 0: case 2: case 3: case 4: case 8: case 18: case 34:
            codecNumber = payload;
            break;
        default:
            return 0;
        }
    }
    const ZVPayloadFormat* format = ZVCodec_FindFormat(codecNumber);
    if (format == nullptr)
        return 0;

    // The order matters: the defaults clear the record, the row overwrites the format fields, and
    // the peer's payload number replaces the default one. Video formats start from the audio
    // defaults too, so packetizationMode and maxMbps stay -1 unless the H.264 branch sets them.
    ZVCodec_SetDefaultAudioInfo(*info);
    ZVCodec_ApplyFormat(*format, *info);
    info->payloadType = static_cast<uint32_t>(payload);
    info->bitsPerSample = format->bitsPerSample;

    // The lower rate is taken only when 5.3 is named and 6.3 is not; text naming both keeps the
    // row's 6300. At 5300 bit/s a 30 ms frame is 159 bits, hence 20 bytes.
    if (payload == static_cast<int>(ZV_PT_G723) && Has(text, "fmtp:") && !Has(text, "6.3") && Has(text, "5.3")) {
        info->bitRate = 5300;
        info->frameBytes = 20;
    }
    if (format->mediaKind == ZV_MEDIA_VIDEO) {
        if (payload == static_cast<int>(ZV_PT_H263)) {
            info->flagQCIF = Has(text, "QCIF=1");
            info->flagCIF = Has(text, "CIF=1");
        } else if (codecNumber == ZV_CODEC_H263_1998) {
            info->flagQCIF = Has(text, "QCIF=1");
            info->flagCIF = Has(text, "CIF=1");
            info->flagI = Has(text, "I=1");
            info->flagJ = Has(text, "J=1");
            info->flagT = Has(text, "T=1");
        } else if (codecNumber == ZV_CODEC_H264 || codecNumber == ZV_CODEC_MP4V_ES) {
            CopyParameter(text, "profile-level-id=", info->profileLevelId, sizeof(info->profileLevelId));
            if (codecNumber == ZV_CODEC_H264) {
                // An absent parameter is stored as -1, which keeps it distinct from an explicit 0.
                info->packetizationMode = NumberParameter(text, "packetization-mode=");
                info->maxMbps = NumberParameter(text, "max-mbps=");
            }
        }
    }
    return format->available ? 1 : 0;
}
