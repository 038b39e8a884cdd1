// The play-sound player: a WAV image from memory, converted to the device's 8000 Hz mono 16-bit,
// played on the player's own thread through a render buffer that it keeps filled a little ahead
// of the play cursor.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvplatformlog.h"
#include "zvsound.h"
#include "zvthread.h"

namespace {

uint32_t Get32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Get16(const BYTE* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The samples of a mono 8- or 16-bit PCM WAV at 8000, 16000 or 44100 Hz, at 8000 Hz; false for
// anything else (logged).
bool Decode(const BYTE* image, size_t size, std::vector<short>* out)
{
    if (size < 12 || memcmp(image, "RIFF", 4) != 0 || memcmp(image + 8, "WAVE", 4) != 0) {
        ZVPlatformLog(2, "Sound player: not a WAV image");
        return false;
    }
    int bits = 0;
    uint32_t rate = 0;
    bool format = false;
    size_t pos = 12;
    while (pos + 8 <= size) {
        const BYTE* c = image + pos;
        const uint32_t len = Get32(c + 4);
        const size_t body = pos + 8;
        if (len > size - body) {
            ZVPlatformLog(2, "Sound player: WAV chunk runs past the image");
            return false;
        }
        if (memcmp(c, "fmt ", 4) == 0 && len >= 16) {
            const BYTE* f = image + body;
            bits = Get16(f + 14);
            rate = Get32(f + 4);
            // The extensible form names the real format in the first word of its sub-format.
            const uint16_t tag = Get16(f) == 0xFFFE && len >= 26 ? Get16(f + 24) : Get16(f);
            format = tag == 1 && Get16(f + 2) == 1 && (bits == 8 || bits == 16) &&
                     (rate == 8000 || rate == 16000 || rate == 44100);
            if (!format) {
                ZVPlatformLog(2, "Sound player: WAV is not mono 8/16-bit PCM at 8000, 16000 or 44100 Hz");
                return false;
            }
        } else if (memcmp(c, "data", 4) == 0) {
            if (!format)
                break;
            const BYTE* d = image + body;
            const size_t count = bits == 8 ? len : len / 2;
            std::vector<short> in(count);
            for (size_t i = 0; i < count; i++)
                in[i] = bits == 8 ? (short)((d[i] - 128) << 8) : (short)Get16(d + 2 * i);
            out->clear();
            if (rate == 8000) {
                *out = std::move(in);
                return true;
            }
            // Each output sample averages the input samples of its own 125 us: a box filter that
            // keeps most of what lies above 4 kHz from folding back.
            const double step = rate / 8000.0;
            const size_t n = (size_t)(count / step);
            out->resize(n);
            for (size_t i = 0; i < n; i++) {
                size_t from = (size_t)(i * step), to = std::min(count, (size_t)((i + 1) * step));
                if (to <= from)
                    to = from + 1;
                long sum = 0;
                for (size_t k = from; k < to; k++)
                    sum += in[k];
                (*out)[i] = (short)(sum / (long)(to - from));
            }
            return true;
        }
        pos = body + len + (len & 1);
    }
    ZVPlatformLog(2, "Sound player: WAV has no playable data");
    return false;
}

}  // namespace

class CZVSoundPlayer {
public:
    explicit CZVSoundPlayer(const char* deviceId) : m_deviceId(deviceId ? deviceId : "")
    {
        m_thread = std::thread([this] {
            ZVSetThreadName("zv-playsound");
            Run();
        });
    }
    ~CZVSoundPlayer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    bool Play(const BYTE* image, size_t size, DWORD flags)
    {
        std::vector<short> samples;
        if (image && !Decode(image, size, &samples))
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sound = std::move(samples);
        m_loop = image && (flags & ZV_SOUND_PLAY_ASYNC) && (flags & ZV_SOUND_PLAY_LOOP);
        const uint64_t mine = ++m_request;
        m_cv.notify_all();
        if (image && !(flags & ZV_SOUND_PLAY_ASYNC))
            m_cv.wait(lock, [&] { return m_quit || m_finished >= mine; });
        return true;
    }

private:
    void Run()
    {
        constexpr DWORD F = 320, B = 10240, kLead = 5 * F;
        std::unique_ptr<CZVSoundDevice> device;
        std::unique_ptr<CZVSoundBuffer> buffer;
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t serving = 0;
        std::vector<short> sound;
        bool loop = false;
        size_t next = 0;         // sample of the sound written next
        uint64_t written = 0;    // bytes written since the sound started
        uint64_t played = 0;     // bytes the play cursor passed since then
        uint64_t doneAt = 0;     // played count at which the sound's last sample has played
        DWORD pos = 0, lastPlay = 0;
        for (;;) {
            if (m_quit)
                break;
            if (m_request != serving) {
                serving = m_request;
                sound = std::move(m_sound);
                loop = m_loop;
                next = 0;
                written = played = 0;
                if (!sound.empty() && !buffer) {
                    lock.unlock();
                    device.reset(ZVSoundOpenDevice(ZV_SOUND_RENDER, m_deviceId.c_str()));
                    buffer.reset(device ? device->CreateBuffer(B) : nullptr);
                    lock.lock();
                }
                if (buffer) {
                    buffer->Stop();
                    buffer->SetPosition(0);
                    if (!sound.empty()) {
                        buffer->Start();
                        DWORD write = 0;
                        buffer->GetCursors(&lastPlay, &write);
                        pos = (write / F + 1) * F % B;
                        played = 0;
                        written = (pos + B - lastPlay) % B;  // the gap plays as silence
                        doneAt = written + (uint64_t)sound.size() * 2;
                    }
                }
                if (sound.empty() || !buffer)
                    m_finished = serving;
                m_cv.notify_all();
            }
            if (!sound.empty() && buffer && m_finished < serving) {
                DWORD play = 0, write = 0;
                if (buffer->GetCursors(&play, &write) == ZV_SOUND_OK) {
                    played += (play + B - lastPlay) % B;
                    lastPlay = play;
                    while (written < played + kLead) {
                        short frame[F / 2] = {};
                        for (DWORD i = 0; i < F / 2; i++) {
                            if (next >= sound.size() && loop)
                                next = 0;
                            frame[i] = next < sound.size() ? sound[next++] : 0;
                        }
                        ZVSoundLock lk;
                        if (buffer->Lock(pos, F, &lk) == ZV_SOUND_OK) {
                            memcpy(lk.part1, frame, lk.bytes1);
                            if (lk.part2)
                                memcpy(lk.part2, reinterpret_cast<BYTE*>(frame) + lk.bytes1, lk.bytes2);
                            buffer->Unlock(lk);
                        } else if (buffer->Restore() != ZV_SOUND_OK) {
                            break;
                        }
                        pos = (pos + F) % B;
                        written += F;
                    }
                    if (!loop && played >= doneAt) {
                        buffer->Stop();
                        m_finished = serving;
                        m_cv.notify_all();
                    }
                }
            }
            m_cv.wait_for(lock, std::chrono::milliseconds(10));
        }
        m_finished = m_request;
        m_cv.notify_all();
        lock.unlock();
        buffer.reset();
        device.reset();
    }

    std::string m_deviceId;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<short> m_sound;
    bool m_loop = false;
    bool m_quit = false;
    uint64_t m_request = 0, m_finished = 0;
    std::thread m_thread;
};

CZVSoundPlayer* ZVSoundPlayerCreate(const char* deviceId) { return new CZVSoundPlayer(deviceId); }

void ZVSoundPlayerDestroy(CZVSoundPlayer* player) { delete player; }

bool ZVSoundPlayerPlay(void* context, const BYTE* image, size_t size, DWORD flags)
{
    CZVSoundPlayer* player = static_cast<CZVSoundPlayer*>(context);
    if (!player)
        return false;
    return player->Play(image, size, flags);
}
