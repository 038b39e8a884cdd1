/*
 * Reads and writes the headers of WAV and Sun AU files and passes WAV images in memory to a
 * registered sound player. WAV reading runs through one chunk walk that sees its input as a
 * ByteSource, so files and memory images get the same checks, and a classify function decides
 * which formats pass. Writing a WAV takes three steps in order: the header with zero sizes, the
 * audio, then ZVFinishWavHeader, which goes back to fill in the sizes. The player and its context
 * are kept between calls under a mutex.
 */
#include "ZVAudioFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "ZVLog.h"

namespace {

void PutLE16(BYTE* p, DWORD v)
{
    p[0] = (BYTE)(v & 0xFF);
    p[1] = (BYTE)((v >> 8) & 0xFF);
}
// The low word goes first, and PutLE16 masks its argument to 16 bits: 8000 (0x1F40) is stored as
// 40 1F 00 00.
void PutLE32(BYTE* p, DWORD v)
{
    PutLE16(p, v & 0xFFFF);
    PutLE16(p + 2, v >> 16);
}
// Most significant byte first, as AU headers need: 8000 is stored as 00 00 1F 40.
void PutBE32(BYTE* p, DWORD v)
{
    p[0] = (BYTE)(v >> 24);
    p[1] = (BYTE)(v >> 16);
    p[2] = (BYTE)(v >> 8);
    p[3] = (BYTE)v;
}
WORD GetLE16(const BYTE* p) { return (WORD)(p[0] | (p[1] << 8)); }
// The words are widened to DWORD before the shift, so a top byte of 0x80 or more is not shifted
// into the sign bit of an int.
DWORD GetLE32(const BYTE* p) { return (DWORD)GetLE16(p) | ((DWORD)GetLE16(p + 2) << 16); }
DWORD GetBE32(const BYTE* p) { return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3]; }

// Random access to the bytes of a file or of an image in memory, with their total length.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads exactly n bytes or returns false; a range that passes size is refused, so a short read
    // does not count as success.
    virtual bool ReadAt(uint64_t offset, void* out, size_t n) = 0;
    uint64_t size = 0;
};

// Borrows the FILE and does not close it. When fstat fails or the file is empty, size stays 0 and
// the header readers report ZV_AF_NOT_AUDIO.
class FileSource : public ByteSource {
public:
    explicit FileSource(FILE* f) : m_file(f)
    {
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && st.st_size > 0)
            size = (uint64_t)st.st_size;
    }
    bool ReadAt(uint64_t offset, void* out, size_t n) override
    {
        if (offset + n > size || fseeko(m_file, (off_t)offset, SEEK_SET) != 0)
            return false;
        return fread(out, 1, n, m_file) == n;
    }

private:
    FILE* m_file;
};

// Points into the caller's image without copying it, so the image must outlive the source.
class MemorySource : public ByteSource {
public:
    MemorySource(const BYTE* image, size_t n) : m_image(image) { size = n; }
    bool ReadAt(uint64_t offset, void* out, size_t n) override
    {
        if (!m_image || offset + n > size)
            return false;
        memcpy(out, m_image + offset, n);
        return true;
    }

private:
    const BYTE* m_image;
};

// Sets coding and format word from tag and sample size; false for what the engine cannot play.
bool ClassifyWave(ZVAudioFileInfo* info)
{
    if (info->channels != 1 || info->sampleRate != 8000)
        return false;
    switch (info->formatTag) {
    case ZV_WAVE_FORMAT_PCM:
        if (info->bitsPerSample != 16)
            return false;
        info->coding = ZV_CODING_LINEAR;
        info->formatWord = ZV_FORMAT_WORD_LINEAR;
        return true;
    case ZV_WAVE_FORMAT_MULAW:
    case ZV_WAVE_FORMAT_ALAW:
        if (info->bitsPerSample != 8)
            return false;
        info->coding = info->formatTag == ZV_WAVE_FORMAT_MULAW ? ZV_CODING_ULAW : ZV_CODING_ALAW;
        info->formatWord = ZV_FORMAT_WORD_LAW;
        return true;
    default:
        return false;
    }
}

// What the sound player takes: mono 8- or 16-bit PCM at one of the rates it converts from.
bool ClassifySound(ZVAudioFileInfo* info)
{
    if (info->channels != 1 || info->formatTag != ZV_WAVE_FORMAT_PCM)
        return false;
    if (info->bitsPerSample != 8 && info->bitsPerSample != 16)
        return false;
    if (info->sampleRate != 8000 && info->sampleRate != 16000 && info->sampleRate != 44100)
        return false;
    // 8-bit PCM is no line coding of the engine's; only the player reads it.
    info->coding = info->bitsPerSample == 16 ? ZV_CODING_LINEAR : 0;
    info->formatWord = info->bitsPerSample == 16 ? ZV_FORMAT_WORD_LINEAR : 0;
    return true;
}

// Checks the RIFF head, then steps from chunk to chunk until "data". With a plain 44-byte header
// "fmt " sits at 12 with size 16, so the next chunk is at 12 + 8 + 16 = 36 and the audio starts at
// 44. On failure info keeps what had been read by then, so callers must go by the result.
int WalkWave(ByteSource& src, ZVAudioFileInfo* info, bool (*classify)(ZVAudioFileInfo*) = ClassifyWave)
{
    memset(info, 0, sizeof(*info));
    BYTE head[12];
    // 4 to 11 bytes that begin with RIFF count as a WAV cut short; other files under 12 bytes are
    // not taken for audio.
    if (src.size < sizeof(head))
        return src.size >= 4 && src.ReadAt(0, head, 4) && memcmp(head, "RIFF", 4) == 0 ? ZV_AF_TRUNCATED
                                                                                     : ZV_AF_NOT_AUDIO;
    if (!src.ReadAt(0, head, sizeof(head)))
        return ZV_AF_READ_FAILED;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return ZV_AF_NOT_AUDIO;

    bool haveFormat = false;
    uint64_t pos = 12;
    // Every chunk moves pos on by at least its 8-byte head, so the walk ends within the file.
    while (pos < src.size) {
        BYTE chunk[8];
        if (pos + 8 > src.size)
            return ZV_AF_TRUNCATED;
        if (!src.ReadAt(pos, chunk, 8))
            return ZV_AF_READ_FAILED;
        const DWORD size = GetLE32(chunk + 4);
        const uint64_t body = pos + 8;
        // body is 64-bit, so adding a size near 0xFFFFFFFF cannot wrap round and pass the test.
        // Chunks that would merely be skipped are held to it too.
        if (body + size > src.size)
            return memcmp(chunk, "fmt ", 4) == 0 ? ZV_AF_TRUNCATED : ZV_AF_BEYOND_FILE;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            BYTE fmt[40] = {};
            if (size < 16)
                return ZV_AF_NO_FORMAT;
            // At most 40 bytes are taken, enough for the extensible form; a longer chunk is still
            // stepped over by its full size. The sub-format word at offset 24 is used only when
            // all of it was read, hence the test for 26.
            const size_t n = size < sizeof(fmt) ? size : sizeof(fmt);
            if (!src.ReadAt(body, fmt, n))
                return ZV_AF_READ_FAILED;
            info->formatTag = GetLE16(fmt);
            info->channels = GetLE16(fmt + 2);
            info->sampleRate = GetLE32(fmt + 4);
            info->bitsPerSample = GetLE16(fmt + 14);
            // The extensible form names the real format in the first word of its sub-format.
            if (info->formatTag == ZV_WAVE_FORMAT_EXTENSIBLE && n >= 26)
                info->formatTag = GetLE16(fmt + 24);
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return ZV_AF_NO_FORMAT;
            // The format is judged before the length, so an empty data chunk in a refused format
            // gives ZV_AF_UNSUPPORTED, not ZV_AF_EMPTY.
            if (!classify(info))
                return ZV_AF_UNSUPPORTED;
            if (size == 0)
                return ZV_AF_EMPTY;
            info->dataOffset = (DWORD)body;
            info->dataBytes = size;
            return ZV_AF_OK;
        }
        // Chunks start at even offsets: a 5-byte chunk with its body at 44 is followed by one pad
        // byte, so the next chunk is at 44 + 5 + 1 = 50.
        pos = body + size + (size & 1);
    }
    return haveFormat ? ZV_AF_NO_DATA : ZV_AF_NO_FORMAT;
}

// fn and context belong together and are read and written under mutex, so a call cannot pair one
// registration's function with another's context.
struct Player {
    std::mutex mutex;
    ZVSoundPlayer fn = nullptr;
    void* context = nullptr;
};
Player& ThePlayer()
{
    // Built on first use, so a registration made during static initialisation of another source
    // file still finds a constructed mutex.
    static Player p;
    return p;
}

}  // namespace

BYTE ZVSilenceByte(int coding)
{
    switch (coding) {
    case ZV_CODING_ULAW: return 0xFF;
    case ZV_CODING_ALAW: return 0xD5;
    default: return 0;
    }
}

// A coding that is neither linear nor A-law gets the µ-law format, the same fallback as in
// ZVAuEncodingOfCoding. The byte rate comes to 16000 for linear and 8000 for the 8-bit laws.
ZVWaveFormat ZVWaveFormatOfCoding(int coding)
{
    ZVWaveFormat f{};
    f.channels = 1;
    f.samplesPerSec = 8000;
    if (ZVIsLinearCoding(coding)) {
        f.formatTag = ZV_WAVE_FORMAT_PCM;
        f.bitsPerSample = 16;
        f.blockAlign = 2;
    } else {
        f.formatTag = coding == ZV_CODING_ALAW ? ZV_WAVE_FORMAT_ALAW : ZV_WAVE_FORMAT_MULAW;
        f.bitsPerSample = 8;
        f.blockAlign = 1;
    }
    f.avgBytesPerSec = f.samplesPerSec * f.blockAlign;
    return f;
}

// Builds the whole header in one zeroed buffer, so every field not set below, the sizes among
// them, goes out as 0. The channel count is written as 1 whatever format->channels holds.
int ZVWriteWavHeader(FILE* file, const ZVWaveFormat* format)
{
    if (!file || !format)
        return ZV_WAV_HEADER_WRITE_FAILED;
    const bool pcm = format->formatTag == ZV_WAVE_FORMAT_PCM;
    BYTE h[ZV_WAV_FACT_HEADER_LENGTH] = {};
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    // The non-PCM format chunk is two bytes longer: it ends with an extension length word, left 0
    // at offset 36. That moves the next chunk from 36 to 38.
    PutLE32(h + 16, pcm ? 16 : 18);
    PutLE16(h + 20, format->formatTag);
    PutLE16(h + 22, 1);
    PutLE32(h + 24, format->samplesPerSec);
    PutLE32(h + 28, format->samplesPerSec * format->blockAlign);
    PutLE16(h + 32, format->blockAlign);
    PutLE16(h + 34, format->bitsPerSample);
    size_t length = ZV_WAV_PCM_HEADER_LENGTH;
    if (pcm) {
        memcpy(h + 36, "data", 4);
    } else {
        // "fact" holds one 32-bit sample count at 46, which pushes the data size to 54 and the
        // audio to 58.
        memcpy(h + 38, "fact", 4);
        PutLE32(h + 42, 4);
        memcpy(h + 50, "data", 4);
        length = ZV_WAV_FACT_HEADER_LENGTH;
    }
    return fwrite(h, 1, length, file) == length ? 0 : ZV_WAV_HEADER_WRITE_FAILED;
}

// Patches the sizes in place at the offsets ZVWriteWavHeader laid out, so nonPcm must match the
// header that was written. The file position ends up inside the header, and a caller that wants to
// go on writing audio must seek first.
int ZVFinishWavHeader(FILE* file, DWORD dataBytes, int nonPcm)
{
    if (!file)
        return ZV_WAV_SEEK_FAILED;
    const DWORD headerLength = (DWORD)ZVWavHeaderLength(nonPcm);
    // The RIFF size must stay a 32-bit number.
    if (dataBytes > 0xFFFFFFFFu - headerLength)
        dataBytes = 0xFFFFFFFFu - headerLength;
    BYTE v[4];
    auto writeAt = [&](long offset, DWORD value, int failure) {
        if (fseek(file, offset, SEEK_SET) != 0)
            return ZV_WAV_SEEK_FAILED;
        PutLE32(v, value);
        return fwrite(v, 1, 4, file) == 4 ? 0 : failure;
    };
    // The RIFF size leaves out its own 8-byte head: 16000 bytes of PCM give 44 - 8 + 16000 =
    // 16036.
    int r = writeAt(4, headerLength - 8 + dataBytes, ZV_WAV_RIFF_SIZE_FAILED);
    if (r == 0)
        r = writeAt(nonPcm ? 54 : 40, dataBytes, ZV_WAV_DATA_SIZE_FAILED);
    // In the 8-bit laws one byte is one sample, so the byte count serves as the sample count.
    if (r == 0 && nonPcm)
        r = writeAt(46, dataBytes, ZV_WAV_DATA_SIZE_FAILED);
    // stdio may hold the last writes back; flushing here brings their failure out while it can
    // still be returned.
    if (r == 0 && fflush(file) != 0)
        r = ZV_WAV_DATA_SIZE_FAILED;
    return r;
}

DWORD ZVAuEncodingOfCoding(int coding)
{
    switch (coding) {
    case ZV_CODING_ALAW: return ZV_AU_ENCODING_ALAW;
    case ZV_CODING_LINEAR:
    case ZV_CODING_LINEAR_ALT: return ZV_AU_ENCODING_LINEAR16;
    default: return ZV_AU_ENCODING_MULAW;
    }
}

int ZVWriteAuHeader(FILE* file, DWORD encoding)
{
    if (!file)
        return ZV_WAV_HEADER_WRITE_FAILED;
    BYTE h[ZV_AU_HEADER_LENGTH];
    memcpy(h, ".snd", 4);
    PutBE32(h + 4, ZV_AU_HEADER_LENGTH);
    // With the unknown size the file is already readable if it is never finished: ZVReadAuInfo
    // then takes the data up to the end of the file.
    PutBE32(h + 8, ZV_AU_UNKNOWN_SIZE);
    PutBE32(h + 12, encoding);
    PutBE32(h + 16, 8000);
    PutBE32(h + 20, 1);
    return fwrite(h, 1, sizeof(h), file) == sizeof(h) ? 0 : ZV_WAV_HEADER_WRITE_FAILED;
}

const char* ZVAudioFileResultText(int result)
{
    switch (result) {
    case ZV_AF_OK: return "ok";
    case ZV_AF_READ_FAILED: return "the file cannot be read";
    case ZV_AF_NOT_AUDIO: return "not a WAV or AU file";
    case ZV_AF_TRUNCATED: return "the header is truncated";
    case ZV_AF_NO_FORMAT: return "no format chunk before the data";
    case ZV_AF_UNSUPPORTED: return "unsupported format (8000 Hz mono 16-bit PCM, u-law or A-law only)";
    case ZV_AF_EMPTY: return "no audio data";
    case ZV_AF_BEYOND_FILE: return "a chunk reaches past the end of the file";
    case ZV_AF_NO_DATA: return "no data chunk";
    default: return "unknown error";
    }
}

int ZVReadWaveInfo(FILE* file, ZVAudioFileInfo* info)
{
    if (!file || !info)
        return ZV_AF_READ_FAILED;
    FileSource src(file);
    return WalkWave(src, info);
}

int ZVReadWaveInfoMemory(const BYTE* image, size_t size, ZVAudioFileInfo* info)
{
    // A null image of size 0 is let through to the walk, which answers ZV_AF_NOT_AUDIO.
    if (!info || (!image && size))
        return ZV_AF_READ_FAILED;
    MemorySource src(image, size);
    return WalkWave(src, info);
}

int ZVReadSoundInfoMemory(const BYTE* image, size_t size, ZVAudioFileInfo* info)
{
    if (!info || (!image && size))
        return ZV_AF_READ_FAILED;
    MemorySource src(image, size);
    return WalkWave(src, info, ClassifySound);
}

// Identifies the file by its first four bytes before asking for the whole header, so a ".snd" file
// of 4 to 23 bytes is reported as truncated and not as foreign. The audio starts at the header's
// own offset, which may lie beyond 24.
int ZVReadAuInfo(FILE* file, ZVAudioFileInfo* info)
{
    if (!file || !info)
        return ZV_AF_READ_FAILED;
    memset(info, 0, sizeof(*info));
    FileSource src(file);
    BYTE h[ZV_AU_HEADER_LENGTH];
    if (src.size < 4 || !src.ReadAt(0, h, 4) || memcmp(h, ".snd", 4) != 0)
        return ZV_AF_NOT_AUDIO;
    if (!src.ReadAt(0, h, sizeof(h)))
        return ZV_AF_TRUNCATED;
    const DWORD offset = GetBE32(h + 4);
    DWORD size = GetBE32(h + 8);
    const DWORD encoding = GetBE32(h + 12);
    info->sampleRate = GetBE32(h + 16);
    const DWORD channels = GetBE32(h + 20);
    // Values too large for a WORD are pinned to 0xFFFF, since a plain cast would turn 0x10001
    // channels into 1. The checks below use the full 32-bit values.
    info->channels = channels > 0xFFFF ? 0xFFFF : (WORD)channels;
    info->formatTag = encoding > 0xFFFF ? 0xFFFF : (WORD)encoding;
    info->bigEndian = true;
    if (offset < ZV_AU_HEADER_LENGTH)
        return ZV_AF_TRUNCATED;
    if (offset > src.size)
        return ZV_AF_BEYOND_FILE;
    switch (encoding) {
    case ZV_AU_ENCODING_MULAW: info->coding = ZV_CODING_ULAW; info->bitsPerSample = 8; break;
    case ZV_AU_ENCODING_ALAW: info->coding = ZV_CODING_ALAW; info->bitsPerSample = 8; break;
    case ZV_AU_ENCODING_LINEAR16: info->coding = ZV_CODING_LINEAR; info->bitsPerSample = 16; break;
    default: return ZV_AF_UNSUPPORTED;
    }
    if (info->sampleRate != 8000 || channels != 1)
        return ZV_AF_UNSUPPORTED;
    info->formatWord = info->coding == ZV_CODING_LINEAR ? ZV_FORMAT_WORD_LINEAR : ZV_FORMAT_WORD_LAW;
    const uint64_t available = src.size - offset;
    // The cap of 0xFFFFFFFE keeps a measured length distinct from the unknown-size marker.
    if (size == ZV_AU_UNKNOWN_SIZE)
        size = available > 0xFFFFFFFEu ? 0xFFFFFFFEu : (DWORD)available;
    else if (size > available)
        return ZV_AF_BEYOND_FILE;
    if (size == 0)
        return ZV_AF_EMPTY;
    info->dataOffset = offset;
    info->dataBytes = size;
    return ZV_AF_OK;
}

// All 24 bytes must be there: a shorter file gives 0 even when it starts with ".snd" or "RIFF". On
// success the file position is left at 24.
int ZVProbeAudioHeader(FILE* file, BYTE* header)
{
    if (!file || !header)
        return 0;
    if (fseek(file, 0, SEEK_SET) != 0 || fread(header, 1, ZV_AU_HEADER_LENGTH, file) != ZV_AU_HEADER_LENGTH)
        return 0;
    if (memcmp(header, ".snd", 4) == 0)
        return ZV_AU_HEADER_LENGTH;
    if (memcmp(header, "RIFF", 4) == 0)
        return -1;
    return 0;
}

// Waits for a player call in progress to return, because ZVPlaySoundMemory holds the same mutex. A
// null player unregisters the current one.
void ZVSetSoundPlayer(ZVSoundPlayer player, void* context)
{
    Player& p = ThePlayer();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.fn = player;
    p.context = context;
}

namespace {
// Replaces the text of ZVAudioFileResultText for ZV_AF_UNSUPPORTED, which names the narrower set
// of formats played into calls.
const char kSoundFormats[] = "unsupported format (mono 8- or 16-bit PCM at 8000, 16000 or 44100 Hz only)";
}

bool ZVPlaySoundMemory(const BYTE* image, size_t size, BOOL sync, BOOL loop)
{
    DWORD flags = ZV_SND_MEMORY;
    // Looping applies to asynchronous play only; with sync set, loop is ignored. Asynchronous
    // looping gives 0x0004 | 0x0001 | 0x0008 = 0x000D.
    if (!sync)
        flags |= ZV_SND_ASYNC | (loop ? ZV_SND_LOOP : 0);
    if (image) {
        ZVAudioFileInfo info;
        const int r = ZVReadSoundInfoMemory(image, size, &info);
        if (r != ZV_AF_OK) {
            CZVLogInterface::Log(2, "Cannot play sound from memory: %s",
                                 r == ZV_AF_UNSUPPORTED ? kSoundFormats : ZVAudioFileResultText(r));
            return false;
        }
    }
    // The lock is held while the player runs, so the context cannot be replaced under it. The
    // player must not call ZVSetSoundPlayer or ZVPlaySoundMemory on the same thread: std::mutex is
    // not recursive.
    Player& p = ThePlayer();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.fn) {
        if (image)
            CZVLogInterface::Log(3, "Cannot play sound from memory: no sound device");
        return false;
    }
    return p.fn(p.context, image, image ? size : 0, flags);
}
