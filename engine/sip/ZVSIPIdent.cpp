#include "ZVSIPIdent.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "ZVSIPMessage.h"

namespace {
std::atomic<uint64_t> g_serial{0};

std::mt19937_64& Source()
{
    // On the heap, made on the thread's first call: a 2.5 KB generator inside the threads' static
    // storage would push the small per-thread fields the media tick reads onto a page of their own.
    thread_local std::unique_ptr<std::mt19937_64> source = std::make_unique<std::mt19937_64>([] {
        std::random_device device;
        std::seed_seq seed{(uint64_t)device(), (uint64_t)device(),
                           (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count(),
                           (uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id()),
                           g_serial.fetch_add(1)};
        return std::mt19937_64(seed);
    }());
    return *source;
}

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n random letters and digits, then the serial in base 36 so that two texts never collide.
std::string RandomText(int n)
{
    std::mt19937_64& source = Source();
    std::string out;
    out.reserve((size_t)n + 14);
    uint64_t bits = 0;
    int left = 0;
    for (int i = 0; i < n; i++) {
        if (left == 0) {
            bits = source();
            left = 10;  // six bits each
        }
        out.push_back(kAlphabet[(bits & 63) % 62]);
        bits >>= 6;
        left--;
    }
    uint64_t serial = g_serial.fetch_add(1);
    do {
        out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[serial % 36]);
        serial /= 36;
    } while (serial);
    return out;
}
}  // namespace

uint32_t sip_Random() { return (uint32_t)Source()(); }

uint32_t sip_FirstCSeq() { return 1000 + sip_Random() % 8001; }

std::string sip_MakeBranch() { return std::string(ZV_SIP_BRANCH_PREFIX) + RandomText(16); }

std::string sip_MakeTag() { return RandomText(12); }

std::string sip_MakeCallId() { return RandomText(24); }

void sip_EnsureBranch(sip_msg* msg)
{
    if (!msg || msg->CountIEValues(ZV_IE_SIP_VIA_ADDRESS) == 0 || msg->HasIEValue(ZV_IE_SIP_VIA_BRANCH, 0))
        return;
    msg->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, sip_MakeBranch().c_str());
}

void sip_NewBranch(sip_msg* msg)
{
    if (!msg || msg->CountIEValues(ZV_IE_SIP_VIA_ADDRESS) == 0)
        return;
    msg->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, sip_MakeBranch().c_str());
}
