// The control as a host meets it, without a display: created through DllGetClassObject, called
// late bound by name (GetIDsOfNames, Invoke), its events received by an advised sink that records
// each as one line. The control's panel is a recording panel; the test fires queued events itself
// in place of the control's timer.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvelCtrl.h"
#include "QuorvelExports.h"
#include "QuorvelIds.h"
#include "zvclassfactory.h"

// What the panels made for the tests did, one line per operation, in order; shared with their
// destructors, which add "~panel".
struct ZVPanelLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

inline ZVPanelLog& ZVTestPanelLog()
{
    static ZVPanelLog log;
    return log;
}

class CZVRecordingPanel final : public IQuorvelPanel {
public:
    explicit CZVRecordingPanel(CQuorvelCtrl* ctrl) : m_ctrl(ctrl) {}
    ~CZVRecordingPanel() override { Log("~panel"); }

    // Applies the queued configuration as the panel does at its start, recording each pair.
    void Start() override
    {
        CFG_Cmd cmd;
        while (m_ctrl->PopConfig(&cmd))
            Log(std::string("config ") + cmd.key + "=" + cmd.value);
        m_running = true;
        Log("Start");
    }
    void Stop() override
    {
        m_running = false;
        Log("Stop");
    }
    void Restart() override { Log("Restart"); }
    bool IsEngineRunning() override { return m_running; }
    void MakeCall(long ch, const char* called, const char* caller) override
    {
        Log("MakeCall " + std::to_string(ch) + " " + called + " " + caller);
    }
    void HungupCall(long ch) override { Log("HungupCall " + std::to_string(ch)); }
    void AnswerCall(long ch) override { Log("AnswerCall " + std::to_string(ch)); }
    void HoldCall(long ch) override { Log("HoldCall " + std::to_string(ch)); }
    void TransferCall(long ch, const char* to) override { Log("TransferCall " + std::to_string(ch) + " " + to); }
    void SendDTMF(long ch, const char* digits) override { Log("SendDTMF " + std::to_string(ch) + " " + digits); }
    void SetSpeakerVolume(double v) override { Log("SetSpeakerVolume " + Num(v)); }
    void SetMicrophoneVolume(double v) override { Log("SetMicrophoneVolume " + Num(v)); }
    void MuteSpeaker(bool m) override { Log(std::string("MuteSpeaker ") + (m ? "on" : "off")); }
    void MuteMicrophone(bool m) override { Log(std::string("MuteMicrophone ") + (m ? "on" : "off")); }
    void EnableConference(bool e) override { Log(std::string("EnableConference ") + (e ? "on" : "off")); }
    void* CreatePanelWindow(void*, int, const RECT&) override { return nullptr; }

private:
    static std::string Num(double v)
    {
        char b[32];
        snprintf(b, sizeof(b), "%g", v);
        return b;
    }
    static void Log(const std::string& line) { ZVTestPanelLog().Add(line); }
    CQuorvelCtrl* m_ctrl;
    bool m_running = false;
};

inline IQuorvelPanel* ZVMakeRecordingPanel(CQuorvelCtrl* ctrl) { return new CZVRecordingPanel(ctrl); }

// An event sink that records every event as "Name(arg,arg,...)" and may run a handler on each.
class CZVEventSink final : public IDispatch {
public:
    std::vector<std::string> events;
    std::function<void(DISPID, const std::vector<VARIANT>&)> handler;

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
    ULONG Release() override { return m_refs.Decrement(); }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, const ZVDispInterface**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        const ZVDispMember* m = ZVDispFindMember(QuorvelEventTable(), dispid);
        std::string line = m ? m->name : "unknown" + std::to_string(dispid);
        std::vector<VARIANT> args;
        for (UINT i = params->cArgs; i-- > 0;)
            args.push_back(params->rgvarg[i]);
        line += "(";
        for (size_t i = 0; i < args.size(); i++) {
            const VARIANT& v = args[i];
            if (i)
                line += ",";
            if (v.vt == VT_I4)
                line += std::to_string(v.lVal);
            else if (v.vt == VT_I2)
                line += "s" + std::to_string(v.iVal);
            else if (v.vt == VT_BSTR)
                line += std::string(v.bstrVal ? v.bstrVal : "", SysStringLen(v.bstrVal));
            else
                line += "?";
        }
        line += ")";
        events.push_back(line);
        if (handler)
            handler(dispid, args);
        return S_OK;
    }

private:
    CZVRefCount m_refs;
};

// A control made the way a host makes one, with the recording panel, and helpers to call it.
class ZVCtrlTest : public ::testing::Test {
public:
    void SetUp() override
    {
        m_previous = QuorvelSetPanelFactory(&ZVMakeRecordingPanel);
        ZVTestPanelLog().Take();
        ctrl = Create();
        ASSERT_NE(ctrl, nullptr);
    }
    void TearDown() override
    {
        if (ctrl)
            ctrl->Release();
        QuorvelSetPanelFactory(m_previous);
    }

    static IDispatch* Create()
    {
        IClassFactory* factory = nullptr;
        if (DllGetClassObject(CLSID_QuorvelCtrl, IID_IClassFactory, (void**)&factory) != S_OK)
            return nullptr;
        IDispatch* d = nullptr;
        factory->CreateInstance(nullptr, IID_IDispatch, (void**)&d);
        factory->Release();
        return d;
    }

    // The objects are linked in: the pump is reached as the control's window reaches it.
    CQuorvelCtrl* Object() const { return static_cast<CQuorvelCtrl*>(ctrl); }
    int Pump() { return Object()->FireQueuedEvents(); }

    DWORD Advise(IDispatch* target, IDispatch* sink)
    {
        IConnectionPointContainer* cpc = nullptr;
        EXPECT_EQ(target->QueryInterface(IID_IConnectionPointContainer, (void**)&cpc), S_OK);
        IConnectionPoint* cp = nullptr;
        EXPECT_EQ(cpc->FindConnectionPoint(DIID__DQuorvelEvents, &cp), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(cp->Advise(sink, &cookie), S_OK);
        cp->Release();
        cpc->Release();
        return cookie;
    }

    static VARIANT L(LONG v)
    {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_I4;
        x.lVal = v;
        return x;
    }
    static VARIANT S(SHORT v)
    {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_I2;
        x.iVal = v;
        return x;
    }
    // A BSTR argument (freed by Call).
    static VARIANT B(const std::string& s)
    {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_BSTR;
        x.bstrVal = SysAllocStringLen(s.data(), (UINT)s.size());
        return x;
    }

    // Calls a method by name with its arguments in the table's order; the HRESULT, and the result
    // in *result when given.
    static HRESULT Call(IDispatch* target, const char* name, std::vector<VARIANT> args = {}, VARIANT* result = nullptr)
    {
        DISPID id = DISPID_UNKNOWN;
        const char* names[] = {name};
        HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (hr == S_OK) {
            std::vector<VARIANT> reversed(args.rbegin(), args.rend());
            DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, (UINT)reversed.size(), 0};
            VARIANT r;
            VariantInit(&r);
            hr = target->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr);
            if (result)
                *result = r;
            else
                VariantClear(&r);
        }
        for (VARIANT& v : args)
            VariantClear(&v);
        return hr;
    }
    HRESULT Call(const char* name, std::vector<VARIANT> args = {}, VARIANT* result = nullptr)
    {
        return Call(ctrl, name, std::move(args), result);
    }

    IDispatch* ctrl = nullptr;

private:
    QuorvelPanelFactory m_previous = nullptr;
};
