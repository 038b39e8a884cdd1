// Hosting the control: created by its ProgID through the runtime, placed in a parent window
// through its in-place interface, and heard through an event sink advised on its connection
// point. The sink hands each event, with copies of its arguments, to a callback; the callback
// decides on which thread the event is handled (the program moves it to the wx thread).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OndrelPhone.h"
#include "zvconnpoint.h"
#include "zvinplace.h"

// One event with its arguments in the event's parameter order. Numbers of either width read as
// LONG, strings as text; Long/Text give 0 or "" for a missing or mismatched argument.
struct ZVPhoneEvent {
    DISPID dispid = 0;
    std::vector<std::string> texts;
    std::vector<LONG> numbers;
    std::vector<bool> isText;

    size_t Count() const { return isText.size(); }
    LONG Long(size_t i) const { return i < Count() && !isText[i] ? numbers[i] : 0; }
    std::string Text(size_t i) const { return i < Count() && isText[i] ? texts[i] : std::string(); }
};

typedef std::function<void(const ZVPhoneEvent&)> ZVPhoneEventFunc;

class CPhoneHost {
public:
    CPhoneHost() = default;
    ~CPhoneHost() { Close(); }
    CPhoneHost(const CPhoneHost&) = delete;
    CPhoneHost& operator=(const CPhoneHost&) = delete;

    // Creates the control and advises the sink. The HRESULT of the step that failed; the host then
    // holds nothing.
    HRESULT Create(const std::string& progId, ZVPhoneEventFunc onEvent);
    // Places the control in parent (the runtime's agreed parent type) over rect.
    HRESULT Activate(void* parent, const RECT& rect);
    // Unadvises, deactivates and releases; safe to call more than once.
    void Close();

    IDispatch* Dispatch() const { return m_dispatch; }

private:
    IDispatch* m_dispatch = nullptr;
    IConnectionPoint* m_point = nullptr;
    IDispatch* m_sink = nullptr;
    DWORD m_cookie = 0;
    bool m_active = false;
};
