// A SIP message as the whole system holds it: numbered elements, each with up to 20 text values,
// plus the source and destination addresses. The parser fills one from received text, the writer
// turns one into text, and everything in between reads and writes elements by number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZVPtArray.h"
#include "ZVSIPElements.h"
#include "ZVString.h"

struct ZVSIPEvent;

// How the text handed to sip_msg::Parse was framed: one datagram (a missing Content-Length means
// the body is the rest of it) or a piece of a byte stream (a missing Content-Length means no body).
enum : int {
    ZV_SIP_FRAMING_DATAGRAM = 1,
    ZV_SIP_FRAMING_STREAM = 2,
};

// One element: a number and its values. An empty text means there is no value at that index.
// The values are held in an array sized by the highest index the element was given (most
// elements have one value): a stored message costs what it holds, not twenty values an element.
class sip_ie {
public:
    explicit sip_ie(uint32_t t) : type(t) {}
    virtual ~sip_ie()
    {
        if (values != &first)
            delete[] values;
    }
    sip_ie(const sip_ie&) = delete;
    sip_ie& operator=(const sip_ie&) = delete;

    // Values before the first empty one.
    int CountValues() const;
    // A value is present when its text has a first character; no need to measure it.
    bool HasValue(int index) const
    {
        return (unsigned)index < (unsigned)slots && values[index].c_str()[0] != '\0';
    }
    // The value at index; "" when there is none or the index is outside 0..19.
    const char* GetValue(int index) const
    {
        return (unsigned)index < (unsigned)slots ? values[index].c_str() : "";
    }
    bool IsEmpty() const;
    // Empties every value, keeping the small text blocks for the next use of the element.
    void Recycle();
    // Makes room for the value at index (0..19); false when memory fails.
    bool Reach(int index) { return index < slots || Grow(index); }
    int Slots() const { return slots; }

    uint32_t type;
    // Write values through sip_msg only: it notes in `assigned` which of them may hold text, so
    // that Recycle visits those alone. values holds `slots` strings: the element's own first one
    // while it has room for one value (the usual case: no second block, no second cache line).
    ZVAPI::CString* values = &first;
    uint32_t assigned = 0;  // bit i: values[i] was assigned since the last Recycle

    // Gives the element exactly the room the values up to index need (one for -1), dropping
    // the values beyond; false when memory fails.
    bool Fit(int index);

private:
    static int SlotsFor(int index);
    bool Grow(int index);
    bool Resize(int n);
    uint8_t slots = 1;
    ZVAPI::CString first;
};

class sip_msg {
public:
    sip_msg();
    // With room for elementSlots elements at first (a copy sized to its source); at least one.
    explicit sip_msg(int elementSlots);
    virtual ~sip_msg();
    sip_msg(const sip_msg&) = delete;
    sip_msg& operator=(const sip_msg&) = delete;

    // Element operations; results as ZVSIPElements.h gives them. Texts are trimmed of blanks at both
    // ends. "Present" means the element exists and holds a non-empty value at the index.
    int AddIE(uint32_t type, int index, const char* text);
    // AddIE of a text given by its length (it needs no terminator).
    int AddIEText(uint32_t type, int index, const char* text, size_t length);
    // Index 0 removes the whole element; any other index empties that one value.
    int RemoveIE(uint32_t type, int index);
    // Replaces a present value; never creates one.
    int SetIE(uint32_t type, int index, const char* text);
    // SetIE when present, else AddIE.
    int PutIE(uint32_t type, int index, const char* text);
    // Copies the value with its terminator into buffer when it is shorter than *size; otherwise
    // writes the needed size (length + 1) into *size and gives ZV_SIP_ERR_BUFFER_TOO_SMALL.
    int GetIE(uint32_t type, int index, char* buffer, int* size) const;
    // The value, or "" when not present: for readers inside the stack that need no copy.
    const char* GetIEValue(uint32_t type, int index = 0) const;
    // The value, or null when not present.
    const char* FindIEValue(uint32_t type, int index = 0) const;
    int CountIEValues(uint32_t type) const;
    bool HasIEValue(uint32_t type, int index) const;
    sip_ie* FindIE(uint32_t type) const;
    sip_ie* GetIEAt(int position) const
    {
        if (position < 0 || position >= elements.GetCount())
            return nullptr;
        return static_cast<sip_ie*>(elements.ItemAt(position));
    }
    int GetIECount() const { return elements.GetCount(); }
    // Empties the values from index on (the whole element from 0), so that no value behind them
    // surfaces again when an earlier index is filled later.
    void TruncateIE(uint32_t type, int from);

    // Copies one value of the source; false when the source has none or it cannot be stored.
    bool CopyIEFrom(const sip_msg& source, uint32_t type, int index);
    // Takes over the source's Via set (the eight Via elements, index by index) and drops every Via
    // of this message beyond the source's count.
    void CopyViaSet(const sip_msg& source);
    // Makes this message an exact copy of the source: every value at its own index, and the
    // addresses. ZV_SIP_OK, or ZV_SIP_ERR_NO_MEMORY (the message is then cleared).
    int Copy(const sip_msg& source);
    // Exchanges the contents (elements, addresses, and the elements kept for reuse) with other's,
    // copying nothing: a message handed on whole. Neither may be in the middle of a parse.
    void Swap(sip_msg& other);
    void Clear();
    void SetAddresses(uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort);

    // Method code | ZV_SIP_KIND_REQUEST for a request, status | ZV_SIP_KIND_RESPONSE for a
    // response (status 0 when the code is not three digits), 0 otherwise.
    uint32_t GetKind() const;
    int GetMethod() const;
    int GetStatusCode() const;
    bool IsRequest() const { return (GetKind() & ZV_SIP_KIND_REQUEST) != 0; }
    bool IsResponse() const { return (GetKind() & ZV_SIP_KIND_RESPONSE) != 0; }
    bool IsInvite() const { return GetMethod() == ZV_SIP_METHOD_INVITE; }
    bool IsRegister() const { return GetMethod() == ZV_SIP_METHOD_REGISTER; }
    bool IsCancel() const { return GetMethod() == ZV_SIP_METHOD_CANCEL; }
    bool IsBye() const { return GetMethod() == ZV_SIP_METHOD_BYE; }
    bool IsAck() const { return GetMethod() == ZV_SIP_METHOD_ACK; }
    bool IsOptions() const { return GetMethod() == ZV_SIP_METHOD_OPTIONS; }
    bool IsSubscribe() const { return GetMethod() == ZV_SIP_METHOD_SUBSCRIBE; }
    bool IsNotify() const { return GetMethod() == ZV_SIP_METHOD_NOTIFY; }
    bool IsMessage() const { return GetMethod() == ZV_SIP_METHOD_MESSAGE; }
    bool IsInfo() const { return GetMethod() == ZV_SIP_METHOD_INFO; }
    bool IsTrying() const { return GetStatusCode() == 100; }
    bool IsProvisional() const { return InStatusClass(100); }
    bool IsSuccess() const { return InStatusClass(200); }
    bool IsRedirect() const { return InStatusClass(300); }
    bool IsClientError() const { return InStatusClass(400); }
    bool IsServerError() const { return InStatusClass(500); }
    bool IsGlobalFailure() const { return InStatusClass(600); }

    // One message out of a NUL-terminated text that may hold several (ZVSIPParser.cpp): clears the
    // message, fills it, sets the event's kind and code (request, response, non-SIP text; a
    // refused message is logged, left empty and zeroes the whole record) and returns where the next
    // message starts, always past text (an empty text gives text + 1; a null text gives null). The
    // text is read, never written; it ends at its first NUL. event may be null.
    // tooLong given: a request refused because a header holds more than its elements can (a value
    // too long, too many entries) sets it to that header's name ("Via", "Route", "Record-Route",
    // "Request-URI") and keeps what was read of the request, so that it can be answered; the event
    // still reports nothing.
    const char* Parse(const char* text, ZVSIPEvent* event, int framing = ZV_SIP_FRAMING_DATAGRAM,
                      const char** tooLong = nullptr);

    // The SIP text of the message (ZVSIPWriter.cpp): 0, or -1 when the start line is incomplete or
    // a value would put a line break onto the wire (out must not be sent then). Digest values the
    // writer makes up (cnonce, nc, response) are stored back into the message.
    int Encode(ZVAPI::CString& out);
    // The same into a standard string, written whole (Encode's copy ends at a NUL that a body may
    // hold): the send path queues and keeps it without copying it again.
    int EncodeTo(std::string& out);
    // The SDP body of the SDP elements (ZVSDPLines.cpp): 0 with out replaced, or -1 with out
    // unchanged when a required element is missing or a value holds a line break.
    int EncodeSDP(ZVAPI::CString& out) const;
    // One line of a received SDP body (without its line end) into SDP elements. mediaKind is the
    // parser's per-body state: set it to 0 before the first line and never read it.
    int ParseSDPLine(const char* line, int& mediaKind);
    // The same for a line given by its length (it needs no terminator).
    int ParseSDPLine(std::string_view line, int& mediaKind);

    CPtArray elements;  // owned sip_ie pointers, ascending by type, at most one per type
private:
    // Elements of earlier contents that Clear kept for reuse: a message parsed into again and
    // again (the stack's current message) then allocates almost nothing.
    std::vector<sip_ie*> spare;
    // Position of the element Locate found last (a guess, checked before use).
    mutable int hint = 0;
    // The type of every element by position, so that a search reads one small array; kept while
    // the message has at most kTypeSlots elements (typesValid), rebuilt by Clear. The array grows
    // with the elements (typeCap entries): a stored message pays for what it holds.
    static constexpr int kTypeSlots = 256;
    bool typesValid = true;
    int typeCap = 0;
    std::unique_ptr<uint32_t[]> types;
    // Room for n types; false when memory fails.
    bool ReserveTypes(int n) { return n <= typeCap || GrowTypes(n); }
    bool GrowTypes(int n);
    void NoteInsert(int pos, uint32_t type);
    void NoteRemove(int pos);
    // While Parse fills the message, new elements go behind the others in the order they come
    // (no shifting for a header that sorts before those already read) and `where` finds them:
    // where[type % kWhereSlots] is the position of the element of that type, authoritative for
    // every type inserted in this mode unless `whereLost` (two types on one slot, a removal).
    // EndArrivalOrder sorts the elements once at the end. Callers never see the mode.
    // `where` is made by the first parse into the message (kWhereSlots entries).
    static constexpr int kWhereSlots = 1024;
    bool arrivalOrder = false;
    bool whereLost = false;
    std::unique_ptr<uint8_t[]> where;
    void BeginArrivalOrder();
    void EndArrivalOrder();
    int LocateArrival(uint32_t type, bool* found) const;

public:
    uint32_t src_ip = 0;  // network byte order
    uint16_t src_port = 0;
    uint32_t dst_ip = 0;  // network byte order
    uint16_t dst_port = 0;
    // The host name a message was sent to while its address was still being looked up (dst_ip
    // then 0): a retransmission takes the address from the kept answer.
    std::string dst_name;

private:
    bool InStatusClass(int base) const
    {
        int code = GetStatusCode();
        return code >= base && code < base + 100;
    }
    // Position of the element of type, or of the first greater one (*found false).
    int Locate(uint32_t type, bool* found) const;
    int StoreValue(uint32_t type, int index, const char* text, bool mayCreate);
    // The same with the element's place already found (Locate).
    int StoreAt(uint32_t type, int index, std::string_view text, bool mayCreate, int pos, bool found);
    // Logs and gives false when a text of length is longer than the element allows.
    static bool ValueFits(uint32_t type, int index, size_t length);
    sip_ie* InsertNewIE(uint32_t type, int pos);
    sip_ie* InsertNewIESlow(uint32_t type, int pos);
    void NoteArrival(uint32_t type, int pos);
    int WriteValue(sip_ie* ie, int index, std::string_view text, int pos);
    int WriteValueSlow(sip_ie* ie, int index, std::string_view text, int pos);
    void DeleteAt(int position);
    // A new empty element of type: a recycled one when there is any.
    sip_ie* NewIE(uint32_t type);
    // Empties one value, never its neighbours; an element left without values goes.
    void ClearValue(uint32_t type, int index);
};

// Every thread keeps the elements of its freed messages (a few thousand at most) for its next
// ones. After a flood those elements lie among the freed records and keep their heap pages in
// use: this deletes the calling thread's, and every other thread deletes its own at its next
// message. The number deleted here.
size_t sip_TrimElementCaches();
// Elements the calling thread keeps for reuse.
size_t sip_CachedElementCount();
