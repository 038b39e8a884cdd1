// Event lines of the command protocol: one writer per kind of event, each formatting its line and
// handing it to ZV_EVT_Broadcast, which passes it to the command server for every connection whose
// channel range holds the line's channel.
#pragma once
#include <cstddef>

#include "zvtypes.h"

// Receiver of broadcast lines (the command server registers itself; tests register a capturing
// one). Called on the writer's thread, possibly under a channel mutex: it must not block.
typedef void (*ZVEventLineReceiver)(void* context, int channel, const char* line);
void ZV_EVT_SetReceiver(ZVEventLineReceiver receiver, void* context);
// Registers the receiver only when none is registered; false otherwise.
bool ZV_EVT_SetReceiverIfNone(ZVEventLineReceiver receiver, void* context);
// Unregisters the receiver when it is the one registered. When it returns, no call of it is
// under way.
void ZV_EVT_ClearReceiver(ZVEventLineReceiver receiver, void* context);

// Hands the line to the registered receiver; dropped when there is none.
void ZV_EVT_Broadcast(int channel, const char* line);

// Sends held on this thread: the receiver queues the lines this thread broadcasts while a hold is
// open, in their order, and sends them together when the outermost hold closes (one write for
// what one connection queued, not one per line). A pass that may write several lines opens one
// around its work. Holds nest.
void ZV_EVT_HoldSends();
void ZV_EVT_ReleaseSends();
bool ZV_EVT_SendsHeld();
// Closes this thread's outermost hold like ZV_EVT_ReleaseSends, but leaves what it held queued:
// true when lines were held, which the caller then sends with ZV_EVT_SendHeld within a time of
// its own. Until then other threads' lines wait behind them, and any send from another thread, a
// later hold's release or a pass of the receiver's own thread takes them along. Inside an outer
// hold: false, nothing changes.
bool ZV_EVT_ReleaseSendsKeeping();
// Sends whatever closed holds left queued, from any thread.
void ZV_EVT_SendHeld();
class CZVEventSendHold {
public:
    CZVEventSendHold() { ZV_EVT_HoldSends(); }
    ~CZVEventSendHold() { ZV_EVT_ReleaseSends(); }
    CZVEventSendHold(const CZVEventSendHold&) = delete;
    CZVEventSendHold& operator=(const CZVEventSendHold&) = delete;
};
// What the receiver runs when a thread's outermost hold closes after it broadcast lines: it sends
// what it held back. Set for the registered receiver (refused, false, for another); a receiver set
// anew has none. Called under the same lock as the receiver.
typedef void (*ZVEventLineFlush)(void* context);
bool ZV_EVT_SetReceiverFlush(ZVEventLineReceiver receiver, void* context, ZVEventLineFlush flush);

// Copies text into out (size bytes), replacing '|', CR, LF and the other control bytes but tab by
// blanks so that a value can neither forge an item nor a line, nor get its line dropped by the
// reader. A null text gives "".
const char* ZV_EVT_CleanValue(const char* text, char* out, size_t size);

void ZV_EVT_Connected(int ch);
void ZV_EVT_Ringing(int ch);
void ZV_EVT_SessionProgress(int ch);
void ZV_EVT_Dialing(int ch, const char* caller, const char* callee);
void ZV_EVT_Offered(int ch, const char* caller, const char* callee, const char* destAddr, const char* viaAddr,
                    const char* ip, WORD port);
void ZV_EVT_Idle(int ch, int code, const char* description);
void ZV_EVT_Holding(int ch, int status);
void ZV_EVT_Transfering(int ch, const char* callee, const char* callId, const char* from, const char* to);
void ZV_EVT_AudioPlayDone(int dsp, int ch, int reason, const char* digits);
void ZV_EVT_AudioRecordDone(int dsp, int ch, int reason, const char* digits);
void ZV_EVT_AudioStatus(int dsp, int ch, int resource, int status, DWORD bytesDone);
void ZV_EVT_DTMFDone(int ch, int reason, const char* digits);
void ZV_EVT_ToneDetected(int ch, int frequency);
void ZV_EVT_DTMFKeyDown(int ch, int key, DWORD ticks);
void ZV_EVT_DTMFKeyUp(int ch, int key, DWORD ticks);
void ZV_EVT_FaxDone(int ch, int pages, int error, BYTE remoteFax, const char* faxId);
void ZV_EVT_FaxStatus(int ch, int status);
void ZV_EVT_Error(int ch, int reason);
void ZV_EVT_RegStatus(int ch, int status, int regTime);
void ZV_EVT_SubscribeStatus(int ch, int status, int regTime);
void ZV_EVT_NotifySMS(const char* messagesWaiting, const char* messageAccount, const char* voiceMessages);
void ZV_EVT_MessageTextDelivered(int ch, int code, const char* text);
void ZV_EVT_DXAudioStatus(int ch, int status, const char* file);
// The answers of the status commands: "Status CH %d|In %d" for one channel, and
// "Status Begin 0|End %d" (addressed to channel -1) for the whole range.
void ZV_EVT_Status(int ch, int status);
void ZV_EVT_StatusRange(int end);
