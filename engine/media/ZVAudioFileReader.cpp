/*
 * Opens a play-list file, settles its coding and data range from the header or the caller's raw
 * settings, and then delivers whole frames. Open leaves the file positioned at the first wanted
 * byte, and Read goes on from there, counting down m_remaining for files with a header. Raw files
 * run until fread finds no more.
 */
#include "ZVAudioFileReader.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "ZVFileUtil.h"

int CZVAudioFileReader::Open(const char* fileName, DWORD startOffset, int rawCoding, int rawFormatWord)
{
    Close();
    if (!fileName || !*fileName)
        return ZV_AF_READ_FAILED;
    FILE* f = fopen(fileName, "rb");
    if (!f)
        return ZV_AF_READ_FAILED;
    const char* ext = ZVFindExtension(fileName);
    bool wav = ext && strcasecmp(ext, ".wav") == 0;
    const bool au = ext && strcasecmp(ext, ".au") == 0;
    ZVAudioFileInfo info{};
    int r = ZV_AF_OK;
    bool raw = false;
    if (au) {
        BYTE header[ZV_AU_HEADER_LENGTH];
        // The extension is only a hint here: contents with neither ".snd" nor "RIFF" at the start
        // are played as raw data.
        const int kind = ZVProbeAudioHeader(f, header);
        // A ".snd" header too short to probe is still an AU header, and refused as truncated.
        if (kind == ZV_AU_HEADER_LENGTH || (kind == 0 && fseek(f, 0, SEEK_SET) == 0 &&
                                            fread(header, 1, 4, f) == 4 && memcmp(header, ".snd", 4) == 0))
            r = ZVReadAuInfo(f, &info);
        else if (kind == -1)
            wav = true;
        else
            raw = true;
    } else if (!wav) {
        raw = true;
    }
    if (wav)
        r = ZVReadWaveInfo(f, &info);
    if (r != ZV_AF_OK) {
        fclose(f);
        return r;
    }
    if (raw) {
        m_coding = rawCoding;
        m_formatWord = rawFormatWord;
        m_dataOffset = 0;
        m_dataBytes = 0;
        m_limited = false;
        m_bigEndian = false;
    } else {
        m_coding = info.coding;
        m_formatWord = info.formatWord;
        m_dataOffset = info.dataOffset;
        m_dataBytes = info.dataBytes;
        m_limited = true;
        m_bigEndian = info.bigEndian;
        // Playing starts inside the data, never past it.
        if (startOffset > m_dataBytes)
            startOffset = m_dataBytes;
        // With 16000 data bytes at offset 44 and a startOffset of 4000, reading starts at 4044
        // with 12000 bytes left.
        m_remaining = m_dataBytes - startOffset;
    }
    if (fseeko(f, (off_t)m_dataOffset + startOffset, SEEK_SET) != 0) {
        fclose(f);
        return ZV_AF_READ_FAILED;
    }
    m_file = f;
    return ZV_AF_OK;
}

// Example: two 320-byte linear frames are asked for and 500 bytes are left. 140 zero bytes
// complete the second frame, 640 is returned and GetLastFileBytes gives 500.
int CZVAudioFileReader::Read(BYTE* out, int frameBytes, int maxFrames)
{
    m_lastFileBytes = 0;
    if (!m_file || !out || frameBytes <= 0 || maxFrames <= 0)
        return 0;
    size_t want = (size_t)frameBytes * (size_t)maxFrames;
    if (m_limited && want > m_remaining)
        want = m_remaining;
    if (want == 0)
        return 0;
    size_t got = fread(out, 1, want, m_file);
    if (m_limited)
        m_remaining -= (DWORD)got;
    if (got == 0)
        return 0;
    m_lastFileBytes = (int)got;
    const bool linear = ZVIsLinearCoding(m_coding);
    if (linear && m_bigEndian) {
        for (size_t i = 0; i + 1 < got; i += 2)
            std::swap(out[i], out[i + 1]);
    }
    // A 16-bit sample cut in half is dropped; a partial frame is completed with silence.
    if (linear && (got & 1))
        --got;
    size_t filled = got;
    if (filled % (size_t)frameBytes) {
        // Rounding up stays within out, because got is at most frameBytes x maxFrames, itself a
        // whole number of frames.
        const size_t whole = (filled / frameBytes + 1) * (size_t)frameBytes;
        memset(out + filled, ZVSilenceByte(m_coding), whole - filled);
        filled = whole;
    }
    return (int)filled;
}

// Coding, format word and data range keep their values after closing, so the getters still answer
// for the last file opened.
void CZVAudioFileReader::Close()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_remaining = 0;
}
