// One instance per user: a lock in the user's runtime folder (XDG_RUNTIME_DIR, else a private
// temporary folder), taken over when the process that held it is gone; and a local socket beside
// it over which a second start asks the first to restore its window.
#pragma once
#include <wx/ipc.h>
#include <wx/snglinst.h>

#include <functional>
#include <memory>
#include <string>

#include "OndrelMainFrame.h"

// The folder for the lock and the socket: XDG_RUNTIME_DIR when it is a folder of this user that
// only this user can enter, else /tmp/ondrelfon-<uid> made 0700 (refused, "" returned, when
// something else of that name is there).
std::string OndrelRuntimeFolder();

class COndrelInstances final : public CInstanceChannel {
public:
    // onRestore runs on the wx thread when a later start asks.
    explicit COndrelInstances(std::function<void()> onRestore);
    ~COndrelInstances() override;

    bool OtherInstanceRunning() override;
    bool AskOtherToRestore() override;
    // Opens the socket for later starts; call once this instance runs as the first.
    bool Listen();

    std::string SocketPath() const { return m_folder.empty() ? std::string() : m_folder + "/ondrelfon.sock"; }

private:
    std::function<void()> m_onRestore;
    std::string m_folder;
    wxSingleInstanceChecker m_checker;
    bool m_checked = false;
    bool m_other = false;
    std::unique_ptr<wxServer> m_server;
};
