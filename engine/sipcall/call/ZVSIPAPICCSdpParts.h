// What the call's SDP writer and its readers of a peer's SDP share: the SIP settings and codec
// lists they go by (the server's, or the defaults without a server), and the mapping of one
// payload of a peer's media block to a codec record.
#pragma once
#include <cstddef>

#include "ZVCodecInfo.h"
#include "ZVSIPServer.h"

class sip_msg;

// The server's settings, or their defaults when there is no server.
const ZVSIPAPI::ZVSIPServerSettings& ZVSdp_Settings(const ZVSIPAPI::CZVSIPServer* server);

// The preferred audio (video) codec list: the server's kMaxCodecs slots, a negative slot ending
// the list. Without a server, or when the configured list names nothing, the default list.
const int* ZVSdp_PreferredAudio(const ZVSIPAPI::CZVSIPServer* server);
const int* ZVSdp_PreferredVideo(const ZVSIPAPI::CZVSIPServer* server);
// Position of codec in a list, kMaxCodecs when it is not there.
int ZVSdp_PreferredRank(const int* list, int codec);

// Longest text of one payload's rtpmap and fmtp lines handed to the format parser.
constexpr size_t ZV_SDP_PAYLOAD_TEXT_MAX = 1024;

// The payload number of a format-list value: 0 to 127, digits only; -1 otherwise.
int ZVSdp_PayloadNumber(const char* value);
// The rtpmap and fmtp lines of exactly this payload among the attribute values, each followed
// by CR LF, cut at whole lines to the buffer.
void ZVSdp_PayloadText(const sip_msg& m, unsigned attrType, int payload, char* out, size_t size);
// The record of one payload of a media block: its number alone first, then with its own rtpmap
// and fmtp lines. False for formats the engine has no codec for, and for AMR that is not
// octet-aligned (the only packing the engine's AMR speaks).
bool ZVSdp_MapPayload(const sip_msg& m, unsigned attrType, int payload, ZVCodecInfo* record);
// The first payload of the peer's audio block that maps to the codec, with its record.
bool ZVSdp_FindAudioCodec(const sip_msg& m, int codec, ZVCodecInfo* record);
