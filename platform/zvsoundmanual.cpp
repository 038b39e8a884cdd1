// The manual backend: a test moves the cursors, feeds the microphone and reads what was played.
#include <map>

#include "zvsoundbackend.h"

namespace {

// What a test and the layer share under one name. It can exist before a buffer does and outlive
// it. This mutex may be taken while a buffer's mutex is held, as ZVSoundManualAdvance does in its
// sink; taking a buffer's mutex while holding this one could deadlock.
struct ManualDevice {
    std::mutex mutex;
    ZVSoundManualConfig config;
    std::deque<short> rendered;
    std::deque<short> captureInput;
    // Weak, so the test's side does not keep a buffer alive: once its owners let go, lock() gives
    // null and the calls below skip it.
    std::weak_ptr<ZVSoundBufferState> render, capture;
    // Lock failures asked for before the buffer existed.
    ZVSoundResult pendingFail[2] = {ZV_SOUND_OK, ZV_SOUND_OK};
    // Indexed by direction, which relies on the two directions being 0 and 1.
    int pendingCount[2] = {0, 0};
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ManualDevice>> devices;
};
Registry& TheRegistry()
{
    static Registry r;
    return r;
}

// Creates the device on first use, so a test can configure or feed it before it is opened. A null
// name and an empty one mean the same device. The registry's lock is released on return; the
// shared pointer keeps the device valid after that.
std::shared_ptr<ManualDevice> Find(const char* name)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<ManualDevice>& d = r.devices[name ? name : ""];
    if (!d)
        d = std::make_shared<ManualDevice>();
    return d;
}

class CManualEndpoint : public CZVSoundEndpoint {
public:
    explicit CManualEndpoint(DWORD lead) : m_lead(lead) {}
    const char* Backend() const override { return "manual"; }
    // Time moves nothing here: the cursors stand still until ZVSoundManualAdvance is called.
    void Pump(ZVSoundBufferState&) override {}
    DWORD WriteLead() const override { return m_lead; }

private:
    DWORD m_lead;
};

struct CManualDeviceState : ZVSoundDeviceState {
    std::shared_ptr<ManualDevice> device;
    std::unique_ptr<CZVSoundEndpoint> MakeEndpoint(DWORD, ZVSoundResult*) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // The lead is copied now, so a later configure reaches new endpoints but not this one. It
        // is rounded down to whole samples: 321 becomes 320.
        return std::make_unique<CManualEndpoint>(device->config.writeLead & ~1u);
    }
    void Attach(const std::shared_ptr<ZVSoundBufferState>& buffer) override
    {
        ZVSoundResult fail;
        int count;
        {
            std::lock_guard<std::mutex> lock(device->mutex);
            (direction == ZV_SOUND_RENDER ? device->render : device->capture) = buffer;
            // Taken and cleared in one locked step, so the waiting failures go to a single buffer.
            // They are applied after the device's lock is released, which keeps to the lock order.
            fail = device->pendingFail[direction];
            count = device->pendingCount[direction];
            device->pendingFail[direction] = ZV_SOUND_OK;
            device->pendingCount[direction] = 0;
        }
        if (count > 0) {
            std::lock_guard<std::mutex> lock(buffer->mutex);
            buffer->failResult = fail;
            buffer->failCount = count;
        }
    }
};

}  // namespace

std::shared_ptr<ZVSoundDeviceState> ZVSoundOpenManual(ZVSoundDirection direction, const char* name,
                                                      ZVSoundResult* result)
{
    std::shared_ptr<ManualDevice> device = Find(name);
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // Refusals are looked at when opening, so a test has to configure them beforehand; a
        // device already open is not affected.
        if (direction == ZV_SOUND_RENDER ? device->config.refuseRender : device->config.refuseCapture) {
            *result = ZV_SOUND_NO_DRIVER;
            return nullptr;
        }
    }
    auto d = std::make_shared<CManualDeviceState>();
    d->direction = direction;
    d->id = std::string("manual:") + (name ? name : "");
    d->backend = "manual";
    d->device = device;
    return d;
}

bool ZVSoundManualEffectsRefused(const ZVSoundDeviceState* capture, bool aec, bool ns)
{
    // Devices of other backends, and a null pointer, give null here and so refuse nothing.
    const CManualDeviceState* m = dynamic_cast<const CManualDeviceState*>(capture);
    if (!m)
        return false;
    std::lock_guard<std::mutex> lock(m->device->mutex);
    return (aec && m->device->config.refuseAec) || (ns && m->device->config.refuseNs);
}

void ZVSoundManualConfigure(const char* name, const ZVSoundManualConfig& config)
{
    std::shared_ptr<ManualDevice> d = Find(name);
    std::lock_guard<std::mutex> lock(d->mutex);
    // Replaces the whole configuration, not single fields. The rendered limit takes effect at the
    // next advance.
    d->config = config;
}

void ZVSoundManualAdvance(const char* name, DWORD renderBytes, DWORD captureBytes)
{
    std::shared_ptr<ManualDevice> d = Find(name);
    std::shared_ptr<ZVSoundBufferState> render, capture;
    size_t limit;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Strong references are taken under the device's lock and used after it is released: the
        // buffers stay alive, and their mutexes can be locked in the right order.
        render = d->render.lock();
        capture = d->capture.lock();
        // The limit is configured in bytes, while the queue counts samples.
        limit = d->config.renderedLimit / 2;
    }
    if (render && renderBytes) {
        std::lock_guard<std::mutex> lock(render->mutex);
        if (render->started)
            render->RenderAdvance(renderBytes, [&d, limit](const BYTE* p, DWORD n) {
                const short* s = reinterpret_cast<const short*>(p);
                std::lock_guard<std::mutex> lock(d->mutex);
                d->rendered.insert(d->rendered.end(), s, s + n / 2);
                // The oldest samples go first. With a limit of 320 bytes, 160 samples stay, so a
                // queue of 200 loses its first 40.
                if (d->rendered.size() > limit)
                    d->rendered.erase(d->rendered.begin(), d->rendered.begin() + (d->rendered.size() - limit));
            });
    }
    if (capture && captureBytes) {
        std::lock_guard<std::mutex> lock(capture->mutex);
        if (capture->started) {
            // More than one loop at once keeps only the newest loop, as a device would.
            size_t count = (captureBytes & ~1u) / 2;
            // Samples the test did not feed are captured as silence: 320 bytes with 100 samples
            // queued give those 100 and then 60 zeros.
            std::vector<short> samples(count, 0);
            {
                std::lock_guard<std::mutex> lock2(d->mutex);
                size_t n = std::min(count, d->captureInput.size());
                std::copy(d->captureInput.begin(), d->captureInput.begin() + n, samples.begin());
                d->captureInput.erase(d->captureInput.begin(), d->captureInput.begin() + n);
            }
            capture->CaptureIn(samples.data(), samples.size());
        }
    }
}

// Returns how many samples left the queue, oldest first. With a null out they are removed all the
// same, which empties the queue without a copy.
size_t ZVSoundManualTakeRendered(const char* name, short* out, size_t maxSamples)
{
    std::shared_ptr<ManualDevice> d = Find(name);
    std::lock_guard<std::mutex> lock(d->mutex);
    size_t n = std::min(maxSamples, d->rendered.size());
    if (out)
        std::copy(d->rendered.begin(), d->rendered.begin() + n, out);
    d->rendered.erase(d->rendered.begin(), d->rendered.begin() + n);
    return n;
}

void ZVSoundManualFeedCapture(const char* name, const short* samples, size_t count)
{
    if (!samples || !count)
        return;
    std::shared_ptr<ManualDevice> d = Find(name);
    std::lock_guard<std::mutex> lock(d->mutex);
    // Waits here until an advance of a started capture buffer takes it, so feeding may come before
    // the buffer exists.
    d->captureInput.insert(d->captureInput.end(), samples, samples + count);
}

void ZVSoundManualFailLocks(const char* name, ZVSoundDirection direction, ZVSoundResult result, int count)
{
    std::shared_ptr<ManualDevice> d = Find(name);
    std::shared_ptr<ZVSoundBufferState> buffer;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        buffer = (direction == ZV_SOUND_RENDER ? d->render : d->capture).lock();
        // Without a live buffer the request waits for Attach. A second request before then
        // replaces the first rather than adding to it.
        if (!buffer) {
            d->pendingFail[direction] = result;
            d->pendingCount[direction] = count;
            return;
        }
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    buffer->failResult = result;
    buffer->failCount = count;
}

bool ZVSoundManualGetStatus(const char* name, ZVSoundManualStatus* status)
{
    if (!status)
        return false;
    std::shared_ptr<ManualDevice> d = Find(name);
    std::shared_ptr<ZVSoundBufferState> render, capture;
    *status = ZVSoundManualStatus{};
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        render = d->render.lock();
        capture = d->capture.lock();
        // Both queues hold samples, and the status reports bytes.
        status->renderedQueued = d->rendered.size() * 2;
        status->captureQueued = d->captureInput.size() * 2;
    }
    // A buffer whose owner deleted it is gone even while the state lingers.
    if (render) {
        std::lock_guard<std::mutex> lock(render->mutex);
        if (render->endpoint) {
            status->renderOpen = true;
            status->renderStarted = render->started;
            status->renderSize = render->size;
            status->playCursor = render->cursor;
        }
    }
    if (capture) {
        std::lock_guard<std::mutex> lock(capture->mutex);
        if (capture->endpoint) {
            status->captureOpen = true;
            status->captureStarted = capture->started;
            status->captureSize = capture->size;
            status->captureCursor = capture->cursor;
            // An effect counts as on when it was asked for and the effects are really open.
            status->aec = capture->aec && capture->effects.IsOpen();
            status->ns = capture->ns && capture->effects.IsOpen();
        }
    }
    return true;
}

void ZVSoundManualReset()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Devices still open keep their state through their own pointer, but the name no longer leads
    // to it: the next call with that name starts a fresh device with default settings.
    r.devices.clear();
}
