// Around the command client in tests: an environment that records every event operation it is
// given (and the thread it ran on), a loopback listener that plays a command server, and the
// engine log of one test in a temporary file.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVLog.h"
#include "ZVNetClient.h"
#include "ZVNetCmdClientI.h"
#include "../../sip/tests/temp_log.h"
#include "cmd_test_util.h"
#include "zvpath.h"

namespace ZVCmdTest {

// Records "Operation|arg|arg..." per call.
class CRecordingEnv : public ZVNetCmdClientI {
public:
    // Hands back a copy made under the lock, so a test can walk the result while the client thread
    // is still adding entries.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Reads the size under the lock without copying the entries, which suits a test that polls
    // until something arrives.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    // Empties the calls alone. The thread ids stay, so Threads() covers the recorder's whole life
    // and not just the time since the last Clear.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }
    // Compares whole entries, arguments included: "Ringing|1" does not match "Ringing|12". It
    // takes no lock itself, because Calls() does and a std::mutex must not be locked twice by one
    // thread.
    bool Has(const std::string& call)
    {
        for (const std::string& c : Calls())
            if (c == call)
                return true;
        return false;
    }
    // Threads the event operations ran on.
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

    // An operation without arguments leaves its bare name as the entry.
    void OpenCaptureMixer() override { Add({"OpenCaptureMixer"}); }
    void CloseCaptureMixer() override { Add({"CloseCaptureMixer"}); }
    void OpenPlaybackMixer() override { Add({"OpenPlaybackMixer"}); }
    void ClosePlaybackMixer() override { Add({"ClosePlaybackMixer"}); }
    // Entries drop the On_Recv prefix, so channel 1 connecting gives "Connected|1". Tests match
    // these strings literally, so changing a name or the argument order here changes what they
    // must expect.
    void On_RecvConnected(int ch) override { Add({"Connected", I(ch)}); }
    void On_RecvOffered(int ch, const char* caller, const char* callee, const char* destAddr, const char* viaAddr,
                        const char* ip, int port) override
    {
        Add({"Offered", I(ch), S(caller), S(callee), S(destAddr), S(viaAddr), S(ip), I(port)});
    }
    void On_RecvDialing(int ch, const char* caller, const char* callee) override
    {
        Add({"Dialing", I(ch), S(caller), S(callee)});
    }
    // A derived class that overrides an operation without calling this version leaves no entry for
    // it; CAnsweringEnv counts its rings that way.
    void On_RecvRinging(int ch) override { Add({"Ringing", I(ch)}); }
    void On_RecvSessionProgress(int ch) override { Add({"SessionProgress", I(ch)}); }
    void On_RecvIdle(int ch, int code, const char* description) override { Add({"Idle", I(ch), I(code), S(description)}); }
    void On_RecvHolding(int ch, int status) override { Add({"Holding", I(ch), I(status)}); }
    void On_RecvTransfering(int ch, const char* callee, const char* callId, const char* from, const char* to) override
    {
        Add({"Transfering", I(ch), S(callee), S(callId), S(from), S(to)});
    }
    void On_RecvAudioPlayDone(int ch, int reason, const char* digits) override
    {
        Add({"AudioPlayDone", I(ch), I(reason), S(digits)});
    }
    void On_RecvAudioRecordDone(int ch, int reason, const char* digits) override
    {
        Add({"AudioRecordDone", I(ch), I(reason), S(digits)});
    }
    void On_RecvAudioStatus(int ch, int resource, int status, DWORD bytesDone) override
    {
        // On 64-bit Linux long is wider than a 32-bit DWORD, so the cast keeps a byte count above
        // 2147483647 positive.
        Add({"AudioStatus", I(ch), I(resource), I(status), I((long)bytesDone)});
    }
    void On_RecvConfAudioStatus(int room, int resource, int status, DWORD bytesDone) override
    {
        Add({"ConfAudioStatus", I(room), I(resource), I(status), I((long)bytesDone)});
    }
    void On_RecvConfAudioPlayDone(int room, int reason, const char* digits) override
    {
        Add({"ConfAudioPlayDone", I(room), I(reason), S(digits)});
    }
    void On_RecvConfAudioRecordDone(int room, int reason, const char* digits) override
    {
        Add({"ConfAudioRecordDone", I(room), I(reason), S(digits)});
    }
    void On_RecvDXAudioStatus(int ch, int status, const char* file) override
    {
        Add({"DXAudioStatus", I(ch), I(status), S(file)});
    }
    void On_RecvDTMFDone(int ch, int reason, const char* digits) override { Add({"DTMFDone", I(ch), I(reason), S(digits)}); }
    void On_RecvDTMFKeyDown(int ch, char key, DWORD ticks) override
    {
        // The count comes first in this string constructor: one copy of key. The entry then shows
        // the key '5' as 5 and not as its character code 53.
        Add({"DTMFKeyDown", I(ch), std::string(1, key), I((long)ticks)});
    }
    void On_RecvDTMFKeyUp(int ch, char key, DWORD ticks) override
    {
        Add({"DTMFKeyUp", I(ch), std::string(1, key), I((long)ticks)});
    }
    void On_RecvToneDetected(int ch, int frequency) override { Add({"ToneDetected", I(ch), I(frequency)}); }
    void On_RecvFaxDone(int ch) override { Add({"FaxDone", I(ch)}); }
    void On_RecvFaxStatus(int ch, int status) override { Add({"FaxStatus", I(ch), I(status)}); }
    void On_RecvStatus(int begin, int end, int status) override { Add({"Status", I(begin), I(end), I(status)}); }
    void On_RecvRegStatus(int account, int status, int regTime) override
    {
        Add({"RegStatus", I(account), I(status), I(regTime)});
    }
    void On_RecvSubscribeStatus(int account, int status, int time) override
    {
        Add({"SubscribeStatus", I(account), I(status), I(time)});
    }
    void On_RecvError(int ch, int reason) override { Add({"Error", I(ch), I(reason)}); }
    void On_RecvNotifySMS(const char* waiting, const char* account, const char* voiceMessages) override
    {
        Add({"NotifySMS", S(waiting), S(account), S(voiceMessages)});
    }
    void On_RecvNotifyPresence(int ch, const char* waiting, const char* account, const char* voiceMessages) override
    {
        Add({"NotifyPresence", I(ch), S(waiting), S(account), S(voiceMessages)});
    }
    void On_RecvMessageText(int ch, const char* caller, const char* callee, const char* destAddr, const char* viaAddr,
                            const char* content) override
    {
        Add({"MessageText", I(ch), S(caller), S(callee), S(destAddr), S(viaAddr), S(content)});
    }
    void On_RecvMessageTextDelivered(int ch, int code, const char* text) override
    {
        Add({"MessageTextDelivered", I(ch), I(code), S(text)});
    }
    // Keeps the type and channel alone, so events that differ just in their other fields give
    // equal entries.
    void OnEvent(const TZVEvent& event) override { Add({"OnEvent", I(event.type), I(event.channel)}); }

protected:
    // Runs on whichever thread called the operation, which is how that thread's id gets recorded.
    // One lock spans both appends, so concurrent callers cannot mix up the order of the two
    // vectors.
    void Add(std::initializer_list<std::string> parts)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(Join(parts));
        m_threads.push_back(std::this_thread::get_id());
    }

private:
    // Guards both vectors below; the operations may run on the client thread while the test thread
    // reads.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::thread::id> m_threads;
};

// Registers an environment for the scope of a test.
class CEnvScope {
public:
    // Registers a bare pointer, so declare the environment before its scope: locals are destroyed
    // in reverse order and the pointer is cleared before the environment goes. The end of a scope
    // sets null and does not bring back an earlier environment.
    explicit CEnvScope(ZVNetCmdClientI* env) { ZV_CLI_SetEnvironment(env); }
    ~CEnvScope() { ZV_CLI_SetEnvironment(nullptr); }
};

// Stops the command client when a test ends, also one that failed half-way.
class CClientScope {
public:
    CClientScope() = default;
    // A failed ASSERT returns from the test body, and this destructor still runs then. Tests that
    // have already disconnected simply reach this call once more.
    ~CClientScope() { ZV_CLI_Disconnect(1000); }
    // A copy would disconnect the client as soon as it was destroyed, while the test was still
    // using it.
    CClientScope(const CClientScope&) = delete;
    CClientScope& operator=(const CClientScope&) = delete;
};

// A loopback listener in place of a command server; accepted connections read as CClient.
class CListener {
public:
    // port 0: a free one.
    explicit CListener(uint16_t port = 0) { Listen(port); }
    ~CListener() { Close(); }
    // Call Close first if already listening, since m_fd is overwritten. The constructor drops the
    // result; after a failure there Port() stays 0.
    bool Listen(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Must precede bind. It lets a fixed port be bound again while old connections on it
        // linger in TIME_WAIT.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket call needs no check of its own: bind fails on -1 and Close ignores it.
        // Once listen succeeds the kernel completes connections by itself, so a client can connect
        // before the test calls Accept.
        if (bind(m_fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(m_fd, 8) != 0) {
            Close();
            return false;
        }
        socklen_t len = sizeof(a);
        // With port 0 the kernel picks the port during bind, so the real number has to be read
        // back.
        getsockname(m_fd, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        return true;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a second Close harmless, such as the destructor's after a failed Listen. m_port is
        // kept, so the same port can be listened on again.
        m_fd = -1;
    }
    uint16_t Port() const { return m_port; }
    // The next connection, or null when none comes within ms.
    std::unique_ptr<CClient> Accept(int ms = 20000)
    {
        pollfd p{m_fd, POLLIN, 0};
        // Zero is a timeout and -1 an error; both give null. After Close the descriptor is -1,
        // which poll skips, so the call waits out ms and gives null.
        if (poll(&p, 1, ms) <= 0)
            return nullptr;
        // Close-on-exec is not inherited from the listening socket, so it is asked for again.
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return nullptr;
        auto c = std::make_unique<CClient>();
        // The listener keeps no copy of fd, so its Close ends the listening and leaves accepted
        // connections open.
        c->Adopt(fd);
        return c;
    }

private:
    // -1 means not listening; 0 would be a valid descriptor.
    int m_fd = -1;
    // In host byte order, ready to pass to a connect call.
    uint16_t m_port = 0;
};

// The engine log of one test (TempLog): Lines and Count close it and read what was written since.
class CLogCapture : public TempLog {
public:
    CLogCapture() : TempLog("zvcmdclient") {}
};

}  // namespace ZVCmdTest
