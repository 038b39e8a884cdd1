/*
 * Formats events as text lines and hands them to one registered receiver. Most writers clean their
 * text values and go through Send, while the offered event builds its longer line itself; both end
 * in ZV_EVT_Broadcast, which calls the receiver under the lock that also guards its registration.
 * Holds are counted per thread: broadcasting inside one marks the thread, and closing the
 * outermost hold then runs the receiver's flush. The queueing itself is left to the receiver,
 * which is called at once either way.
 */
#include "ZVEventLines.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVServer.h"
#include "ZVString.h"

namespace {

// The function and its context together identify a registration, so the same function with another
// context counts as a different receiver. All three fields change under the mutex.
struct Receiver {
    std::mutex mutex;
    ZVEventLineReceiver fn = nullptr;
    void* context = nullptr;
    ZVEventLineFlush flush = nullptr;
};

// This thread's open holds, and whether it broadcast a line inside them.
thread_local int t_holdDepth = 0;
// Set by ZV_EVT_Broadcast and cleared when the outermost hold closes, so a hold without lines
// causes no flush.
thread_local bool t_heldLines = false;

Receiver& TheReceiver()
{
    static Receiver r;
    return r;
}

// A line is formatted into at most 1024 bytes. A line cut there still ends with its line feed, so
// that the next line is never glued to it.
void Send(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Send(int channel, const char* format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what it wrote. On a cut the terminator sits at
    // index 1023, so the line feed replaces the last character, at 1022.
    if ((size_t)n >= sizeof(line))
        line[sizeof(line) - 2] = '\n';
    ZV_EVT_Broadcast(channel, line);
}

// Values travel cleaned, each in a buffer of its own.
struct Clean {
    // The limit counts the terminator, so 256 keeps at most 255 characters. A temporary Clean
    // lives until the end of the full expression: its c_str() is good as an argument of Send but
    // must not be kept beyond that statement.
    explicit Clean(const char* text, size_t limit = 1024) { ZV_EVT_CleanValue(text, buf, limit < sizeof(buf) ? limit : sizeof(buf)); }
    char buf[1024];
    const char* c_str() const { return buf; }
};

// Does nothing when there is no server, channel or call control, so the event line still goes out
// in those cases.
void ClearEndReason(int ch)
{
    CZVServer* server = ZVGetServer();
    CZVChannel* channel = server ? server->GetChannelByIndex(ch) : nullptr;
    CZVCallControl* call = channel ? channel->GetCallControl() : nullptr;
    if (call)
        call->ClearEndReason();
}

bool Given(const char* s) { return s && *s; }

// A line built on the stack: its head is cut at 1023 characters and each item at 255, so that the
// longest line still fits.
struct LineBuilder {
    // With a head of 1023, three items of 255, a port item of at most 11 and the line feed, a line
    // reaches at most 1800 characters.
    char text[2048];
    size_t length = 0;
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char item[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(item, sizeof(item), format, ap);
        va_end(ap);
        const size_t n = strnlen(item, sizeof(item));
        // Strictly less, so that a byte is left for the terminator. An item that does not fit is
        // dropped whole.
        if (n < sizeof(text) - length) {
            memcpy(text + length, item, n);
            length += n;
        }
        text[length] = '\0';
    }
};

}  // namespace

void ZV_EVT_SetReceiver(ZVEventLineReceiver receiver, void* context)
{
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.fn = receiver;
    r.context = context;
    // A flush belongs to the receiver it was set for; keeping it would call the old function with
    // the new context.
    r.flush = nullptr;
}

bool ZV_EVT_SetReceiverIfNone(ZVEventLineReceiver receiver, void* context)
{
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fn)
        return false;
    r.fn = receiver;
    r.context = context;
    r.flush = nullptr;
    return true;
}

bool ZV_EVT_SetReceiverFlush(ZVEventLineReceiver receiver, void* context, ZVEventLineFlush flush)
{
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Both must match, so a receiver that has since been replaced cannot attach its flush to its
    // successor.
    if (r.fn != receiver || r.context != context)
        return false;
    r.flush = flush;
    return true;
}

void ZV_EVT_ClearReceiver(ZVEventLineReceiver receiver, void* context)
{
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A receiver that was already replaced leaves the new registration alone. Taking the lock
    // first also waits for a broadcast or flush in progress.
    if (r.fn == receiver && r.context == context) {
        r.fn = nullptr;
        r.context = nullptr;
        r.flush = nullptr;
    }
}

void ZV_EVT_Broadcast(int channel, const char* line)
{
    if (!line)
        return;
    Receiver& r = TheReceiver();
    // Kept during the receiver's call, which serializes lines from all threads. The mutex is not
    // recursive, so a receiver that broadcasts or changes the registration from inside its call
    // would deadlock.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fn) {
        // Marked only when a receiver exists; a dropped line leaves nothing to flush.
        if (t_holdDepth > 0)
            t_heldLines = true;
        r.fn(r.context, channel, line);
    }
}

void ZV_EVT_HoldSends() { t_holdDepth++; }

void ZV_EVT_ReleaseSends()
{
    if (ZV_EVT_ReleaseSendsKeeping())
        ZV_EVT_SendHeld();
}

bool ZV_EVT_SendsHeld() { return t_holdDepth > 0; }

bool ZV_EVT_ReleaseSendsKeeping()
{
    // The order of the tests matters. A release without a hold stops at the first one and leaves
    // the count at 0; with two holds open the count drops from 2 to 1 and the answer is false;
    // only the step from 1 to 0 goes on to ask whether lines were broadcast.
    if (t_holdDepth <= 0 || --t_holdDepth > 0 || !t_heldLines)
        return false;
    t_heldLines = false;
    return true;
}

void ZV_EVT_SendHeld()
{
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Runs under the receiver's lock, so the flush must not broadcast either. Without a flush
    // nothing happens.
    if (r.flush)
        r.flush(r.context);
}

const char* ZV_EVT_CleanValue(const char* text, char* out, size_t size)
{
    if (!out || size == 0)
        return "";
    ZVStrCopyN(out, size, text ? text : "");
    // Other control bytes too: the reader drops a whole line that holds one (tab aside), so one
    // byte of a value would lose the event.
    for (char* p = out; *p; p++) {
        // Unsigned because a plain char may be signed: a UTF-8 byte such as 0xC3 would then be
        // negative, pass as less than 0x20 and be blanked.
        const unsigned char c = (unsigned char)*p;
        if (c == '|' || (c < 0x20 && c != '\t') || c == 0x7F)
            *p = ' ';
    }
    return out;
}

void ZV_EVT_Connected(int ch) { Send(ch, "Connected CH %d\n", ch); }
void ZV_EVT_Ringing(int ch) { Send(ch, "Ringing CH %d\n", ch); }
void ZV_EVT_SessionProgress(int ch) { Send(ch, "SessionProgress CH %d\n", ch); }

void ZV_EVT_Dialing(int ch, const char* caller, const char* callee)
{
    // Done before the line goes out, so a receiver acting on the event does not meet a reason left
    // from earlier.
    ClearEndReason(ch);
    Send(ch, "Dialing CH %d|Caller %s|Callee %s\n", ch, Clean(caller, 256).c_str(), Clean(callee, 256).c_str());
}

void ZV_EVT_Offered(int ch, const char* caller, const char* callee, const char* destAddr, const char* viaAddr,
                    const char* ip, WORD port)
{
    ClearEndReason(ch);
    // No heap block for the line: this runs for every offered call.
    LineBuilder line;
    const int head = snprintf(line.text, 1024, "Offered CH %d|Caller %s|Callee %s", ch, Clean(caller, 256).c_str(),
                              Clean(callee, 256).c_str());
    // snprintf gives the wanted length or a negative error: -1 becomes 0 and 1500 becomes 1023,
    // the most that 1024 bytes can hold besides the terminator.
    line.length = head < 0 ? 0 : head > 1023 ? 1023 : (size_t)head;
    line.text[line.length] = '\0';
    // Each optional item is formatted into 256 bytes, so one item is cut at 255 characters.
    if (destAddr)
        line.Add("|DestAddr %s", Clean(destAddr, 256).c_str());
    // Only null leaves the item out; an empty text still writes its label. The label counts
    // towards the 255 characters, so "|ViaAddr " leaves 246 for the value.
    if (viaAddr)
        line.Add("|ViaAddr %s", Clean(viaAddr, 256).c_str());
    if (ip)
        line.Add("|IP %s", Clean(ip, 256).c_str());
    if (port != 0)
        line.Add("|Port %d", (int)port);
    // Added as an item of its own, so cutting a long value never costs the line its end.
    line.Add("\n");
    ZV_EVT_Broadcast(ch, line.text);
}

void ZV_EVT_Idle(int ch, int code, const char* description)
{
    Send(ch, "Idle CH %d|CODE %d|DESC %s\n", ch, code, Clean(description, 512).c_str());
}

void ZV_EVT_Holding(int ch, int status) { Send(ch, "Holding CH %d|Status %d\n", ch, status); }

void ZV_EVT_Transfering(int ch, const char* callee, const char* callId, const char* from, const char* to)
{
    // Four values of up to 199 characters make 796, which leaves room for the labels in the 1024
    // bytes of Send. At 255 each they would take 1020 and the line would be cut.
    Send(ch, "Transfering CH %d|Callee %s|CallID %s|From %s|To %s\n", ch, Clean(callee, 200).c_str(),
         Clean(callId, 200).c_str(), Clean(from, 200).c_str(), Clean(to, 200).c_str());
}

void ZV_EVT_AudioPlayDone(int dsp, int ch, int reason, const char* digits)
{
    // Null or empty digits drop the whole DTMF item, so a reader cannot count on finding it.
    if (Given(digits))
        Send(ch, "AudioPlayDone DSP %d|CH %d|Reason %d|DTMF %s\n", dsp, ch, reason, Clean(digits, 256).c_str());
    else
        Send(ch, "AudioPlayDone DSP %d|CH %d|Reason %d\n", dsp, ch, reason);
}

void ZV_EVT_AudioRecordDone(int dsp, int ch, int reason, const char* digits)
{
    if (Given(digits))
        Send(ch, "AudioRecordDone DSP %d|CH %d|Reason %d|DTMF %s\n", dsp, ch, reason, Clean(digits, 256).c_str());
    else
        Send(ch, "AudioRecordDone DSP %d|CH %d|Reason %d\n", dsp, ch, reason);
}

void ZV_EVT_AudioStatus(int dsp, int ch, int resource, int status, DWORD bytesDone)
{
    Send(ch, "AudioStatus DSP %d|CH %d|RESOURCE %d|Status %d|BytesDone %u\n", dsp, ch, resource, status, bytesDone);
}

void ZV_EVT_DTMFDone(int ch, int reason, const char* digits)
{
    if (Given(digits))
        Send(ch, "DTMFDone CH %d|Reason %d|DTMF %s\n", ch, reason, Clean(digits, 256).c_str());
    else
        Send(ch, "DTMFDone CH %d|Reason %d\n", ch, reason);
}

void ZV_EVT_ToneDetected(int ch, int frequency) { Send(ch, "ToneDetected CH %d|Freq %d\n", ch, frequency); }

void ZV_EVT_DTMFKeyDown(int ch, int key, DWORD ticks)
{
    // The mask keeps the low byte, so a key that arrives as a negative char prints as 0 to 255: -1
    // gives 255.
    Send(ch, "DTMFKeyDown CH %d|Key %d|Ticks %lu\n", ch, key & 0xFF, (unsigned long)ticks);
}

void ZV_EVT_DTMFKeyUp(int ch, int key, DWORD ticks)
{
    Send(ch, "DTMFKeyUp CH %d|Key %d|Ticks %lu\n", ch, key & 0xFF, (unsigned long)ticks);
}

void ZV_EVT_FaxDone(int ch, int pages, int error, BYTE remoteFax, const char* faxId)
{
    // Any nonzero remoteFax is written as 1.
    if (Given(faxId))
        Send(ch, "FaxDone CH %d|Pages %d|Error %d|RemoteFax %d|FaxID %s\n", ch, pages, error, remoteFax ? 1 : 0,
             Clean(faxId, 256).c_str());
    else
        Send(ch, "FaxDone CH %d|Pages %d|Error %d|RemoteFax %d\n", ch, pages, error, remoteFax ? 1 : 0);
}

void ZV_EVT_FaxStatus(int ch, int status) { Send(ch, "FaxStatus CH %d|Status %d\n", ch, status); }
void ZV_EVT_Error(int ch, int reason) { Send(ch, "Error CH %d|Reason %d\n", ch, reason); }

void ZV_EVT_RegStatus(int ch, int status, int regTime)
{
    // Addressed to channel 0 whatever ch is, so connections are chosen by whether their range
    // holds 0; the channel concerned appears only in the text.
    Send(0, "RegStatus CH %d|Status %d|RegTime %d\n", ch, status, regTime);
}

void ZV_EVT_SubscribeStatus(int ch, int status, int regTime)
{
    Send(0, "SubscribeStatus CH %d|Status %d|RegTime %d\n", ch, status, regTime);
}

void ZV_EVT_NotifySMS(const char* messagesWaiting, const char* messageAccount, const char* voiceMessages)
{
    Send(0, "NotifySMS MsgWaiting %s|MsgAccount %s|VoiceMsg %s\n", Clean(messagesWaiting, 256).c_str(),
         Clean(messageAccount, 256).c_str(), Clean(voiceMessages, 256).c_str());
}

void ZV_EVT_MessageTextDelivered(int ch, int code, const char* text)
{
    // Also addressed to channel 0, with ch only in the text.
    Send(0, "MessageTextDelivered CH %d|Code %d|Txt %s\n", ch, code, Clean(text, 512).c_str());
}

void ZV_EVT_DXAudioStatus(int ch, int status, const char* file)
{
    Send(ch, "DXAudioStatus CH %d|Status %d|File %s\n", ch, status, Clean(file, 512).c_str());
}

void ZV_EVT_Status(int ch, int status) { Send(ch, "Status CH %d|In %d\n", ch, status); }
void ZV_EVT_StatusRange(int end) { Send(-1, "Status Begin 0|End %d\n", end); }
