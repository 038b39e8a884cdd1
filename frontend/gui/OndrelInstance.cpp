/*
 * Lets one copy per user run and gives later starts a way to reach it. The constructor picks the
 * folder, and OtherInstanceRunning takes the lock in it. A start that finds another copy can use
 * AskOtherToRestore, which connects to the socket that the first copy opened with Listen. Without
 * a folder, neither lock nor socket is used.
 */
#include "OndrelInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zvplatformlog.h"

namespace {

constexpr const char* kTopic = "ondrelfon";
constexpr const char* kRestore = "restore";

bool PrivateFolderOfMine(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link to a folder fails the directory test. Any
    // group or other permission bit also refuses it: 0700 passes, 0750 leaves 050 and fails.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 077) == 0;
}

class CRestoreConnection final : public wxConnection {
public:
    explicit CRestoreConnection(std::function<void()> onRestore) : m_onRestore(std::move(onRestore)) {}
    bool OnExec(const wxString& topic, const wxString& data) override
    {
        if (topic != kTopic || data != kRestore)
            return false;
        // Not inside the socket's handler: the restore may show a window.
        std::function<void()> restore = m_onRestore;
        // The lambda holds its own copy of the callback, because this connection may be gone when
        // it runs.
        wxTheApp->CallAfter([restore] { restore(); });
        return true;
    }

private:
    std::function<void()> m_onRestore;
};

class CRestoreServer final : public wxServer {
public:
    explicit CRestoreServer(std::function<void()> onRestore) : m_onRestore(std::move(onRestore)) {}
    wxConnectionBase* OnAcceptConnection(const wxString& topic) override
    {
        return topic == kTopic ? new CRestoreConnection(m_onRestore) : nullptr;
    }

private:
    std::function<void()> m_onRestore;
};

}  // namespace

std::string OndrelRuntimeFolder()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && PrivateFolderOfMine(runtime))
        return runtime;
    std::string folder = "/tmp/ondrelfon-" + std::to_string(getuid());
    // An existing folder is normal after an earlier start, so EEXIST goes on to the ownership and
    // mode check below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ZVPlatformLog(1, "cannot create %s", folder.c_str());
        return std::string();
    }
    if (!PrivateFolderOfMine(folder)) {
        ZVPlatformLog(1, "%s is not a private folder of this user: not used", folder.c_str());
        return std::string();
    }
    return folder;
}

COndrelInstances::COndrelInstances(std::function<void()> onRestore)
    : m_onRestore(std::move(onRestore)), m_folder(OndrelRuntimeFolder())
{
}

COndrelInstances::~COndrelInstances()
{
    m_server.reset();
    // If another instance was found, the socket name belongs to it and must stay.
    if (!m_other && !m_folder.empty())
        unlink(SocketPath().c_str());
}

bool COndrelInstances::OtherInstanceRunning()
{
    // The lock is tried once and the answer kept; a failed Create also leaves it at false.
    if (m_checked)
        return m_other;
    m_checked = true;
    // Without a safe folder every start runs on its own rather than not at all.
    if (m_folder.empty() || !m_checker.Create("ondrelfon.lock", m_folder))
        return false;
    m_other = m_checker.IsAnotherRunning();
    return m_other;
}

bool COndrelInstances::AskOtherToRestore()
{
    if (m_folder.empty())
        return false;
    wxClient client;
    // With a path as the service, wx uses a Unix domain socket and ignores the host name.
    std::unique_ptr<wxConnectionBase> connection(client.MakeConnection("localhost", SocketPath(), kTopic));
    if (!connection)
        return false;
    bool ok = connection->Execute(kRestore);
    connection->Disconnect();
    return ok;
}

bool COndrelInstances::Listen()
{
    if (m_folder.empty())
        return false;
    auto server = std::make_unique<CRestoreServer>(m_onRestore);
    // Holding the lock, this instance owns the socket's name: one left by a killed instance goes.
    unlink(SocketPath().c_str());
    if (!server->Create(SocketPath())) {
        ZVPlatformLog(1, "cannot listen on %s: later starts cannot reach this one", SocketPath().c_str());
        return false;
    }
    // Kept only after Create succeeded, so m_server never holds a server that failed to open.
    m_server = std::move(server);
    return true;
}
