// The backends without a device: "null:" and "wav:PATH", both paced by the layer's clock.
#include <cstdio>
#include <cstring>

#include "zvplatformlog.h"
#include "zvsoundbackend.h"

namespace {

// The bytes are placed one by one, so the header comes out little-endian whatever the host's byte
// order: 16036 (0x3EA4) is stored as A4 3E 00 00.
void Put32(BYTE* p, uint32_t v)
{
    p[0] = (BYTE)v, p[1] = (BYTE)(v >> 8), p[2] = (BYTE)(v >> 16), p[3] = (BYTE)(v >> 24);
}
void Put16(BYTE* p, uint16_t v) { p[0] = (BYTE)v, p[1] = (BYTE)(v >> 8); }
// The top byte is widened before its shift: as a promoted int, a value of 0x80 or more moved up by
// 24 bits would run into the sign.
uint32_t Get32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Get16(const BYTE* p) { return (uint16_t)(p[0] | p[1] << 8); }

// ---- null

class CNullEndpoint : public CZVSoundEndpoint {
public:
    const char* Backend() const override { return "null"; }
    ZVSoundResult OnStart(ZVSoundBufferState&) override
    {
        // Counting restarts from now, so the time a buffer spent stopped does not come due as one
        // large advance.
        m_pacer.Start();
        return ZV_SOUND_OK;
    }
    void Pump(ZVSoundBufferState& b) override
    {
        // The sink drops the audio, but RenderAdvance still moves the cursor, clears the passed
        // bytes and feeds a duplex link, so the buffer behaves as on a real device.
        b.RenderAdvance(m_pacer.Due(), [](const BYTE*, DWORD) {});
    }
    DWORD WriteLead() const override { return 10 * ZV_SOUND_BYTES_PER_MS; }

private:
    CZVSoundPacer m_pacer;
};

struct CNullDevice : ZVSoundDeviceState {
    std::unique_ptr<CZVSoundEndpoint> MakeEndpoint(DWORD, ZVSoundResult*) override
    {
        return std::make_unique<CNullEndpoint>();
    }
};

// ---- wav

// An open WAV file of 8000 Hz mono 16-bit PCM: written (render) with its sizes kept current at
// every stop and at close, or read (capture) from its data chunk.
struct WavFile {
    FILE* file = nullptr;
    // Decides how dataBytes is read, and keeps the destructor from writing a header into a file
    // opened for reading.
    bool writing = false;
    uint64_t dataBytes = 0;   // written so far, or left to read
    ~WavFile()
    {
        if (file) {
            if (writing)
                Finish();
            fclose(file);
        }
    }
    // Rewrites the whole header from dataBytes and goes back to where it was, so it can run at
    // opening, at each stop and at close with more audio written in between.
    void Finish()
    {
        // A RIFF size field holds 32 bits; beyond it the header says as much as it can.
        uint32_t data = dataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)dataBytes;
        BYTE h[44];
        memcpy(h, "RIFF", 4);
        // 36 is what follows this field in a 44-byte header. The cap on data leaves room for it,
        // so the sum reaches at most 0xFFFFFFFF and cannot wrap.
        Put32(h + 4, 36 + data);
        memcpy(h + 8, "WAVEfmt ", 8);
        Put32(h + 16, 16);
        Put16(h + 20, 1);
        Put16(h + 22, 1);
        Put32(h + 24, ZV_SOUND_RATE);
        Put32(h + 28, ZV_SOUND_RATE * 2);
        Put16(h + 32, 2);
        Put16(h + 34, 16);
        memcpy(h + 36, "data", 4);
        Put32(h + 40, data);
        long at = ftell(file);
        fseek(file, 0, SEEK_SET);
        fwrite(h, 1, sizeof(h), file);
        // In a new file the position is 0, so writing moves to byte 44, just behind the header.
        // After 1600 bytes of audio it is 1644, and the next write appends there.
        fseek(file, at < 44 ? 44 : at, SEEK_SET);
        fflush(file);
    }
    // Finds the data chunk of an 8000 Hz mono 16-bit PCM file.
    bool OpenRead(const char* path)
    {
        BYTE h[12];
        if (fread(h, 1, 12, file) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) {
            ZVPlatformLog(1, "Sound: %s is not a WAV file", path);
            return false;
        }
        bool format = false;
        // The format has to be known before the data chunk is accepted. Other chunks are skipped,
        // and the limit ends the walk in a file made of endless small ones.
        for (int chunks = 0; chunks < 64; chunks++) {
            BYTE c[8];
            if (fread(c, 1, 8, file) != 8)
                break;
            uint32_t size = Get32(c + 4);
            if (memcmp(c, "fmt ", 4) == 0) {
                BYTE f[16];
                if (size < 16 || fread(f, 1, 16, file) != 16)
                    break;
                format = Get16(f) == 1 && Get16(f + 2) == 1 && Get32(f + 4) == ZV_SOUND_RATE && Get16(f + 14) == 16;
                if (!format) {
                    ZVPlatformLog(1, "Sound: %s is not 8000 Hz mono 16-bit PCM", path);
                    return false;
                }
                // The seek below then skips just the rest of the chunk: an 18-byte format chunk
                // leaves 2 bytes.
                size -= 16;
            } else if (memcmp(c, "data", 4) == 0) {
                if (!format)
                    break;
                // The file now stands at the first sample, where Pump reads on. An odd last byte
                // is half a sample and is left out.
                dataBytes = size & ~1u;
                return true;
            }
            // RIFF chunks are padded to an even length, and the pad byte is not part of size: 5
            // bytes of content take a seek of 6.
            if (fseek(file, (long)size + (size & 1), SEEK_CUR) != 0)
                break;
        }
        ZVPlatformLog(1, "Sound: %s holds no 8000 Hz mono 16-bit PCM data", path);
        return false;
    }
};

class CWavEndpoint : public CZVSoundEndpoint {
public:
    explicit CWavEndpoint(std::shared_ptr<WavFile> file) : m_file(std::move(file)) {}
    const char* Backend() const override { return "wav"; }
    ZVSoundResult OnStart(ZVSoundBufferState&) override
    {
        m_pacer.Start();
        return ZV_SOUND_OK;
    }
    void OnStop(ZVSoundBufferState&) override
    {
        if (m_file->writing)
            m_file->Finish();
    }
    DWORD WriteLead() const override { return 10 * ZV_SOUND_BYTES_PER_MS; }
    void Pump(ZVSoundBufferState& b) override
    {
        DWORD due = m_pacer.Due();
        if (b.direction == ZV_SOUND_RENDER) {
            WavFile& f = *m_file;
            // Called once for each contiguous run, so twice when the advance wraps round the
            // loop's end. The count feeds the sizes in the header.
            b.RenderAdvance(due, [&f](const BYTE* p, DWORD n) {
                if (fwrite(p, 1, n, f.file) == n)
                    f.dataBytes += n;
            });
            return;
        }
        // Capture: more than a loop is never kept, so never more is read.
        if (due > b.size)
            due = b.size;
        // Zeroed first and handed on at full length, so capture goes on as silence after the file
        // ends. With 100 bytes left and 320 due, 50 samples come from the file and 110 are zeros.
        m_samples.assign(due / 2, 0);
        uint64_t want = std::min<uint64_t>(m_file->dataBytes, due);
        size_t got = want ? fread(m_samples.data(), 1, (size_t)want, m_file->file) & ~(size_t)1 : 0;
        // A short read ends the file for good: with nothing left, later pumps do not read at all.
        m_file->dataBytes = got < want ? 0 : m_file->dataBytes - got;
        b.CaptureIn(m_samples.data(), m_samples.size());
    }

private:
    std::shared_ptr<WavFile> m_file;
    CZVSoundPacer m_pacer;
    std::vector<short> m_samples;
};

struct CWavDevice : ZVSoundDeviceState {
    std::shared_ptr<WavFile> file;
    std::unique_ptr<CZVSoundEndpoint> MakeEndpoint(DWORD, ZVSoundResult*) override
    {
        // Endpoints of one device share the file, and with it the position and dataBytes.
        return std::make_unique<CWavEndpoint>(file);
    }
};

}  // namespace

std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenNull(ZVSoundDirection direction, ZVSoundResult* result)
{
    if (direction == ZV_SOUND_CAPTURE) {
        *result = ZV_SOUND_NO_DRIVER;
        return nullptr;
    }
    auto d = std::make_shared<CNullDevice>();
    d->direction = direction;
    d->id = "null:";
    d->backend = "null";
    return d;
}

std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenWav(ZVSoundDirection direction, const char* path, ZVSoundResult* result)
{
    auto f = std::make_shared<WavFile>();
    f->writing = direction == ZV_SOUND_RENDER;
    f->file = path && *path ? fopen(path, f->writing ? "wb" : "rb") : nullptr;
    if (!f->file) {
        ZVPlatformLog(1, "Sound: cannot open %s for %s", path ? path : "", f->writing ? "writing" : "reading");
        *result = ZV_SOUND_NO_DRIVER;
        return nullptr;
    }
    if (f->writing) {
        // Puts a header with no audio in place at once, so the file is a valid WAV before the
        // first stop.
        f->Finish();
    } else if (!f->OpenRead(path)) {
        *result = ZV_SOUND_NO_DRIVER;
        return nullptr;
    }
    auto d = std::make_shared<CWavDevice>();
    d->direction = direction;
    d->id = std::string("wav:") + path;
    d->backend = "wav";
    d->file = f;
    return d;
}
