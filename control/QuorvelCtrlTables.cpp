// The control's two interfaces as the type library describes them: the methods with their
// DISPIDs, parameter names and automation types, and the events the control fires.
#include "QuorvelCtrl.h"
#include "QuorvelIds.h"

namespace {

// The member tables below keep pointers to these parameter arrays, so the arrays need static
// lifetime and must stay at namespace scope. Their order is the order in which a host passes the
// arguments.
constexpr ZVDispParam kKeyValue[] = {{"sKey", VT_BSTR}, {"sValue", VT_BSTR}};
constexpr ZVDispParam kSiteName[] = {{"SiteName", VT_BSTR}};
constexpr ZVDispParam kMakeCall[] = {{"ChanID", VT_I4}, {"CalledNum", VT_BSTR}, {"CallerNum", VT_BSTR}};
// Shared by three methods (HungupCall, AnswerCall, HoldCall) and four events (connected, idle,
// ringing, session progress). A member that needs another parameter must get an array of its own,
// or all seven change.
constexpr ZVDispParam kChannel[] = {{"ChanID", VT_I4}};
constexpr ZVDispParam kTransfer[] = {{"ChanID", VT_I4}, {"Transferee", VT_BSTR}};
constexpr ZVDispParam kDTMF[] = {{"ChanID", VT_I4}, {"DTMFStr", VT_BSTR}};
// Declared as a number, not VT_BOOL. An automation True converted to VT_I4 becomes -1, so on means
// any value other than zero.
constexpr ZVDispParam kEnabled[] = {{"Enabled", VT_I4}};
constexpr ZVDispParam kVolume[] = {{"Vol", VT_I2}};
constexpr ZVDispParam kMute[] = {{"Mute", VT_I4}};

// Expands to two initialisers, the array and its length, and so fills two neighbouring fields of a
// ZVDispMember: ZV_PARAMS(kMakeCall) gives kMakeCall and 3. It needs a real array, since sizeof on
// a pointer would give a wrong count. Members without parameters write nullptr and 0 instead.
#define ZV_PARAMS(p) p, (UINT)(sizeof(p) / sizeof(p[0]))

// Late-bound hosts find a method by its name and early-bound ones by its DISPID, so both are part
// of the interface, down to spellings such as HungupCall. The third field is the result type;
// VT_EMPTY marks a method that returns nothing.
constexpr ZVDispMember kMethods[] = {
    {"SetConfigValue", QUORVEL_DISPID_SETCONFIGVALUE, VT_EMPTY, ZV_PARAMS(kKeyValue),
     "Queues a configuration value for the next Start or Restart"},
    {"Restart", QUORVEL_DISPID_RESTART, VT_I4, nullptr, 0, "Restarts the phone with the queued configuration"},
    {"SetZone", QUORVEL_DISPID_SETZONE, VT_EMPTY, ZV_PARAMS(kSiteName),
     "Sets the zone under which the control keeps its settings"},
    {"MakeCall", QUORVEL_DISPID_MAKECALL, VT_I4, ZV_PARAMS(kMakeCall), "Places a call on a channel"},
    {"HungupCall", QUORVEL_DISPID_HUNGUPCALL, VT_I4, ZV_PARAMS(kChannel), "Hangs up the call on a channel"},
    {"AnswerCall", QUORVEL_DISPID_ANSWERCALL, VT_I4, ZV_PARAMS(kChannel), "Answers the call offered on a channel"},
    {"HoldCall", QUORVEL_DISPID_HOLDCALL, VT_I4, ZV_PARAMS(kChannel), "Holds or resumes the call on a channel"},
    {"TransferCall", QUORVEL_DISPID_TRANSFERCALL, VT_I4, ZV_PARAMS(kTransfer),
     "Transfers the call on a channel to another party"},
    {"SendDTMF", QUORVEL_DISPID_SENDDTMF, VT_I4, ZV_PARAMS(kDTMF), "Sends DTMF digits on a channel"},
    {"EnableConference", QUORVEL_DISPID_ENABLECONFERENCE, VT_EMPTY, ZV_PARAMS(kEnabled),
     "Switches the conference on or off"},
    {"EnableDND", QUORVEL_DISPID_ENABLEDND, VT_EMPTY, ZV_PARAMS(kEnabled), "Switches do-not-disturb on or off"},
    {"EnableAutoAnswer", QUORVEL_DISPID_ENABLEAUTOANSWER, VT_EMPTY, ZV_PARAMS(kEnabled),
     "Switches answering calls automatically on or off"},
    {"AboutBox", QUORVEL_DISPID_ABOUTBOX, VT_EMPTY, nullptr, 0, "Shows the about box"},
    {"SetSpeakerVolume", QUORVEL_DISPID_SETSPEAKERVOLUME, VT_EMPTY, ZV_PARAMS(kVolume),
     "Sets the speaker volume in percent"},
    {"SetMicrophoneVolume", QUORVEL_DISPID_SETMICROPHONEVOLUME, VT_EMPTY, ZV_PARAMS(kVolume),
     "Sets the microphone volume in percent"},
    {"MuteSpeaker", QUORVEL_DISPID_MUTESPEAKER, VT_EMPTY, ZV_PARAMS(kMute), "Mutes or unmutes the speaker"},
    {"MuteMicrophone", QUORVEL_DISPID_MUTEMICROPHONE, VT_EMPTY, ZV_PARAMS(kMute), "Mutes or unmutes the microphone"},
    {"Start", QUORVEL_DISPID_START, VT_EMPTY, nullptr, 0, "Starts the phone"},
    {"Stop", QUORVEL_DISPID_STOP, VT_EMPTY, nullptr, 0, "Stops the phone"},
};

// Seven entries for the seven arguments FireOne builds for an offered call. SrcIPPort is VT_I2,
// which is why the port is narrowed to a SHORT there.
constexpr ZVDispParam kOffered[] = {{"ChanID", VT_I4},   {"Caller", VT_BSTR},    {"Callee", VT_BSTR},
                                    {"DestAddr", VT_BSTR}, {"ViaAddr", VT_BSTR}, {"SrcIPAddr", VT_BSTR},
                                    {"SrcIPPort", VT_I2}};
constexpr ZVDispParam kDialing[] = {{"ChanID", VT_I4}, {"sCaller", VT_BSTR}, {"sCallee", VT_BSTR}};
// UserID is the account given to QueueSIPRegStatus, carried in the record's channel slot.
constexpr ZVDispParam kRegStatus[] = {{"UserID", VT_I4}, {"Status", VT_I4}, {"Expires", VT_I4}};
constexpr ZVDispParam kHolding[] = {{"ChanID", VT_I4}, {"HoldOn", VT_I4}};
// The same entries as kTransfer in a separate array, so an edit to the TransferCall method leaves
// the event alone.
constexpr ZVDispParam kTransfering[] = {{"ChanID", VT_I4}, {"Transferee", VT_BSTR}};
constexpr ZVDispParam kPhoneReady[] = {{"PhoneStatus", VT_I4}};
constexpr ZVDispParam kMsgSummary[] = {{"MsgWaiting", VT_BSTR}, {"MsgAccount", VT_BSTR}, {"VoiceMsg", VT_BSTR}};
// Repeats the channel of the plain idle event and adds the reason, so a host can handle
// OnCallIdleEx without OnCallIdle.
constexpr ZVDispParam kIdleEx[] = {{"ChanID", VT_I4}, {"Code", VT_I4}, {"Desc", VT_BSTR}};

// These are the DISPIDs FireOne passes to Fire. A new event needs a row here, a parameter list and
// a case in FireOne. There are twelve rows for eleven record types, because an idle record raises
// two events.
constexpr ZVDispMember kEvents[] = {
    {"OnCallOffered", QUORVEL_EVENT_ONCALLOFFERED, VT_EMPTY, ZV_PARAMS(kOffered), "A call is offered on a channel"},
    {"OnCallConnected", QUORVEL_EVENT_ONCALLCONNECTED, VT_EMPTY, ZV_PARAMS(kChannel), "A call is connected"},
    {"OnCallDialing", QUORVEL_EVENT_ONCALLDIALING, VT_EMPTY, ZV_PARAMS(kDialing), "A call is being dialled"},
    {"OnCallIdle", QUORVEL_EVENT_ONCALLIDLE, VT_EMPTY, ZV_PARAMS(kChannel), "A channel became idle"},
    {"OnCallRinging", QUORVEL_EVENT_ONCALLRINGING, VT_EMPTY, ZV_PARAMS(kChannel), "The called party is ringing"},
    {"OnSIPRegStatus", QUORVEL_EVENT_ONSIPREGSTATUS, VT_EMPTY, ZV_PARAMS(kRegStatus),
     "An account's registration status changed"},
    {"OnCallHolding", QUORVEL_EVENT_ONCALLHOLDING, VT_EMPTY, ZV_PARAMS(kHolding), "A call was held or resumed"},
    {"OnCallTransfering", QUORVEL_EVENT_ONCALLTRANSFERING, VT_EMPTY, ZV_PARAMS(kTransfering),
     "A call is being transferred"},
    {"OnPhoneReady", QUORVEL_EVENT_ONPHONEREADY, VT_EMPTY, ZV_PARAMS(kPhoneReady), "The phone started or stopped"},
    {"OnNotifySimpleMsgSummary", QUORVEL_EVENT_ONNOTIFYSIMPLEMSGSUMMARY, VT_EMPTY, ZV_PARAMS(kMsgSummary),
     "Message waiting summary"},
    {"OnCallSessionProgress", QUORVEL_EVENT_ONCALLSESSIONPROGRESS, VT_EMPTY, ZV_PARAMS(kChannel),
     "Early media on a call"},
    {"OnCallIdleEx", QUORVEL_EVENT_ONCALLIDLEEX, VT_EMPTY, ZV_PARAMS(kIdleEx),
     "A channel became idle, with the reason"},
};

}  // namespace

// The table is built on the first call, so it does not depend on the order in which globals of
// different files are initialised. The language makes that first call thread-safe, and later calls
// return the same object, so a caller may keep the reference.
const ZVDispInterface& QuorvelDispatchTable()
{
    static const ZVDispInterface table = {DIID__DQuorvel, "_DQuorvel", "Dispatch interface for Quorvel Control",
                                          kMethods, (UINT)(sizeof(kMethods) / sizeof(kMethods[0]))};
    return table;
}

const ZVDispInterface& QuorvelEventTable()
{
    // The count comes from the array itself, so a row added to kEvents is included without a
    // further edit.
    static const ZVDispInterface table = {DIID__DQuorvelEvents, "_DQuorvelEvents",
                                          "Event interface for Quorvel Control", kEvents,
                                          (UINT)(sizeof(kEvents) / sizeof(kEvents[0]))};
    return table;
}
