/*
 * Runs the program from start to shutdown and answers the configuration server. Form_Load opens
 * the window, reads the address and connects; after that the client's events drive the work.
 * "Connected" sends a registration, "registered" asks for the configuration, and "configuration"
 * applies it and starts the phone. Log lines go through AddMessage, and Form_Unload takes things
 * down once.
 */
#include "OndrelMain.h"

#include <cstdio>

#include "OndrelHandshake.h"
#include "OndrelLanguage.h"
#include "OndrelSettings.h"

CMainPresenter::CMainPresenter(CMainView& view, std::unique_ptr<CServerClient> client)
    : m_view(view), m_client(std::move(client))
{
}

void CMainPresenter::SetPhone(IDispatch* phone)
{
    // Taking the new reference before dropping the old one keeps the object alive when both are
    // the same pointer.
    if (phone)
        phone->AddRef();
    if (m_phone)
        m_phone->Release();
    // The mute buttons hold the address of m_phone, so they use the new control from here on.
    m_phone = phone;
}

// A second instance returns before it shows a window, adds a tray icon, reads the address or
// connects.
bool CMainPresenter::Form_Load()
{
    m_hasSIP = 1;
    m_view.SetCaption(ZV_APP_TITLE);
    m_tag = ZV_DEFAULT_SERVER_HOST;
    // The stored window number may be stale or another program's: the first instance is asked
    // over its own channel instead, and this one ends whatever the answer.
    if (m_view.OtherInstanceRunning()) {
        if (!m_view.AskOtherInstanceToRestore())
            fprintf(stderr, "%s: another instance runs but does not answer\n", ZV_APP_NAME);
        return false;
    }
    m_view.PlaceStatusLine();
    m_view.SetupCameras();
    m_view.ShowWindow();
    if (!m_view.AddTrayIcon())
        AddMessage("No notification area: closing or minimising the window iconifies it");
    // Must come before ConnectServer, which takes host and port from these fields.
    m_info.Form_Load(m_tag);
    m_language = InitLanguage();
    if (!m_client)
        m_client = std::make_unique<CNoServerClient>();
    ConnectServer();
    SaveSetting(ZV_WINDOW_APP, ZV_SETTINGS_SECTION, "Window", m_view.WindowId());
    m_loaded = true;
    return true;
}

void CMainPresenter::ConnectServer()
{
    const std::string host = m_info.url;
    const std::string port = m_info.port;
    if (host.empty() || port.empty() || !m_client)
        return;
    // A port text that is no usable number (typed before OK checked it, or stored by hand)
    // connects to nothing rather than to a wrapped number.
    int number = 0;
    // CheckAddress has limited the text to one to five digits, so stoi cannot throw. 0 can mark
    // failure because it is no valid port: with "70000" number stays 0 and Connect is not called.
    if (CInfoSettings::CheckAddress(host, port).empty())
        number = std::stoi(port);
    if (number == 0 || !m_client->Connect(host, number, "Trelvane"))
        AddMessage("Connect to " + host + ":" + port + " failed");
}

bool CMainPresenter::Form_QueryUnload(ZVUnloadMode mode)
{
    // Only the user's close is turned into hiding; the other modes let the unload go on.
    if (mode != ZV_UNLOAD_USER_CLOSE)
        return false;
    // Without a tray a hidden window could not be brought back.
    if (m_view.TrayAvailable())
        m_view.HideWindow();
    else
        m_view.Iconify();
    return true;
}

void CMainPresenter::Form_Minimized()
{
    if (m_view.TrayAvailable())
        m_view.HideWindow();
}

void CMainPresenter::TrayEvent(ZVTrayEvent event)
{
    switch (event) {
    case ZV_TRAY_LEFT_UP:
    case ZV_TRAY_LEFT_DCLICK:
        m_view.RestoreWindow();
        m_view.BringToFront();
        m_view.ShowWindow();
        break;
    case ZV_TRAY_RIGHT_UP:
        m_view.BringToFront();
        m_view.PopupTrayMenu();
        break;
    case ZV_TRAY_OTHER:
        break;
    }
}

void CMainPresenter::mPopRestore_Click()
{
    m_view.RestoreWindow();
    m_view.ShowWindow();
    m_view.BringToFront();
    m_view.SetTopMost(true);
}

void CMainPresenter::mPopExit_Click()
{
    Form_Unload();
    m_view.Quit();
}

void CMainPresenter::StopSIPPhone() { m_phoneStart.StopSIPPhone(m_phone); }

void CMainPresenter::Form_Unload()
{
    if (m_unloaded)
        return;
    // Set before the steps below, so a call that arrives while they run returns at once.
    m_unloaded = true;
    m_view.RemoveTrayIcon();
    // The phone is stopped while m_phone still holds its reference, which is given up last.
    StopSIPPhone();
    m_info.CancelButton_Click();
    m_client.reset();
    SetPhone(nullptr);
}

void CMainPresenter::AddMessage(const std::string& message)
{
    m_info.messages.AddMessage(message);
    // Also on standard error: an unattended intercom's log survives the window.
    fprintf(stderr, "%s: %s\n", ZV_APP_NAME, CMessageLog::CleanLine(message).c_str());
    m_view.ShowLog(m_info.messages);
}

void CMainPresenter::StdClient_Message(const std::string& msg, const std::string& serverName)
{
    (void)serverName;
    AddMessage(std::string(ZV_APP_NAME) + ": " + msg);
}

// The :: is needed: inside the class the plain name finds this one-argument member and hides the
// free function.
std::string CMainPresenter::Translate(const std::string& text) const { return ::Translate(text, m_language); }

void CMainPresenter::StdClient_Notify(const std::string& str, const std::string& serverName)
{
    (void)serverName;
    AddMessage(std::string(ZV_APP_NAME) + ": " + str);
    // These words are compared with their case, unlike the commands in StdClient_HandleClientData.
    if (str == "Closed" || str == "Initialize") {
        m_view.EnableCallButtons(false);
    } else if (str == "Connected") {
        m_view.EnableCallButtons(true);
        if (m_client)
            m_client->SendData("Register PC" + ClientGUID() + " " + ZVComputerName());
    }
}

void CMainPresenter::StdClient_HandleClientData(std::string data, const std::string& serverName)
{
    (void)serverName;
    // Only the logged copy is masked; the parsing below needs the real passwords.
    AddMessage(std::string(ZV_APP_NAME) + " Data: " + MaskForLog(data));
    const ZVServerCommand message = ParseServerCommand(data);
    // ParseServerCommand has lowered the command, so the words compared here must be lower case.
    if (message.command == "registered") {
        if (m_client)
            m_client->SendData("configurationa PC" + ClientGUID() + " " + ZVComputerName());
    } else if (message.command == "configuration") {
        ParseConfigurationBlocks(message.rest);
        ParseDoorConfiguration();
        // The phone starts from what the two parse steps left in m_config, so it has to follow
        // them.
        StartSIPPhone();
        RefreshButtons();
        m_view.RedrawCameraArea();
    }
}

const std::string& CMainPresenter::ClientGUID()
{
    if (m_guid.empty())
        m_guid = GetClientGUID();
    return m_guid;
}
