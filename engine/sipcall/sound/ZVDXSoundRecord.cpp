// Recording of the sound device's calls: one WAV file per client channel, both directions mixed,
// under "<root>/<date>/<time>_<channel>.wav" with the root from the configuration (the temporary
// folder by default).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "ZVAudioFile.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVMediaCoding.h"
#include "ZVSIPSoundApp.h"
#include "ZVServer.h"
#include "ZVWavWriter.h"
#include "zvpath.h"

namespace {

constexpr size_t kMaxRoot = 255;
// Tied to ZVSoundClient::path, whose 257 chars hold 256 characters and the terminating null;
// raising this limit means enlarging that array too.
constexpr size_t kMaxPath = 256;
// Names tried with a suffix before a taken name is given up.
constexpr int kMaxSuffix = 99;

// Makes a directory that is missing; true when it exists afterwards.
bool EnsureDirectory(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Only the last path component is made, so a missing parent fails. EEXIST counts as success
    // because another thread or process may make the folder between stat and mkdir.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Tells the server how an attempt ended: status 1 with the path once the file is open, 0 when
// there is none.
void Report(CZVServer* server, int channel, int status, const char* file)
{
    if (server)
        server->ReportDXAudioStatus(channel, status, file);
}

}  // namespace

// Expects m_mutex to be held, as AddClient does. Each exit after the first check sends one report,
// so the server hears of refusals as well as of success.
void CZVSIPSoundApp::OpenRecordFile(ZVSoundClient& client)
{
    if (!client.channel || client.file)
        return;
    std::string root = CZVCfgInterface::GetString("zvphone.audio.record.rootdir", "");
    if (root.empty())
        root = ZVGetTempFolder();
    if (root.size() > kMaxRoot) {
        CZVLogInterface::Log(1, "Recording of CH %d refused: the root folder name is longer than %u characters",
                             client.number, (unsigned)kMaxRoot);
        Report(m_server, client.number, 0, "");
        return;
    }
    // Added after the length check, so root may now reach 256 characters; the complete path is
    // measured again in the loop below.
    if (root.back() != '/')
        root += '/';
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[16], clock[16];
    snprintf(date, sizeof(date), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    snprintf(clock, sizeof(clock), "%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
    if (!EnsureDirectory(root) || !EnsureDirectory(root + date)) {
        CZVLogInterface::Log(1, "Recording of CH %d refused: cannot make folder %s%s (errno %d)", client.number,
                             root.c_str(), date, errno);
        Report(m_server, client.number, 0, "");
        return;
    }
    const ZVWaveFormat format = ZVWaveFormatOfCoding(ZV_CODING_LINEAR);
    std::string path;
    // Channel 4 at 09:05:07 tries 09-05-07_4.wav, then 09-05-07_4_1.wav and so on up to _99. Only
    // a taken name leads to another try; any other error ends the loop with client.file null.
    for (int suffix = 0; suffix <= kMaxSuffix; suffix++) {
        char name[64];
        if (suffix == 0)
            snprintf(name, sizeof(name), "%s_%d.wav", clock, client.number);
        else
            snprintf(name, sizeof(name), "%s_%d_%d.wav", clock, client.number, suffix);
        path = root + date + "/" + name;
        if (path.size() > kMaxPath) {
            CZVLogInterface::Log(1, "Recording of CH %d refused: path %s is longer than %u characters", client.number,
                                 path.c_str(), (unsigned)kMaxPath);
            Report(m_server, client.number, 0, "");
            return;
        }
        // Exclusive creation: a file of an earlier call in the same second is never truncated.
        client.file = ZV_FILE_Open(path.c_str(), "wbx", &format);
        if (client.file || errno != EEXIST)
            break;
    }
    if (!client.file) {
        CZVLogInterface::Log(1, "Recording of CH %d: cannot create %s (errno %d)", client.number, path.c_str(), errno);
        // Unlike the refusals above, this report carries the last path tried.
        Report(m_server, client.number, 0, path.c_str());
        return;
    }
    snprintf(client.path, sizeof(client.path), "%s", path.c_str());
    Report(m_server, client.number, 1, client.path);
}

void CZVDXSoundApp::CheckRecording(DWORD period)
{
    // With 20 ms periods the setting is read on every fiftieth call, which keeps configuration
    // lookups out of the other ticks.
    m_recordCheckMs += (int)period;
    if (m_recordCheckMs < 1000)
        return;
    m_recordCheckMs = 0;
    const bool enabled = CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 0) != 0;
    // Acts only on the change from off to on, so a client whose file could not be made is not
    // retried every second. Switching off closes no file here.
    if (enabled && !m_recordEnabled.load()) {
        for (ZVSoundClient& c : m_clients)
            if (c.channel && !c.file)
                OpenRecordFile(c);
    }
    m_recordEnabled.store(enabled);
}
