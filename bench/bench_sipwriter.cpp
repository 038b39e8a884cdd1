// SIP text writer: a typical INVITE with an SDP offer and the 200 that answers it, encoded from
// their elements, beside two references for the same texts: snprintf of every field through one
// format string, and a plain copy of the finished text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ZVSIPMessage.h"
#include "sip_test_messages.h"

namespace {

// The INVITE with its offer and the 200, from the element lists the writer's tests use.
void FillInvite(sip_msg& m)
{
    FillInviteHeaders(m);
    FillAudioOffer(m);
}

// The same INVITE as one format string over the same field values.
int PrintInvite(char* buf, size_t size)
{
    static const char kSdpFormat[] =
        "v=%s\r\no=%s %s %s %s %s %s\r\ns=%s\r\nc=%s %s %s\r\nt=%s %s\r\nm=%s %s %s %s %s %s %s\r\n"
        "a=%s\r\na=%s\r\na=%s\r\na=%s\r\na=%s\r\na=%s\r\na=%s\r\na=%s\r\n";
    char sdp[1024];
    int sdpLen = snprintf(sdp, sizeof(sdp), kSdpFormat, "0", "-", "8000", "8001", "IN", "IP4", "192.168.1.20", "call",
                          "IN", "IP4", "192.168.1.20", "0", "0", "audio", "16400", "RTP/AVP", "0", "8", "18", "101",
                          "rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000", "rtpmap:18 G729/8000", "fmtp:18 annexb=no",
                          "rtpmap:101 telephone-event/8000", "fmtp:101 0-15", "ptime:20", "sendrecv");
    return snprintf(buf, size,
                    "%s %s %s\r\nVia: %s %s;branch=%s;%s\r\nTo: %s\r\nFrom: %s;tag=%s\r\nCall-ID: %s\r\n"
                    "Contact: %s\r\nMax-Forwards: %s\r\nUser-Agent: %s\r\nAllow: %s, %s, %s, %s\r\nCSeq: %s %s\r\n"
                    "Content-Type: %s\r\nContent-Length: %d\r\n\r\n%s",
                    "INVITE", "sip:1002@pbx.example.net", "SIP/2.0", "SIP/2.0/UDP", "192.168.1.20:7720", "z9hG4bK5f1c8a",
                    "rport", "<sip:1002@pbx.example.net>", "\"Front Door\" <sip:1001@pbx.example.net>", "a73kszlfl",
                    "3848276298220188511@192.168.1.20", "<sip:1001@192.168.1.20:7720>", "70", "Quorvel 1.0", "INVITE",
                    "ACK", "CANCEL", "BYE", "1", "INVITE", "application/sdp", sdpLen, sdp);
}

int Print200(char* buf, size_t size)
{
    return snprintf(buf, size,
                    "%s %s %s\r\nVia: %s %s;branch=%s;%s;%s\r\nTo: %s;tag=%s\r\nFrom: %s;tag=%s\r\nCall-ID: %s\r\n"
                    "Contact: %s\r\nMax-Forwards: %s\r\nUser-Agent: %s\r\nCSeq: %s %s\r\nContent-Length: 0\r\n\r\n",
                    "SIP/2.0", "200", "OK", "SIP/2.0/UDP", "192.168.1.20:7720", "z9hG4bK5f1c8a", "rport=7720",
                    "received=203.0.113.9", "<sip:1002@pbx.example.net>", "8321234356",
                    "\"Front Door\" <sip:1001@pbx.example.net>", "a73kszlfl", "3848276298220188511@192.168.1.20",
                    "<sip:1002@192.168.1.30:5062>", "70", "VUVUZUVAZA", "1", "INVITE");
}

void EncodeBench(benchmark::State& state, void (*fill)(sip_msg&), int (*print)(char*, size_t))
{
    sip_msg m;
    fill(m);
    ZVAPI::CString out;
    if (m.Encode(out) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    char ref[4096];
    print(ref, sizeof(ref));
    if (strcmp(ref, out.c_str()) != 0) {
        state.SkipWithError("the reference text differs from the encoded one");
        return;
    }
    for (auto _ : state) {
        m.Encode(out);
        benchmark::DoNotOptimize(out.c_str());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = (double)out.GetLength();
}

void SnprintfBench(benchmark::State& state, int (*print)(char*, size_t))
{
    char buf[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(print(buf, sizeof(buf)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void MemcpyBench(benchmark::State& state, int (*print)(char*, size_t))
{
    char text[4096], buf[4096];
    size_t n = (size_t)print(text, sizeof(text)) + 1;
    for (auto _ : state) {
        memcpy(buf, text, n);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Encode_InviteWithSdp(benchmark::State& state) { EncodeBench(state, FillInvite, PrintInvite); }
void BM_Snprintf_InviteWithSdp(benchmark::State& state) { SnprintfBench(state, PrintInvite); }
void BM_Memcpy_InviteWithSdp(benchmark::State& state) { MemcpyBench(state, PrintInvite); }
void BM_Encode_200OK(benchmark::State& state) { EncodeBench(state, Fill200Headers, Print200); }
void BM_Snprintf_200OK(benchmark::State& state) { SnprintfBench(state, Print200); }
void BM_Memcpy_200OK(benchmark::State& state) { MemcpyBench(state, Print200); }

BENCHMARK(BM_Encode_InviteWithSdp);
BENCHMARK(BM_Snprintf_InviteWithSdp);
BENCHMARK(BM_Memcpy_InviteWithSdp);
BENCHMARK(BM_Encode_200OK);
BENCHMARK(BM_Snprintf_200OK);
BENCHMARK(BM_Memcpy_200OK);

}  // namespace

BENCHMARK_MAIN();
