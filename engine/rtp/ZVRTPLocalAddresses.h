// The host's own IPv4 addresses, for sessions bound to every address to tell their own packets
// (looped back to them) from a peer's. Reading the interfaces costs a netlink round trip, so the
// process keeps one list for all sessions: read when first asked, again when it is older than
// kMaxAgeUs, and again when an address is not on it (an address added since), but then not more
// often than every kMinRereadUs, so that a stream from a stranger cannot make every packet a read.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace ZVRTP {

class CRTPLocalAddresses {
public:
    // Fills the list with the interfaces' IPv4 addresses in host order; false when they could not
    // be read.
    using Reader = bool (*)(std::vector<uint32_t>& ips);

    static constexpr uint64_t kMaxAgeUs = 5000000;
    static constexpr uint64_t kMinRereadUs = 1000000;

    explicit CRTPLocalAddresses(Reader reader = &ReadInterfaces) : m_reader(reader) {}

    // Whether ip (host order) is one of the host's addresses at time nowUs (a monotonic clock).
    bool Contains(uint32_t ip, uint64_t nowUs);
    // Reads of the interfaces so far.
    uint64_t Reads() const;

    // The process's list, read through the interfaces.
    static CRTPLocalAddresses& Process();
    static bool ReadInterfaces(std::vector<uint32_t>& ips);

private:
    bool FindLocked(uint32_t ip) const;
    void ReadLocked(uint64_t nowUs);

    const Reader m_reader;
    mutable std::mutex m_lock;
    std::vector<uint32_t> m_ips;
    uint64_t m_readUs = 0;
    uint64_t m_reads = 0;
};

}  // namespace ZVRTP
