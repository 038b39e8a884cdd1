/*
 * Starts the socket library once, keeps a table of the host's IPv4 addresses and answers address
 * questions from it. The table and the start flags share g_addressLock. Each table lookup calls
 * EnsureStarted before it takes that lock, because start-up takes it too and a std::mutex cannot
 * be locked twice by one thread. Addresses are handed out as pointers into the static table: they
 * stay valid, but their text changes when the list is replaced. The private-range test works on
 * text alone and needs neither the table nor start-up.
 */
#include "ZVSocketUtil.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "ZVSocket.h"
#include "ZVString.h"
#include "ZVTextUtil.h"
#include "zvsocket.h"

namespace {

// Guards the address table, its count and both start flags below.
std::mutex g_addressLock;
char g_localAddresses[ZV_MAX_LOCAL_ADDRESSES][ZV_LOCAL_ADDRESS_SIZE];
int g_localCount = 0;
// Tells that start-up was tried or made needless, whatever its result; g_started becomes true only
// after every step has succeeded.
bool g_startAttempted = false;
bool g_started = false;

struct ErrorText {
    int code;
    const char* text;
};

const ErrorText kErrorTexts[] = {
    {10004, "Interrupted function call."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range."},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress."},
    {10109, "Class type not found."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
    {11004, "Valid name, no data record of requested type."},
};

// The caller must hold g_addressLock. Entries after the 32nd are dropped, and an entry longer than
// 255 characters is cut.
void SetListLocked(const std::vector<std::string>& list)
{
    g_localCount = 0;
    for (const std::string& a : list) {
        if (g_localCount >= ZV_MAX_LOCAL_ADDRESSES)
            break;
        ZVStrCopyN(g_localAddresses[g_localCount++], ZV_LOCAL_ADDRESS_SIZE, a.c_str());
    }
}

// Reads the decimal number that starts at text; -1 when there is none.
int NumberAt(const char* text)
{
    // atoi would also accept leading blanks and a sign, so the first character must be a digit.
    // Reading stops at the next dot: "20.1.5" gives 20.
    if (*text < '0' || *text > '9')
        return -1;
    return atoi(text);
}

// Returns true in every case, so that a matching branch can copy its prefix and report success in
// one statement.
bool SetPrefix(char* prefix, size_t prefixSize, const char* value)
{
    if (prefix)
        ZVStrCopyN(prefix, prefixSize, value);
    return true;
}

// The flag is read under the lock, which is released before the start. Two threads may both find
// it unset, but ZVSocketStartup tests it again under the lock, so just one of them does the work.
void EnsureStarted()
{
    bool attempted;
    {
        std::lock_guard<std::mutex> lock(g_addressLock);
        attempted = g_startAttempted;
    }
    if (!attempted)
        ZVSocketStartup();
}

}  // namespace

bool ZVSocketStartup()
{
    // Held until the list is filled, so a thread that arrives during start-up waits and then sees
    // the final result.
    std::lock_guard<std::mutex> lock(g_addressLock);
    if (g_startAttempted)
        return g_started;
    // Set before the first step, so a failed start is not tried and logged again by each later
    // lookup.
    g_startAttempted = true;
    if (!ZVSockStartup()) {
        CZVLogInterface::Log(1, "Error: Unable to find usable WinSock dll!");
        return false;
    }
    char host[256];
    if (!ZVSockHostName(host, sizeof(host))) {
        CZVLogInterface::Log(1, "Error: Unable to get host name!");
        return false;
    }
    std::vector<std::string> list = ZVSockLocalIPv4Addresses();
    if (list.empty()) {
        CZVLogInterface::Log(1, "Error: Unable to get host address!");
        return false;
    }
    SetListLocked(list);
    g_started = true;
    return true;
}

void ZVSocketCleanup() { ZVSockCleanup(); }

const char* ZVSocketErrorText(int code)
{
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code)
            return e.text;
    // One buffer per thread: the socket threads log errors at the same time.
    thread_local char unknown[64];
    snprintf(unknown, sizeof(unknown), "Winsock error code: %d", code);
    return unknown;
}

// A second call on the same thread overwrites the first result, so a caller that needs two
// addresses in one statement must copy one of them.
const char* ZVInetNtoa(uint32_t ip)
{
    thread_local char text[16];
    return ZVSockFormatIPv4(ip, text, sizeof(text));
}

bool ZVIsPrivateAddress(const char* text, char* prefix, size_t prefixSize)
{
    if (!text)
        return false;
    if (strncmp(text, "10.", 3) == 0)
        return SetPrefix(prefix, prefixSize, "10.");
    if (strncmp(text, "192.168.", 8) == 0)
        return SetPrefix(prefix, prefixSize, "192.168.");
    if (strncmp(text, "172.", 4) == 0) {
        int second = NumberAt(text + 4);
        if (second >= 16 && second <= 31)
            return SetPrefix(prefix, prefixSize, "172.");
        return false;
    }
    if (strncmp(text, "169.254.", 8) == 0) {
        // 169.254.0.x and 169.254.255.x are refused, as those two blocks are reserved within the
        // link-local range.
        int third = NumberAt(text + 8);
        if (third >= 1 && third <= 254)
            return SetPrefix(prefix, prefixSize, "169.254.");
        return false;
    }
    if (strcmp(text, "127.0.0.1") == 0)
        return SetPrefix(prefix, prefixSize, "127.0.0.1");
    return false;
}

const char* ZVFindLocalAddressFor(const char* remote)
{
    char prefix[16];
    if (!ZVIsPrivateAddress(remote, prefix, sizeof(prefix)))
        return nullptr;
    EnsureStarted();
    std::lock_guard<std::mutex> lock(g_addressLock);
    const char* best = nullptr;
    size_t bestLength = 0;
    size_t prefixLength = strlen(prefix);
    for (int i = 0; i < g_localCount; i++) {
        const char* local = g_localAddresses[i];
        if (strncmp(local, prefix, prefixLength) != 0)
            continue;
        size_t n = ZVStrCommonPrefixLength(local, remote);
        if (!best || n > bestLength) {
            best = local;
            bestLength = n;
        }
    }
    return best;
}

bool ZVIsLocalAddress(const char* text)
{
    if (!text)
        return false;
    EnsureStarted();
    std::lock_guard<std::mutex> lock(g_addressLock);
    for (int i = 0; i < g_localCount; i++)
        if (strcasecmp(g_localAddresses[i], text) == 0)
            return true;
    return false;
}

bool ZVIsLocalPrivateAddress(const char* text) { return ZVIsLocalAddress(text) && ZVIsPrivateAddress(text); }

// Tries a real bind on a temporary socket and gives the port back at once. Another program may
// take it before the caller binds, so the caller's own Bind can still fail. A socket that cannot
// be created counts as a port that is not free.
bool ZVIsUdpPortFree(uint16_t port, const char* address)
{
    CUDPSocket s;
    if (!s.Create())
        return false;
    bool ok = s.Bind(port, address);
    s.Close();
    return ok;
}

int ZVGetLocalAddressCount()
{
    EnsureStarted();
    std::lock_guard<std::mutex> lock(g_addressLock);
    return g_localCount;
}

const char* ZVGetLocalAddress(int i)
{
    EnsureStarted();
    std::lock_guard<std::mutex> lock(g_addressLock);
    return (i >= 0 && i < g_localCount) ? g_localAddresses[i] : nullptr;
}

void ZVSetLocalAddresses(const char* const* list, int count)
{
    // The texts are copied before the table changes, because the caller may pass pointers obtained
    // from ZVGetLocalAddress, which point into that table. Null entries are skipped; a null list
    // or a count of zero empties the table.
    std::vector<std::string> v;
    for (int i = 0; list && i < count; i++)
        if (list[i])
            v.emplace_back(list[i]);
    std::lock_guard<std::mutex> lock(g_addressLock);
    // Keeps the next lookup from running start-up and replacing this list with the interface
    // addresses.
    g_startAttempted = true;
    SetListLocked(v);
}
