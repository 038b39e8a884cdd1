// Echo mode 1: a line echo canceller in the manner of G.168. An NLMS transversal filter (160 taps,
// 20 ms, by default) models the echo of what was sent; a Geigel detector stops the adaptation
// while the local talker speaks; DC-blocking high-pass filters on both sides keep offsets out of
// the model; and a non-linear processor removes the small residual, but only while the far end
// talks and nobody talks over it, so a quiet local talker is never cut when the far end is silent.
// Nothing here writes to a stream: the canceller runs on every sample of the sound cycle.
#pragma once

#include <cstdint>

enum {
    ZV_ECHO_CAN_USE_ADAPTION = 0x01,  // adapt the filter
    ZV_ECHO_CAN_USE_NLP = 0x02,       // suppress the residual while only the far end talks
    ZV_ECHO_CAN_USE_CLIP = 0x08,      // the suppression clips the residual to silence (else -12 dB)
    ZV_ECHO_CAN_USE_TX_HPF = 0x10,    // DC-block what is sent (echo_can_hpf_tx)
    ZV_ECHO_CAN_USE_RX_HPF = 0x20,    // DC-block what is received
};
constexpr int ZV_ECHO_CAN_DEFAULT_MODE = 0x3B;
constexpr int ZV_ECHO_CAN_MAX_TAPS = 4096;

struct echo_can_state_t;

// len taps, 1..ZV_ECHO_CAN_MAX_TAPS; null (logged) otherwise or when memory runs out.
echo_can_state_t* echo_can_create(int len, int adaption_mode);
void echo_can_free(echo_can_state_t* ec);
// Forgets the echo model and every detector and filter state; keeps length and mode.
void echo_can_flush(echo_can_state_t* ec);
void echo_can_adaption_mode(echo_can_state_t* ec, int adaption_mode);
// The transmitted sample, DC-blocked when the mode says so; pass the result to echo_can_update.
int16_t echo_can_hpf_tx(echo_can_state_t* ec, int16_t tx);
// tx: the transmitted sample (as echo_can_hpf_tx returned it), rx: the received sample that may
// hold its echo. Returns rx with the echo removed.
int16_t echo_can_update(echo_can_state_t* ec, int16_t tx, int16_t rx);

// Read by tests.
struct ZVLineEchoProbe {
    bool doubleTalk;
    bool farActive;
    bool nlpActive;
    int hangover;
};
ZVLineEchoProbe echo_can_probe(const echo_can_state_t* ec);
