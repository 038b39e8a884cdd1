#include "OndrelClientPump.h"

#include <algorithm>

#include "OndrelClient.h"

COndrelClientPump::COndrelClientPump(CMainPresenter& presenter) : m_presenter(presenter), m_timer(this)
{
    Bind(wxEVT_TIMER, &COndrelClientPump::OnTimer, this);
    Sync();
}

COndrelClientPump::~COndrelClientPump()
{
    if (CClient* client = Client())
        client->SetChanged(nullptr);
    m_timer.Stop();
    m_source.reset();
}

CClient* COndrelClientPump::Client() const
{
    // The presenter drops its client at unload; the pump asks for it each time.
    return dynamic_cast<CClient*>(m_presenter.Client());
}

void COndrelClientPump::Service()
{
    // A wake-up may be stale (the socket it was for is gone): the client polls what it has now.
    m_servicing = true;
    if (CClient* client = Client())
        client->Poll(0);
    m_servicing = false;
    Sync();
}

void COndrelClientPump::Sync()
{
    if (m_servicing)
        return;
    CClient* client = Client();
    // While the name is looked up the socket has no peer: watching it would wake the loop at once.
    const SOCKET socket = client && !client->LookingUp() ? client->Socket() : INVALID_SOCKET;
    const int flags = socket == INVALID_SOCKET
                          ? 0
                          : wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION |
                                (client->WantsWrite() ? wxEVENT_SOURCE_OUTPUT : 0);
    bool watching = m_source != nullptr;
    if (client != m_client || socket != m_socket || flags != m_flags) {
        m_source.reset();
        // A client the pump has not seen yet tells it of changes made outside the loop's calls.
        if (client != m_client && client)
            client->SetChanged([this] { Sync(); });
        m_client = client;
        m_socket = socket;
        m_flags = flags;
        if (socket != INVALID_SOCKET)
            m_source.reset(wxEventLoopBase::AddSourceForFD((int)socket, this, flags));
        watching = m_source != nullptr;
    }
    int64_t due = client ? client->NextDue() : -1;
    const int64_t now = ZVClientSteadyMs();
    if (socket != INVALID_SOCKET && !watching)
        due = due < 0 ? now + FALLBACK_MS : std::min(due, now + FALLBACK_MS);
    if (due < 0) {
        m_timer.Stop();
        return;
    }
    m_timer.StartOnce((int)std::clamp<int64_t>(due - now, 1, 60000));
}
