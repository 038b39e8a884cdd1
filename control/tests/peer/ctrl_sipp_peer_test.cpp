// The control end to end, as a host with a window uses it: libquorvel.so registered, created by
// ProgID in a frame, configured and started by DISPID, a call placed to sipp's UAS and ended, the
// engine stopped and the control released; and a host that exits in the middle of a call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../control_test_util.h"
#include "QuorvelCtrl.h"
#include "QuorvelIds.h"
#include "Registry.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvcomcreate.h"
#include "zvcomreg.h"
#include "zvdispatch.h"
#include "zvguitest.h"
#include "zvinplace.h"

namespace {

using ZVPeer::CPeerProcess;
using ZVPeer::CSippRuns;
using ZVPeer::CTempDir;

// The child host's test runs only when this names the UAS's port (and its SIP port follows).
constexpr const char* kChildEnv = "ZV_E2E_CHILD_UAS";

// The host's sink: every event as "Name(arg,...)" in the order the control fired it.
class CHostSink final : public IDispatch {
public:
    std::vector<std::string> events;
    // Runs on each event after it was recorded (the child host exits in one).
    void (*onEvent)(DISPID id, const std::vector<VARIANT>& args) = nullptr;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DQuorvelEvents) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.Increment(); }
    ULONG Release() override { return m_refs.Decrement(); }  // owned by the test
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, const ZVDispInterface**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        std::vector<VARIANT> args;
        for (UINT i = params->cArgs; i-- > 0;)
            args.push_back(params->rgvarg[i]);
        std::string line = Name(id) + "(";
        for (size_t i = 0; i < args.size(); i++) {
            if (i)
                line += ",";
            const VARIANT& v = args[i];
            if (v.vt == VT_I4)
                line += std::to_string(v.lVal);
            else if (v.vt == VT_I2)
                line += std::to_string(v.iVal);
            else if (v.vt == VT_BSTR)
                line += std::string(v.bstrVal ? v.bstrVal : "", SysStringLen(v.bstrVal));
            else
                line += "?";
        }
        events.push_back(line + ")");
        fprintf(stderr, "host event: %s\n", events.back().c_str());
        if (onEvent)
            onEvent(id, args);
        return S_OK;
    }
    // Index of the first event starting with prefix at or after from, -1 when none.
    int Find(const std::string& prefix, int from = 0) const
    {
        for (size_t i = (size_t)from; i < events.size(); i++)
            if (events[i].rfind(prefix, 0) == 0)
                return (int)i;
        return -1;
    }
    std::string All() const
    {
        std::string out;
        for (const std::string& e : events)
            out += e + "\n";
        return out;
    }

private:
    static std::string Name(DISPID id)
    {
        static const std::pair<DISPID, const char*> names[] = {
            {QUORVEL_EVENT_ONCALLOFFERED, "OnCallOffered"},
            {QUORVEL_EVENT_ONCALLCONNECTED, "OnCallConnected"},
            {QUORVEL_EVENT_ONCALLDIALING, "OnCallDialing"},
            {QUORVEL_EVENT_ONCALLIDLE, "OnCallIdle"},
            {QUORVEL_EVENT_ONCALLRINGING, "OnCallRinging"},
            {QUORVEL_EVENT_ONSIPREGSTATUS, "OnSIPRegStatus"},
            {QUORVEL_EVENT_ONCALLHOLDING, "OnCallHolding"},
            {QUORVEL_EVENT_ONCALLTRANSFERING, "OnCallTransfering"},
            {QUORVEL_EVENT_ONPHONEREADY, "OnPhoneReady"},
            {QUORVEL_EVENT_ONNOTIFYSIMPLEMSGSUMMARY, "OnNotifySimpleMsgSummary"},
            {QUORVEL_EVENT_ONCALLSESSIONPROGRESS, "OnCallSessionProgress"},
            {QUORVEL_EVENT_ONCALLIDLEEX, "OnCallIdleEx"},
        };
        for (const auto& n : names)
            if (n.first == id)
                return n.second;
        return "Event" + std::to_string(id);
    }
    CZVRefCount m_refs;
};

VARIANT L(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

VARIANT B(const std::string& s)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocStringLen(s.data(), (UINT)s.size());
    return x;
}

// Invokes a method by DISPID with its arguments in the table's order (freed here).
HRESULT Call(IDispatch* target, DISPID id, std::vector<VARIANT> args = {}, VARIANT* result = nullptr)
{
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, (UINT)reversed.size(), 0};
    VARIANT r;
    VariantInit(&r);
    HRESULT hr = target->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr);
    if (result)
        *result = r;
    else
        VariantClear(&r);
    for (VARIANT& v : args)
        VariantClear(&v);
    return hr;
}

// Runs the host's loop (the control's and the panel's timers fire in it) until done() or ms.
bool LoopUntil(const std::function<bool()>& done, int ms)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (!done()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVGuiTest::RunLoopFor(50);
    }
    return true;
}

// DllCanUnloadNow of the loaded library; E_UNEXPECTED when it is not loaded.
HRESULT LibraryCanUnload()
{
    void* handle = dlopen(ZV_QUORVEL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return E_UNEXPECTED;
    auto canUnload = (HRESULT(*)())dlsym(handle, "DllCanUnloadNow");
    HRESULT hr = canUnload ? canUnload() : E_FAIL;
    dlclose(handle);
    return hr;
}

// How many pixels of the rectangle (left, top, right, bottom) differ between two shots.
int Changed(const ZVGuiTest::Shot& a, const ZVGuiTest::Shot& b, int left, int top, int right, int bottom)
{
    int n = 0;
    for (int y = top; y < bottom; y++)
        for (int x = left; x < right; x++)
            n += a.At(x, y) != b.At(x, y);
    return n;
}

// A host: the frame, the control made by ProgID and activated in its site, the sink advised.
class CHost {
public:
    bool Create()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "e2e host", wxDefaultPosition, wxSize(240, 360));
        site = new wxPanel(frame);
        frame->Show();
        ZVGuiTest::Settle();
        CLSID clsid;
        if (CLSIDFromString(ZV_QUORVEL_CTRL_PROGID, &clsid) != S_OK ||
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, (void**)&ctrl) != S_OK)
            return false;
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* cp = nullptr;
        if (ctrl->QueryInterface(IID_IConnectionPointContainer, (void**)&cpc) != S_OK)
            return false;
        bool advised = cpc->FindConnectionPoint(DIID__DQuorvelEvents, &cp) == S_OK && cp->Advise(&sink, &cookie) == S_OK;
        if (cp)
            cp->Release();
        cpc->Release();
        IZVInPlaceObject* inplace = nullptr;
        if (!advised || ctrl->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace) != S_OK)
            return false;
        wxSize s = site->GetClientSize();
        RECT r{0, 0, s.x, s.y};
        HRESULT hr = inplace->InPlaceActivate(site, &r);
        inplace->Release();
        ZVGuiTest::Settle();
        return hr == S_OK;
    }
    // The engine's settings a host gives before Start: loopback, the ports given, no registration,
    // no sound card.
    void Configure(const std::string& zone, uint16_t sipPort, uint16_t rtpPort)
    {
        Call(ctrl, QUORVEL_DISPID_SETZONE, {B(zone)});
        const std::pair<const char*, std::string> values[] = {
            {"zvsrv.sip.ip.address", "127.0.0.1"},
            {"zvsrv.sip.ip.port", std::to_string(sipPort)},
            {"zvsrv.sip.rtpstartrange", std::to_string(rtpPort)},
            {"zvsrv.net.port", "0"},
            {"zvsrv.sip.reg1.register", "0"},
            {"zvsrv.sip.reg1.domain", "e2e.test"},
            {"zvsrv.sip.dxsound.device.playback", "null:"},
            {"zvsrv.sip.dxsound.device.capture", "null:"},
            {"zvsrv.log.level", "4"},
        };
        for (const auto& v : values)
            Call(ctrl, QUORVEL_DISPID_SETCONFIGVALUE, {B(v.first), B(v.second)});
    }
    // The control's panel window (null until the view exists).
    wxWindow* Panel() const { return site ? site->FindWindow(QUORVEL_PANEL_WINDOW_ID) : nullptr; }
    void Release()
    {
        if (ctrl)
            ctrl->Release();
        ctrl = nullptr;
    }
    void Destroy()
    {
        Release();
        if (frame)
            frame->Destroy();
        frame = nullptr;
        site = nullptr;
        ZVGuiTest::Settle();
    }

    wxFrame* frame = nullptr;
    wxPanel* site = nullptr;
    IDispatch* ctrl = nullptr;
    CHostSink sink;
    DWORD cookie = 0;
};

// What a host that exits without Release leaves behind; a global, so that it stays reachable.
CHost* g_exitingHost = nullptr;

class CtrlSippPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ZVPeer::HaveProgram(CSippRuns::kSipp))
            GTEST_SKIP() << "sipp is not installed";
        // The shots' folder is made before the temporary folder moves into the test's own.
        ZVGuiTest::TempDir();
        const char* tmp = getenv("TMPDIR");
        m_oldTmp = tmp ? tmp : "";
        m_hadTmp = tmp != nullptr;
        setenv("QUORVEL_REGISTRY", dir.File("registry.db").c_str(), 1);
        setenv("TMPDIR", dir.Path().c_str(), 1);
        ZVRunResult r = ZVRun({ZV_QUORVEL_REGSVR, ZV_QUORVEL_LIBRARY}, dir.File("regsvr.txt"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    void TearDown() override
    {
        host.Destroy();
        CoFreeUnusedLibraries();
        runs.StopAll();
        unsetenv("QUORVEL_REGISTRY");
        if (m_hadTmp)
            setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::string Log() const { return ZVPeer::ReadFile(dir.File("QuorvelLog.txt")); }
    // The end of the log, for a failure's message.
    std::string LogTail() const
    {
        const std::string log = Log();
        return "\n... QuorvelLog.txt:\n" + (log.size() > 4000 ? log.substr(log.size() - 4000) : log);
    }
    // A value under the zone's key, or "(none)".
    std::string Registry(const std::string& zone, const char* name) const
    {
        CZVRegStore store;
        std::string text;
        DWORD number = 0;
        if (!store.Open(dir.File("registry.db")))
            return "(no store)";
        const std::string key = std::string(QUORVEL_REG_BASE_KEY) + zone;
        if (store.GetString(key, name, &text))
            return text;
        if (store.GetNumber(key, name, &number))
            return std::to_string(number);
        return "(none)";
    }

    CTempDir dir;
    CSippRuns runs{dir};
    CHost host;

private:
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

TEST_F(CtrlSippPeer, CallToSippsUasFromStartToRelease)
{
    const uint16_t sipPort = ZVPeer::FreeUdpPort();
    const uint16_t rtpPort = ZVPeer::FreeEvenUdpRun(8);
    const uint16_t uasPort = ZVPeer::FreeUdpPort();
    CPeerProcess* uas = runs.StartBuiltIn("uas", uasPort, {"-rtp_echo"});
    ASSERT_NE(uas, nullptr);

    // 1. Created in the frame, configured and started.
    ASSERT_TRUE(host.Create());
    host.Configure("e2e", sipPort, rtpPort);
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_START), S_OK);
    ASSERT_TRUE(LoopUntil([&] { return host.sink.Find("OnPhoneReady(") >= 0; }, 5000)) << host.sink.All() << LogTail();
    ASSERT_EQ(host.sink.events[(size_t)host.sink.Find("OnPhoneReady(")], "OnPhoneReady(1)") << host.sink.All()
                                                                                              << LogTail();
    wxWindow* panel = host.Panel();
    EXPECT_NE(panel, nullptr) << "the control made no panel window";
    ZVGuiTest::Settle();
    ZVGuiTest::Shot before;
    if (panel)
        before = ZVGuiTest::Take(panel, "before-call");

    // 2. A call to the UAS: dialing, ringing and connected in this order.
    VARIANT result;
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_MAKECALL,
                   {L(0), B("sip:service@127.0.0.1:" + std::to_string(uasPort)), B("")}, &result),
              S_OK);
    ASSERT_TRUE(LoopUntil([&] { return host.sink.Find("OnCallConnected(") >= 0 || host.sink.Find("OnCallIdle(") >= 0; },
                          10000))
        << host.sink.All() << runs.Logs();
    const int dialing = host.sink.Find("OnCallDialing(0");
    const int ringing = host.sink.Find("OnCallRinging(0)");
    const int connected = host.sink.Find("OnCallConnected(0)");
    ASSERT_GE(connected, 0) << host.sink.All() << runs.Logs() << LogTail();
    EXPECT_GE(dialing, 0) << host.sink.All();
    EXPECT_GT(ringing, dialing) << host.sink.All();
    EXPECT_GT(connected, ringing) << host.sink.All();

    // The panel shows the line busy with its party, then its clock with the codec.
    const std::string busy = "Quorvel: line 0 state 3 image busy status \"Connected\" party \"service\"";
    EXPECT_TRUE(LoopUntil([&] { return Log().find(busy) != std::string::npos; }, 3000)) << LogTail();
    const std::regex clock("status \"G711u 00:00:(0[1-9]|[1-5][0-9])\"");
    EXPECT_TRUE(LoopUntil([&] { return std::regex_search(Log(), clock); }, 4000)) << LogTail();
    if (panel) {
        ZVGuiTest::Settle();
        const ZVGuiTest::Shot during = ZVGuiTest::Take(panel, "in-call");
        ASSERT_FALSE(before.Empty());
        ASSERT_FALSE(during.Empty());
        EXPECT_GT(Changed(before, during, 10, 110, 49, 130), 0) << "line 0's button: " << during.path;
        EXPECT_GT(Changed(before, during, 18, 32, 178, 68), 0) << "the dial box: " << during.path;
        EXPECT_EQ(Changed(before, during, 55, 110, 94, 130), 0) << "line 1's button: " << during.path;
    }

    // 3. Hung up, stopped, released.
    const size_t afterConnect = host.sink.events.size();
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_HUNGUPCALL, {L(0)}), S_OK);
    ASSERT_TRUE(LoopUntil([&] { return host.sink.Find("OnCallIdleEx(0", (int)afterConnect) >= 0; }, 10000))
        << host.sink.All() << runs.Logs();
    const int idle = host.sink.Find("OnCallIdle(0)", (int)afterConnect);
    EXPECT_GE(idle, 0) << host.sink.All();
    EXPECT_GT(host.sink.Find("OnCallIdleEx(0", (int)afterConnect), idle) << host.sink.All();
    const size_t afterIdle = host.sink.events.size();
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_STOP), S_OK);
    ASSERT_TRUE(LoopUntil([&] { return host.sink.Find("OnPhoneReady(", (int)afterIdle) >= 0; }, 5000))
        << host.sink.All();
    EXPECT_EQ(host.sink.events[(size_t)host.sink.Find("OnPhoneReady(", (int)afterIdle)], "OnPhoneReady(0)");
    EXPECT_EQ(uas->Wait(10000), 0) << runs.Logs();
    EXPECT_EQ(Registry("e2e", "LocalSIPPort"), std::to_string(sipPort));
    EXPECT_EQ(Registry("e2e", "Running"), "0");
    const std::string log = Log();
    EXPECT_NE(log, "");
    EXPECT_EQ(log.find("reached exception"), std::string::npos) << LogTail();
    host.Release();
    EXPECT_EQ(LibraryCanUnload(), S_OK);
}

// 4. A host that exits from its OnCallConnected handler, neither stopping nor releasing the
// control: it exits 0 and the UAS gets its BYE.
TEST_F(CtrlSippPeer, HostExitingInACallEndsIt)
{
    const uint16_t uasPort = ZVPeer::FreeUdpPort();
    CPeerProcess* uas = runs.StartBuiltIn("uas", uasPort, {"-rtp_echo"});
    ASSERT_NE(uas, nullptr);
    const std::string port = std::to_string(uasPort);
    CPeerProcess child;
    // The host leaves its frame and the toolkit's modules to the exit: not leaks of the control.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string parentAsan = asan ? asan : "";
    setenv("ASAN_OPTIONS", (parentAsan + (parentAsan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    setenv(kChildEnv, port.c_str(), 1);
    const bool started = child.Start({ZVSelfPath(), "--gtest_filter=CtrlSippChild.CallsAndExitsWhenConnected"},
                                     dir.File("child.txt"), dir.Path());
    unsetenv(kChildEnv);
    if (asan)
        setenv("ASAN_OPTIONS", parentAsan.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started);
    const int status = child.Wait(30000);
    EXPECT_EQ(status, 0) << ZVPeer::ReadFile(dir.File("child.txt")) << LogTail();
    EXPECT_EQ(uas->Wait(10000), 0) << runs.Logs();
    EXPECT_NE(runs.Messages(0).find("BYE sip:"), std::string::npos) << runs.Logs();
    EXPECT_NE(ZVPeer::ReadFile(dir.File("child.txt")).find("host event: OnCallConnected(0)"), std::string::npos)
        << ZVPeer::ReadFile(dir.File("child.txt"));
}

// The child host of the test above: runs only in the process that test starts.
TEST(CtrlSippChild, CallsAndExitsWhenConnected)
{
    const char* uasPort = getenv(kChildEnv);
    if (!uasPort)
        GTEST_SKIP() << "runs only as the child host of CtrlSippPeer.HostExitingInACallEndsIt";
    g_exitingHost = new CHost();
    CHost& host = *g_exitingHost;
    ASSERT_TRUE(host.Create());
    host.Configure("e2e-child", ZVPeer::FreeUdpPort(), ZVPeer::FreeEvenUdpRun(8));
    host.sink.onEvent = [](DISPID id, const std::vector<VARIANT>&) {
        if (id == QUORVEL_EVENT_ONCALLCONNECTED) {
            fflush(stderr);
            exit(0);
        }
    };
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_START), S_OK);
    ASSERT_TRUE(LoopUntil([&] { return host.sink.Find("OnPhoneReady(1)") >= 0; }, 5000)) << host.sink.All();
    ASSERT_EQ(Call(host.ctrl, QUORVEL_DISPID_MAKECALL, {L(0), B(std::string("sip:service@127.0.0.1:") + uasPort), B("")}),
              S_OK);
    LoopUntil([] { return false; }, 15000);
    ADD_FAILURE() << "no OnCallConnected within 15 s\n" << host.sink.All();
    exit(3);
}

}  // namespace
