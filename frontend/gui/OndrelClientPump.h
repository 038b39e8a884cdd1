// Runs the configuration server's client on the wx loop: a short timer looks at its socket and
// its timers, so that its events reach the main window on the wx thread.
#pragma once
#include <wx/timer.h>

#include "OndrelMain.h"

class COndrelClientPump : public wxEvtHandler {
public:
    static constexpr int INTERVAL_MS = 20;
    explicit COndrelClientPump(CMainPresenter& presenter);
    ~COndrelClientPump() override;

private:
    void OnTimer(wxTimerEvent& event);

    CMainPresenter& m_presenter;
    wxTimer m_timer;
};
