// Where wx's own log lines and failed assertions go in the program: the message log of the main
// window (and with it standard error), never a modal box that would hold an unattended intercom.
#pragma once
#include <wx/log.h>

#include <functional>
#include <string>

class COndrelLogTarget final : public wxLog {
public:
    // addMessage: the main window's AddMessage, or null while there is none (standard error then).
    explicit COndrelLogTarget(std::function<void(const std::string&)> addMessage)
        : m_addMessage(std::move(addMessage))
    {
    }
    // Routes wx's assertion failures to the log as errors.
    static void InstallAssertHandler();

protected:
    // The bare message: the log's own lines carry no time stamp.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::function<void(const std::string&)> m_addMessage;
};
