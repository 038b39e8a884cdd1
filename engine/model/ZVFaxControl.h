// Fax control of a channel: a frame without a fax engine. It keeps the fax state, the station id,
// a list of fax files and a few counters, and reports a finished fax; every fax operation is a
// stub that a fax engine would fill.
#pragma once
#include "TCArray.h"
#include "ZVAppControl.h"

// One entry of the fax file list.
struct ZVFaxFileName {
    char name[256];
};

class CZVFaxControl : public CZVAppControl {
public:
    CZVFaxControl();
    ~CZVFaxControl() override = default;

    virtual int SendFax() { return 0; }
    virtual int ReceiveFax() { return 0; }
    virtual int SetStationId(const char* id);
    virtual int SetHeader(const char*) { return 0; }
    virtual int SetResolution(int) { return 0; }
    virtual int SetSpeed(int) { return 0; }
    virtual int SetECM(int) { return 0; }
    virtual int GetPages() { return m_pages; }
    virtual int GetError() { return m_error; }
    virtual int GetRemoteId(char*, int) { return 0; }
    virtual int OnFaxPage() { return 0; }
    virtual int OnFaxStart() { return 0; }
    virtual int OnFaxEnd() { return 0; }
    // With an owner channel and event reporting on: the FaxDone line.
    virtual void ReportFaxDone(int pages, int error, int remoteFax, const char* faxId);
    virtual void SetState(int state);
    // Hook run after the state changed.
    virtual void OnStateChanged() {}
    // Send of one file, send of the file list, receive into a file, each with a header and a
    // footer line; 0 for success (without a fax engine nothing is sent or received).
    virtual int SendFaxFile(const char*, const char*, const char*) { return 0; }
    virtual int SendFaxFiles(const char*, const char*) { return 0; }
    virtual int ReceiveFaxFile(const char*, const char*, const char*) { return 0; }
    // Ends a fax session; without a fax engine there is none to end.
    virtual int Stop() { return 0; }
    // Index of the new entry, -1 when the list cannot grow.
    virtual int AddFile(const char* fileName);
    virtual void ClearFiles();
    virtual int Poll(const char*, int) { return 0; }

    int GetState() const { return m_state; }
    void Reset();
    const char* GetStationId() const { return m_stationId; }
    TCArray<ZVFaxFileName>& GetFiles() { return m_files; }

protected:
    char m_stationId[256] = {};
    int m_pages = 0;
    int m_error = 0;
    int m_state = 0;
    int m_counter1 = 0;
    int m_counter2 = 0;
    int m_counter3 = 0;
    TCArray<ZVFaxFileName> m_files{30};
};
