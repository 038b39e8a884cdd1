/*
 * Keeps the list of channels using the sound card and drives the device through virtual hooks that
 * the derived class fills in. Far-end frames enter the render ring through OnInputFrame, and each
 * tick runs the render step and then the capture step. The first client added starts the device
 * and the last one removed stops it. One mutex covers the client list, format changes, restarts
 * and the tick, so the hooks called from here run with it held.
 */
#include "ZVSIPSoundApp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ZVAgcWraper.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVEchoPath.h"
#include "ZVLog.h"
#include "ZVRTMB.h"
#include "ZVWavWriter.h"

CZVSIPSoundApp::CZVSIPSoundApp(CZVServer* server) : m_server(server)
{
    // The only allocation here that yields null on failure instead of throwing, so m_mix has to be
    // tested before use.
    m_mix = new (std::nothrow) BYTE[kMixBytes];
    m_renderRing = new ZV_RTMB_Manager(true);
    m_referenceRing = new ZV_RTMB_Manager(true);
    m_captureRing = new ZV_RTMB_Manager(true);
    m_echo = new CZVEchoPath();
    m_clients.reserve(kInitialClients);
    m_recordEnabled.store(CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 0) != 0);
    EnsureScratch();
}

CZVSIPSoundApp::~CZVSIPSoundApp()
{
    {
        ZVAPI::CMutexLock lock(m_mutex);
        for (ZVSoundClient& c : m_clients)
            CloseRecordFile(c);
        m_clients.clear();
    }
    agc_wraper_delete(m_renderAgc);
    agc_wraper_delete(m_captureAgc);
    delete m_echo;
    delete m_renderRing;
    delete m_referenceRing;
    delete m_captureRing;
    delete[] m_mix;
}

void CZVSIPSoundApp::EnsureScratch()
{
    // At 20 ms this gives 1600 bytes, five times the 320 of a linear frame. Buffers only grow, so
    // going back to a shorter frame time keeps the larger size.
    const size_t bytes = (size_t)m_frameMs * 80;
    for (std::vector<BYTE>* v : {&m_captureScratch, &m_renderScratch, &m_near, &m_far})
        if (v->size() < bytes)
            v->resize(bytes);
}

void CZVSIPSoundApp::OnInputFrame(WORD, DWORD, const BYTE* data, int length) { PutRenderData(data, length); }

void CZVSIPSoundApp::PutRenderData(const BYTE* data, int length)
{
    if (data && length > 0)
        m_renderRing->Write(data, (uint32_t)length);
}

void CZVSIPSoundApp::OnTick(DWORD, const BYTE*, int)
{
    // Checked first without the mutex, so an idle device's ticks never contend for it.
    if (!m_started.load())
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    // A last client may have left while the tick waited for the mutex.
    if (!m_started.load())
        return;
    WriteRenderBuffer();
    ProcessAudio();
}

int CZVSIPSoundApp::SetFormat(void* window, const int* format, int frameMs)
{
    ZVAPI::CMutexLock lock(m_mutex);
    // A null format keeps the values already set; otherwise three ints are read.
    if (format)
        memcpy(m_format, format, sizeof(m_format));
    if (frameMs < 10 || frameMs > kMaxFrameMs) {
        CZVLogInterface::Log(2, "CZVSIPSoundApp::SetFormat: frame time %d ms is outside 10..%d; 20 is used", frameMs,
                             kMaxFrameMs);
        frameMs = 20;
    }
    m_frameMs = frameMs;
    EnsureScratch();
    return DXCreate(window);
}

// Clients stay registered while the devices are replaced. Buffers are stopped before their devices
// are released, and playback resumes only if somebody is using the card. The result is DXCreate's;
// Start's is not passed on.
int CZVSIPSoundApp::Restart(void* window)
{
    ZVAPI::CMutexLock lock(m_mutex);
    const bool clients = !m_clients.empty();
    if (clients)
        StopBuffers();
    ReleaseDevices();
    const int created = DXCreate(window);
    if (clients)
        Start();
    return created;
}

// A null channel finds the server's own client. The pointer holds only under m_mutex and until
// m_clients next changes, since adding or erasing moves elements.
ZVSoundClient* CZVSIPSoundApp::FindClient(CZVChannel* channel)
{
    for (ZVSoundClient& c : m_clients)
        if (c.channel == channel)
            return &c;
    return nullptr;
}

// Adding a channel twice keeps one entry and counts nothing, so a single RemoveClient ends its use
// of the card.
int CZVSIPSoundApp::AddClient(CZVChannel* channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    ZVSoundClient* client = FindClient(channel);
    if (!client) {
        ZVSoundClient added;
        added.channel = channel;
        added.number = channel ? channel->GetGlobalIndex() : -1;
        m_clients.push_back(added);
        client = &m_clients.back();
        if (m_clients.size() == 1)
            Start();
    }
    // Read afresh, so a channel added again after recording was switched on gets its file now.
    const bool enabled = CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 0) != 0;
    m_recordEnabled.store(enabled);
    // The server's own client has no channel to name a recording after.
    if (enabled && channel && !client->file)
        OpenRecordFile(*client);
    return 1;
}

int CZVSIPSoundApp::RemoveClient(CZVChannel* channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    for (size_t i = 0; i < m_clients.size(); i++) {
        if (m_clients[i].channel != channel)
            continue;
        // Copied before the erase, which destroys or overwrites the entry; the copy still carries
        // the file handle to close once the buffers are stopped.
        ZVSoundClient gone = m_clients[i];
        m_clients.erase(m_clients.begin() + (long)i);
        if (m_clients.empty())
            StopBuffers();
        CloseRecordFile(gone);
        return 1;
    }
    // Removing a channel that is not a client also counts as success.
    return 1;
}

int CZVSIPSoundApp::GetClientCount()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return (int)m_clients.size();
}

bool CZVSIPSoundApp::IsClient(CZVChannel* channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    return FindClient(channel) != nullptr;
}

std::string CZVSIPSoundApp::GetRecordPath(CZVChannel* channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    ZVSoundClient* c = FindClient(channel);
    // Returned by value, so the caller's string outlives the client entry.
    return c ? std::string(c->path) : std::string();
}

void CZVSIPSoundApp::CloseRecordFile(ZVSoundClient& client)
{
    if (client.file)
        ZV_FILE_Close(client.file);
    // Cleared so that a second close does nothing and OpenRecordFile may open a new file; path
    // keeps the last name.
    client.file = nullptr;
}
