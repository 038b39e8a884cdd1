// Runs the configuration server's client on the wx loop: the loop watches the client's socket
// (the one of the current attempt, readable always, writable while the client waits for that)
// and a one-shot timer wakes it when the client's next timer is due, so that its events reach the
// main window on the wx thread without a polling tick.
#pragma once
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/timer.h>

#include <memory>

#include "OndrelMain.h"
#include "zvsocket.h"

class CClient;

class COndrelClientPump : public wxEvtHandler, private wxEventLoopSourceHandler {
public:
    // Without a way to watch the socket, the pump looks at it this often.
    static constexpr int FALLBACK_MS = 20;
    explicit COndrelClientPump(CMainPresenter& presenter);
    ~COndrelClientPump() override;
    // Follows the client's socket and timers as they are now.
    void Sync();

private:
    void OnReadWaiting() override { Service(); }
    void OnWriteWaiting() override { Service(); }
    void OnExceptionWaiting() override { Service(); }
    void OnTimer(wxTimerEvent&) { Service(); }
    void Service();
    CClient* Client() const;

    CMainPresenter& m_presenter;
    wxTimer m_timer;
    std::unique_ptr<wxEventLoopSource> m_source;
    const CClient* m_client = nullptr;
    SOCKET m_socket = INVALID_SOCKET;
    int m_flags = 0;
    bool m_servicing = false;
};
