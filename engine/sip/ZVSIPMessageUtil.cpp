/*
 * Moves element values between SIP messages and serves as the handle-based entry layer over
 * sip_msg. The copy helpers read a source value by type and index and store it through the
 * destination's own PutIE, so the destination decides whether it takes the value. Response
 * building and the Record-Route copy rest on the same element calls. Message handles come from a
 * process-wide pool guarded by one mutex: freeing clears a message and parks it there, and
 * allocating takes a parked one before asking the heap.
 */
#include "ZVSIPMessageUtil.h"

#include <mutex>
#include <new>
#include <vector>

#include "ZVLog.h"

namespace {

// Messages freed through the stack's entry wait here, emptied but with their elements kept, for
// the next one the stack or its user allocates: the event pump makes and frees one for every event,
// and a recycled message copies another without asking the heap for its elements again. Under
// AddressSanitizer every message is the heap's, so that a message used after it was freed is seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPooledMessages = 0;
#else
constexpr size_t kPooledMessages = 32;
#endif

struct MessagePool {
    std::mutex mutex;
    // Owned by the pool and already cleared; used as a stack, so the message freed last is handed
    // out first.
    std::vector<sip_msg*> free;
};

MessagePool& Pool()
{
    // Never destroyed: messages may be freed after static destruction began.
    static MessagePool* pool = new MessagePool();
    return *pool;
}

}  // namespace

int sip_CopyIEEx(const sip_msg* source, sip_msg* destination, uint32_t sourceType, uint32_t destinationType,
                 int sourceIndex, int destinationIndex)
{
    if (!source || !destination)
        return -1;
    if (!source->HasIEValue(sourceType, sourceIndex)) {
        CZVLogInterface::Log(2, "Source msg doesn't have %d element!", (int)sourceType);
        return -1;
    }
    // Straight from the source's value: no intermediate buffer that a long body could overflow.
    if (destination->PutIE(destinationType, destinationIndex, source->GetIEValue(sourceType, sourceIndex)) !=
        ZV_SIP_OK) {
        CZVLogInterface::Log(2, "Destination msg doesn't have %d element!", (int)sourceType);
        return -1;
    }
    return 0;
}

int sip_CopyIE(const sip_msg* source, sip_msg* destination, uint32_t type, int sourceIndex, int destinationIndex)
{
    return sip_CopyIEEx(source, destination, type, type, sourceIndex, destinationIndex);
}

// The index where the source run stops is also where the destination is cut. With three source
// values i ends at 3 and values 3 to 19 of the destination are emptied; with none, i stays 0 and
// the whole element goes.
int sip_CopyIEValues(const sip_msg* source, sip_msg* destination, uint32_t type)
{
    if (!source || !destination)
        return -1;
    int i = 0;
    for (; i < ZV_SIP_IE_MAX_VALUES && source->HasIEValue(type, i); i++)
        destination->PutIE(type, i, source->GetIEValue(type, i));
    destination->TruncateIE(type, i);
    return 0;
}

int sip_CopyViaValues(const sip_msg* source, sip_msg* destination)
{
    if (!source || !destination)
        return -1;
    destination->CopyViaSet(*source);
    return 0;
}

// Merges rather than replaces: destination elements that the source lacks stay, except in the Via
// set. Each index is tested on its own, so a value behind an empty one is copied too.
int sip_CopyAllIEs(const sip_msg* source, sip_msg* destination)
{
    if (!source || !destination)
        return -1;
    for (int p = 0; p < source->GetIECount(); p++) {
        const sip_ie* ie = source->GetIEAt(p);
        // Elements are kept ascending by type, so the first one past the message text ends the
        // walk.
        if (ie->type > ZV_IE_SIP_XML_BODY)
            break;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
            if (ie->HasValue(i))
                destination->PutIE(ie->type, i, ie->GetValue(i));
    }
    // The loop above only overwrites; this step also drops destination Vias beyond the source's
    // count.
    return sip_CopyViaValues(source, destination);
}

int sip_SetAllowList(sip_msg* message)
{
    static const char* const kAllow[] = {"INVITE", "ACK", "CANCEL", "BYE", "REFER",
                                         "NOTIFY", "REGISTER", "OPTIONS", "INFO"};
    if (!message)
        return -1;
    for (int i = 0; i < (int)(sizeof(kAllow) / sizeof(kAllow[0])); i++)
        message->AddIE(ZV_IE_SIP_ALLOW, i, kAllow[i]);
    return 0;
}

// The fixed headers are stored before the Via check, so a -1 for a request without Via still
// leaves them in the response.
int sip_FillResponseHeaders(const sip_msg* request, sip_msg* response, const char* userAgent)
{
    if (!request || !response)
        return -1;
    response->AddIE(ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0");
    response->AddIE(ZV_IE_SIP_USER_AGENT, 0, userAgent && *userAgent ? userAgent : ZV_SIP_DEFAULT_USER_AGENT);
    response->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    if (!request->HasIEValue(ZV_IE_SIP_VIA_ADDRESS, 0))
        return -1;
    static const uint32_t kViaParams[] = {ZV_IE_SIP_VIA_BRANCH, ZV_IE_SIP_VIA_PARAM, ZV_IE_SIP_VIA_RECEIVED,
                                          ZV_IE_SIP_VIA_MADDR,  ZV_IE_SIP_VIA_CID,   ZV_IE_SIP_VIA_ROUTE_TAG};
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++) {
        // Address and protocol are what make a Via entry here, and the first index lacking either
        // ends the loop. With two Vias, indexes 0 and 1 are copied and index 2 breaks out. The
        // parameters below are optional, so their results are ignored.
        if (sip_CopyIE(request, response, ZV_IE_SIP_VIA_ADDRESS, i, i) != 0 ||
            sip_CopyIE(request, response, ZV_IE_SIP_VIA_PROTOCOL, i, i) != 0)
            break;
        for (uint32_t type : kViaParams)
            sip_CopyIE(request, response, type, i, i);
    }
    // Both copies are attempted even when To fails; To's failure is the one reported first.
    int result = sip_CopyIE(request, response, ZV_IE_SIP_TO, 0, 0);
    int from = sip_CopyIE(request, response, ZV_IE_SIP_FROM, 0, 0);
    return result != 0 ? result : from;
}

// Values keep their order and are not reversed for Route. A refused value ends the copy but the
// result is still 0: if the value at index 1 is refused, i stays 1 and the cut leaves only index
// 0, so no older route survives behind the new ones.
int sip_CopyRecordRoute(const sip_msg* source, sip_msg* destination, bool asRoute)
{
    if (!source || !destination)
        return -1;
    uint32_t target = asRoute ? ZV_IE_SIP_ROUTE : ZV_IE_SIP_RECORD_ROUTE;
    int i = 0;
    for (; i < ZV_SIP_IE_MAX_VALUES && source->HasIEValue(ZV_IE_SIP_RECORD_ROUTE, i); i++)
        if (destination->PutIE(target, i, source->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, i)) != ZV_SIP_OK)
            break;
    destination->TruncateIE(target, i);
    return 0;
}

void sip_DumpMessage(const sip_msg* message)
{
    if (!message || message->GetIECount() == 0)
        return;
    CZVLogInterface::Log(4, "========================================");
    for (int p = 0; p < message->GetIECount(); p++) {
        const sip_ie* ie = message->GetIEAt(p);
        if (ie->type > ZV_IE_SIP_XML_BODY)
            break;
        // The mask has a fixed length, so the log does not show how long the password is.
        bool secret = ie->type == ZV_IE_SIP_PROXY_AUTH_RESP_PASSWORD || ie->type == ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
            if (ie->HasValue(i))
                CZVLogInterface::Log(4, "%s [%d]: %s", sip_IEName(ie->type), i, secret ? "********" : ie->GetValue(i));
    }
    CZVLogInterface::Log(4, "========================================");
}

// The caller owns the result and gives it back through ZV_SIP_FreeMessage. A pooled message needs
// no clearing here because it was cleared before it was parked. The lock ends with the block, so
// the heap allocation below runs without it.
int ZV_SIP_AllocMessage(sip_msg** out)
{
    if (!out)
        return -1;
    if (kPooledMessages > 0) {
        MessagePool& pool = Pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.free.empty()) {
            *out = pool.free.back();
            pool.free.pop_back();
            return 0;
        }
    }
    *out = new (std::nothrow) sip_msg();
    return *out ? 0 : -1;
}

// The pointer must not be used after this call, since the same object may be handed to the next
// caller of ZV_SIP_AllocMessage, on any thread.
int ZV_SIP_FreeMessage(sip_msg* message)
{
    if (!message)
        return -1;
    if (kPooledMessages > 0) {
        // Cleared before the lock is taken, so other threads do not wait for that work.
        message->Clear();
        MessagePool& pool = Pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // With 32 messages waiting, the next one freed goes to the heap instead.
        if (pool.free.size() < kPooledMessages) {
            // Growing the vector can throw; the message is then still owned here and falls through
            // to the delete.
            try {
                pool.free.push_back(message);
                return 0;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    delete message;
    return 0;
}

size_t ZV_SIP_TrimMessagePool()
{
    std::vector<sip_msg*> gone;
    {
        MessagePool& pool = Pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // Swapping empties the pool in one short locked step, and the deletes run after the lock
        // is released.
        gone.swap(pool.free);
    }
    for (sip_msg* m : gone)
        delete m;
    // Deleting the messages leaves their pointers in the vector, so its size is still the number
    // deleted.
    return gone.size();
}

int ZV_SIP_AddIE(sip_msg* message, uint32_t type, int index, const char* text)
{
    return message ? message->AddIE(type, index, text) : ZV_SIP_ERR_NULL_HANDLE;
}

int ZV_SIP_RemoveIE(sip_msg* message, uint32_t type, int index)
{
    return message ? message->RemoveIE(type, index) : ZV_SIP_ERR_NULL_HANDLE;
}

int ZV_SIP_SetIE(sip_msg* message, uint32_t type, int index, const char* text)
{
    return message ? message->SetIE(type, index, text) : ZV_SIP_ERR_NULL_HANDLE;
}

// size is both input and output: "INVITE" needs *size of at least 7, and with 6 the call fails and
// writes 7 there.
int ZV_SIP_GetIE(sip_msg* message, uint32_t type, int index, char* buffer, int* size)
{
    return message ? message->GetIE(type, index, buffer, size) : ZV_SIP_ERR_NULL_HANDLE;
}

int ZV_SIP_CopyMessage(sip_msg* destination, const sip_msg* source)
{
    if (!destination || !source)
        return -1;
    // Copy's error code is folded into -1; the destination's former contents are gone in that
    // case, as Copy clears it on failure.
    return destination->Copy(*source) == ZV_SIP_OK ? 0 : -1;
}
