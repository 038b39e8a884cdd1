// The Quorvel control: the object a host creates and places in one of its windows. Hosts call
// its 19 methods late bound through IDispatch, advise an event sink on its connection point, and
// activate it in place. Every method is a thin door: configuration pairs are queued until the
// panel's next start, call operations go to the phone panel, volumes and mutes through it to the
// environment. Events arrive on any thread through the Queue* operations and are fired on the
// host's thread by the control's timer (FireQueuedEvents).
//
// The control is an apartment object: Invoke and in-place activation answer only on the thread
// that created it (RPC_E_WRONG_THREAD elsewhere, logged); the Queue* operations and reference
// counting are free-threaded.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "QuorvelPanel.h"
#include "QuorvelQueues.h"
#include "zvconnpoint.h"
#include "zvdispatch.h"
#include "zvinplace.h"

// The dispatch interface's members and the events' DISPIDs.
enum : DISPID {
    QUORVEL_DISPID_SETCONFIGVALUE = 1,
    QUORVEL_DISPID_RESTART = 2,
    QUORVEL_DISPID_SETZONE = 3,
    QUORVEL_DISPID_MAKECALL = 4,
    QUORVEL_DISPID_HUNGUPCALL = 5,
    QUORVEL_DISPID_ANSWERCALL = 6,
    QUORVEL_DISPID_HOLDCALL = 7,
    QUORVEL_DISPID_TRANSFERCALL = 8,
    QUORVEL_DISPID_SENDDTMF = 9,
    QUORVEL_DISPID_ENABLECONFERENCE = 10,
    QUORVEL_DISPID_ENABLEDND = 11,
    QUORVEL_DISPID_ENABLEAUTOANSWER = 12,
    QUORVEL_DISPID_SETSPEAKERVOLUME = 13,
    QUORVEL_DISPID_SETMICROPHONEVOLUME = 14,
    QUORVEL_DISPID_MUTESPEAKER = 15,
    QUORVEL_DISPID_MUTEMICROPHONE = 16,
    QUORVEL_DISPID_START = 17,
    QUORVEL_DISPID_STOP = 18,
    QUORVEL_DISPID_ABOUTBOX = -552,
};

enum : DISPID {
    QUORVEL_EVENT_ONCALLOFFERED = 1,
    QUORVEL_EVENT_ONCALLCONNECTED = 2,
    QUORVEL_EVENT_ONCALLDIALING = 3,
    QUORVEL_EVENT_ONCALLIDLE = 4,
    QUORVEL_EVENT_ONCALLRINGING = 5,
    QUORVEL_EVENT_ONSIPREGSTATUS = 6,
    QUORVEL_EVENT_ONCALLHOLDING = 7,
    QUORVEL_EVENT_ONCALLTRANSFERING = 8,
    QUORVEL_EVENT_ONPHONEREADY = 9,
    QUORVEL_EVENT_ONNOTIFYSIMPLEMSGSUMMARY = 10,
    QUORVEL_EVENT_ONCALLSESSIONPROGRESS = 11,
    QUORVEL_EVENT_ONCALLIDLEEX = 12,
};

// The tables that stand for the type library's two interfaces.
const ZVDispInterface& QuorvelDispatchTable();
const ZVDispInterface& QuorvelEventTable();

// The control's child window ids and its timer.
constexpr int QUORVEL_PANEL_WINDOW_ID = 1299;
constexpr int QUORVEL_EVENT_TIMER_ID = 1200;
constexpr int QUORVEL_EVENT_TIMER_MS = 500;
// Version the control's persistent state carries (1.0); it has no properties of its own.
constexpr DWORD QUORVEL_CTRL_VERSION = 0x10000;
// Configuration key of the background colour (a Windows colour value, 0x00BBGGRR) and its default.
constexpr const char* QUORVEL_BACKGROUND_COLOR_KEY = "zvphone.background.color";
constexpr DWORD QUORVEL_BACKGROUND_COLOR_DEFAULT = 0xFFFFFF;
// Longest zone name SetZone accepts.
constexpr size_t QUORVEL_MAX_ZONE = 255;

// The zone the host set last with SetZone ("" for none); the registry storage inserts it as one
// more key level at its next opening.
std::string QuorvelGetZone();

// The control's window in the host's window, made by the view (QuorvelCtrlWindow.cpp).
class IQuorvelCtrlWindow {
public:
    virtual ~IQuorvelCtrlWindow() = default;
    virtual void Place(const RECT& rect) = 0;
    // Detaches from the control and goes (at once, or after the event it is handling).
    virtual void Discard() = 0;
};
// Creates the window as a child of parent (a wxWindow*) over rect; null when it cannot.
IQuorvelCtrlWindow* QuorvelCreateCtrlWindow(CQuorvelCtrl* ctrl, void* parent, const RECT& rect);
// Shows the modal about dialog over parent (a wxWindow*, may be null); false without a running wx.
bool QuorvelShowAboutBox(void* parent);

class CQuorvelCtrl final : public IDispatch, public IConnectionPointContainer, public IZVInPlaceObject {
public:
    // The factory's creation function: a new control holding one reference, with its panel from
    // the panel factory; null when memory runs out.
    static IUnknown* CreateObject();

    // IUnknown: one identity whichever interface is asked through.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch over QuorvelDispatchTable().
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, const ZVDispInterface** table) override;
    HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT Invoke(DISPID dispid, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override;

    // IConnectionPointContainer: the event interface's point (also found as IDispatch).
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IZVInPlaceObject.
    HRESULT InPlaceActivate(void* parent, const RECT* rect) override;
    HRESULT SetObjectRects(const RECT* rect) override;
    HRESULT InPlaceDeactivate() override;

    // --- the methods, host thread; texts are length bytes, not necessarily terminated ---
    void SetConfigValue(const char* key, size_t keyLength, const char* value, size_t valueLength);
    long Restart();
    // false (zone kept, logged) for a name over QUORVEL_MAX_ZONE bytes or holding a backslash or a
    // control byte.
    bool SetZone(const char* name, size_t length);
    long MakeCall(long channel, const char* called, const char* caller);
    long HungupCall(long channel);
    long AnswerCall(long channel);
    long HoldCall(long channel);
    long TransferCall(long channel, const char* transferee);
    long SendDTMF(long channel, const char* digits);
    void EnableConference(long enabled);
    void EnableDND(long enabled);
    void EnableAutoAnswer(long enabled);
    void AboutBox();
    void SetSpeakerVolume(short volume);
    void SetMicrophoneVolume(short volume);
    void MuteSpeaker(long mute);
    void MuteMicrophone(long mute);
    void Start();
    void Stop();

    // --- the configuration queue, popped by the panel at its start ---
    bool PopConfig(CFG_Cmd* cmd) { return m_configQueue.Pop(cmd); }

    // --- events, any thread; false when the queue refused the record ---
    bool QueueCallConnected(int channel);
    bool QueueCallOffered(int channel, const char* caller, const char* callee, const char* destAddr,
                          const char* viaAddr, const char* srcIP, int srcPort);
    bool QueueCallDialing(int channel, const char* caller, const char* callee);
    bool QueueCallIdle(int channel, int code, const char* description);
    bool QueueCallRinging(int channel);
    bool QueueSIPRegStatus(int account, int status, int expires);
    bool QueueCallHolding(int channel, int on);
    bool QueueCallTransfering(int channel, const char* t1, const char* t2, const char* t3, const char* t4);
    bool QueuePhoneReady(int status);
    bool QueueSimpleMsgSummary(const char* waiting, const char* account, const char* voiceMessages);
    bool QueueCallSessionProgress(int channel);

    // Fires every queued event, oldest first, to the advised sinks (host thread). A pass already
    // running (a handler's modal loop ticked the timer) is not entered again; the control is held
    // through the pass, so a handler may release it. Returns the records popped.
    int FireQueuedEvents();

    // --- what the window calls ---
    // The window exists: the panel's window goes over the client area; returns it (may be null).
    void* OnCreate(void* window, const RECT& client);
    // The window is going (destroyed by the control or with the host's window).
    void OnDestroy();
    void OnTimer(int id);
    // The background colour as 0xRRGGBB, from the configuration's Windows colour value.
    uint32_t BackgroundRGB() const;
    // The persistent state's version; nothing else is exchanged.
    DWORD DoPropExchange() const { return QUORVEL_CTRL_VERSION; }

    IQuorvelPanel* Panel() const { return m_panel.get(); }
    bool IsActive() const { return m_window != nullptr; }
    uint64_t DroppedEvents() { return m_eventQueue.Dropped(); }
    uint64_t DroppedConfigs() { return m_configQueue.Dropped(); }
    int QueuedEvents() { return m_eventQueue.Count(); }
    int QueuedConfigs() { return m_configQueue.Count(); }

private:
    CQuorvelCtrl();
    ~CQuorvelCtrl();
    CQuorvelCtrl(const CQuorvelCtrl&) = delete;
    CQuorvelCtrl& operator=(const CQuorvelCtrl&) = delete;

    bool OnCreatorThread(const char* what) const;
    // true while the panel's engine runs; else the refusal of `what` is logged.
    bool PanelRunning(const char* what) const;
    bool PushEvent(const ZVEvent_Cmd& cmd);
    void FireOne(const ZVEvent_Cmd& cmd);
    static HRESULT InvokeMember(void* context, const ZVDispMember& member, VARIANT* args, VARIANT* result);

    CZVRefCount m_refs;
    const std::thread::id m_creator;
    CQuorvelQueue<CFG_Cmd> m_configQueue;
    CQuorvelQueue<ZVEvent_Cmd> m_eventQueue;
    std::unique_ptr<IQuorvelPanel> m_panel;
    CZVConnectionPoint* m_events = nullptr;
    IQuorvelCtrlWindow* m_window = nullptr;
    bool m_pumping = false;
};
