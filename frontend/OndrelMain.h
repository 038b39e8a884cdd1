// The main window's behaviour without its widgets: start-up, the single-instance rule, the tray,
// closing and minimising, shutdown, the connection to the configuration server at start and the
// message log. The wx frame implements CMainView and forwards its events here; tests drive it with
// a fake view.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "OndrelClientEvents.h"
#include "OndrelConfig.h"
#include "OndrelInfoSettings.h"
#include "OndrelMute.h"
#include "OndrelPhone.h"
#include "OndrelPhoneStart.h"

constexpr const char* ZV_APP_TITLE = "Ondrel SIP Phone";
constexpr const char* ZV_APP_NAME = "Ondrelfon";
// The configuration server's host when nothing is stored.
constexpr const char* ZV_DEFAULT_SERVER_HOST = "localhost";
constexpr const char* ZV_WINDOW_APP = "Halvory";

// What the presenter needs of the window and the desktop.
class CMainView {
public:
    virtual ~CMainView() = default;
    virtual void SetCaption(const std::string& caption) = 0;
    // Another instance of the program runs for this user.
    virtual bool OtherInstanceRunning() = 0;
    // Asks the running instance to restore its window; false when it cannot be reached.
    virtual bool AskOtherInstanceToRestore() = 0;
    virtual void PlaceStatusLine() = 0;
    virtual void SetupCameras() = 0;
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual void Iconify() = 0;
    // Normal state (not minimised), shown.
    virtual void RestoreWindow() = 0;
    virtual void BringToFront() = 0;
    virtual void SetTopMost(bool topMost) = 0;
    virtual bool TrayAvailable() = 0;
    virtual bool AddTrayIcon() = 0;
    virtual void RemoveTrayIcon() = 0;
    virtual void PopupTrayMenu() = 0;
    // The window's X id as decimal text.
    virtual std::string WindowId() = 0;
    // Ends the program's event loop once the handler returns.
    virtual void Quit() = 0;
    // The log box changed.
    virtual void ShowLog(const CMessageLog& log) { (void)log; }
    // RedButton and GreenButton: usable only while the configuration server is connected.
    virtual void EnableCallButtons(bool enable) { (void)enable; }
    // The last steps of applying a configuration.
    virtual void RefreshButtons() {}
    virtual void RedrawCameraArea() {}
};

// The configuration-server client as the main window uses it.
class CServerClient {
public:
    virtual ~CServerClient() = default;
    // false when the attempt could not even begin; its outcome comes later through events.
    virtual bool Connect(const std::string& host, int port, const std::string& name) = 0;
    // Queues one message; false when not connected.
    virtual bool SendData(const std::string& data) { (void)data; return false; }
};

// Until the configuration-server client exists: nothing can be connected.
class CNoServerClient final : public CServerClient {
public:
    bool Connect(const std::string&, int, const std::string&) override { return false; }
};

// How an unload came about.
enum ZVUnloadMode {
    ZV_UNLOAD_USER_CLOSE = 0,  // the close box or the window menu
    ZV_UNLOAD_CODE = 1,
    ZV_UNLOAD_SESSION_END = 2,
    ZV_UNLOAD_TASK_MANAGER = 3,
};

// Tray icon mouse events, as the tray reports them.
enum ZVTrayEvent {
    ZV_TRAY_LEFT_UP,
    ZV_TRAY_LEFT_DCLICK,
    ZV_TRAY_RIGHT_UP,
    ZV_TRAY_OTHER,
};

class CMainPresenter : public CClientEvents {
public:
    CMainPresenter(CMainView& view, std::unique_ptr<CServerClient> client = nullptr);

    // The control, once created (the presenter holds a reference); null without one.
    void SetPhone(IDispatch* phone);
    IDispatch* Phone() const { return m_phone; }

    // false when this start is a second instance: it asked the first to come forward (or could
    // not) and must end at once, with status 0.
    bool Form_Load();
    // true cancels the unload.
    bool Form_QueryUnload(ZVUnloadMode mode);
    void Form_Minimized();
    void TrayEvent(ZVTrayEvent event);
    void mPopRestore_Click();
    void mPopExit_Click();
    // Idempotent: a signal and the menu may both ask for it.
    void Form_Unload();
    void ConnectServer();
    void PhoneComment_Click() { m_info.Show(); }
    void AddMessage(const std::string& message);
    void StdClient_Message(const std::string& msg, const std::string& serverName);
    void StdClient_Notify(const std::string& str, const std::string& serverName);
    void StdClient_HandleClientData(std::string data, const std::string& serverName);
    // The client's events (the client is made with the presenter as its owner).
    void Message(const std::string& msg, const std::string& serverName) override { StdClient_Message(msg, serverName); }
    void Notify(const std::string& str, const std::string& serverName) override { StdClient_Notify(str, serverName); }
    void HandleClientData(std::string data, const std::string& serverName) override
    {
        StdClient_HandleClientData(std::move(data), serverName);
    }
    // Before Form_Load: the client it connects with.
    void SetClient(std::unique_ptr<CServerClient> client) { m_client = std::move(client); }
    CServerClient* Client() const { return m_client.get(); }
    void OnPhoneReady(LONG status)
    {
        m_mute.OnPhoneReady(status);
        m_phoneStart.OnPhoneReady(status);
    }
    // The steps of a configuration from the server, which its message handler runs in this
    // order: the text, the door table, the control.
    ZVConfigResult ParseConfigurationBlocks(const std::string& text) { return m_config.ParseConfigurationBlocks(text); }
    void ParseDoorConfiguration() { m_config.ParseDoorConfiguration(); }
    void StartSIPPhone() { m_phoneStart.StartSIPPhone(m_phone, m_config, m_hasSIP); }
    void StopSIPPhone();
    // The idle call buttons, run after every configuration; the window holding the call buttons
    // supplies it.
    void SetRefreshButtons(std::function<void()> fn) { m_refreshButtons = std::move(fn); }
    void RefreshButtons()
    {
        if (m_refreshButtons)
            m_refreshButtons();
        m_view.RefreshButtons();
    }
    const CConfiguration& Configuration() const { return m_config; }

    SHORT HasSIP() const { return m_hasSIP; }
    const std::string& Tag() const { return m_tag; }
    SHORT Language() const { return m_language; }
    CInfoSettings& Info() { return m_info; }
    CMuteButtons& Mute() { return m_mute; }
    bool Unloaded() const { return m_unloaded; }
    std::string Translate(const std::string& text) const;

private:
    CMainView& m_view;
    std::unique_ptr<CServerClient> m_client;
    IDispatch* m_phone = nullptr;
    CInfoSettings m_info;
    CMuteButtons m_mute{&m_phone};
    CConfiguration m_config{[this](const std::string& line) { AddMessage(line); }};
    CPhoneStart m_phoneStart;
    SHORT m_hasSIP = 0;
    std::string m_tag;
    SHORT m_language = 1;
    bool m_loaded = false;
    bool m_unloaded = false;
    // Made once: a store that refuses the write still sends one identifier a run.
    std::string m_guid;
    const std::string& ClientGUID();
    std::function<void()> m_refreshButtons;
};
