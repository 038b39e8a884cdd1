// Helpers of the parser tests: parse a text, list a message's values, and the real-shaped
// messages the tests, the fuzz seeds and the benchmark share.
#pragma once
#include <string>
#include <tuple>
#include <vector>

#include "ZVSIPEvent.h"
#include "ZVSIPMessage.h"

struct ParseResult {
    uint32_t kind = 0;
    uint32_t code = 0;
    size_t next = 0;  // offset of the next message in the text
};

inline ParseResult ParseText(sip_msg& m, const std::string& text, int framing = ZV_SIP_FRAMING_DATAGRAM)
{
    ZVSIPEvent ev;
    ev.kind = 0xdead;
    const char* next = m.Parse(text.c_str(), &ev, framing);
    return {ev.kind, ev.code, (size_t)(next - text.c_str())};
}

using ValueList = std::vector<std::tuple<uint32_t, int, std::string>>;

// Every value of every element, in element order; except (when set) the Content-Length, which the
// writer always computes itself.
inline ValueList AllValues(const sip_msg& m, bool withLength = true)
{
    ValueList v;
    for (int p = 0; p < m.GetIECount(); p++) {
        const sip_ie* ie = m.GetIEAt(p);
        if (!withLength && ie->type == ZV_IE_SIP_CONTENT_LENGTH)
            continue;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
            if (ie->HasValue(i))
                v.emplace_back(ie->type, i, ie->GetValue(i));
    }
    return v;
}

std::string ReadDataFile(const std::string& relative);
// The real-shaped messages of tests/data/messages, by file name, in name order.
std::vector<std::pair<std::string, std::string>> MessageCorpus();
