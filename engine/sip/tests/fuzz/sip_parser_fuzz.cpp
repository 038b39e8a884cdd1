// libFuzzer target of the SIP text parser: any bytes, read as a datagram and as a piece of a
// stream, message after message to the end; every call must move forward and stay inside the
// text, every value within its element's size and made of bytes the text holds, and a message
// that was read must come back the same kind after writing it out and reading it again. The fuzz
// build fills every stack variable with one pattern, so that a value made of bytes nobody wrote
// fails the same way every run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ZVSIPEvent.h"
#include "ZVSIPMessage.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// held[c]: the text holds the byte c.
void CheckValues(const sip_msg& m, const bool (&held)[256])
{
    for (int i = 0; i < m.GetIECount(); i++) {
        const sip_ie* ie = m.GetIEAt(i);
        for (int k = 0; k < ZV_SIP_IE_MAX_VALUES; k++) {
            Require((int)strlen(ie->GetValue(k)) <= sip_IEValueLimit(ie->type));
            if (ie->type == ZV_IE_SIP_RESPONSE_LINE_PROTVERSION)
                continue;  // "SIP/2.0" whatever case the status line wrote it in
            for (const char* c = ie->GetValue(k); *c; c++)
                Require(held[(unsigned char)*c]);
        }
    }
}

void RoundTrip(sip_msg& m, uint32_t kind)
{
    ZVAPI::CString out;
    if (m.Encode(out) != 0)
        return;
    sip_msg again;
    ZVSIPEvent ev;
    const char* text = out.c_str();
    const char* next = again.Parse(text, &ev);
    Require(ev.kind == kind);
    Require(next == text + strlen(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool held[256] = {};
    for (size_t i = 0; i < size; i++)
        held[data[i]] = true;
    for (int framing : {ZV_SIP_FRAMING_DATAGRAM, ZV_SIP_FRAMING_STREAM}) {
        const char* p = text.c_str();
        const char* end = p + text.size();
        size_t steps = 0;
        while (p < end) {
            sip_msg m;
            ZVSIPEvent ev;
            const char* next = m.Parse(p, &ev, framing);
            Require(next > p && next <= end + 1);
            Require(++steps <= text.size() + 1);
            CheckValues(m, held);
            if (ev.kind == ZV_EVENT_SIP_MESSAGE_REQUEST || ev.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE)
                RoundTrip(m, ev.kind);
            p = next;
        }
    }
    return 0;
}
