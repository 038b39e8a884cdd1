#include "ZVRTPLocalAddresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace ZVRTP {

bool CRTPLocalAddresses::ReadInterfaces(std::vector<uint32_t>& ips)
{
    ips.clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (struct ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            ips.push_back(ntohl(((const sockaddr_in*)a->ifa_addr)->sin_addr.s_addr));
    freeifaddrs(list);
    return true;
}

CRTPLocalAddresses& CRTPLocalAddresses::Process()
{
    static CRTPLocalAddresses list;
    return list;
}

bool CRTPLocalAddresses::FindLocked(uint32_t ip) const
{
    return std::find(m_ips.begin(), m_ips.end(), ip) != m_ips.end();
}

void CRTPLocalAddresses::ReadLocked(uint64_t nowUs)
{
    std::vector<uint32_t> ips;
    // A failed read keeps the last list: the addresses seldom go away, and the next try comes
    // after kMinRereadUs at the earliest.
    if (m_reader(ips))
        m_ips.swap(ips);
    m_readUs = nowUs;
    ++m_reads;
}

bool CRTPLocalAddresses::Contains(uint32_t ip, uint64_t nowUs)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A clock behind the last read (another session's clock) counts as no time gone by.
    const uint64_t age = nowUs > m_readUs ? nowUs - m_readUs : 0;
    if (m_reads == 0 || age >= kMaxAgeUs) {
        ReadLocked(nowUs);
        return FindLocked(ip);
    }
    if (FindLocked(ip))
        return true;
    if (age < kMinRereadUs)
        return false;
    ReadLocked(nowUs);
    return FindLocked(ip);
}

uint64_t CRTPLocalAddresses::Reads() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_reads;
}

}  // namespace ZVRTP
