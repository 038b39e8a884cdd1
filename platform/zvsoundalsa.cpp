// The ALSA backend. PCMs are opened non-blocking and moved on only when a cursor is read: render
// hands ALSA what lies between the play cursor and a short target queue, capture takes what ALSA
// holds. PCMs that do not pace themselves (the file plugin over null) are held to the layer's
// clock. Errors of the library go to the platform log; xruns are recovered and counted.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zvplatformlog.h"
#include "zvsoundbackend.h"

namespace {

// Listing the hints expands every card's PCM definitions, and without that card each one
// complains: while listing, ALSA's messages are only details.
thread_local bool t_listing = false;

void ErrorHandler(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    (void)file;
    (void)line;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (err && n >= 0 && (size_t)n < sizeof(text))
        snprintf(text + n, sizeof(text) - n, ": %s", snd_strerror(err));
    // Some plugins complain on every period: a message that repeats is logged once, then once
    // every 500 repeats with the count.
    static std::mutex mutex;
    static std::string last;
    static unsigned repeats = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const int level = t_listing ? 5 : 2;
    if (last == text) {
        if (++repeats % 500 == 0)
            ZVPlatformLog(level, "ALSA %s: %s (%u times)", function ? function : "", text, repeats + 1);
        return;
    }
    last = text;
    repeats = 0;
    ZVPlatformLog(level, "ALSA %s: %s", function ? function : "", text);
}

void InstallErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&ErrorHandler); });
}

ZVSoundResult ResultOf(int err)
{
    switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return ZV_SOUND_NO_DRIVER;
    case EBUSY: return ZV_SOUND_ALLOCATED;
    case ENOMEM: return ZV_SOUND_OUT_OF_MEMORY;
    case EINVAL: return ZV_SOUND_INVALID_PARAM;
    default: return ZV_SOUND_FAILED;
    }
}

// ALSA's buffer and the share of it render keeps filled.
constexpr unsigned kLatencyUs = 120000;
constexpr snd_pcm_uframes_t kTargetFrames = 640;  // 80 ms: a tick late by 60 ms still finds audio queued

struct Pcm {
    snd_pcm_t* pcm = nullptr;
    std::string name;
    snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK;
    snd_pcm_uframes_t bufferFrames = 0, periodFrames = 0;
    // Plugins served by a sound server (pulse) move their pointers only for a waiting caller:
    // they are opened blocking, and only ever asked for what they report available.
    bool blocking = false;
    ~Pcm() { Close(); }
    void Close()
    {
        if (pcm)
            snd_pcm_close(pcm);
        pcm = nullptr;
    }
    int Open()
    {
        Close();
        // Opened non-blocking first: a card in use elsewhere must refuse, not hang the caller.
        int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
        if (err >= 0 && snd_pcm_type(pcm) == SND_PCM_TYPE_IOPLUG) {
            snd_pcm_close(pcm);
            err = snd_pcm_open(&pcm, name.c_str(), stream, 0);
            blocking = true;
        }
        if (err < 0) {
            pcm = nullptr;
            return err;
        }
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, ZV_SOUND_RATE, 1,
                                 kLatencyUs);
        if (err >= 0)
            err = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
        if (err >= 0) {
            // Render starts as soon as a period is queued: the target queue is shorter than the
            // buffer, which is where ALSA would start by default.
            snd_pcm_sw_params_t* sw;
            snd_pcm_sw_params_alloca(&sw);
            err = snd_pcm_sw_params_current(pcm, sw);
            if (err >= 0)
                err = snd_pcm_sw_params_set_start_threshold(pcm, sw, stream == SND_PCM_STREAM_PLAYBACK ? periodFrames : 1);
            if (err >= 0)
                err = snd_pcm_sw_params(pcm, sw);
        }
        if (err < 0) {
            ZVPlatformLog(1, "Sound: ALSA PCM %s cannot take 8000 Hz mono 16-bit: %s", name.c_str(), snd_strerror(err));
            Close();
        }
        return err;
    }
};

class CAlsaEndpoint : public CZVSoundEndpoint {
public:
    explicit CAlsaEndpoint(std::shared_ptr<Pcm> pcm) : m_pcm(std::move(pcm)) {}
    const char* Backend() const override { return "alsa"; }

    ZVSoundResult OnStart(ZVSoundBufferState& b) override
    {
        if (!m_pcm->pcm)
            return ZV_SOUND_BUFFER_LOST;
        snd_pcm_drop(m_pcm->pcm);
        int err = snd_pcm_prepare(m_pcm->pcm);
        if (err >= 0 && m_pcm->stream == SND_PCM_STREAM_CAPTURE)
            err = StartCapture(b);
        if (err < 0) {
            ZVPlatformLog(1, "Sound: ALSA PCM %s does not start: %s", m_pcm->name.c_str(), snd_strerror(err));
            return ResultOf(err);
        }
        m_startUs = ZVSoundNowUs();
        m_moved = 0;
        return ZV_SOUND_OK;
    }
    void OnStop(ZVSoundBufferState&) override
    {
        if (m_pcm->pcm)
            snd_pcm_drop(m_pcm->pcm);
    }
    ZVSoundResult Restore(ZVSoundBufferState& b) override
    {
        int err = m_pcm->Open();
        if (err < 0)
            return ResultOf(err);
        b.lost = false;
        return b.started ? OnStart(b) : ZV_SOUND_OK;
    }
    void Pump(ZVSoundBufferState& b) override
    {
        if (!m_pcm->pcm) {
            b.lost = true;
            return;
        }
        for (int pass = 0; pass < 8 && !b.lost; pass++) {
            snd_pcm_sframes_t avail = m_pcm->blocking ? snd_pcm_avail(m_pcm->pcm) : snd_pcm_avail_update(m_pcm->pcm);
            if (avail < 0) {
                Recover(b, (int)avail);
                continue;
            }
            snd_pcm_sframes_t frames = std::min<snd_pcm_sframes_t>(avail, ClockBound());
            frames = std::min<snd_pcm_sframes_t>(frames, b.size / 2);
            if (b.direction == ZV_SOUND_RENDER) {
                snd_pcm_sframes_t queued = (snd_pcm_sframes_t)m_pcm->bufferFrames - avail;
                snd_pcm_sframes_t target = (snd_pcm_sframes_t)std::min(kTargetFrames, m_pcm->bufferFrames);
                frames = std::min(frames, target - queued);
                if (frames <= 0)
                    return;
                // One contiguous run at a time; the loop's end starts the next pass.
                frames = std::min<snd_pcm_sframes_t>(frames, (b.size - b.cursor) / 2);
                snd_pcm_sframes_t w = snd_pcm_writei(m_pcm->pcm, b.data.data() + b.cursor, (snd_pcm_uframes_t)frames);
                if (w == -EAGAIN)
                    return;
                if (w < 0) {
                    Recover(b, (int)w);
                    continue;
                }
                b.RenderAdvance((DWORD)w * 2, [](const BYTE*, DWORD) {});
                m_moved += (uint64_t)w;
                // Some plugins start only at a full buffer whatever the threshold says.
                if (snd_pcm_state(m_pcm->pcm) == SND_PCM_STATE_PREPARED)
                    snd_pcm_start(m_pcm->pcm);
            } else {
                if (frames <= 0)
                    return;
                // A read that returns fewer frames than asked (or a plugin that never writes its
                // area) must not hand on what the last read left there.
                m_samples.assign((size_t)frames, 0);
                snd_pcm_sframes_t r = snd_pcm_readi(m_pcm->pcm, m_samples.data(), (snd_pcm_uframes_t)frames);
                if (r == -EAGAIN)
                    return;
                if (r < 0) {
                    Recover(b, (int)r);
                    continue;
                }
                b.CaptureIn(m_samples.data(), (size_t)r);
                m_moved += (uint64_t)r;
                if (r < frames)
                    return;
            }
        }
    }

private:
    // A server-fed capture stream starts flowing with its first read, not with a start call: that
    // first read takes one frame, which is a few milliseconds away at most.
    int StartCapture(ZVSoundBufferState& b)
    {
        if (!m_pcm->blocking)
            return snd_pcm_start(m_pcm->pcm);
        short first = 0;
        snd_pcm_sframes_t r = snd_pcm_readi(m_pcm->pcm, &first, 1);
        if (r == 1)
            b.CaptureIn(&first, 1);
        return r < 0 ? (int)r : 0;
    }
    // Frames the clock still allows: a paced PCM stays inside it (0.5 % leaves room for a card's
    // crystal running fast), one that does not pace itself runs at the clock's speed.
    snd_pcm_sframes_t ClockBound() const
    {
        uint64_t now = ZVSoundNowUs();
        uint64_t elapsed = now > m_startUs ? (now - m_startUs) * ZV_SOUND_RATE / 1000000 : 0;
        uint64_t allowed = elapsed + elapsed / 200 + kTargetFrames;
        return allowed > m_moved ? (snd_pcm_sframes_t)std::min<uint64_t>(allowed - m_moved, 1u << 20) : 0;
    }
    void Recover(ZVSoundBufferState& b, int err)
    {
        int r = snd_pcm_recover(m_pcm->pcm, err, 1);
        if (r >= 0) {
            b.recoveries++;
            if (m_pcm->stream == SND_PCM_STREAM_CAPTURE)
                StartCapture(b);
            return;
        }
        ZVPlatformLog(1, "Sound: ALSA PCM %s lost: %s", m_pcm->name.c_str(), snd_strerror(err));
        m_pcm->Close();
        b.lost = true;
    }

    std::shared_ptr<Pcm> m_pcm;
    uint64_t m_startUs = 0;
    uint64_t m_moved = 0;
    std::vector<short> m_samples;
};

struct CAlsaDevice : ZVSoundDeviceState {
    std::shared_ptr<Pcm> pcm;
    bool taken = false;
    std::unique_ptr<CZVSoundEndpoint> MakeEndpoint(DWORD, ZVSoundResult* result) override
    {
        // The device opened one PCM; a further buffer opens its own.
        std::shared_ptr<Pcm> p = pcm;
        if (taken) {
            p = std::make_shared<Pcm>();
            p->name = pcm->name;
            p->stream = pcm->stream;
            int err = p->Open();
            if (err < 0) {
                *result = ResultOf(err);
                return nullptr;
            }
        }
        taken = true;
        return std::make_unique<CAlsaEndpoint>(p);
    }
};

}  // namespace

std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenAlsa(ZVSoundDirection direction, const char* name, ZVSoundResult* result)
{
    InstallErrorHandler();
    auto p = std::make_shared<Pcm>();
    p->name = name;
    p->stream = direction == ZV_SOUND_RENDER ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    int err = p->Open();
    if (err < 0) {
        ZVPlatformLog(2, "Sound: ALSA PCM %s cannot be opened: %s", name, snd_strerror(err));
        *result = ResultOf(err);
        return nullptr;
    }
    auto d = std::make_shared<CAlsaDevice>();
    d->direction = direction;
    d->id = name;
    d->backend = "alsa";
    d->pcm = p;
    return d;
}

int ZVSoundEnumAlsa(ZVSoundDirection direction, ZVSoundDeviceInfo* list, int max)
{
    InstallErrorHandler();
    void** hints = nullptr;
    t_listing = true;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    t_listing = false;
    if (err < 0 || !hints)
        return 0;
    int n = 0;
    for (void** h = hints; *h && n < max; h++) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        const bool fits = !ioid || strcmp(ioid, direction == ZV_SOUND_RENDER ? "Output" : "Input") == 0;
        if (fits && name) {
            ZVSoundDeviceInfo& d = list[n++];
            memset(&d, 0, sizeof(d));
            snprintf(d.id, sizeof(d.id), "%s", name);
            snprintf(d.description, sizeof(d.description), "%s", desc ? desc : name);
            // Descriptions come in lines; the device lists show one.
            for (char* c = d.description; *c; c++)
                if (*c == '\n' || *c == '\r')
                    *c = ' ';
            snprintf(d.module, sizeof(d.module), "alsa");
            d.isDefault = strcmp(name, "default") == 0;
        }
        free(name);
        free(desc);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return n;
}
