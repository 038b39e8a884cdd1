/*
 * Turns a text command line into a call of one executor. RunServerLine fills a map with defaults,
 * parses the line into it, converts the numbers that many commands share, and then searches the
 * keyword rows for the one whose small function picks the arguments and makes the call. The
 * installed executor table is kept apart from this, behind a mutex, and is copied in and out
 * whole. RunServerLine works on the table its caller passes and takes no lock, so a slow command
 * does not block installing another table.
 */
#include "ZVNetCmdTable.h"

#include <strings.h>

#include <cstring>
#include <mutex>

namespace {

// The mutex guards every read and write of the table. The entries start out null, so until a table
// is installed, commands run nothing.
struct ExecutorTable {
    std::mutex mutex;
    ZVNetCmdExecutors table{};
};

// A static inside a function is built on first use, and the language makes that safe between
// threads, so the table can be used even during the start-up of other static objects.
ExecutorTable& TheTable()
{
    static ExecutorTable t;
    return t;
}

// One parsed command line: its items and the numbers every command may read, converted once.
struct Cmd {
    // Both references are borrowed from RunServerLine, so a Cmd must not outlive that call.
    const ZVNetCmd::ItemMap& items;
    const ZVNetCmdExecutors& x;
    // RunServerLine fills these by position. They are all ints, so changing the order here without
    // changing it there would swap values with no compiler error.
    int ch, maxDigit, maxTime, begin, end, ch1, ch2, random;

    // The pointer is lent for the duration of the command; an executor that needs the text later
    // has to copy it.
    const char* S(const char* key) const { return ZVNetCmd::Item(items, key).c_str(); }
    // Converts at each use, for numbers that few commands read, such as DestPort or Freq.
    int N(const char* key) const { return ZVNetCmd::ToInt(ZVNetCmd::Item(items, key)); }
};

// A plain function pointer is enough because the lambdas in the rows capture nothing.
typedef void (*Runner)(const Cmd& c);

struct Keyword {
    const char* name;
    Runner run;
};

// Builds the function of one row. The arguments are evaluated inside the null check, so an empty
// entry costs no lookups or conversions. The rows write their arguments in terms of c, so the
// lambda's parameter must keep that name.
#define ZV_RUN(entry, ...) \
    [](const Cmd& c) {     \
        if (c.x.entry)     \
            c.x.entry(__VA_ARGS__); \
    }

// Conference audio has no executors of its own: ConfPlayAudio calls the same PlayAudio entry as
// PlayAudio, with kConf in place of kChan. Those rows still take their number from CH, while
// StartConference, StopConference and SetChanInConference read the room from Conf.
constexpr int kChan = ZV_CMD_TARGET_CHANNEL;
constexpr int kConf = ZV_CMD_TARGET_CONFERENCE;

// In the order in which the keywords are tested.
const Keyword kKeywords[] = {
    {"Make", ZV_RUN(Make, c.ch, c.S("Callee"), c.S("Caller"))},
    {"MakeEx", ZV_RUN(MakeEx, c.ch, c.S("Callee"), c.S("Caller"), c.S("URI"), c.S("Contact"), c.S("AuthName"),
                      c.S("AuthPassword"), c.S("DestIP"), c.N("DestPort"))},
    {"Answer", ZV_RUN(Answer, c.ch)},
    {"Wait", ZV_RUN(Wait, c.ch)},
    {"Accept", ZV_RUN(Accept, c.ch)},
    {"Ring", ZV_RUN(Ring, c.ch)},
    {"SessionProgress", ZV_RUN(SessionProgress, c.ch, c.S("File"))},
    {"PlayAudio", ZV_RUN(PlayAudio, kChan, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"RecordAudio",
     ZV_RUN(RecordAudio, kChan, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"RecordAudio2",
     ZV_RUN(RecordAudio2, kChan, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"AddAudio", ZV_RUN(AddAudio, kChan, c.ch, c.S("File"), c.N("BeginByte"))},
    {"ClearAudio", ZV_RUN(ClearAudio, kChan, c.ch)},
    {"StopAudio", ZV_RUN(StopAudio, kChan, c.ch)},
    {"StopAudioEx", ZV_RUN(StopAudioEx, kChan, c.ch, c.N("CODE"), c.S("DESC"))},
    {"ConfPlayAudio",
     ZV_RUN(PlayAudio, kConf, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"ConfRecordAudio",
     ZV_RUN(RecordAudio, kConf, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"ConfRecordAudio2",
     ZV_RUN(RecordAudio2, kConf, c.ch, c.S("File"), c.maxDigit, c.S("TermStr"), c.maxTime, c.N("BeginByte"))},
    {"ConfAddAudio", ZV_RUN(AddAudio, kConf, c.ch, c.S("File"), c.N("BeginByte"))},
    {"ConfClearAudio", ZV_RUN(ClearAudio, kConf, c.ch)},
    {"ConfStopAudio", ZV_RUN(StopAudio, kConf, c.ch)},
    {"ConfStopAudioEx", ZV_RUN(StopAudioEx, kConf, c.ch, c.N("CODE"), c.S("DESC"))},
    {"ConfSetAudioFormat", ZV_RUN(SetAudioFormat, kConf, c.ch, c.N("CODE"), c.N("SAMPLE"), c.N("BIT"))},
    {"StartDXAudio", ZV_RUN(StartDXAudio, c.ch)},
    {"StopDXAudio", ZV_RUN(StopDXAudio, c.ch)},
    {"ResetDXAudio", ZV_RUN(ResetDXAudio, c.ch)},
    {"SetAudioFormat", ZV_RUN(SetAudioFormat, kChan, c.ch, c.N("CODE"), c.N("SAMPLE"), c.N("BIT"))},
    {"GetAudioStatus", ZV_RUN(GetAudioStatus, kChan, c.ch)},
    {"GetConfAudioStatus", ZV_RUN(GetAudioStatus, kConf, c.ch)},
    {"SendFax", ZV_RUN(SendFax, c.ch, c.S("File"), c.S("Header"), c.S("Footer"))},
    {"ReceiveFax", ZV_RUN(ReceiveFax, c.ch, c.S("File"), c.S("Header"), c.S("Footer"))},
    {"GetFaxStatus", ZV_RUN(GetFaxStatus, c.ch)},
    {"AddFax", ZV_RUN(AddFax, c.ch, c.S("File"))},
    {"ClearFax", ZV_RUN(ClearFax, c.ch)},
    {"HangUp", ZV_RUN(HangUp, c.ch, c.N("CODE"), c.S("DESC"))},
    {"Hold", ZV_RUN(Hold, c.ch)},
    {"Transfer", ZV_RUN(Transfer, c.ch, c.S("Callee"))},
    {"TransferEx", ZV_RUN(TransferEx, c.ch, c.S("Callee"), c.ch1)},
    {"DuplexConnect", ZV_RUN(DuplexConnect, c.ch1, c.ch2)},
    {"HalfConnect", ZV_RUN(HalfConnect, c.ch1, c.ch2)},
    {"DuplexDisconnect", ZV_RUN(DuplexDisconnect, c.ch1, c.ch2)},
    {"HalfDisconnect", ZV_RUN(HalfDisconnect, c.ch1, c.ch2)},
    {"RTPDuplexConnect", ZV_RUN(RTPDuplexConnect, c.ch1, c.ch2)},
    {"RTPDuplexDisconnect", ZV_RUN(RTPDuplexDisconnect, c.ch1, c.ch2)},
    {"PlayDTMF", ZV_RUN(PlayDTMF, c.ch, c.S("Str"))},
    {"EnableDTMF", ZV_RUN(EnableDTMF, c.ch, c.maxDigit, c.S("TermStr"), c.maxTime)},
    {"DisableDTMF", ZV_RUN(DisableDTMF, c.ch)},
    {"GetStatus", ZV_RUN(GetStatus, c.ch)},
    {"GetChanStatus", ZV_RUN(GetChanStatus, c.ch)},
    {"SetChanStatus", ZV_RUN(SetChanStatus, c.ch, c.N("Status"))},
    {"Handle", ZV_RUN(Handle, nullptr, c.begin, c.end)},
    {"GetRegStatus", ZV_RUN(GetRegStatus, c.ch)},
    {"StartMusicOnHold", ZV_RUN(StartMusicOnHold, c.ch, c.S("File"), c.random, c.maxTime)},
    {"StopMusicOnHold", ZV_RUN(StopMusicOnHold, c.ch)},
    {"MessageText", ZV_RUN(MessageText, c.ch, c.S("Caller"), c.S("Callee"), c.S("Content"))},
    {"StartConference", ZV_RUN(StartConference, c.N("Conf"))},
    {"StopConference", ZV_RUN(StopConference, c.N("Conf"))},
    {"SetChanInConference", ZV_RUN(SetChanInConference, c.N("Conf"), c.ch, c.N("Add"))},
    {"Redirect", ZV_RUN(Redirect, c.ch, c.S("Callee"), c.S("RespCode"), c.S("RespText"))},
    {"ClearToneList", ZV_RUN(ClearToneList, c.ch)},
    {"AddTone", ZV_RUN(AddTone, c.ch, c.N("Freq"), c.maxTime)},
    {"StartToneDetection", ZV_RUN(StartToneDetection, c.ch)},
    {"StopToneDetection", ZV_RUN(StopToneDetection, c.ch)},
    {"PlayAndRecordVideo", ZV_RUN(PlayAndRecordVideo, c.ch, c.S("IN"), c.S("OUT"))},
    {"StopVideo", ZV_RUN(StopVideo, c.ch, c.N("FLAG"))},
};

#undef ZV_RUN

}  // namespace

void ZV_NET_SetExecutors(const ZVNetCmdExecutors* table)
{
    ExecutorTable& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The whole table is replaced under the lock, so a reader never sees a mix of old and new
    // entries. Copies handed out earlier keep their old entries.
    t.table = table ? *table : ZVNetCmdExecutors{};
}

ZVNetCmdExecutors ZV_NET_GetExecutors()
{
    ExecutorTable& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The copy is made before the lock is released, and the caller can then use it without
    // locking.
    return t.table;
}

namespace ZVNetCmd {

// True means that the line was not empty, not that a command ran; a caller that must tell them
// apart has to look at the keyword. For an empty line the keyword is left untouched.
bool RunServerLine(const char* line, const ZVNetCmdExecutors& table, std::string* keyword)
{
    if (!line || !*line)
        return false;
    ItemMap items;
    // Has to come before ParseLine, which writes into the same map; filled afterwards, the
    // defaults could replace values given on the line.
    FillServerDefaults(items);
    std::string word = ParseLine(line, items);
    // Set before the search, so the caller also learns a word that matches no row.
    if (keyword)
        *keyword = word;
    Cmd c{items,
          table,
          ToInt(Item(items, "CH")),
          ToInt(Item(items, "MaxDigit")),
          ToInt(Item(items, "MaxTime")),
          ToInt(Item(items, "Begin")),
          ToInt(Item(items, "End")),
          ToInt(Item(items, "CH1")),
          ToInt(Item(items, "CH2")),
          ToInt(Item(items, "Random"))};
    for (const Keyword& k : kKeywords) {
        // The whole word must match, so "makeex" finds MakeEx and is not caught by the earlier
        // Make row.
        if (strcasecmp(word.c_str(), k.name) == 0) {
            k.run(c);
            break;
        }
    }
    return true;
}

}  // namespace ZVNetCmd
