// Messages the writer and SDP tests build from element lists.
#pragma once
#include <initializer_list>
#include <string>

#include "ZVSIPMessage.h"

// Turns short tables of message elements into a sip_msg, and pairs three such tables with the wire
// text that belongs to them. A row goes through FillMessage into AddIE, and EncodeText then asks
// the message to write itself as a string. The expected texts are written out by hand and not
// computed from the tables, so a table and its text must be changed together. Nothing here clears
// a message, so filling one twice adds to what it already holds.
struct TestIE {
    uint32_t type;
    int index;
    const char* value;
};

// Rows are added in list order. The index tells repeated elements of one type apart, so a second
// value of the same type needs the next index, as the Allow rows 0 to 3 below show.
inline void FillMessage(sip_msg& m, std::initializer_list<TestIE> ies)
{
    for (const TestIE& ie : ies)
        m.AddIE(ie.type, ie.index, ie.value);
}

// The text comes back whatever Encode returned. A test that cares about the return code passes
// result; with the default null the code is dropped.
inline std::string EncodeText(sip_msg& m, int* result = nullptr)
{
    ZVAPI::CString out;
    int r = m.Encode(out);
    if (result)
        *result = r;
    // The characters are copied into the returned std::string before the local CString is
    // destroyed, so the caller holds its own text.
    return out.c_str();
}

// The SDP of a typical audio offer: three codecs, telephone events, a ptime.
inline void FillAudioOffer(sip_msg& m)
{
    // The rtpmap type carries the other attribute lines too: fmtp, ptime and sendrecv continue the
    // same index run from 0 to 7. No row holds the payload list of the m= line, so the writer has
    // to derive it from the rtpmap rows.
    FillMessage(m, {
                       {ZV_IE_SDP_VERSION, 0, "0"},
                       {ZV_IE_SDP_OWNER_USERNAME, 0, "-"},
                       {ZV_IE_SDP_OWNER_SESSION_ID, 0, "8000"},
                       {ZV_IE_SDP_OWNER_SESSION_VERSION, 0, "8001"},
                       {ZV_IE_SDP_OWNER_NETWORK_TYPE, 0, "IN"},
                       {ZV_IE_SDP_OWNER_ADDRESS_TYPE, 0, "IP4"},
                       {ZV_IE_SDP_OWNER_ADDRESS, 0, "192.168.1.20"},
                       {ZV_IE_SDP_SESSION_NAME, 0, "call"},
                       {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, 0, "IN"},
                       {ZV_IE_SDP_CONNECTION_ADDRESS_TYPE, 0, "IP4"},
                       {ZV_IE_SDP_CONNECTION_ADDRESS, 0, "192.168.1.20"},
                       {ZV_IE_SDP_TIMESTAMP_START, 0, "0"},
                       {ZV_IE_SDP_TIMESTAMP_STOP, 0, "0"},
                       {ZV_IE_SDP_MEDIA_TYPE, 0, "audio"},
                       {ZV_IE_SDP_MEDIA_PORT, 0, "16400"},
                       {ZV_IE_SDP_MEDIA_TRANSPORT, 0, "RTP/AVP"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 0, "rtpmap:0 PCMU/8000"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 1, "rtpmap:8 PCMA/8000"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 2, "rtpmap:18 G729/8000"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 3, "fmtp:18 annexb=no"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 4, "rtpmap:101 telephone-event/8000"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 5, "fmtp:101 0-15"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 6, "ptime:20"},
                       {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 7, "sendrecv"},
                   });
}

// Goes with FillAudioOffer. The m= line lists 0 8 18 101, one number for each rtpmap row in row
// order; the fmtp rows for 18 and 101 do not add their numbers again.
inline const char* kAudioOfferText =
    "v=0\r\n"
    "o=- 8000 8001 IN IP4 192.168.1.20\r\n"
    "s=call\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 16400 RTP/AVP 0 8 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// A typical outgoing INVITE without its body.
inline void FillInviteHeaders(sip_msg& m)
{
    // Some values are bare and others carry their own name. The branch and the tag are given
    // without "branch=" and "tag=", which the writer adds, while the Via parameter "rport" goes
    // out just as it stands.
    FillMessage(m, {
                       {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE"},
                       {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:1002@pbx.example.net"},
                       {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                       {ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP"},
                       {ZV_IE_SIP_VIA_ADDRESS, 0, "192.168.1.20:7720"},
                       {ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK5f1c8a"},
                       {ZV_IE_SIP_VIA_PARAM, 0, "rport"},
                       {ZV_IE_SIP_TO, 0, "<sip:1002@pbx.example.net>"},
                       {ZV_IE_SIP_FROM, 0, "\"Front Door\" <sip:1001@pbx.example.net>"},
                       {ZV_IE_SIP_FROM_TAG, 0, "a73kszlfl"},
                       {ZV_IE_SIP_CALLID, 0, "3848276298220188511@192.168.1.20"},
                       {ZV_IE_SIP_CONTACT, 0, "<sip:1001@192.168.1.20:7720>"},
                       {ZV_IE_SIP_MAX_FORWARDS, 0, "70"},
                       {ZV_IE_SIP_USER_AGENT, 0, "Quorvel 1.0"},
                       {ZV_IE_SIP_ALLOW, 0, "INVITE"},
                       {ZV_IE_SIP_ALLOW, 1, "ACK"},
                       {ZV_IE_SIP_ALLOW, 2, "CANCEL"},
                       {ZV_IE_SIP_ALLOW, 3, "BYE"},
                       {ZV_IE_SIP_CSEQ_NUMBER, 0, "1"},
                       {ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE"},
                   });
}

// Four Allow rows become one line joined with commas, and the CSeq number and method share a line.
// The text ends after the last header, with no empty line and no Content-Length.
inline const char* kInviteHeadersText =
    "INVITE sip:1002@pbx.example.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:7720;branch=z9hG4bK5f1c8a;rport\r\n"
    "To: <sip:1002@pbx.example.net>\r\n"
    "From: \"Front Door\" <sip:1001@pbx.example.net>;tag=a73kszlfl\r\n"
    "Call-ID: 3848276298220188511@192.168.1.20\r\n"
    "Contact: <sip:1001@192.168.1.20:7720>\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: Quorvel 1.0\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE\r\n"
    "CSeq: 1 INVITE\r\n";

// The 200 that answers it, without a body.
inline void Fill200Headers(sip_msg& m)
{
    // Via branch, From tag, Call-ID and CSeq repeat the INVITE's values, as a response must to
    // match its request. The To tag is new, and the response line rows replace the request line
    // rows.
    FillMessage(m, {
                       {ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0"},
                       {ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "200"},
                       {ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK"},
                       {ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP"},
                       {ZV_IE_SIP_VIA_ADDRESS, 0, "192.168.1.20:7720"},
                       {ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK5f1c8a"},
                       {ZV_IE_SIP_VIA_PARAM, 0, "rport=7720"},
                       {ZV_IE_SIP_VIA_RECEIVED, 0, "received=203.0.113.9"},
                       {ZV_IE_SIP_TO, 0, "<sip:1002@pbx.example.net>"},
                       {ZV_IE_SIP_TO_TAG, 0, "8321234356"},
                       {ZV_IE_SIP_FROM, 0, "\"Front Door\" <sip:1001@pbx.example.net>"},
                       {ZV_IE_SIP_FROM_TAG, 0, "a73kszlfl"},
                       {ZV_IE_SIP_CALLID, 0, "3848276298220188511@192.168.1.20"},
                       {ZV_IE_SIP_CONTACT, 0, "<sip:1002@192.168.1.30:5062>"},
                       {ZV_IE_SIP_MAX_FORWARDS, 0, "70"},
                       {ZV_IE_SIP_USER_AGENT, 0, "VUVUZUVAZA"},
                       {ZV_IE_SIP_CSEQ_NUMBER, 0, "1"},
                       {ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE"},
                   });
}

// The received row already contains "received=", so it is written once and not prefixed again,
// unlike the branch and the two tags.
inline const char* k200HeadersText =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:7720;branch=z9hG4bK5f1c8a;rport=7720;received=203.0.113.9\r\n"
    "To: <sip:1002@pbx.example.net>;tag=8321234356\r\n"
    "From: \"Front Door\" <sip:1001@pbx.example.net>;tag=a73kszlfl\r\n"
    "Call-ID: 3848276298220188511@192.168.1.20\r\n"
    "Contact: <sip:1002@192.168.1.30:5062>\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: VUVUZUVAZA\r\n"
    "CSeq: 1 INVITE\r\n";
