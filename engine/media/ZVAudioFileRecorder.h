// Writes a recording to a file by its extension: WAV through the buffered WAV writer, AU with its
// big-endian header and samples, anything else as raw data. Closing writes every byte handed in
// and leaves the header's sizes matching the data the file holds.
#pragma once
#include <cstdio>
#include <vector>

#include "ZVAudioFile.h"
#include "ZVWavWriter.h"
#include "zvtypes.h"

class CZVAudioFileRecorder {
public:
    static constexpr size_t kWorkBufferSize = 0x80000;

    CZVAudioFileRecorder() = default;
    ~CZVAudioFileRecorder() { Close(); }
    CZVAudioFileRecorder(const CZVAudioFileRecorder&) = delete;
    CZVAudioFileRecorder& operator=(const CZVAudioFileRecorder&) = delete;

    // Starts a new file (appendOffset 0) or continues an existing one appendOffset bytes into its
    // data (the existing header must be of the same coding). false, with the reason in the log
    // text given, when the file cannot be opened.
    bool Open(const char* fileName, DWORD appendOffset, int coding, char* why = nullptr, size_t whySize = 0);
    // Audio in the recorder's coding (16-bit samples in host order). Returns length, 0 when closed.
    int Write(const BYTE* data, int length);
    // Writes the tail, finishes the header and closes; harmless when already closed. 0, or the
    // header writer's error.
    int Close();

    bool IsOpen() const { return m_wav || m_file; }
    // errno of the first failed write, 0 while none failed.
    int GetError() const;

private:
    enum Kind { kRaw, kWav, kAu };
    bool FlushWork();

    Kind m_kind = kRaw;
    int m_coding = ZV_CODING_ULAW;
    ZV_FILE_wrap* m_wav = nullptr;
    FILE* m_file = nullptr;
    std::vector<BYTE> m_work;
    size_t m_pending = 0;
    int m_error = 0;
};
