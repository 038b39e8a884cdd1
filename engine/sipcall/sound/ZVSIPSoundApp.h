// The sound application: the one application of the sound device's DSP. Channels whose calls use
// the sound card are its clients; every 20 ms it writes one frame of their far-end audio into the
// device's looping render buffer and runs the capture cycle (AGC, echo handling, raw-audio events,
// recording), putting the near-end frame into the DSP's output pipe for the joined channels.
// CZVSIPSoundApp holds the data and the client handling; CZVDXSoundApp owns the devices and runs
// the cycle (ZVDXSoundCreate.cpp, ZVDXSoundCycle.cpp, ZVDXSoundRecord.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ZVDSP.h"
#include "ZVMutex.h"
#include "zvtypes.h"

class CZVServer;
class CZVChannel;
class ZV_RTMB_Manager;
class CZVEchoPath;
class agc_wraper;
struct ZV_FILE_wrap;

// The environment's raw-audio events: slot 24 for the far-end frame, 23 for the near-end frame.
constexpr int ZV_RAW_AUDIO_NEAR = 23;
constexpr int ZV_RAW_AUDIO_FAR = 24;
// Receives one raw-audio event: the client channel (-1 for the server's own client), the mode
// (1 µ-law, 2 A-law, 3 16-bit linear, other: length 0), the data in that mode (the handler may
// change it in place), its length, the frame and byte counters, and the wall time in ms. Runs on
// the sound thread and must return quickly.
typedef void (*ZVRawAudioHook)(void* context, int slot, int channel, int mode, BYTE* data, int length, WORD frame,
                               DWORD bytes, int64_t wallMs);
// Installs (or with null removes) the hook that stands for the engine environment.
void ZVSetRawAudioHook(ZVRawAudioHook hook, void* context);

// One client of the sound device: a channel (null for the server's own client, channel -1) and
// its recording file.
struct ZVSoundClient {
    CZVChannel* channel = nullptr;
    int number = -1;
    ZV_FILE_wrap* file = nullptr;
    char path[257] = "";
};

// Settings copied from the server when the device is made.
struct ZVSoundSettings {
    int echoMode = 3;
    int vad = 0;
    int agc = 0;
    int denoise = 1;
    int playBufferMs = 640;
    int recordBufferMs = 80;
    // zvsrv.sip.on.dx.audio: 0 off, 1 µ-law, 2 A-law, 3 linear, other: events of length 0.
    int onDxAudio = 0;
};

class CZVSIPSoundApp : public CZVDSPApp {
public:
    static constexpr int kMixBytes = 512 * 1024;
    static constexpr int kInitialClients = 10;
    // Bytes of one ms of 8000 Hz mono 16-bit audio.
    static constexpr int kBytesPerMs = 16;
    // The render ring may run this many frames ahead before it is emptied.
    static constexpr int kMaxRenderFrames = 10;
    // The echo reference may run this many frames ahead of capture.
    static constexpr int kMaxReferenceFrames = 10;
    // Frames of echo reference held ahead of capture: the capture clock is the card's, the
    // tick's is another, and a tick that comes late finds a frame more captured than rendered.
    static constexpr int kReferenceSlackFrames = 1;
    static constexpr int kMaxFrameMs = 60;

    explicit CZVSIPSoundApp(CZVServer* server);
    ~CZVSIPSoundApp() override;

    void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;  // 2
    void OnOutputFrame(WORD, DWORD, const BYTE*, int) override {}                         // 3
    void OnTick(DWORD period, const BYTE* frame, int length) override;                    // 4
    void OnTimer() override {}                                                           // 5
    virtual int SetFormat(void* window, const int* format, int frameMs);                  // 6
    virtual void ReleaseDevices() {}                                                     // 7
    virtual int DXCreate(void* window) { (void)window; return 0; }                        // 8
    virtual int Restart(void* window);                                                   // 9
    // channel null: the server's own client (no channel, no recording). 1.
    virtual int AddClient(CZVChannel* channel);                                           // 10
    virtual int RemoveClient(CZVChannel* channel);                                        // 11
    virtual int Start() { return 0; }                                                    // 12
    virtual void StopBuffers() {}                                                        // 13
    virtual void WriteRenderBuffer() {}                                                  // 14
    virtual void ProcessAudio() {}                                                       // 15

    // PutRenderData: the frame (in the line coding) goes into the render ring.
    void PutRenderData(const BYTE* data, int length);

    void SetSettings(const ZVSoundSettings& s) { m_settings = s; }
    const ZVSoundSettings& Settings() const { return m_settings; }
    // The capture mute (slots 51 and 52 of the server).
    void SetCaptureMute(bool on) { m_captureMute.store(on); }
    bool GetCaptureMute() const { return m_captureMute.load(); }
    bool IsStarted() const { return m_started.load(); }
    int GetClientCount();
    bool IsClient(CZVChannel* channel);
    // The recording path of a client channel; "" when it has none.
    std::string GetRecordPath(CZVChannel* channel);
    int GetLineCoding() const { return m_format[0]; }
    int GetFrameMs() const { return m_frameMs; }
    WORD GetFrameCounter() const { return m_frameCounter; }
    DWORD GetByteCounter() const { return m_byteCounter; }
    ZV_RTMB_Manager* GetRenderRing() const { return m_renderRing; }
    ZV_RTMB_Manager* GetReferenceRing() const { return m_referenceRing; }
    ZV_RTMB_Manager* GetCaptureRing() const { return m_captureRing; }
    ZVAPI::CMutex& GetMutex() { return m_mutex; }
    CZVServer* GetServer() const { return m_server; }

protected:
    // Linear frame bytes (F) and samples (S) of one frame time.
    int FrameBytes() const { return m_frameMs * kBytesPerMs; }
    int FrameSamples() const { return m_frameMs * kBytesPerMs / 2; }
    // Grows the scratch buffers to hold frame time x 80 bytes.
    void EnsureScratch();
    // Opens a recording file for a client that has none (ZVDXSoundRecord.cpp). Under the mutex.
    void OpenRecordFile(ZVSoundClient& client);
    void CloseRecordFile(ZVSoundClient& client);
    ZVSoundClient* FindClient(CZVChannel* channel);

    CZVServer* m_server;
    int m_format[3] = {7, 3, 112};
    int m_frameMs = 20;
    std::vector<BYTE> m_captureScratch;
    std::vector<BYTE> m_renderScratch;
    std::vector<BYTE> m_near;
    std::vector<BYTE> m_far;
    BYTE* m_mix = nullptr;
    agc_wraper* m_renderAgc = nullptr;
    agc_wraper* m_captureAgc = nullptr;
    ZV_RTMB_Manager* m_renderRing = nullptr;
    ZV_RTMB_Manager* m_referenceRing = nullptr;
    ZV_RTMB_Manager* m_captureRing = nullptr;
    CZVEchoPath* m_echo = nullptr;
    ZVSoundSettings m_settings;
    std::atomic<bool> m_recordEnabled{false};
    std::vector<ZVSoundClient> m_clients;
    ZVAPI::CMutex m_mutex;
    std::atomic<bool> m_started{false};
    bool m_renderValid = false;
    WORD m_frameCounter = 1;
    DWORD m_byteCounter = 0;
    std::atomic<bool> m_captureMute{false};
    bool m_captureFlowing = false;
    int m_recordCheckMs = 0;
    // Frames of echo reference dropped in the current stall (one log line per stall).
    bool m_referenceStall = false;
};

class CZVSoundDevice;
class CZVSoundBuffer;

class CZVDXSoundApp : public CZVSIPSoundApp {
public:
    explicit CZVDXSoundApp(CZVServer* server);
    ~CZVDXSoundApp() override;

    void ReleaseDevices() override;
    int DXCreate(void* window) override;
    int Start() override;
    void StopBuffers() override;
    void WriteRenderBuffer() override;
    void ProcessAudio() override;

    CZVSoundBuffer* GetRenderBuffer() const { return m_renderBuffer; }
    CZVSoundBuffer* GetCaptureBuffer() const { return m_captureBuffer; }
    DWORD GetRenderPosition() const { return m_renderPosition; }
    // Echo reference frames dropped because capture fell behind.
    DWORD GetReferenceDrops() const { return m_referenceDrops; }
    // Far-end frames dropped because the channels ran too far ahead of the device.
    DWORD GetRenderDrops() const { return m_renderDrops; }
    int GetPlaybackDelay() const { return m_playbackDelay; }

private:
    // DXCreate's parts (ZVDXSoundCreate.cpp).
    // The device id a configured name selects among the devices of one direction (logged); ""
    // for the default device.
    void ChooseDevice(int direction, const char* name, char* id, size_t idSize);
    bool CreateDuplex(const char* renderId, const char* captureId);
    void OpenEchoObject();
    // Start's parts.
    void SetupAgc();
    bool StartPlayback();
    bool StartCapture();
    // The cycle's parts (ZVDXSoundCycle.cpp).
    // Each client's queue of far-end frames in the DSP's input pipe is held within the render
    // ring's bound.
    void TrimClientQueues();
    bool GetRenderDataFromRTBuf(BYTE* frame);
    DWORD RebasePosition(DWORD play, DWORD write) const;
    void CaptureFromDevice();
    void RunFrame(bool haveNear);
    void RaiseRawAudio(int slot, BYTE* frame);
    void RecordFrame();
    void SendNear();
    void CheckRecording(DWORD period);

    CZVSoundDevice* m_renderDevice = nullptr;
    CZVSoundBuffer* m_renderBuffer = nullptr;
    DWORD m_renderPosition = 0;
    CZVSoundDevice* m_captureDevice = nullptr;
    CZVSoundBuffer* m_captureBuffer = nullptr;
    DWORD m_captureReadPosition = 0;
    int m_playbackDelay = 2;
    DWORD m_referenceDrops = 0;
    DWORD m_renderDrops = 0;
    bool m_renderCodingLogged = false;
};
