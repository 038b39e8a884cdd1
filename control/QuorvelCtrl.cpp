#include "QuorvelCtrl.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "QuorvelApp.h"
#include "QuorvelIds.h"
#include "Registry.h"
#include "ZVConfig.h"
#include "ZVLog.h"

namespace {

const char* DispatchName(DISPID dispid)
{
    const ZVDispMember* m = ZVDispFindMember(QuorvelDispatchTable(), dispid);
    return m ? m->name : "?";
}

// A BSTR argument's bytes, by its length: it may hold zero bytes and need not be terminated
// where the caller built it.
struct BstrText {
    const char* data;
    size_t length;
};
BstrText Text(const VARIANT& v) { return {v.bstrVal ? v.bstrVal : "", SysStringLen(v.bstrVal)}; }

// The argument as C text for the panel: the bytes up to the first zero byte.
std::string CText(const VARIANT& v)
{
    BstrText t = Text(v);
    return std::string(t.data, strnlen(t.data, t.length));
}

}  // namespace

std::string QuorvelGetZone()
{
    return GetAppRegistryZone();
}

IUnknown* CQuorvelCtrl::CreateObject()
{
    CQuorvelCtrl* ctrl = new (std::nothrow) CQuorvelCtrl();
    if (!ctrl)
        return nullptr;
    QuorvelPanelFactory factory = QuorvelGetPanelFactory();
    ctrl->m_panel.reset(factory ? factory(ctrl) : nullptr);
    ctrl->m_events = CZVConnectionPoint::Create(static_cast<IDispatch*>(ctrl), DIID__DQuorvelEvents);
    if (!ctrl->m_panel || !ctrl->m_events) {
        ctrl->Release();
        return nullptr;
    }
    return static_cast<IDispatch*>(ctrl);
}

CQuorvelCtrl::CQuorvelCtrl()
    : m_creator(std::this_thread::get_id()),
      m_configQueue("configuration", QUORVEL_CFG_QUEUE_CAPACITY, QUORVEL_CFG_QUEUE_LIMIT),
      m_eventQueue("event", QUORVEL_EVENT_QUEUE_CAPACITY, QUORVEL_EVENT_QUEUE_LIMIT)
{
    CQuorvelApp::Get().InitInstance();
    CQuorvelApp::Get().ModuleLock().Lock();
}

CQuorvelCtrl::~CQuorvelCtrl()
{
    // The engine's threads call back into the panel and queue events on this control: they stop
    // before either goes.
    if (m_panel && m_panel->IsEngineRunning()) {
        CZVLogInterface::Log(3, "Quorvel: control released while the phone runs; stopping it");
        m_panel->Stop();
    }
    if (m_window) {
        IQuorvelCtrlWindow* window = m_window;
        m_window = nullptr;
        window->Discard();
    }
    if (m_events) {
        m_events->Disconnect();
        m_events->Release();
    }
    m_panel.reset();
    CQuorvelApp::Get().ModuleLock().Unlock();
}

HRESULT CQuorvelCtrl::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DQuorvel)
        *object = static_cast<IDispatch*>(this);
    else if (iid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IZVInPlaceObject)
        *object = static_cast<IZVInPlaceObject*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CQuorvelCtrl::AddRef() { return m_refs.Increment(); }

ULONG CQuorvelCtrl::Release()
{
    ULONG left = m_refs.Decrement();
    if (left == 0)
        delete this;
    return left;
}

HRESULT CQuorvelCtrl::GetTypeInfoCount(UINT* count)
{
    if (!count)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CQuorvelCtrl::GetTypeInfo(UINT index, LCID, const ZVDispInterface** table)
{
    return ZVDispGetTypeInfo(QuorvelDispatchTable(), index, table);
}

HRESULT CQuorvelCtrl::GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID, DISPID* ids)
{
    return ZVDispGetIDsOfNames(QuorvelDispatchTable(), iid, names, count, ids);
}

bool CQuorvelCtrl::OnCreatorThread(const char* what) const
{
    if (std::this_thread::get_id() == m_creator)
        return true;
    CZVLogInterface::Log(2, "Quorvel: %s refused: called from a thread other than the control's", what);
    return false;
}

HRESULT CQuorvelCtrl::Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, UINT* argErr)
{
    if (!OnCreatorThread(DispatchName(dispid)))
        return RPC_E_WRONG_THREAD;
    return ZVDispInvoke(QuorvelDispatchTable(), dispid, iid, flags, params, result, argErr, &InvokeMember, this);
}

HRESULT CQuorvelCtrl::InvokeMember(void* context, const ZVDispMember& member, VARIANT* args, VARIANT* result)
{
    CQuorvelCtrl* self = static_cast<CQuorvelCtrl*>(context);
    // The call may end in a handler that releases the control (a modal about box pumps events).
    self->AddRef();
    LONG r = 0;
    switch (member.dispid) {
    case QUORVEL_DISPID_SETCONFIGVALUE: {
        BstrText key = Text(args[0]), value = Text(args[1]);
        self->SetConfigValue(key.data, key.length, value.data, value.length);
        break;
    }
    case QUORVEL_DISPID_RESTART:
        r = self->Restart();
        break;
    case QUORVEL_DISPID_SETZONE: {
        BstrText zone = Text(args[0]);
        self->SetZone(zone.data, zone.length);
        break;
    }
    case QUORVEL_DISPID_MAKECALL:
        r = self->MakeCall(args[0].lVal, CText(args[1]).c_str(), CText(args[2]).c_str());
        break;
    case QUORVEL_DISPID_HUNGUPCALL:
        r = self->HungupCall(args[0].lVal);
        break;
    case QUORVEL_DISPID_ANSWERCALL:
        r = self->AnswerCall(args[0].lVal);
        break;
    case QUORVEL_DISPID_HOLDCALL:
        r = self->HoldCall(args[0].lVal);
        break;
    case QUORVEL_DISPID_TRANSFERCALL:
        r = self->TransferCall(args[0].lVal, CText(args[1]).c_str());
        break;
    case QUORVEL_DISPID_SENDDTMF:
        r = self->SendDTMF(args[0].lVal, CText(args[1]).c_str());
        break;
    case QUORVEL_DISPID_ENABLECONFERENCE:
        self->EnableConference(args[0].lVal);
        break;
    case QUORVEL_DISPID_ENABLEDND:
        self->EnableDND(args[0].lVal);
        break;
    case QUORVEL_DISPID_ENABLEAUTOANSWER:
        self->EnableAutoAnswer(args[0].lVal);
        break;
    case QUORVEL_DISPID_ABOUTBOX:
        self->AboutBox();
        break;
    case QUORVEL_DISPID_SETSPEAKERVOLUME:
        self->SetSpeakerVolume(args[0].iVal);
        break;
    case QUORVEL_DISPID_SETMICROPHONEVOLUME:
        self->SetMicrophoneVolume(args[0].iVal);
        break;
    case QUORVEL_DISPID_MUTESPEAKER:
        self->MuteSpeaker(args[0].lVal);
        break;
    case QUORVEL_DISPID_MUTEMICROPHONE:
        self->MuteMicrophone(args[0].lVal);
        break;
    case QUORVEL_DISPID_START:
        self->Start();
        break;
    case QUORVEL_DISPID_STOP:
        self->Stop();
        break;
    default:
        break;
    }
    if (member.result == VT_I4) {
        result->vt = VT_I4;
        result->lVal = r;
    }
    self->Release();
    return S_OK;
}

HRESULT CQuorvelCtrl::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (!point)
        return E_POINTER;
    *point = nullptr;
    if (!m_events || !(iid == DIID__DQuorvelEvents || iid == IID_IDispatch))
        return CONNECT_E_NOCONNECTION;
    m_events->AddRef();
    *point = m_events;
    return S_OK;
}

HRESULT CQuorvelCtrl::InPlaceActivate(void* parent, const RECT* rect)
{
    if (!parent || !rect)
        return E_INVALIDARG;
    if (!OnCreatorThread("InPlaceActivate"))
        return RPC_E_WRONG_THREAD;
    if (m_window)
        InPlaceDeactivate();
    m_window = QuorvelCreateCtrlWindow(this, parent, *rect);
    return m_window ? S_OK : E_FAIL;
}

HRESULT CQuorvelCtrl::SetObjectRects(const RECT* rect)
{
    if (!rect)
        return E_INVALIDARG;
    if (!OnCreatorThread("SetObjectRects"))
        return RPC_E_WRONG_THREAD;
    if (!m_window)
        return E_UNEXPECTED;
    m_window->Place(*rect);
    return S_OK;
}

HRESULT CQuorvelCtrl::InPlaceDeactivate()
{
    if (!OnCreatorThread("InPlaceDeactivate"))
        return RPC_E_WRONG_THREAD;
    if (m_window) {
        IQuorvelCtrlWindow* window = m_window;
        m_window = nullptr;
        window->Discard();
    }
    return S_OK;
}

// --- methods ---

bool CQuorvelCtrl::PanelRunning(const char* what) const
{
    if (m_panel && m_panel->IsEngineRunning())
        return true;
    CZVLogInterface::Log(3, "Quorvel: %s ignored: the phone is not started", what);
    return false;
}

void CQuorvelCtrl::SetConfigValue(const char* key, size_t keyLength, const char* value, size_t valueLength)
{
    CFG_Cmd cmd;
    QuorvelCopyText(cmd.key, sizeof(cmd.key), key, keyLength);
    QuorvelCopyText(cmd.value, sizeof(cmd.value), value, valueLength);
    m_configQueue.Push(cmd);
}

long CQuorvelCtrl::Restart()
{
    if (m_panel)
        m_panel->Restart();
    return 0;
}

bool CQuorvelCtrl::SetZone(const char* name, size_t length)
{
    const char* why = nullptr;
    if (length > QUORVEL_MAX_ZONE)
        why = "longer than 255 bytes";
    for (size_t i = 0; !why && i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '\\')
            why = "holds a backslash";
        else if (c < 0x20 || c == 0x7F)
            why = "holds a control byte";
    }
    if (why) {
        CZVLogInterface::Log(2, "Quorvel: SetZone refused: the name %s; the zone stays as it was", why);
        return false;
    }
    // The registry storage inserts the zone in every key it opens from now on.
    return SetAppRegistryZone(std::string(name, length).c_str());
}

long CQuorvelCtrl::MakeCall(long channel, const char* called, const char* caller)
{
    if (PanelRunning("MakeCall"))
        m_panel->MakeCall(channel, called, caller);
    return 0;
}

long CQuorvelCtrl::HungupCall(long channel)
{
    if (PanelRunning("HungupCall"))
        m_panel->HungupCall(channel);
    return 0;
}

long CQuorvelCtrl::AnswerCall(long channel)
{
    if (PanelRunning("AnswerCall"))
        m_panel->AnswerCall(channel);
    return 0;
}

long CQuorvelCtrl::HoldCall(long channel)
{
    if (PanelRunning("HoldCall"))
        m_panel->HoldCall(channel);
    return 0;
}

long CQuorvelCtrl::TransferCall(long channel, const char* transferee)
{
    if (PanelRunning("TransferCall"))
        m_panel->TransferCall(channel, transferee);
    return 0;
}

long CQuorvelCtrl::SendDTMF(long channel, const char* digits)
{
    if (PanelRunning("SendDTMF"))
        m_panel->SendDTMF(channel, digits);
    return 0;
}

void CQuorvelCtrl::EnableConference(long enabled)
{
    if (PanelRunning("EnableConference"))
        m_panel->EnableConference(enabled != 0);
}

void CQuorvelCtrl::EnableDND(long enabled) { ZVCfgSetString("zvsrv.sip.callcontrol.dnd", enabled ? "1" : "0"); }

void CQuorvelCtrl::EnableAutoAnswer(long enabled)
{
    ZVCfgSetString("zvsrv.sip.callcontrol.auto.answercall", enabled ? "1" : "0");
}

void CQuorvelCtrl::AboutBox()
{
    if (!QuorvelShowAboutBox(nullptr))
        CZVLogInterface::Log(2, "Quorvel: AboutBox refused: no window system is running");
}

void CQuorvelCtrl::SetSpeakerVolume(short volume)
{
    if (PanelRunning("SetSpeakerVolume"))
        m_panel->SetSpeakerVolume(volume / 100.0);
}

void CQuorvelCtrl::SetMicrophoneVolume(short volume)
{
    if (PanelRunning("SetMicrophoneVolume"))
        m_panel->SetMicrophoneVolume(volume / 100.0);
}

void CQuorvelCtrl::MuteSpeaker(long mute)
{
    if (PanelRunning("MuteSpeaker"))
        m_panel->MuteSpeaker(mute != 0);
}

void CQuorvelCtrl::MuteMicrophone(long mute)
{
    if (PanelRunning("MuteMicrophone"))
        m_panel->MuteMicrophone(mute != 0);
}

void CQuorvelCtrl::Start()
{
    if (m_panel)
        m_panel->Start();
}

void CQuorvelCtrl::Stop()
{
    if (m_panel)
        m_panel->Stop();
}

// --- window ---

void* CQuorvelCtrl::OnCreate(void* window, const RECT& client)
{
    return m_panel ? m_panel->CreatePanelWindow(window, QUORVEL_PANEL_WINDOW_ID, client) : nullptr;
}

void CQuorvelCtrl::OnDestroy() { m_window = nullptr; }

void CQuorvelCtrl::OnTimer(int id)
{
    if (id == QUORVEL_EVENT_TIMER_ID)
        FireQueuedEvents();
}

uint32_t CQuorvelCtrl::BackgroundRGB() const
{
    DWORD c = (DWORD)ZVCfgGetLong(QUORVEL_BACKGROUND_COLOR_KEY, (long)QUORVEL_BACKGROUND_COLOR_DEFAULT);
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
