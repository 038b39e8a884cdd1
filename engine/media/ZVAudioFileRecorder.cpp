/*
 * Records audio to a WAV, AU or raw file, chosen by extension, either from scratch or from a given
 * offset in an existing recording. WAV goes through the ZV_FILE functions in m_wav; AU and raw go
 * through m_file with a work buffer in front, and at most one of the two is open. Write puts
 * linear AU samples into big-endian order, and Close writes out what is pending before it stores
 * the AU data size. The first failure is kept in m_error and stays readable after Close.
 */
#include "ZVAudioFileRecorder.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "ZVFileUtil.h"

namespace {

// The attribute has the compiler check the arguments against the format string, parameter 3, as it
// does for printf.
void SetWhy(char* why, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void SetWhy(char* why, size_t size, const char* format, ...)
{
    if (!why || size == 0)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, size, format, ap);
    va_end(ap);
}

// fstat does not see bytes still held by stdio, so the stream must be flushed before its length is
// asked for. Returns 0 when fstat fails.
long long FileLength(FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (long long)st.st_size : 0;
}

// Checks that an existing WAV file has the layout this writer gives its own files, so that its
// header can be finished in place, and returns its data length.
bool CheckOwnWavLayout(const char* fileName, const ZVWaveFormat& format, DWORD* dataBytes, char* why, size_t whySize)
{
    FILE* f = fopen(fileName, "rb");
    if (!f) {
        SetWhy(why, whySize, "cannot open the file: %s", strerror(errno));
        return false;
    }
    const int headerLength = ZVWavHeaderLength(format.formatTag != ZV_WAVE_FORMAT_PCM);
    BYTE h[ZV_WAV_FACT_HEADER_LENGTH] = {};
    const bool read = fread(h, 1, (size_t)headerLength, f) == (size_t)headerLength;
    const long long length = FileLength(f);
    fclose(f);
    const WORD tag = (WORD)(h[20] | (h[21] << 8));
    // The data chunk head is the last 8 bytes of the header: offset 36 for PCM, 50 for G.711. A
    // file with further chunks before its data fails this test.
    const BYTE* dataId = h + headerLength - 8;
    if (!read || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVEfmt ", 8) || tag != format.formatTag ||
        memcmp(dataId, "data", 4)) {
        SetWhy(why, whySize, "the file is not a recording of the same format");
        return false;
    }
    *dataBytes = (DWORD)(length - headerLength);
    return true;
}

}  // namespace

bool CZVAudioFileRecorder::Open(const char* fileName, DWORD appendOffset, int coding, char* why, size_t whySize)
{
    Close();
    // Cleared after Close, which may itself record an error of the previous file.
    m_error = 0;
    if (!fileName || !*fileName) {
        SetWhy(why, whySize, "no file name");
        return false;
    }
    m_coding = coding;
    const char* ext = ZVFindExtension(fileName);
    m_kind = ext && !strcasecmp(ext, ".wav") ? kWav : ext && !strcasecmp(ext, ".au") ? kAu : kRaw;
    if (m_kind == kWav) {
        const ZVWaveFormat format = ZVWaveFormatOfCoding(coding);
        if (appendOffset) {
            DWORD existing = 0;
            // Checked before the file is opened for writing, so a file of another format is
            // refused untouched. With 8000 µ-law bytes recorded, an appendOffset of 10000 is cut
            // to 8000 and writing resumes at 58 + 8000 = 8058.
            if (!CheckOwnWavLayout(fileName, format, &existing, why, whySize))
                return false;
            // Appending past the recorded data would leave a hole of zero bytes in the audio.
            if (appendOffset > existing)
                appendOffset = existing;
            m_wav = ZV_FILE_Open(fileName, "rb+", &format);
            if (m_wav && ZV_FILE_Seek(m_wav, (long)(appendOffset + ZVWavHeaderLength(m_wav->nonPcm)), SEEK_SET) != 0) {
                ZV_FILE_Close(m_wav);
                m_wav = nullptr;
            }
        } else {
            m_wav = ZV_FILE_Open(fileName, "wb", &format);
        }
        if (!m_wav)
            SetWhy(why, whySize, "cannot open the file: %s", strerror(errno));
        return m_wav != nullptr;
    }
    // "rb+" keeps the contents and fails when the file does not exist; "wb+" starts empty. Both
    // also allow reading, which Close needs to probe the AU header.
    FILE* f = fopen(fileName, appendOffset ? "rb+" : "wb+");
    if (!f) {
        SetWhy(why, whySize, "cannot open the file: %s", strerror(errno));
        return false;
    }
    long long start = appendOffset;
    if (m_kind == kAu) {
        if (appendOffset) {
            BYTE h[ZV_AU_HEADER_LENGTH];
            if (ZVProbeAudioHeader(f, h) != ZV_AU_HEADER_LENGTH) {
                fclose(f);
                SetWhy(why, whySize, "the file is not an AU file");
                return false;
            }
            // The append position counts from the file's own data offset, not from 24: offset 32
            // and an appendOffset of 8000 give 8032.
            const DWORD offset = ((DWORD)h[4] << 24) | ((DWORD)h[5] << 16) | ((DWORD)h[6] << 8) | h[7];
            start = (long long)offset + appendOffset;
        } else if (ZVWriteAuHeader(f, ZVAuEncodingOfCoding(coding)) != 0) {
            fclose(f);
            SetWhy(why, whySize, "cannot write the header");
            return false;
        }
    }
    if (appendOffset) {
        const long long length = FileLength(f);
        if (start > length)
            start = length;
        // Needed even if the position is already right: after the probe has read from the stream,
        // C requires a seek before it may be written.
        if (fseeko(f, (off_t)start, SEEK_SET) != 0) {
            fclose(f);
            SetWhy(why, whySize, "cannot seek in the file");
            return false;
        }
    }
    m_work.resize(kWorkBufferSize);
    m_pending = 0;
    m_file = f;
    return true;
}

// m_pending returns to 0 even when the write fails, because Write relies on an empty buffer after
// a flush; keeping the bytes would let its next copy run past m_work. EIO stands in when errno is
// 0, so that a failure always leaves m_error set.
bool CZVAudioFileRecorder::FlushWork()
{
    if (!m_file || m_pending == 0)
        return true;
    const bool ok = fwrite(m_work.data(), 1, m_pending, m_file) == m_pending;
    if (!ok && !m_error)
        m_error = errno ? errno : EIO;
    m_pending = 0;
    return ok;
}

// For AU and raw files the result is the length accepted, not proof that it reached the disk;
// failures show in GetError. Byte swapping starts afresh with each call, so linear AU data must
// come in whole samples.
int CZVAudioFileRecorder::Write(const BYTE* data, int length)
{
    if (!data || length <= 0)
        return 0;
    if (m_wav)
        return ZV_FILE_Write(m_wav, data, length);
    if (!m_file)
        return 0;
    // Pending bytes go out first, so a block written directly still lands after them.
    size_t n = (size_t)length;
    if (m_pending + n > m_work.size())
        FlushWork();
    if (n > m_work.size()) {
        // Larger than the work buffer: written directly (AU samples still need their byte order).
        if (m_kind == kAu && ZVIsLinearCoding(m_coding)) {
            // Each part fits the buffer, so the recursion goes one level deep. Samples stay paired
            // across parts as long as kWorkBufferSize is even.
            for (size_t off = 0; off < n; off += m_work.size()) {
                const size_t part = n - off < m_work.size() ? n - off : m_work.size();
                Write(data + off, (int)part);
            }
            return length;
        }
        if (fwrite(data, 1, n, m_file) != n && !m_error)
            m_error = errno ? errno : EIO;
        return length;
    }
    BYTE* dst = m_work.data() + m_pending;
    if (m_kind == kAu && ZVIsLinearCoding(m_coding)) {
        // AU samples are stored most significant byte first.
        for (size_t i = 0; i + 1 < n; i += 2) {
            dst[i] = data[i + 1];
            dst[i + 1] = data[i];
        }
        if (n & 1)
            dst[n - 1] = data[n - 1];
    } else {
        memcpy(dst, data, n);
    }
    m_pending += n;
    return length;
}

// For AU and raw files r reports only a failure to store the data size; a failure to flush audio
// goes to m_error. Calling it with nothing open does no harm and returns 0.
int CZVAudioFileRecorder::Close()
{
    int r = 0;
    if (m_wav) {
        ZV_FILE_Seek(m_wav, 0, SEEK_END);  // writes out the buffer, so that its failure is seen
        // Copied before ZV_FILE_Close, after which m_wav can no longer be asked.
        if (m_wav->error && !m_error)
            m_error = m_wav->error;
        r = ZV_FILE_Close(m_wav);
        m_wav = nullptr;
    }
    if (m_file) {
        FlushWork();
        // FileLength below asks the system for the size, so stdio must hand over its buffer first.
        fflush(m_file);
        if (m_kind == kAu) {
            // The data size in the header, now that it is known.
            const long long length = FileLength(m_file);
            BYTE h[ZV_AU_HEADER_LENGTH];
            if (ZVProbeAudioHeader(m_file, h) == ZV_AU_HEADER_LENGTH) {
                const DWORD offset = ((DWORD)h[4] << 24) | ((DWORD)h[5] << 16) | ((DWORD)h[6] << 8) | h[7];
                // For linear audio a stray last byte is left out of the size: 16025 bytes in the
                // file less an offset of 24 gives 16001, stored as 16000.
                long long data = length > offset ? length - offset : 0;
                if (ZVIsLinearCoding(m_coding))
                    data &= ~1LL;
                // A length that does not fit 32 bits is stored as the unknown size, which readers
                // take as up to the end of the file.
                const DWORD size = data >= 0xFFFFFFFFLL ? ZV_AU_UNKNOWN_SIZE : (DWORD)data;
                const BYTE v[4] = {(BYTE)(size >> 24), (BYTE)(size >> 16), (BYTE)(size >> 8), (BYTE)size};
                if (fseek(m_file, 8, SEEK_SET) != 0 || fwrite(v, 1, 4, m_file) != 4)
                    r = ZV_WAV_DATA_SIZE_FAILED;
            }
        }
        fclose(m_file);
        m_file = nullptr;
    }
    m_work.clear();
    m_work.shrink_to_fit();
    m_pending = 0;
    return r;
}

// While a WAV is open its own error comes first; after Close the copy in m_error answers until the
// next Open.
int CZVAudioFileRecorder::GetError() const
{
    if (m_wav && m_wav->error)
        return m_wav->error;
    return m_error;
}
