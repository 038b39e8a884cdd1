/*
 * Writes RTCP packets one after another into a caller's buffer and reads received compounds back
 * into a flat record. On the writing side, a report is begun first and its header is rewritten as
 * blocks are added, until an SDES or BYE closes it. On the reading side, CheckCompound walks all
 * the packet headers before anything is stored. The second walk relies on those checked sizes and
 * tests only what lies inside each packet.
 */
#include "ZVRTCPPacket.h"

#include <cstring>

#include "ZVRTPHeader.h"

namespace ZVRTP {

// The names stand in the order of ERTCPCheck and are indexed by it, so a new check value needs its
// name at the same place. Values outside the range give "unknown".
const char* ZVRTCPCheckName(int check)
{
    static const char* const names[] = {"ok", "short", "version", "length", "padding", "count"};
    return check >= 0 && check < ZV_RTCP_CHECK_COUNT ? names[check] : "unknown";
}

namespace {

// lengthBytes must be a multiple of 4 and at least 4, since the field holds the number of 32-bit
// words minus one: 28 bytes give 6. The first byte carries version 2, a clear padding bit and the
// count in its low five bits.
void PutHeader(uint8_t* p, int count, uint8_t type, size_t lengthBytes)
{
    p[0] = (uint8_t)(0x80 | (count & 0x1F));
    p[1] = type;
    ZVRTPPut16(p + 2, (uint16_t)(lengthBytes / 4 - 1));
}

// Extends the sign of a 24-bit value: 0xFFFFFF becomes -1, while 0x7FFFFF stays 8388607.
int32_t Signed24(uint32_t v) { return (v & 0x800000u) ? (int32_t)(v | 0xFF000000u) : (int32_t)v; }

}  // namespace

bool CRTCPWriter::BeginSR(uint32_t ssrc, const CRTCPSenderInfo& info)
{
    if (!Room(28))
        return false;
    uint8_t* p = m_buffer + m_length;
    PutHeader(p, 0, ZV_RTCP_SR, 28);
    ZVRTPPut32(p + 4, ssrc);
    ZVRTPPut32(p + 8, (uint32_t)(info.ntpTimestamp >> 32));
    ZVRTPPut32(p + 12, (uint32_t)info.ntpTimestamp);
    ZVRTPPut32(p + 16, info.rtpTimestamp);
    ZVRTPPut32(p + 20, info.packetCount);
    ZVRTPPut32(p + 24, info.octetCount);
    // Kept as an offset so that AddReportBlock can find this header again and update its count and
    // length.
    m_reportStart = m_length;
    m_reportOpen = true;
    m_length += 28;
    return true;
}

bool CRTCPWriter::BeginRR(uint32_t ssrc)
{
    if (!Room(8))
        return false;
    uint8_t* p = m_buffer + m_length;
    PutHeader(p, 0, ZV_RTCP_RR, 8);
    ZVRTPPut32(p + 4, ssrc);
    m_reportStart = m_length;
    m_reportOpen = true;
    m_length += 8;
    return true;
}

bool CRTCPWriter::AddReportBlock(const CRTCPReportBlock& b)
{
    if (!m_reportOpen || !Room(24))
        return false;
    uint8_t* head = m_buffer + m_reportStart;
    int count = head[0] & 0x1F;
    // The count field has five bits; a 32nd block would wrap it to 0.
    if (count >= 31)
        return false;
    uint8_t* p = m_buffer + m_length;
    ZVRTPPut32(p, b.ssrc);
    // Clamped to what 24 signed bits can hold. Masking alone would turn a large loss into a wrong
    // value, even a negative one: 0x800000 would be read back as -8388608.
    int32_t lost = b.cumulativeLost;
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    else if (lost < -0x800000)
        lost = -0x800000;
    ZVRTPPut32(p + 4, ((uint32_t)b.fractionLost << 24) | ((uint32_t)lost & 0xFFFFFFu));
    ZVRTPPut32(p + 8, b.extendedHighestSeq);
    ZVRTPPut32(p + 12, b.jitter);
    ZVRTPPut32(p + 16, b.lastSR);
    ZVRTPPut32(p + 20, b.delaySinceLastSR);
    m_length += 24;
    // The header is valid again after each block, so the compound can be sent at any point. An SR
    // with one block is 52 bytes, length field 12; the type is taken over from the old header.
    PutHeader(head, count + 1, head[1], m_length - m_reportStart);
    return true;
}

bool CRTCPWriter::AddSDESCname(uint32_t ssrc, const char* cname)
{
    // The item's length field is one byte, so longer text is cut at 255. A null cname gives an
    // empty item.
    size_t n = cname ? strnlen(cname, 255) : 0;
    // header, SSRC, item type and length, text, then at least one zero octet up to a word boundary
    size_t chunk = 4 + 2 + n;
    // The added 1 reserves the ending zero even when the text already fills the word: 5 characters
    // give 16 bytes in total, 6 give 20.
    size_t total = 4 + ((chunk + 1 + 3) & ~(size_t)3);
    if (!Room(total))
        return false;
    uint8_t* p = m_buffer + m_length;
    memset(p, 0, total);
    PutHeader(p, 1, ZV_RTCP_SDES, total);
    ZVRTPPut32(p + 4, ssrc);
    p[8] = 1;  // CNAME
    p[9] = (uint8_t)n;
    if (n)
        memcpy(p + 10, cname, n);
    m_length += total;
    // A block added now would land behind this packet instead of inside the report, so
    // AddReportBlock refuses until the next Begin.
    m_reportOpen = false;
    return true;
}

bool CRTCPWriter::AddBYE(uint32_t ssrc, const char* reason)
{
    size_t n = reason ? strnlen(reason, 255) : 0;
    // The reason takes a length byte plus its text, rounded up to a word: 3 characters give 12
    // bytes in total, 4 give 16. Without a reason, the packet ends after the SSRC.
    size_t total = 8 + (n ? ((1 + n + 3) & ~(size_t)3) : 0);
    if (!Room(total))
        return false;
    uint8_t* p = m_buffer + m_length;
    memset(p, 0, total);
    PutHeader(p, 1, ZV_RTCP_BYE, total);
    ZVRTPPut32(p + 4, ssrc);
    if (n) {
        p[8] = (uint8_t)n;
        memcpy(p + 9, reason, n);
    }
    m_length += total;
    m_reportOpen = false;
    return true;
}

namespace {

// Looks only at headers and padding, and stores nothing. Packets must follow each other without a
// gap and end exactly at length.
int CheckCompound(const uint8_t* data, size_t length)
{
    if (!data || length < 4)
        return ZV_RTCP_CHECK_SHORT;
    size_t offset = 0;
    while (offset < length) {
        if (length - offset < 4)
            return ZV_RTCP_CHECK_LENGTH;
        const uint8_t* p = data + offset;
        if ((p[0] >> 6) != 2)
            return ZV_RTCP_CHECK_VERSION;
        // At least 4 even for a zero length field, so the walk always moves on.
        size_t size = ((size_t)ZVRTPGet16(p + 2) + 1) * 4;
        if (size > length - offset)
            return ZV_RTCP_CHECK_LENGTH;
        if (p[0] & 0x20) {
            // The last byte counts the padding, itself included. Limiting it to size - 4 leaves
            // the header whole, which ZVRTCPParseCompound needs when it subtracts the padding.
            size_t pad = p[size - 1];
            if (offset + size != length || pad == 0 || pad > size - 4)
                return ZV_RTCP_CHECK_PADDING;
        }
        offset += size;
    }
    return ZV_RTCP_CHECK_OK;
}

void ReadReportBlocks(const uint8_t* p, int count, uint32_t reporter, CRTCPCompound& c)
{
    for (int i = 0; i < count; ++i, p += 24) {
        // A full list does not end the loop: the remaining blocks are still counted as overflow.
        // The caller has already checked that count blocks fit in the packet.
        if (c.reportCount >= CRTCPCompound::kMaxReports) {
            ++c.overflowCount;
            continue;
        }
        CRTCPCompound::Report& r = c.reports[c.reportCount++];
        r.reporter = reporter;
        r.block.ssrc = ZVRTPGet32(p);
        uint32_t w = ZVRTPGet32(p + 4);
        r.block.fractionLost = (uint8_t)(w >> 24);
        r.block.cumulativeLost = Signed24(w & 0xFFFFFFu);
        r.block.extendedHighestSeq = ZVRTPGet32(p + 8);
        r.block.jitter = ZVRTPGet32(p + 12);
        r.block.lastSR = ZVRTPGet32(p + 16);
        r.block.delaySinceLastSR = ZVRTPGet32(p + 20);
    }
}

// SDES chunks: SSRC, items until a zero type, then padding to the next word.
int ReadSDES(const uint8_t* p, size_t size, int count, CRTCPCompound& c)
{
    // p points to the packet header, so offsets count from there and stay aligned with the
    // packet's words.
    size_t offset = 4;
    for (int chunk = 0; chunk < count; ++chunk) {
        if (size - offset < 4)
            return ZV_RTCP_CHECK_COUNT_FIELD;
        uint32_t ssrc = ZVRTPGet32(p + offset);
        offset += 4;
        for (;;) {
            if (offset >= size)
                return ZV_RTCP_CHECK_LENGTH;
            uint8_t type = p[offset];
            if (type == 0) {
                // Moves past the zero to the next word boundary: a zero at 13 leads to 16, one at
                // 16 leads to 20.
                offset = (offset + 4) & ~(size_t)3;
                break;
            }
            if (size - offset < 2)
                return ZV_RTCP_CHECK_LENGTH;
            size_t n = p[offset + 1];
            if (n > size - offset - 2)
                return ZV_RTCP_CHECK_LENGTH;
            if (type == 1) {
                if (c.cnameCount < CRTCPCompound::kMaxCnames) {
                    CRTCPCompound::Cname& cn = c.cnames[c.cnameCount++];
                    cn.ssrc = ssrc;
                    memcpy(cn.text, p + offset + 2, n);
                    cn.text[n] = '\0';
                } else {
                    ++c.overflowCount;
                }
            }
            offset += 2 + n;
        }
        // With padding removed, size need not be a multiple of 4, so the rounding can step past
        // it: size 14 with a zero at 13 gives 16. The next chunk's size - offset would then wrap
        // around.
        if (offset > size)
            return ZV_RTCP_CHECK_LENGTH;
    }
    return ZV_RTCP_CHECK_OK;
}

}  // namespace

// A refusal by CheckCompound leaves c as it was. One found later, inside a packet, leaves c with
// the entries read up to then.
int ZVRTCPParseCompound(const uint8_t* data, size_t length, CRTCPCompound& c)
{
    int check = CheckCompound(data, length);
    if (check != ZV_RTCP_CHECK_OK)
        return check;
    // Only the counters are reset; the arrays keep old entries, so an entry is valid only below
    // its counter.
    c.senderInfoCount = c.receiverReportCount = c.reportCount = c.cnameCount = 0;
    c.byeCount = c.appCount = c.otherCount = c.packetCount = c.overflowCount = 0;
    c.receiverReportSsrc = 0;

    size_t offset = 0;
    while (offset < length) {
        const uint8_t* p = data + offset;
        size_t size = ((size_t)ZVRTPGet16(p + 2) + 1) * 4;
        size_t body = size;
        if (p[0] & 0x20)
            body -= p[size - 1];
        int count = p[0] & 0x1F;
        ++c.packetCount;
        switch (p[1]) {
        case ZV_RTCP_SR: {
            // The size test comes first because body - 28 is unsigned and would wrap. Bytes left
            // over after the blocks are accepted: a body of 80 holds two blocks and 4 spare bytes.
            if (body < 28 || (body - 28) / 24 < (size_t)count)
                return ZV_RTCP_CHECK_COUNT_FIELD;
            uint32_t ssrc = ZVRTPGet32(p + 4);
            if (c.senderInfoCount < CRTCPCompound::kMaxSenderInfos) {
                CRTCPCompound::SenderInfo& s = c.senderInfos[c.senderInfoCount++];
                s.ssrc = ssrc;
                s.info.ntpTimestamp = ((uint64_t)ZVRTPGet32(p + 8) << 32) | ZVRTPGet32(p + 12);
                s.info.rtpTimestamp = ZVRTPGet32(p + 16);
                s.info.packetCount = ZVRTPGet32(p + 20);
                s.info.octetCount = ZVRTPGet32(p + 24);
            } else {
                ++c.overflowCount;
            }
            // The blocks are read even when the sender info found no room.
            ReadReportBlocks(p + 28, count, ssrc, c);
            break;
        }
        case ZV_RTCP_RR: {
            if (body < 8 || (body - 8) / 24 < (size_t)count)
                return ZV_RTCP_CHECK_COUNT_FIELD;
            uint32_t ssrc = ZVRTPGet32(p + 4);
            if (c.receiverReportCount++ == 0)
                c.receiverReportSsrc = ssrc;
            ReadReportBlocks(p + 8, count, ssrc, c);
            break;
        }
        case ZV_RTCP_SDES: {
            int r = ReadSDES(p, body, count, c);
            if (r != ZV_RTCP_CHECK_OK)
                return r;
            break;
        }
        case ZV_RTCP_BYE: {
            // body is at least 4 here, since the padding check spares the header. Bytes after the
            // sources, such as a reason text, are not read.
            if ((body - 4) / 4 < (size_t)count)
                return ZV_RTCP_CHECK_COUNT_FIELD;
            for (int i = 0; i < count; ++i) {
                if (c.byeCount < CRTCPCompound::kMaxByes)
                    c.byes[c.byeCount++] = ZVRTPGet32(p + 4 + 4 * i);
                else
                    ++c.overflowCount;
            }
            break;
        }
        case ZV_RTCP_APP:
            ++c.appCount;
            break;
        default:
            ++c.otherCount;
            break;
        }
        offset += size;
    }
    return ZV_RTCP_CHECK_OK;
}

}  // namespace ZVRTP
