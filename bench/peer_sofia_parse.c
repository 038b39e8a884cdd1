/* sofia-sip's SIP parser for the parser benchmark. */
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include "peer_sip_parsers.h"

int peer_sofia_parse(const char* text, size_t length)
{
    msg_t* msg = msg_make(sip_default_mclass(), 0, text, (ssize_t)length);
    if (!msg)
        return -1;
    sip_t const* sip = sip_object(msg);
    int ok = sip && sip->sip_call_id && !(sip->sip_flags & MSG_FLG_ERROR) ? 0 : -1;
    msg_destroy(msg);
    return ok;
}
