#include "OndrelClientPump.h"

#include "OndrelClient.h"

COndrelClientPump::COndrelClientPump(CMainPresenter& presenter) : m_presenter(presenter), m_timer(this)
{
    Bind(wxEVT_TIMER, &COndrelClientPump::OnTimer, this);
    m_timer.Start(INTERVAL_MS);
}

COndrelClientPump::~COndrelClientPump() { m_timer.Stop(); }

void COndrelClientPump::OnTimer(wxTimerEvent&)
{
    // The presenter drops its client at unload; the pump asks for it each time.
    if (auto* client = dynamic_cast<CClient*>(m_presenter.Client()))
        client->Poll(0);
}
