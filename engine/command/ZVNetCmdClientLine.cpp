/*
 * Turns one text event line into one call on the environment. RunClientLine splits the line into a
 * keyword and items, looks the keyword up in kEvents, converts the numbers that many events share
 * into an Evt and runs the entry's function, which picks the remaining items and makes the call.
 * An item the line lacks comes from one table of defaults shared by all lines. Strings taken from
 * the line point into its parsed items, so they are valid only until RunClientLine returns.
 */
#include "ZVNetCmdClientLine.h"

#include <strings.h>

#include <cstdint>

#include "ZVNetCmd.h"
#include "ZVNetCmdClientI.h"

namespace {

// The items an event line leaves out read as these (FillClientDefaults), made once instead of
// copied into every line's items. Never destroyed: a client thread may still read a line while
// the process runs its exit handlers.
const ZVNetCmd::ItemMap& ClientDefaults()
{
    // C++ runs the initialiser of a local static once, even when several threads get here
    // together. After that the map is only read, so it needs no lock.
    static const ZVNetCmd::ItemMap* const defaults = [] {
        auto* d = new ZVNetCmd::ItemMap;
        ZVNetCmd::FillClientDefaults(*d);
        return d;
    }();
    return *defaults;
}

// The line's item, else its default, else "".
const std::string& Lookup(const ZVNetCmd::ItemMap& items, const char* key)
{
    // Only an absent key falls through to the defaults; an item that is present but empty is
    // returned as it is.
    auto it = items.find(key);
    return it != items.end() ? it->second : ZVNetCmd::Item(ClientDefaults(), key);
}

// One parsed event line: its items and the numbers every event may read, converted once.
struct Evt {
    // Both are references, so an Evt must not outlive the RunClientLine call that builds it.
    const ZVNetCmd::ItemMap& items;
    ZVNetCmdClientI& env;
    // ch is the CH item, which is not always a channel: the conference events pass it on as the
    // room, RegStatus and SubscribeStatus as the account.
    int ch, status, key, resource, reason, begin, end;
    int regTime;
    DWORD ticks;

    const char* S(const char* key) const { return Lookup(items, key).c_str(); }
    int N(const char* key) const { return ZVNetCmd::ToInt(Lookup(items, key)); }
    // Unsigned 32-bit values (byte counts, ticks) as the writers print them.
    DWORD U(const char* key) const { return ToDword(ZVNetCmd::ToLong(Lookup(items, key))); }
    // A negative value wraps as a 32-bit reading of it would.
    static DWORD ToDword(int64_t v)
    {
        // Too large a value is capped, not wrapped: 5000000000 gives 4294967295.
        if (v > (int64_t)UINT32_MAX)
            return UINT32_MAX;
        // -1 gives 4294967295; anything below INT32_MIN is first raised to it and so gives
        // 2147483648.
        return (DWORD)(v < INT32_MIN ? INT32_MIN : v);
    }
};

// A plain function pointer, so the table's lambdas can capture nothing: all they need must come
// through the Evt.
typedef void (*Dispatch)(const Evt& e);

struct EventKeyword {
    const char* name;
    Dispatch run;
};

// In the order in which the keywords are tested.
const EventKeyword kEvents[] = {
    {"Connected", [](const Evt& e) { e.env.On_RecvConnected(e.ch); }},
    {"Offered",
     [](const Evt& e) {
         e.env.On_RecvOffered(e.ch, e.S("Caller"), e.S("Callee"), e.S("DestAddr"), e.S("ViaAddr"), e.S("IP"),
                              e.N("Port"));
     }},
    {"Idle", [](const Evt& e) { e.env.On_RecvIdle(e.ch, e.N("CODE"), e.S("DESC")); }},
    {"Dialing", [](const Evt& e) { e.env.On_RecvDialing(e.ch, e.S("Caller"), e.S("Callee")); }},
    {"Ringing", [](const Evt& e) { e.env.On_RecvRinging(e.ch); }},
    {"SessionProgress", [](const Evt& e) { e.env.On_RecvSessionProgress(e.ch); }},
    {"Holding", [](const Evt& e) { e.env.On_RecvHolding(e.ch, e.status); }},
    {"Transfering",
     [](const Evt& e) { e.env.On_RecvTransfering(e.ch, e.S("Callee"), e.S("CallID"), e.S("From"), e.S("To")); }},
    {"AudioPlayDone",
     [](const Evt& e) {
         // DSP tells whether CH is a channel (0) or a conference room (1). With any other value
         // nothing is called, yet RunClientLine still returns true.
         int dsp = e.N("DSP");
         if (dsp == 0)
             e.env.On_RecvAudioPlayDone(e.ch, e.reason, e.S("DTMF"));
         else if (dsp == 1)
             e.env.On_RecvConfAudioPlayDone(e.ch, e.reason, e.S("DTMF"));
     }},
    {"AudioRecordDone",
     [](const Evt& e) {
         int dsp = e.N("DSP");
         if (dsp == 0)
             e.env.On_RecvAudioRecordDone(e.ch, e.reason, e.S("DTMF"));
         else if (dsp == 1)
             e.env.On_RecvConfAudioRecordDone(e.ch, e.reason, e.S("DTMF"));
     }},
    {"AudioStatus",
     [](const Evt& e) {
         int dsp = e.N("DSP");
         if (dsp == 0)
             e.env.On_RecvAudioStatus(e.ch, e.resource, e.status, e.U("BytesDone"));
         else if (dsp == 1)
             e.env.On_RecvConfAudioStatus(e.ch, e.resource, e.status, e.U("BytesDone"));
     }},
    {"DTMFDone", [](const Evt& e) { e.env.On_RecvDTMFDone(e.ch, e.reason, e.S("DTMF")); }},
    {"FaxDone", [](const Evt& e) { e.env.On_RecvFaxDone(e.ch); }},
    {"FaxStatus", [](const Evt& e) { e.env.On_RecvFaxStatus(e.ch, e.status); }},
    {"DTMFKeyDown", [](const Evt& e) { e.env.On_RecvDTMFKeyDown(e.ch, (char)(uint8_t)e.key, e.ticks); }},
    {"DTMFKeyUp", [](const Evt& e) { e.env.On_RecvDTMFKeyUp(e.ch, (char)(uint8_t)e.key, e.ticks); }},
    {"ToneDetected", [](const Evt& e) { e.env.On_RecvToneDetected(e.ch, e.N("Freq")); }},
    {"RegStatus", [](const Evt& e) { e.env.On_RecvRegStatus(e.ch, e.status, e.regTime); }},
    {"SubscribeStatus", [](const Evt& e) { e.env.On_RecvSubscribeStatus(e.ch, e.status, e.regTime); }},
    {"Status",
     [](const Evt& e) {
         // -1 marks a missing bound. Begin 0, End 7, Status 1 calls On_RecvStatus(0, 7, 1); if
         // either bound is -1, CH 3 with In 2 calls On_RecvStatus(3, 3, 2). The single-channel
         // form takes its status from In, not from Status.
         if (e.begin != -1 && e.end != -1)
             e.env.On_RecvStatus(e.begin, e.end, e.status);
         else
             e.env.On_RecvStatus(e.ch, e.ch, e.N("In"));
     }},
    {"Error", [](const Evt& e) { e.env.On_RecvError(e.ch, e.reason); }},
    {"NotifyPresence",
     [](const Evt& e) { e.env.On_RecvNotifyPresence(e.ch, e.S("MsgWaiting"), e.S("MsgAccount"), e.S("VoiceMsg")); }},
    {"NotifySMS", [](const Evt& e) { e.env.On_RecvNotifySMS(e.S("MsgWaiting"), e.S("MsgAccount"), e.S("VoiceMsg")); }},
    {"DXAudioStatus", [](const Evt& e) { e.env.On_RecvDXAudioStatus(e.ch, e.status, e.S("File")); }},
    {"MessageText",
     [](const Evt& e) {
         e.env.On_RecvMessageText(e.ch, e.S("Caller"), e.S("Callee"), e.S("DestAddr"), e.S("ViaAddr"),
                                  e.S("Content"));
     }},
    {"MessageTextDelivered", [](const Evt& e) { e.env.On_RecvMessageTextDelivered(e.ch, e.N("Code"), e.S("Txt")); }},
};

}  // namespace

namespace ZVNetCmd {

bool RunClientLine(const char* line, ZVNetCmdClientI& env)
{
    if (!line || !*line)
        return false;
    ItemMap items;
    std::string keyword = ParseLine(line, items);
    const EventKeyword* found = nullptr;
    // No two names are equal when case is ignored, so at most one entry can match.
    for (const EventKeyword& k : kEvents)
        if (strcasecmp(k.name, keyword.c_str()) == 0) {
            found = &k;
            break;
        }
    if (!found)
        return false;
    auto num = [&](const char* key) { return ToInt(Lookup(items, key)); };
    // The values fill the members of Evt by position. Most are plain ints, so a swapped pair would
    // still compile: keep this list and the struct in the same order.
    Evt e{items,        env,           num("CH"),    num("Status"), num("Key"),
          num("RESOURCE"), num("Reason"), num("Begin"), num("End"),
          num("RegTime"), Evt::ToDword(ToLong(Lookup(items, "Ticks")))};
    found->run(e);
    return true;
}

}  // namespace ZVNetCmd
