/*
 * Creates the phone control from its ProgID, listens to its events, activates it in a parent
 * window and takes it all down again. Create connects a CPhoneSink to the control's connection
 * point; the sink turns each Invoke into a ZVPhoneEvent and passes it to the host's handler.
 * Activate needs a successful Create first. Close reverses both, and also cleans up when Create
 * fails halfway.
 */
#include "OndrelPhoneHost.h"

#include <mutex>

#include "zvcomcreate.h"
#include "zvconnpoint.h"
#include "zvplatformlog.h"

namespace {

// The sink: an IDispatch that answers every DISPID, copies the arguments and hands them on.
class CPhoneSink final : public IDispatch {
public:
    explicit CPhoneSink(ZVPhoneEventFunc onEvent) : m_onEvent(std::move(onEvent)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // The event interface is answered as well, because a connection point asks the sink for
        // that interface in Advise.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == ZV_DIID_PHONE_EVENTS) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.Increment(); }
    ULONG Release() override
    {
        // The count is kept in a local because the object may be gone by the time it is returned.
        ULONG left = m_refs.Decrement();
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, const ZVDispInterface** table) override
    {
        if (table)
            *table = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ZVPhoneEvent event;
        event.dispid = dispid;
        UINT count = params ? params->cArgs : 0;
        if (count && !params->rgvarg)
            return E_INVALIDARG;
        for (UINT i = 0; i < count; i++) {
            // Arguments arrive last first; counting down puts them back into the event's parameter
            // order, the reverse of what PhoneInvoke does.
            const VARIANT& arg = params->rgvarg[count - 1 - i];
            VARIANT number;
            VariantInit(&number);
            CZVVariant text;
            bool isText = false;
            LONG value = 0;
            // A string stays text even when it reads as a number, such as "100". Masking VT_BYREF
            // gives strings passed by reference the same treatment.
            if (VariantChangeType(&number, &arg, 0, VT_I4) == S_OK && (arg.vt & ~VT_BYREF) != VT_BSTR) {
                value = number.lVal;
            } else if (VariantChangeType(&text, &arg, 0, VT_BSTR) == S_OK) {
                isText = true;
            }
            // All three lists grow together, so one index fits each of them. An argument that
            // converts to neither form is entered as the number 0 with empty text.
            event.isText.push_back(isText);
            event.numbers.push_back(value);
            // The explicit length keeps null characters inside the string; a null BSTR has length
            // 0 and gives empty text.
            event.texts.push_back(isText ? std::string(text.bstrVal ? text.bstrVal : "", SysStringLen(text.bstrVal))
                                         : std::string());
        }
        std::function<void(const ZVPhoneEvent&)> onEvent;
        {
            // The handler is copied under the lock and called outside it. It may therefore call
            // Close, whose Detach takes the same mutex, without a deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            onEvent = m_onEvent;
        }
        if (onEvent)
            onEvent(event);
        return S_OK;
    }
    // Events that are still on their way after the host closed go nowhere.
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onEvent = nullptr;
    }

private:
    // Private, so the object can only be made with new and ends through Release.
    ~CPhoneSink() = default;
    CZVRefCount m_refs;
    std::mutex m_mutex;
    // Guarded by m_mutex, since Detach may clear it while an event is being delivered.
    ZVPhoneEventFunc m_onEvent;
};

}  // namespace

HRESULT CPhoneHost::Create(const std::string& progId, ZVPhoneEventFunc onEvent)
{
    // Drops an earlier control first, so the host holds one at a time.
    Close();
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) {
        ZVPlatformLog(1, "control %s is not registered", progId.c_str());
        return hr;
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, (void**)&m_dispatch);
    if (FAILED(hr)) {
        ZVPlatformLog(1, "control %s cannot be created: 0x%08X", progId.c_str(), (unsigned)hr);
        return hr;
    }
    IConnectionPointContainer* container = nullptr;
    hr = m_dispatch->QueryInterface(IID_IConnectionPointContainer, (void**)&container);
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(ZV_DIID_PHONE_EVENTS, &m_point);
        // The container is needed only to find the point, which holds a reference of its own.
        container->Release();
    }
    if (SUCCEEDED(hr)) {
        m_sink = new CPhoneSink(std::move(onEvent));
        hr = m_point->Advise(m_sink, &m_cookie);
    }
    // A control whose events cannot be heard is not kept: Close releases what was obtained so far,
    // and the caller gets the failing code.
    if (FAILED(hr)) {
        ZVPlatformLog(1, "control %s has no events: 0x%08X", progId.c_str(), (unsigned)hr);
        Close();
    }
    return hr;
}

HRESULT CPhoneHost::Activate(void* parent, const RECT& rect)
{
    if (!m_dispatch)
        return E_UNEXPECTED;
    IZVInPlaceObject* inPlace = nullptr;
    HRESULT hr = m_dispatch->QueryInterface(IID_IZVInPlaceObject, (void**)&inPlace);
    if (FAILED(hr))
        return hr;
    hr = inPlace->InPlaceActivate(parent, &rect);
    inPlace->Release();
    // Close reads this to decide whether the control must be deactivated.
    m_active = SUCCEEDED(hr);
    return hr;
}

// Each pointer is cleared after its release, so a second call, or one before Create, does nothing.
void CPhoneHost::Close()
{
    // Detaching comes first, so events raised during the steps below no longer find a handler. The
    // cast holds because Create stores a CPhoneSink here.
    if (m_sink)
        static_cast<CPhoneSink*>(m_sink)->Detach();
    if (m_point) {
        // The cookie is 0 when Advise was not reached, and there is then no connection to end.
        if (m_cookie)
            m_point->Unadvise(m_cookie);
        m_point->Release();
        m_point = nullptr;
    }
    m_cookie = 0;
    if (m_sink) {
        m_sink->Release();
        m_sink = nullptr;
    }
    if (m_dispatch) {
        // Deactivation needs the control alive, so it comes before the last reference is given up.
        if (m_active) {
            IZVInPlaceObject* inPlace = nullptr;
            if (SUCCEEDED(m_dispatch->QueryInterface(IID_IZVInPlaceObject, (void**)&inPlace))) {
                inPlace->InPlaceDeactivate();
                inPlace->Release();
            }
        }
        m_dispatch->Release();
        m_dispatch = nullptr;
    }
    m_active = false;
}
