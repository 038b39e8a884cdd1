// What the front-end's tests share: a temporary registry store and folder per test, and a
// recording IDispatch that stands for the control in the models' tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OndrelMain.h"
#include "OndrelSettings.h"
#include "zvdispatch.h"

// A main window that does nothing and has the tray and no other instance; tests that watch some
// of its calls override those.
class CQuietMainView : public CMainView {
public:
    void SetCaption(const std::string&) override {}
    bool OtherInstanceRunning() override { return false; }
    bool AskOtherInstanceToRestore() override { return false; }
    void PlaceStatusLine() override {}
    void SetupCameras() override {}
    void ShowWindow() override {}
    void HideWindow() override {}
    void Iconify() override {}
    void RestoreWindow() override {}
    void BringToFront() override {}
    void SetTopMost(bool) override {}
    bool TrayAvailable() override { return true; }
    bool AddTrayIcon() override { return true; }
    void RemoveTrayIcon() override {}
    void PopupTrayMenu() override {}
    std::string WindowId() override { return "1"; }
    void Quit() override {}
};

class ZVFrontendTemp : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvfrontendXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        registry = folder + "/registry.db";
        setenv("QUORVEL_REGISTRY", registry.c_str(), 1);
        OndrelSettingsReset();
    }
    void TearDown() override
    {
        OndrelSettingsReset();
        unsetenv("QUORVEL_REGISTRY");
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::string folder, registry;
};

// One call the recording dispatch received: DISPID and arguments as text in the method's
// parameter order ("-1", "\"text\"").
struct ZVRecordedCall {
    DISPID dispid;
    std::vector<std::string> args;
    bool operator==(const ZVRecordedCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ZVRecordedCall& c)
{
    os << c.dispid << "(";
    for (size_t i = 0; i < c.args.size(); i++)
        os << (i ? "," : "") << c.args[i];
    return os << ")";
}

// Records every Invoke; answers with failure when told to, so that tests see that callers do not
// depend on the result. Lives on the stack: its reference count is not used to delete it.
class CRecordingDispatch final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, const ZVDispInterface**) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ZVRecordedCall call{dispid, {}};
        EXPECT_EQ(flags, DISPATCH_METHOD);
        for (UINT i = params->cArgs; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            if (v.vt == VT_I4)
                call.args.push_back(std::to_string(v.lVal));
            else if (v.vt == VT_I2)
                call.args.push_back("i2:" + std::to_string(v.iVal));
            else if (v.vt == VT_BSTR)
                call.args.push_back("\"" + std::string(v.bstrVal ? v.bstrVal : "") + "\"");
            else
                call.args.push_back("vt" + std::to_string(v.vt));
        }
        calls.push_back(call);
        return fail ? E_FAIL : S_OK;
    }

    std::vector<ZVRecordedCall> calls;
    bool fail = false;
    long refs = 0;
};
