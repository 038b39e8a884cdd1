/*
 * Brings the engine up inside a host process and takes it down again. Init runs InitSteps once:
 * configuration, log, server with its command port, channel records, hooks, then a command client
 * that connects to the engine's own command server over loopback. The order matters, because the
 * record count comes from the server and the client's events need the records. A step that fails
 * leaves its reason in m_initError and what was started in place; Shutdown copes with such a
 * half-built state, stopping the client before it deletes the records and the server.
 */
#include "ZVAPIEnv.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ZVAppPath.h"
#include "ZVConfig.h"
#include "ZVCrashDump.h"
#include "ZVLog.h"
#include "ZVNetClient.h"
#include "ZVNetCmdExec.h"
#include "ZVNetCmdTable.h"
#include "ZVNetServer.h"
#include "ZVSIPObjectFactory.h"
#include "ZVServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "zvpath.h"
#include "zvtick.h"

namespace {

// The environment constructed last; GetEnv returns it.
std::atomic<CZVAPIEnv*> g_env{nullptr};
// Process-wide, so that a second environment does not install the filter again.
std::atomic<bool> g_crashFilterInstalled{false};

constexpr const char* kCommandAddress = "127.0.0.1";
constexpr const char* kShutdownText = "Ostrell SIP SDK Application Shutting Down";
constexpr int kShutdownCode = 462;
constexpr int32_t kQueueCapacity = 200;
constexpr size_t kMaxLogName = 255;

}  // namespace

CZVAPIEnv::CZVAPIEnv()
{
    CreateQueue(kQueueCapacity);
    m_create = CreateObjectByType;
    m_destroy = DestroyObjectByType;
    g_env.store(this);
    ZV_CLI_SetEnvironment(this);
}

CZVAPIEnv::~CZVAPIEnv()
{
    // Without Shutdown the client thread may still be delivering events to this object.
    if (!m_shutdownDone && m_clientStarted)
        StopClient(500);
    RemoveHooks();
    if (ZV_CLI_GetEnvironment() == this)
        ZV_CLI_SetEnvironment(nullptr);
    // The exchange clears g_env only if it still points to this object; a newer environment keeps
    // its place. A local copy is needed because a failed exchange overwrites the expected value.
    CZVAPIEnv* self = this;
    g_env.compare_exchange_strong(self, nullptr);
    DeleteChannels();
    DiscardEvents();
    // The mixers a host opened are given back even when it never called Shutdown.
    CZVAPIEnv::CloseCaptureMixer();
    // Derived parts are already gone in a destructor, so the qualified names say plainly that this
    // class's own versions run.
    CZVAPIEnv::ClosePlaybackMixer();
}

CZVAPIEnv* CZVAPIEnv::GetEnv() { return g_env.load(); }

CZVServer* CZVAPIEnv::GetServer() const { return m_server.load(); }

uint16_t CZVAPIEnv::GetSIPPort() const
{
    CZVServer* server = m_server.load();
    return server ? server->GetSIPPort() : 0;
}

// Has to be called before Init, since StartServer binds whatever maker is stored at that moment.
void CZVAPIEnv::SetObjectMaker(ZVCreateFn create, ZVDestroyFn destroy)
{
    m_create = create;
    m_destroy = destroy;
}

void CZVAPIEnv::SetCommandExecutors(const ZVNetCmdExecutors* table)
{
    // The table is copied, so the caller's need not outlive the call; null goes back to the
    // executors of ZV_CMD_GetExecutors.
    m_ownExecutors = table != nullptr;
    m_executors = table ? *table : ZVNetCmdExecutors{};
}

void CZVAPIEnv::LoadConfigFile()
{
    // Copied whole: a name cut short would load some other file.
    const std::string name = CZVCfgInterface::GetString(ZV_CFG_FILENAME_KEY, ZV_CFG_DEFAULT_FILENAME);
    const std::string working = ZVGetWorkingPath();
    char path[ZV_APP_PATH_MAX + 1];
    if (!ZVCfgFindFile(working.c_str(), ZVSystemConfigFolder(), name.c_str(), path, sizeof path)) {
        CZVLogInterface::Log(1, "Configuration file %.200s...: its path does not fit in %zu characters; nothing loaded",
                             name.c_str(), ZV_APP_PATH_MAX);
        return;
    }
    ZVCfgLoad(path);
}

int CZVAPIEnv::CountBusyChannels()
{
    CZVServer* server = m_server.load();
    if (!server || !m_channels)
        return 0;
    int n = server->GetChannelCount();
    // The two counts can differ: the server knows its channels before the records exist, and
    // MakeChannels may stop partway. The smaller one keeps the loop inside the table.
    if (n > m_channelCount.load())
        n = m_channelCount.load();
    int busy = 0;
    for (int i = 0; i < n; i++)
        if (m_channels[i] && m_channels[i]->state.load() != ZV_APICH_IDLE)
            busy++;
    return busy;
}

bool CZVAPIEnv::Init()
{
    // A failed first call counts too, so an environment cannot try again after an error.
    if (m_initCalled.exchange(true)) {
        CZVLogInterface::Log(1, "CZVAPIEnv::Init: called again; an environment starts the engine once");
        m_initError = "the engine was started already by this environment";
        return false;
    }
    m_initError.clear();
    if (!InitSteps()) {
        // The general text is used only when no step has left a more exact reason.
        if (m_initError.empty())
            m_initError = "the engine did not start (see the log)";
        CZVLogInterface::Log(1, "CZVAPIEnv::Init failed: %s", m_initError.c_str());
        return false;
    }
    return true;
}

bool CZVAPIEnv::InitSteps()
{
    ZVStrCopyN(m_appVersion, sizeof m_appVersion, CZVCfgInterface::GetString("zvsrv.app.version", "2.05"));
    LoadConfigFile();
    // Runs after the file is loaded and before the settings below are read, so values changed in
    // it take effect.
    OnConfigLoaded();
    m_hardwareFile = CZVCfgInterface::GetString("zvsrv.hardware.config.file", "");

    const int level = CZVCfgInterface::GetInt("zvsrv.log.level", 1);
    m_logPath = ZVGetTempFolder() + "ZVAPILog.txt";
    const char* logName = CZVCfgInterface::GetString("zvsrv.log.filename", "");
    if (logName && *logName)
        m_logPath = logName;
    // The log keeps at most 255 characters of its file name; a name cut there is another file.
    if (m_logPath.size() > kMaxLogName) {
        m_initError = "zvsrv.log.filename is " + std::to_string(m_logPath.size()) + " characters long; at most " +
                      std::to_string(kMaxLogName) + " are taken";
        m_logPath.clear();
        return false;
    }
    const long logSize = CZVCfgInterface::GetLong("zvsrv.log.size", 10000000);
    // The size is read as a long but passed as an int: -5 becomes 0, and where long has 64 bits
    // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
    ZVGetLogInterface()->Open(m_logPath.c_str(), level,
                              logSize < 0 ? 0 : logSize > INT32_MAX ? INT32_MAX : (int)logSize);
    m_logOpen = true;

    if (!StartServer())
        return false;

    CZVLogInterface::Log(4, "Application Version:%s", m_appVersion);
    CZVLogInterface::Log(4, "Working Path:%s", ZVGetWorkingPath().c_str());
    CZVLogInterface::Log(4, "Running Path:%s", ZVGetRunningPath().c_str());

    CZVServer* server = m_server.load();
    const int n = server->GetChannelCount();
    if (!MakeChannels(n))
        return false;
    InstallHooks();

    // Set before the attempt, so that StopClient also disconnects after a connect that failed.
    m_clientStarted = true;
    if (!ZV_CLI_Connect(kCommandAddress, m_commandPort)) {
        CZVLogInterface::Log(1, "Error on connecting to %s:%d", kCommandAddress, (int)m_commandPort);
        m_initError = "the command client could not connect to " + std::string(kCommandAddress) + ":" +
                      std::to_string(m_commandPort);
        return false;
    }
    // Channel numbers start at 0 and the range includes its end: 4 channels are 0 to 3.
    ZV_CLI_Handle(0, n - 1);
    ZV_CLI_GetRegStatus(0);

    if (m_ownerWindow) {
        OpenCaptureMixer();
        OpenPlaybackMixer();
    }

    m_humanDetectEnabled = CZVCfgInterface::GetInt("zvsrv.human.detect.enabled", 0) != 0;
    // These are milliseconds, as the channel records compare them with tick differences. The
    // values given here apply when the configuration has none.
    m_humanDetectDuration = CZVCfgInterface::GetInt("zvsrv.human.detect.duration", 4000);
    m_humanDetectVoiceOn = CZVCfgInterface::GetInt("zvsrv.human.detect.voiceon", 2000);
    m_sentenceMaxInterval = CZVCfgInterface::GetInt("zvsrv.human.detect.sentence.max.interval", 860);
    m_sentenceMinDuration = CZVCfgInterface::GetInt("zvsrv.human.detect.sentence.min.duration", 60);

    if (!g_crashFilterInstalled.exchange(true))
        ZVInstallCrashDumpFilter("SDKAppCrash");
    return true;
}

bool CZVAPIEnv::StartServer()
{
    if (!m_create || !m_destroy) {
        m_initError = "no object maker";
        return false;
    }
    // Bound before the factory is installed, because the server is created through that factory
    // just below.
    ZVBindObjectMaker(m_create, m_destroy);
    // Process-wide: a server left running by an environment destroyed without Shutdown still
    // destroys its objects through it.
    static const ZVObjectFactory factory = {ZVCreateObject, ZVDestroyObject};
    ZVSetObjectFactory(&factory);
    m_factoryInstalled = true;
    CZVServer* server = static_cast<CZVServer*>(ZVFactoryCreate(ZV_OBJ_SERVER));
    if (!server) {
        m_initError = "the object maker made no server";
        return false;
    }
    // Stored before the checks that follow, so that Shutdown finds and destroys the server when
    // one of them fails.
    m_server.store(server);

    // Only the low 16 bits of a larger number would be a port nobody asked for.
    const long port = CZVCfgInterface::GetLong("zvsrv.net.port", 9220);
    // For example, 74756 cut to 16 bits would quietly become 9220.
    if (port < 0 || port > 65535) {
        m_initError = "zvsrv.net.port = " + std::to_string(port) + " is not a port (0 to 65535)";
        return false;
    }
    const ZVNetCmdExecutors executors = m_ownExecutors ? m_executors : ZV_CMD_GetExecutors();
    ZV_NET_SetExecutors(&executors);
    ZVSetNetCmdServer(kCommandAddress, (int)port, 0);

    server->m_ownerWindow = m_ownerWindow;
    server->m_waitForCallMode = CZVCfgInterface::GetInt("zvsrv.wait.for.call.mode", 0);
    server->m_inboundCallType = CZVCfgInterface::GetInt("zvsrv.inbound.call.type", 0);

    const bool initialised = server->Init();
    // The server starts the command server but does not say whether it listens; a client that
    // connected anyway would be talking to whatever program holds the port.
    m_commandPort = ZV_NET_GetServerPort();
    // Checked before the result of Init, so that a port that cannot be listened on is reported as
    // such and not as a fault of the boards.
    if (m_commandPort == 0) {
        m_initError = "command port " + std::string(kCommandAddress) + ":" + std::to_string(port) +
                      " cannot be listened on (in use?); choose another with --set zvsrv.net.port=N";
        return false;
    }
    if (!initialised) {
        m_initError = "the server's boards did not initialise (see the log)";
        return false;
    }
    if (!server->StartAll()) {
        const int sipPort = CZVCfgInterface::GetInt("zvsrv.sip.ip.port", 5060);
        std::string address = CZVCfgInterface::GetString("zvsrv.sip.ip.address", "");
        // The port is probed only after the start has failed, to give a more useful message. The
        // range check comes first because the cast would otherwise cut the number to another port.
        if (sipPort > 0 && sipPort <= 65535 && !ZVIsUdpPortFree((uint16_t)sipPort, address.c_str())) {
            m_initError = "SIP port " + (address.empty() ? std::string("0.0.0.0") : address) + ":" +
                          std::to_string(sipPort) + " is in use; choose another with --set zvsrv.sip.ip.port=N";
        } else {
            m_initError = "the SIP server did not start (see the log)";
        }
        return false;
    }
    return true;
}

void CZVAPIEnv::StopClient(int waitMs)
{
    // Makes repeated calls harmless: Shutdown and the destructor can both come here, and only the
    // first disconnects.
    if (!m_clientStarted)
        return;
    ZV_CLI_Disconnect(waitMs);
    m_clientStarted = false;
}

bool CZVAPIEnv::MakeChannels(int n)
{
    // Published under the record lock: a copy taken meanwhile sees no table or the whole of it.
    ZVAPI::CMutexLock lock(m_recordLock);
    if (n > 0) {
        // The trailing parentheses set every pointer to null, so entries not yet filled can be
        // told from records.
        m_channels = new (std::nothrow) ZVAPI_Channel*[(size_t)n]();
        if (!m_channels) {
            m_initError = "no memory for " + std::to_string(n) + " channel records";
            return false;
        }
        for (int i = 0; i < n; i++) {
            ZVAPI_Channel* record = CreateChannel();
            if (!record) {
                m_initError = "channel record " + std::to_string(i) + " could not be made";
                // Only the records made so far are counted: if record 3 fails, the count is 3 and
                // DeleteChannels frees 0 to 2.
                m_channelCount.store(i);
                return false;
            }
            record->index = i;
            record->environment = this;
            m_channels[i] = record;
        }
    }
    m_channelCount.store(n);
    return true;
}

void CZVAPIEnv::DeleteChannels()
{
    ZVAPI_Channel** records = nullptr;
    int n = 0;
    {
        // The table is only detached under the lock. Deleting a record waits for a timer firing
        // under way, so that is done after the lock is released.
        ZVAPI::CMutexLock lock(m_recordLock);
        records = m_channels;
        n = m_channelCount.exchange(0);
        m_channels = nullptr;
    }
    if (!records)
        return;
    for (int i = 0; i < n; i++) {
        DeleteChannel(records[i]);
        records[i] = nullptr;
    }
    delete[] records;
}

void CZVAPIEnv::CloseLog()
{
    if (!m_logOpen)
        return;
    ZVGetLogInterface()->Close();
    m_logOpen = false;
}

bool CZVAPIEnv::Shutdown()
{
    if (m_shutdownDone)
        return true;
    // Set at the start, so a further call returns true at once without repeating any step, and the
    // destructor leaves the client alone.
    m_shutdownDone = true;
    CZVServer* server = m_server.load();
    const int n = server ? m_channelCount.load() : 0;
    if (server) {
        // Comes before the hang-ups, so that new calls do not land on channels the loop has
        // already passed.
        server->SetChannelBlocked(-1, 1);
        int sent = 0;
        for (int i = 0; i < n; i++) {
            if (m_channels[i] && m_channels[i]->state.load() != ZV_APICH_IDLE) {
                ZV_CLI_HangUp(i, kShutdownCode, kShutdownText);
                sent++;
                ZVSleep(50);
            }
        }
        if (sent > 0) {
            // The calls get the time the engine always gave them (a second per channel), looked
            // at more often so that a quick end is not kept waiting.
            const uint64_t limit = ZVMonotonicMs() + (uint64_t)n * (uint64_t)m_shutdownWaitPerChannel;
            // The client must stay connected during this wait, because the record states follow
            // the events it delivers. With 8 channels and 1000 ms each, the wait ends after 8
            // seconds at the latest, give or take one sleep.
            while (CountBusyChannels() != 0 && ZVMonotonicMs() < limit)
                ZVSleep(20);
            if (CountBusyChannels() != 0)
                CZVLogInterface::Log(2, "Shutdown: %d channel(s) still busy after %d ms", CountBusyChannels(),
                                     n * m_shutdownWaitPerChannel);
            StopClient(1000);
        } else {
            StopClient(500);
        }
    } else {
        StopClient(500);
    }
    RemoveHooks();
    // Only after the client has stopped, since its thread works on these records. Queued events
    // may still hold record pointers, so they are discarded next and not delivered.
    DeleteChannels();
    DiscardEvents();
    // Lines the command server took in before the link dropped may still be waiting or running;
    // their executors act on the boards, so the command server goes before the boards do.
    if (ZV_NET_GetServerPort() != 0)
        ZV_NET_StopServer();
    if (server) {
        server->StopAll();
        server->DestroyAll();
        // Needs the factory and the maker bound in StartServer, which is why both are removed only
        // further down.
        ZVFactoryDestroy(ZV_OBJ_SERVER, server);
        m_server.store(nullptr);
    }
    if (ZV_NET_GetServerPort() != 0)
        ZV_NET_StopServer();
    ZVClearNetCmdServer();
    ZV_NET_SetExecutors(nullptr);
    if (m_factoryInstalled) {
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        m_factoryInstalled = false;
    }
    m_commandPort = 0;
    // Closed after the server is gone, so that messages from its teardown can still be written.
    CloseLog();
    CloseCaptureMixer();
    ClosePlaybackMixer();
    return true;
}

int CZVAPIEnv::GetChannelCount()
{
    CZVServer* server = m_server.load();
    return server ? server->GetChannelCount() : 0;
}

ZVAPI_Channel* CZVAPIEnv::GetChannel(int index)
{
    // Null before the records are made and after they are deleted, as well as for an index out of
    // range; callers have to check.
    if (!m_channels || index < 0 || index >= m_channelCount.load())
        return nullptr;
    return m_channels[index];
}

int CZVAPIEnv::GetNATType()
{
    CZVServer* server = m_server.load();
    return server ? server->GetNATType() : -1;
}

// Returns null when memory runs out instead of throwing; MakeChannels turns that into an error
// text.
ZVAPI_Channel* CZVAPIEnv::CreateChannel() { return new (std::nothrow) ZVAPI_Channel(); }

// Counterpart of CreateChannel: a record has to be freed the way it was made.
void CZVAPIEnv::DeleteChannel(ZVAPI_Channel* record) { delete record; }
