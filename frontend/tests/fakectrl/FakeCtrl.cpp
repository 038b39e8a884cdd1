// A stand-in for the control, for the front-end's tests: a library that registers itself under
// the control's ProgID and class id, answers the control's dispatch interface, writes each call
// (time, DISPID, member, arguments) as one line to the file named by ZV_FAKECTRL_LOG, and fires
// the control's events on request: a file named by ZV_FAKECTRL_EVENTS, once it appears (written
// elsewhere and renamed into place), is taken and each of its lines "DISPID arg..." fired from a
// thread of its own (integers as 32-bit numbers, anything else as strings; "_" an empty string).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvclassfactory.h"
#include "zvcomreg.h"
#include "zvconnpoint.h"
#include "zvdispatch.h"
#include "zvinplace.h"
#include "zvpath.h"

// Puts a control that only keeps a log behind the usual COM entry points. A call travels from
// CFakeCtrl::Invoke through ZVDispInvoke, which works from kTable, to CFakeCtrl::Run, which writes
// the log line. Events go the other way: the thread of CRequestWatcher takes the request file and
// fires its lines at the connection point of the newest control. Controls count themselves in
// g_module, which decides whether the library may be unloaded. Log lines that belong to no
// dispatch member carry 0 where the others have their DISPID.
#define FAKECTRL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The factory, DllGetClassObject and both registration functions use this one id; they must agree,
// or the registered class could not be created.
constexpr CLSID kClsid = {0x77342465, 0x7794, 0x44A8, {0x87, 0xFC, 0xFB, 0x74, 0x87, 0xC4, 0x9E, 0xE0}};
constexpr IID kDispIid = {0xDF5914F0, 0x8670, 0x4D72, {0x99, 0x1F, 0x71, 0x46, 0xF8, 0xA1, 0xA7, 0xA4}};
// The only interface id FindConnectionPoint accepts, and the one the control's connection point is
// created with.
constexpr IID kEventsIid = {0xAA32D0BB, 0xA3B1, 0x4417, {0x89, 0x42, 0x0D, 0xD3, 0x37, 0x59, 0x21, 0xAF}};
const char* const kProgId = "QUORVEL.QuorvelCtrl.1";

const ZVDispParam kSetConfigValue[] = {{"sKey", VT_BSTR}, {"sValue", VT_BSTR}};
const ZVDispParam kSetZone[] = {{"SiteName", VT_BSTR}};
const ZVDispParam kMakeCall[] = {{"ChanID", VT_I4}, {"CalledNum", VT_BSTR}, {"CallerNum", VT_BSTR}};
const ZVDispParam kChan[] = {{"ChanID", VT_I4}};
const ZVDispParam kTransfer[] = {{"ChanID", VT_I4}, {"Transferee", VT_BSTR}};
const ZVDispParam kDtmf[] = {{"ChanID", VT_I4}, {"DTMFStr", VT_BSTR}};
const ZVDispParam kEnabled[] = {{"Enabled", VT_I4}};
const ZVDispParam kVol[] = {{"Vol", VT_I2}};
const ZVDispParam kLong[] = {{"Value", VT_I4}};
// The number after a parameter array must equal its length, because Run reads that many arguments.
// The members marked VT_I4 answer 0, the VT_EMPTY ones nothing. Arrays are shared where the
// parameters agree, as kChan is by HungupCall, AnswerCall and HoldCall.
const ZVDispMember kMembers[] = {
    {"SetConfigValue", 1, VT_EMPTY, kSetConfigValue, 2, ""},
    {"Restart", 2, VT_I4, nullptr, 0, ""},
    {"SetZone", 3, VT_EMPTY, kSetZone, 1, ""},
    {"MakeCall", 4, VT_I4, kMakeCall, 3, ""},
    {"HungupCall", 5, VT_I4, kChan, 1, ""},
    {"AnswerCall", 6, VT_I4, kChan, 1, ""},
    {"HoldCall", 7, VT_I4, kChan, 1, ""},
    {"TransferCall", 8, VT_I4, kTransfer, 2, ""},
    {"SendDTMF", 9, VT_I4, kDtmf, 2, ""},
    {"EnableConference", 10, VT_EMPTY, kEnabled, 1, ""},
    {"EnableDND", 11, VT_EMPTY, kEnabled, 1, ""},
    {"EnableAutoAnswer", 12, VT_EMPTY, kEnabled, 1, ""},
    {"AboutBox", -552, VT_EMPTY, nullptr, 0, ""},
    {"SetSpeakerVolume", 13, VT_EMPTY, kVol, 1, ""},
    {"SetMicrophoneVolume", 14, VT_EMPTY, kVol, 1, ""},
    {"MuteSpeaker", 15, VT_EMPTY, kLong, 1, ""},
    {"MuteMicrophone", 16, VT_EMPTY, kLong, 1, ""},
    {"Start", 17, VT_EMPTY, nullptr, 0, ""},
    {"Stop", 18, VT_EMPTY, nullptr, 0, ""},
};
const ZVDispInterface kTable = {kDispIid, "_DQuorvel", "fake control", kMembers,
                                sizeof(kMembers) / sizeof(kMembers[0])};

// Defined ahead of g_watcher and g_factory, so it is built before them and destroyed after them;
// both can still reach it while they are torn down.
CZVModuleLock g_module;

// One line appended and closed at once: the file holds every call even when the host is killed.
void Record(const std::string& line)
{
    // Without the variable nothing is logged and the control works as before. The time written is
    // milliseconds since the epoch.
    const char* path = getenv("ZV_FAKECTRL_LOG");
    if (!path || !*path)
        return;
    FILE* f = fopen(path, "a");
    if (!f)
        return;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    fprintf(f, "%lld %s\n", ms, line.c_str());
    fclose(f);
}

// Gives an argument as the log shows it: MakeCall with 1, "200" and "100" becomes 4 MakeCall 1
// "200" "100". Types outside the four handled appear as "?".
std::string Describe(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I2:
        return std::to_string(v.iVal);
    case VT_I4:
        return std::to_string(v.lVal);
    case VT_BOOL:
        return v.boolVal ? "true" : "false";
    case VT_BSTR:
        // The length comes from the BSTR itself, so a zero byte inside does not end the text; a
        // null BSTR has length 0 and gives "".
        return "\"" + std::string(v.bstrVal ? v.bstrVal : "", SysStringLen(v.bstrVal)) + "\"";
    default:
        return "?";
    }
}

// One thread for the library, not one per control: the last reference to a control may go on
// it (a firing holds the control), and a thread cannot join itself. It holds the newest control's
// connection point by a reference of its own, and ends when the library unloads.
class CRequestWatcher {
public:
    ~CRequestWatcher()
    {
        // The thread is joined before m_point is released, so it cannot be using the pointer any
        // more and no lock is needed. The wait covers a firing in progress and the 20 ms sleep.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_point)
            m_point->Release();
    }
    void Watch(CZVConnectionPoint* point)
    {
        const char* path = getenv("ZV_FAKECTRL_EVENTS");
        if (!path || !*path)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new reference is taken before the old one is dropped, so the same point given twice
        // does not lose its last reference in between.
        point->AddRef();
        if (m_point)
            m_point->Release();
        m_point = point;
        m_path = path;
        // Tested under the lock, so two controls created at once do not start two threads. Later
        // controls only exchange the point and the path.
        if (!m_thread.joinable())
            m_thread = std::thread(&CRequestWatcher::Run, this);
    }
    void Forget(CZVConnectionPoint* point)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the newest point is held. If control B was created after A, destroying A leaves B
        // as the target.
        if (m_point == point) {
            m_point->Release();
            m_point = nullptr;
        }
    }

private:
    void Run()
    {
        while (!m_stop) {
            std::string path;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Copied under the lock, since Watch may assign a new path at the same moment.
                path = m_path;
            }
            const std::string taken = path + ".taken";
            // The rename is both the test for a request and its claim: it fails while no file
            // exists, and once it succeeds the name is free for the next request. The lines are
            // then fired in file order.
            if (rename(path.c_str(), taken.c_str()) == 0) {
                std::ifstream f(taken);
                std::string line;
                while (std::getline(f, line))
                    FireLine(line);
                unlink(taken.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Fires one request at the point that is current now; with no control alive the line is
    // dropped without a log entry.
    void FireLine(const std::string& line)
    {
        CZVConnectionPoint* point = nullptr;
        {
            // The lock covers only taking a reference. Firing runs outside it, because a sink may
            // create or release a control, and Watch or Forget would then wait for this same
            // mutex. The reference keeps the point alive should the control go meanwhile.
            std::lock_guard<std::mutex> lock(m_mutex);
            point = m_point;
            if (point)
                point->AddRef();
        }
        if (!point)
            return;
        std::istringstream in(line);
        DISPID dispid = 0;
        if (in >> dispid) {
            std::vector<VARIANT> args;
            std::string token;
            while (in >> token) {
                VARIANT v;
                VariantInit(&v);
                char* end = nullptr;
                long n = strtol(token.c_str(), &end, 10);
                // A token counts as a number only if strtol consumes all of it: "7 1 12a _" fires
                // DISPID 7 with the integer 1, the string "12a" and an empty string. A string made
                // only of digits therefore cannot be requested.
                if (!token.empty() && *end == 0) {
                    v.vt = VT_I4;
                    v.lVal = (LONG)n;
                } else {
                    v.vt = VT_BSTR;
                    v.bstrVal = SysAllocString(token == "_" ? "" : token.c_str());
                }
                args.push_back(v);
            }
            // Written before and after the firing, so a test can wait for "Fired" to know that
            // Fire has returned, and with what count.
            Record("0 Fire " + line);
            int sinks = point->Fire(dispid, args.data(), (UINT)args.size());
            Record("0 Fired " + std::to_string(sinks));
        }
        point->Release();
    }

    std::mutex m_mutex;
    CZVConnectionPoint* m_point = nullptr;
    std::string m_path;  // of the newest control's environment
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Its destructor joins the thread, which may be dropping a control's last reference; g_module must
// still exist then, as that control's destructor unlocks it.
CRequestWatcher g_watcher;

class CFakeCtrl final : public IDispatch, public IConnectionPointContainer, public IZVInPlaceObject {
public:
    CFakeCtrl()
    {
        // The module is locked first, so the library counts as in use for the control's whole
        // life. Watch comes after the "Create" line, which thus precedes any event fired at this
        // control.
        g_module.Lock();
        m_events = CZVConnectionPoint::Create(static_cast<IDispatch*>(this), kEventsIid);
        Record("0 Create");
        g_watcher.Watch(m_events);
    }
    static IUnknown* Create() { return static_cast<IDispatch*>(new CFakeCtrl()); }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // IUnknown is answered with the IDispatch base, the same one Create returns: COM compares
        // objects by their IUnknown pointer, so it must not vary between requests.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kDispIid)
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
    ULONG AddRef() override { return m_refs.Increment(); }
    ULONG Release() override
    {
        // The count is kept in a local, because the members are gone after the delete.
        ULONG left = m_refs.Decrement();
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, const ZVDispInterface** table) override
    {
        return ZVDispGetTypeInfo(kTable, index, table);
    }
    HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID, DISPID* ids) override
    {
        return ZVDispGetIDsOfNames(kTable, iid, names, count, ids);
    }
    HRESULT Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override
    {
        // Run is the callback for a call that passes the table's checks. A failure is logged with
        // its code as an unsigned decimal, so 0x80020003 reads 2147614723.
        HRESULT hr = ZVDispInvoke(kTable, dispid, iid, flags, params, result, argErr, &CFakeCtrl::Run, this);
        if (FAILED(hr))
            Record(std::to_string(dispid) + " refused " + std::to_string((unsigned)hr));
        return hr;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        if (iid != kEventsIid)
            return CONNECT_E_NOCONNECTION;
        // QueryInterface adds a reference, which the caller has to release.
        return m_events->QueryInterface(IID_IConnectionPoint, (void**)point);
    }
    // Creates no window and only logs the size: a rectangle from (10,10) to (330,250) gives
    // "320x240". Later changes through SetObjectRects leave no line.
    HRESULT InPlaceActivate(void* parent, const RECT* rect) override
    {
        if (!parent || !rect)
            return E_INVALIDARG;
        Record("0 InPlaceActivate " + std::to_string(rect->right - rect->left) + "x" +
               std::to_string(rect->bottom - rect->top));
        return S_OK;
    }
    HRESULT SetObjectRects(const RECT* rect) override { return rect ? S_OK : E_INVALIDARG; }
    HRESULT InPlaceDeactivate() override
    {
        Record("0 InPlaceDeactivate");
        return S_OK;
    }

private:
    // Private, so that a control can end only through Release. Forget comes first, so that the
    // watcher starts no further firing at this point; then the sinks are disconnected and the
    // control's own reference is dropped. The unlock is last, since DllCanUnloadNow may answer
    // S_OK from then on.
    ~CFakeCtrl()
    {
        g_watcher.Forget(m_events);
        m_events->Disconnect();
        m_events->Release();
        Record("0 Destroy");
        g_module.Unlock();
    }

    // Static to fit the callback's form; the object pointer goes unused, as the answer depends on
    // the table entry alone. A member with a VT_I4 result needs a result to write to.
    static HRESULT Run(void*, const ZVDispMember& member, VARIANT* args, VARIANT* result)
    {
        std::string line = std::to_string(member.dispid) + " " + member.name;
        for (UINT i = 0; i < member.paramCount; i++)
            line += " " + Describe(args[i]);
        Record(line);
        if (member.result == VT_I4) {
            result->vt = VT_I4;
            result->lVal = 0;
        }
        return S_OK;
    }

    CZVRefCount m_refs;
    CZVConnectionPoint* m_events = nullptr;
};

// One factory serves the whole library; DllGetClassObject hands out references to it instead of
// creating one per request.
CZVClassFactory g_factory(kClsid, kProgId, &CFakeCtrl::Create, g_module);

}  // namespace

FAKECTRL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != kClsid)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, object);
}

// S_OK once the module count is back at 0, that is, when the locks taken by controls have been
// given back.
FAKECTRL_EXPORT HRESULT DllCanUnloadNow() { return g_module.Count() == 0 ? S_OK : S_FALSE; }

FAKECTRL_EXPORT HRESULT DllRegisterServer()
{
    CZVRegStore store;
    if (!store.Open())
        return SELFREG_E_CLASS;
    ZVClassEntry entry;
    entry.clsid = kClsid;
    entry.progId = kProgId;
    entry.typeName = "Fake Quorvel Control";
    // The address of a function in this library leads to the file it was loaded from, so the
    // registration names the very copy that ran it.
    entry.library = ZVGetModulePath((const void*)&DllRegisterServer);
    entry.threadingModel = "Apartment";
    return ZVRegWriteClass(store, entry) ? S_OK : SELFREG_E_CLASS;
}

FAKECTRL_EXPORT HRESULT DllUnregisterServer()
{
    CZVRegStore store;
    if (!store.Open())
        return SELFREG_E_CLASS;
    // The class id alone finds the entry; the ProgID is not passed.
    return ZVRegRemoveClass(store, kClsid) ? S_OK : SELFREG_E_CLASS;
}
