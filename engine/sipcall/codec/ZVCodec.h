// The codec entry points of the engine: the SDP format parser, and the two dispatchers between an
// RTP payload of the call's format and a frame of a line coding.
#pragma once
#include "ZVCodecInfo.h"
#include "ZVCodecState.h"
#include "ZVPayloadTable.h"

// Fills info from a payload number and the SDP attribute text that belongs to it (its rtpmap and
// fmtp values). 1 when the format is known and the engine has a codec for it; 0 otherwise, the
// record then being untouched for unknown formats and filled for the unavailable ones (G.723.1
// and iLBC where libavcodec lacks their coders), which callers therefore treat as not offered.
int sdp_ParseCodecFormat(int payload, const char* text, ZVCodecInfo* info);

// One received payload to the target line coding: bytes written to out, 0 when nothing usable
// (unknown format, unhandled coding, a payload of the wrong length or damaged, a missing or
// foreign state, or too small an output; out is then untouched, but for a payload of several iLBC
// frames of which libavcodec refuses one after the first).
int ZVCodec_Decode(const ZVCodecInfo* info, ZVAUDIO::CZVCodecState* state, const BYTE* payload, int n,
                   int target, BYTE* out, int capacity);

// One packet's audio of the source line coding to a payload: bytes written, 0 when there is
// nothing to send (same causes).
int ZVCodec_Encode(int source, const BYTE* audio, int n, const ZVCodecInfo* info, ZVAUDIO::CZVCodecState* state,
                   BYTE* out, int capacity);
