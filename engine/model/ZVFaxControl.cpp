/*
 * Keeps a channel's fax state, station id and file list, and reports a finished fax. Reset leaves
 * the file list alone; ClearFiles empties it.
 */
#include "ZVFaxControl.h"

#include "ZVChannel.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "ZVString.h"

CZVFaxControl::CZVFaxControl() { Reset(); }

void CZVFaxControl::Reset()
{
    // In the constructor m_state is already 0, so SetState returns early and the hook does not
    // run.
    SetState(0);
    m_stationId[0] = 0;
    m_pages = m_error = 0;
    m_counter1 = m_counter2 = m_counter3 = 0;
}

int CZVFaxControl::SetStationId(const char* id)
{
    ZVStrCopyN(m_stationId, sizeof(m_stationId), id ? id : "");
    return 1;
}

void CZVFaxControl::ReportFaxDone(int pages, int error, int remoteFax, const char* faxId)
{
    if (m_ownerChannel && ZVIsEventReportingOn())
        ZV_EVT_FaxDone(m_ownerChannel->GetGlobalIndex(), pages, error, (BYTE)remoteFax, faxId);
}

void CZVFaxControl::SetState(int state)
{
    if (state == m_state)
        return;
    // Stored before the hook runs, so that the hook reads the new state.
    m_state = state;
    OnStateChanged();
}

int CZVFaxControl::AddFile(const char* fileName)
{
    ZVFaxFileName entry{};
    ZVStrCopyN(entry.name, sizeof(entry.name), fileName ? fileName : "");
    return m_files.Add(&entry);
}

void CZVFaxControl::ClearFiles()
{
    // From the end backwards, so that no removal shifts an entry still to be visited.
    for (int i = m_files.GetCount() - 1; i >= 0; --i)
        m_files.RemoveAt(i);
}
