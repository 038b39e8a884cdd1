// Helpers on whole messages that the builders, the proxy and the stack's entries share: copying
// element values between messages, the standard Allow list, response headers, the route set, the
// log dump, and the stack's entries on message handles.
#pragma once
#include "ZVSIPMessage.h"

// Copies one value (source type and index) into the destination (its type and index). -1 with a
// log line when the source has no such value or the destination refuses it, else 0.
int sip_CopyIEEx(const sip_msg* source, sip_msg* destination, uint32_t sourceType, uint32_t destinationType,
                 int sourceIndex, int destinationIndex);
int sip_CopyIE(const sip_msg* source, sip_msg* destination, uint32_t type, int sourceIndex, int destinationIndex);
// Every source value of the type from index 0 to the first missing one; the destination keeps
// nothing of the type behind them.
int sip_CopyIEValues(const sip_msg* source, sip_msg* destination, uint32_t type);
// The Via set, index-aligned, replacing the destination's.
int sip_CopyViaValues(const sip_msg* source, sip_msg* destination);
// Every value (all 20 indexes) of every element up to the message text (816), then the Via set.
int sip_CopyAllIEs(const sip_msg* source, sip_msg* destination);
// Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, REGISTER, OPTIONS, INFO.
int sip_SetAllowList(sip_msg* message);
// Status line version, User-Agent (userAgent, or the stack's default when null), Max-Forwards 70,
// the request's Via set, To and From (without tags). -1 when the request has no Via, else the
// first failure of To or From, else 0.
int sip_FillResponseHeaders(const sip_msg* request, sip_msg* response, const char* userAgent);
// The source's Record-Route values, in order, into the destination's Record-Route (asRoute false)
// or Route (asRoute true). 0.
int sip_CopyRecordRoute(const sip_msg* source, sip_msg* destination, bool asRoute);
// Every value of every element to the log (level 4), passwords masked.
void sip_DumpMessage(const sip_msg* message);

// The User-Agent of responses built without a stack instance.
constexpr const char* ZV_SIP_DEFAULT_USER_AGENT = "VUVUZUVAZA";

// The stack's entries on message handles.
int ZV_SIP_AllocMessage(sip_msg** out);
int ZV_SIP_FreeMessage(sip_msg* message);
// Deletes the messages waiting for reuse and the elements they keep: made during a flood, they
// would pin the heap's pages among the freed ones once it is over. The number deleted.
size_t ZV_SIP_TrimMessagePool();
int ZV_SIP_AddIE(sip_msg* message, uint32_t type, int index, const char* text);
int ZV_SIP_RemoveIE(sip_msg* message, uint32_t type, int index);
int ZV_SIP_SetIE(sip_msg* message, uint32_t type, int index, const char* text);
int ZV_SIP_GetIE(sip_msg* message, uint32_t type, int index, char* buffer, int* size);
int ZV_SIP_CopyMessage(sip_msg* destination, const sip_msg* source);
