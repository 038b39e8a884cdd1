#include "ZVAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace {

bool SystemResolver(const char* name, uint32_t* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            if (address)
                *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

std::atomic<ZVHostResolver> g_resolver{&SystemResolver};

void CutAt(char* text, const char* marker)
{
    char* p = strstr(text, marker);
    if (p)
        *p = '\0';
}

void CutAtChar(char* text, char c)
{
    char* p = strchr(text, c);
    if (p)
        *p = '\0';
}

}  // namespace

ZVHostResolver ZVSetHostResolver(ZVHostResolver resolver)
{
    return g_resolver.exchange(resolver ? resolver : &SystemResolver);
}

bool ZVParseIPv4(const char* text, uint32_t* address)
{
    if (!text)
        return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        int digits = 0;
        unsigned n = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            n = n * 10 + (unsigned)(*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        value = value << 8 | n;
    }
    if (*p)
        return false;
    if (address)
        *address = htonl(value);
    return true;
}

bool ZVResolveHostName(const char* name, uint32_t* address)
{
    if (!name || !*name)
        return false;
    if (ZVParseIPv4(name, address))
        return true;
    return g_resolver.load()(name, address);
}

int ZVClassifyHostText(const char* text, int* kind)
{
    if (!text || !kind)
        return 0;
    size_t len = strlen(text);
    if (len <= 6 && !strchr(text, '.'))
        *kind = ZV_HOSTTEXT_USER;
    else if (ZVResolveHostName(text, nullptr))
        *kind = ZV_HOSTTEXT_HOST;
    else
        *kind = ZV_HOSTTEXT_USER;
    return 1;
}

int ZVParseSipAddress(const char* scheme, char* text, char** user, char** host, char** port)
{
    if (!scheme || !text || !user || !host || !port)
        return 0;
    char* empty = text + strlen(text);
    *user = *host = *port = empty;

    CutAtChar(text, '>');
    CutAt(text, "rinstance=");
    CutAt(text, "user=");
    char* at = strchr(text, '@');
    CutAtChar(at ? at : text, ';');

    char* p = text;
    if (char* lt = strchr(p, '<'))
        p = lt + 1;
    if (*scheme) {
        if (char* s = strcasestr(p, scheme))
            p = s + strlen(scheme);
    }

    // A colon in the user part (user:password) is no port separator.
    at = strchr(p, '@');
    if (char* colon = strchr(at ? at : p, ':')) {
        *colon = '\0';
        *port = colon + 1;
        CutAtChar(*port, ';');
    }
    if (at) {
        *at = '\0';
        *user = p;
        *host = at + 1;
        CutAtChar(*host, ';');
        return 1;
    }
    int kind = ZV_HOSTTEXT_USER;
    ZVClassifyHostText(p, &kind);
    if (kind == ZV_HOSTTEXT_HOST)
        *host = p;
    else
        *user = p;
    return 1;
}
