// Result codes, limits and the IPv4 address type shared by the RTP/RTCP library.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ZVRTP {

// Results: 0 or a positive count on success, one of these on failure. The value for a session
// that was never created is the one the engine's callers were written against.
enum : int {
    ZV_RTP_OK = 0,
    ZV_RTP_ERR_NOT_CREATED = -62,
    ZV_RTP_ERR_INVALID_PARAM = -101,
    ZV_RTP_ERR_ODD_PORT = -102,
    ZV_RTP_ERR_PORT_IN_USE = -103,
    ZV_RTP_ERR_SOCKET = -104,
    ZV_RTP_ERR_BAD_ADDRESS = -105,
    ZV_RTP_ERR_TOO_LONG = -106,
    ZV_RTP_ERR_SEND = -107,
    ZV_RTP_ERR_DEST_EXISTS = -108,
    ZV_RTP_ERR_DEST_FULL = -109,
    ZV_RTP_ERR_THREAD = -110,
    ZV_RTP_ERR_ALREADY_CREATED = -111,
    ZV_RTP_ERR_DEST_NOT_FOUND = -112,
};

// Largest datagram the library sends or accepts; larger ones are dropped and counted.
constexpr size_t ZV_RTP_MAX_PACKET = 2048;
constexpr size_t ZV_RTP_HEADER_SIZE = 12;
constexpr size_t ZV_RTP_MAX_DESTINATIONS = 16;
constexpr size_t ZV_RTP_CNAME_SIZE = 256;

// An IPv4 address and port, both in host byte order.
struct CRTPAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const CRTPAddress& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const CRTPAddress& o) const { return !(*this == o); }
};

// Strict dotted quad: four decimal fields 0-255 of one to three digits, nothing else.
bool ZVRTPParseDottedQuad(const char* text, uint32_t& ip);
// Writes "a.b.c.d" into text (at least 16 bytes for the whole address); returns text.
char* ZVRTPFormatAddress(uint32_t ip, char* text, size_t size);

// A sender's address as dotted text, formatted again only when the address changes: a stream's
// packets come from one sender, and each one's hook is handed the text. One reader at a time.
class CRTPAddressText {
public:
    const char* Of(uint32_t ip)
    {
        if (!m_valid || ip != m_ip) {
            ZVRTPFormatAddress(ip, m_text, sizeof(m_text));
            m_ip = ip;
            m_valid = true;
        }
        return m_text;
    }

private:
    uint32_t m_ip = 0;
    bool m_valid = false;
    char m_text[16] = "";
};

}  // namespace ZVRTP
