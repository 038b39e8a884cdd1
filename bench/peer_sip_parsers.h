/* The peer SIP parsers the parser benchmark sets beside ours, each in a C file of its own (their
 * headers clash with each other and with our message model). Each parse reads one whole message
 * and frees what it built; 0 when the message was read with its Call-ID, -1 otherwise. */
#ifndef PEER_SIP_PARSERS_H
#define PEER_SIP_PARSERS_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libre: sip_msg_decode over a buffer made once per text. */
void* peer_libre_prepare(const char* text, size_t length);
int peer_libre_parse(void* prepared);
void peer_libre_release(void* prepared);

/* sofia-sip: msg_make with the default SIP message class. */
int peer_sofia_parse(const char* text, size_t length);

#ifdef __cplusplus
}
#endif
#endif
