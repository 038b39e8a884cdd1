/* libre's SIP parser for the parser benchmark. */
/* libre's headers expect the fixed-width types and bool to be declared before them. */
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <re.h>

#include "peer_sip_parsers.h"

void* peer_libre_prepare(const char* text, size_t length)
{
    struct mbuf* mb = mbuf_alloc(length);
    if (!mb)
        return NULL;
    if (mbuf_write_mem(mb, (const uint8_t*)text, length) != 0) {
        mem_deref(mb);
        return NULL;
    }
    return mb;
}

int peer_libre_parse(void* prepared)
{
    struct mbuf* mb = prepared;
    struct sip_msg* msg = NULL;
    mb->pos = 0;  /* the decoder reads from the position on and moves it */
    if (sip_msg_decode(&msg, mb) != 0)
        return -1;
    int ok = msg->callid.l > 0 ? 0 : -1;
    mem_deref(msg);
    return ok;
}

void peer_libre_release(void* prepared) { mem_deref(prepared); }
