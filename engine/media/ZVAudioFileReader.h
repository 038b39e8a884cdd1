// Reads the audio of one play-list file in frames: WAV and AU files by their headers (a file the
// engine cannot play is refused with the reason), anything else as raw data in a given format.
#pragma once
#include <cstdio>

#include "ZVAudioFile.h"
#include "zvtypes.h"

class CZVAudioFileReader {
public:
    CZVAudioFileReader() = default;
    ~CZVAudioFileReader() { Close(); }
    CZVAudioFileReader(const CZVAudioFileReader&) = delete;
    CZVAudioFileReader& operator=(const CZVAudioFileReader&) = delete;

    // Opens a file by its extension (".wav", ".au", else raw; an ".au" file with a RIFF header is
    // read as WAV) and positions it startOffset bytes into its data. Raw files take rawCoding and
    // rawFormatWord. ZV_AF_OK, or why the file cannot be played (nothing stays open then).
    int Open(const char* fileName, DWORD startOffset, int rawCoding, int rawFormatWord);
    // Reads up to maxFrames frames of frameBytes bytes into out (room for maxFrames x frameBytes);
    // 16-bit samples come in host order. A last partial frame is completed with silence. Returns
    // the bytes filled, 0 at the end of the data.
    int Read(BYTE* out, int frameBytes, int maxFrames);
    // Bytes taken from the file by the last Read (without the silence that completed a frame).
    int GetLastFileBytes() const { return m_lastFileBytes; }
    void Close();

    bool IsOpen() const { return m_file != nullptr; }
    int GetCoding() const { return m_coding; }
    int GetFormatWord() const { return m_formatWord; }
    // The header's data offset and length (0 for raw files, which have no limit).
    DWORD GetDataOffset() const { return m_dataOffset; }
    DWORD GetDataBytes() const { return m_dataBytes; }

private:
    FILE* m_file = nullptr;
    int m_coding = ZV_CODING_ULAW;
    int m_formatWord = ZV_FORMAT_WORD_LAW;
    DWORD m_dataOffset = 0;
    DWORD m_dataBytes = 0;
    bool m_limited = false;
    DWORD m_remaining = 0;
    bool m_bigEndian = false;
    int m_lastFileBytes = 0;
};
