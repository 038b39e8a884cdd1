/*
 * Turns calls from any thread into command lines and hands them to one shared client thread
 * object, which sends them. The command writers format through Write, ready-made lines pass the
 * checks in ZV_CLI_SendLine, and both end in SendChecked, which holds the client guard shared
 * while it uses g_client. Connect creates that object on demand and Disconnect takes it away, both
 * under the life mutex. Where both locks are needed, the life mutex is taken first and the client
 * guard second.
 */
#include "ZVNetClient.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdClientI.h"
#include "ZVNetTCPClientThread.h"

namespace {

constexpr DWORD kLogCategory = 0x700;

// Writers hold the pointer shared while they append; Disconnect clears it exclusively, so that
// once it is cleared no writer still uses the thread it is about to delete.
std::shared_mutex& ClientGuard()
{
    static std::shared_mutex m;
    return m;
}

// Connect and Disconnect one at a time: a connect waiting for its outcome keeps the thread alive.
std::mutex& LifeMutex()
{
    static std::mutex m;
    return m;
}

// Set by ZV_CLI_Connect after the thread has started and set back to null by ZV_CLI_Disconnect;
// read and written only with ClientGuard held.
CZVNetTCPClientThread* g_client = nullptr;

// Several writers can be in here at once, since the lock is shared. Without a client the line is
// dropped silently, so a writer may be called before a connect.
void SendChecked(const char* line, size_t length)
{
    std::shared_lock<std::shared_mutex> lock(ClientGuard());
    if (g_client)
        g_client->SendLine(line, length);
}

void Write(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Write(int channel, const char* format, ...)
{
    (void)channel;
    // One byte more than a line may hold, for the terminator vsnprintf adds, so a line of exactly
    // kMaxLine bytes still fits.
    char line[CZVNetTCPClientThread::kMaxLine + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needs, so a cut shows as n above kMaxLine; the
    // buffer has then lost the line feed at its end.
    if ((size_t)n > CZVNetTCPClientThread::kMaxLine) {
        CZVLogInterface::LogCat(kLogCategory, 2, "Command line of %d bytes refused: a line holds at most %u [%s]", n,
                                (unsigned)CZVNetTCPClientThread::kMaxLine, ZVNetCmd::TextForLog(line, 80).c_str());
        return;
    }
    SendChecked(line, (size_t)n);
}

// A value as it may travel inside an item, whole: the line's own limit refuses what is too long.
class Clean {
public:
    // The buffer has the text's own length plus a terminator; null gives a one-byte buffer. A
    // temporary Clean lives until the whole Write call ends, so its c_str() stays valid while the
    // line is formatted.
    explicit Clean(const char* text)
    {
        size_t n = text ? strlen(text) : 0;
        m_buf.resize(n + 1);
        ZV_EVT_CleanValue(text, m_buf.data(), m_buf.size());
    }
    const char* c_str() const { return m_buf.data(); }

private:
    std::vector<char> m_buf;
};

}  // namespace

bool ZV_CLI_Connect(const char* host, int port)
{
    if (CZVNetTCPClientThread::IsClientThread()) {
        // Its outcome shows on this very thread's pass, which would wait for itself.
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client cannot connect from its own thread");
        return false;
    }
    // Checked before the cast to uint16_t below, which would turn 65537 into port 1.
    if (port < 0 || port > 65535) {
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client: no such port %d", port);
        return false;
    }
    std::lock_guard<std::mutex> life(LifeMutex());
    CZVNetTCPClientThread* client = nullptr;
    {
        // Exclusive, so that no writer sees g_client before Start has succeeded. The guard is
        // released before the wait, which lets writers go on while the connection is being made.
        std::unique_lock<std::shared_mutex> lock(ClientGuard());
        if (!g_client) {
            auto* made = new (std::nothrow) CZVNetTCPClientThread();
            if (!made || !made->Start(true)) {
                CZVLogInterface::LogCat(kLogCategory, 1, "Command client: its thread cannot be started");
                delete made;
                return false;
            }
            g_client = made;
        }
        client = g_client;
    }
    // The life lock keeps the thread from being destroyed while the attempt is awaited.
    return client->ConnectTo(host, (uint16_t)port, CZVNetTCPClientThread::kConnectWaitMs);
}

bool ZV_CLI_Disconnect(int wait)
{
    if (CZVNetTCPClientThread::IsClientThread()) {
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client cannot be stopped from its own thread");
        return true;
    }
    // Waits here for a connect in progress, since that one still uses the object about to be
    // deleted.
    std::lock_guard<std::mutex> life(LifeMutex());
    CZVNetTCPClientThread* client = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(ClientGuard());
        client = g_client;
        // Cleared before the stop: writers arriving from now on find null and return instead of
        // waiting through Stop.
        g_client = nullptr;
    }
    if (client) {
        // The destructor joins a thread that outlived the wait, then closes the connections.
        client->Stop(wait);
        delete client;
    }
    return true;
}

void ZV_CLI_SendLine(int channel, const char* line)
{
    (void)channel;
    if (!line || !*line)
        return;
    size_t length = strlen(line);
    bool hasFeed = line[length - 1] == '\n';
    // The length is judged with its line feed, present or not. For "Hold CH 1" plus feed, length
    // is 10 and body 9, and the feed at index 9 passes; with a carriage return before the feed,
    // body is 10 and the break at index 9 is refused.
    size_t body = hasFeed ? length - 1 : length;
    const char* lineBreak = strpbrk(line, "\r\n");
    if (body + 1 > CZVNetTCPClientThread::kMaxLine || (lineBreak && lineBreak < line + body)) {
        CZVLogInterface::LogCat(kLogCategory, 2, "Command line refused: %s [%s]",
                                body + 1 > CZVNetTCPClientThread::kMaxLine ? "longer than 1024 bytes"
                                                                           : "it holds a line break",
                                ZVNetCmd::TextForLog(line, length, 80).c_str());
        return;
    }
    if (hasFeed) {
        SendChecked(line, length);
        return;
    }
    // The feed is added in a copy so that line and feed go out in one call; in two, another
    // writer's line could land between them.
    std::string whole(line, length);
    whole.push_back('\n');
    SendChecked(whole.data(), whole.size());
}

bool ZV_CLI_IsRunning()
{
    std::shared_lock<std::shared_mutex> lock(ClientGuard());
    return g_client != nullptr;
}

int ZV_CLI_GetLinkCount()
{
    std::shared_lock<std::shared_mutex> lock(ClientGuard());
    return g_client ? g_client->GetLinkCount() : 0;
}

uint64_t ZV_CLI_GetDroppedLineCount()
{
    std::shared_lock<std::shared_mutex> lock(ClientGuard());
    return g_client ? g_client->GetDroppedLineCount() : 0;
}

void ZV_CLI_Make(int ch, const char* callee, const char* caller)
{
    // An empty or null caller leaves out the whole item, so the receiver's default for it stands.
    if (caller && *caller)
        Write(ch, "Make CH %d|Caller %s|Callee %s\n", ch, Clean(caller).c_str(), Clean(callee).c_str());
    else
        Write(ch, "Make CH %d|Callee %s\n", ch, Clean(callee).c_str());
}

void ZV_CLI_Answer(int ch) { Write(ch, "Answer CH %d\n", ch); }

void ZV_CLI_HangUp(int ch, int code, const char* description)
{
    Write(ch, "HangUp CH %d|CODE %d|DESC %s\n", ch, code, Clean(description).c_str());
}

void ZV_CLI_Hold(int ch) { Write(ch, "Hold CH %d\n", ch); }

void ZV_CLI_Transfer(int ch, const char* callee) { Write(ch, "Transfer CH %d|Callee %s\n", ch, Clean(callee).c_str()); }

void ZV_CLI_TransferEx(int ch, const char* callee, int ch1)
{
    Write(ch, "TransferEx CH %d|Callee %s|CH1 %d\n", ch, Clean(callee).c_str(), ch1);
}

void ZV_CLI_Redirect(int ch, const char* callee, const char* respCode, const char* respText)
{
    Write(ch, "Redirect CH %d|Callee %s|RespCode %s|RespText %s\n", ch, Clean(callee).c_str(), Clean(respCode).c_str(),
          Clean(respText).c_str());
}

void ZV_CLI_StartDXAudio(int ch) { Write(ch, "StartDXAudio CH %d\n", ch); }
void ZV_CLI_StopDXAudio(int ch) { Write(ch, "StopDXAudio CH %d\n", ch); }

void ZV_CLI_ResetDXAudio(int ch)
{
    Write(ch, "ResetDXAudio CH %d\n", ch);
    // The command is sent first; without an environment nothing more happens. Both mixers are
    // closed before either is opened again.
    CZVClientEnvironmentUse env;
    if (!env.Get())
        return;
    env.Get()->ClosePlaybackMixer();
    env.Get()->CloseCaptureMixer();
    env.Get()->OpenPlaybackMixer();
    env.Get()->OpenCaptureMixer();
}

void ZV_CLI_StartMusicOnHold(int ch, const char* file, int random, int maxTime)
{
    Write(ch, "StartMusicOnHold CH %d|File %s|Random %d|MaxTime %d\n", ch, Clean(file).c_str(), random, maxTime);
}

void ZV_CLI_StopMusicOnHold(int ch) { Write(ch, "StopMusicOnHold CH %d\n", ch); }
void ZV_CLI_PlayDTMF(int ch, const char* digits) { Write(ch, "PlayDTMF CH %d|Str %s\n", ch, Clean(digits).c_str()); }
void ZV_CLI_GetRegStatus(int ch) { Write(ch, "GetRegStatus CH %d\n", ch); }
void ZV_CLI_Handle(int begin, int end) { Write(-1, "Handle Begin %d|End %d\n", begin, end); }
void ZV_CLI_StartConference(int room) { Write(-1, "StartConference Conf %d\n", room); }
void ZV_CLI_StopConference(int room) { Write(-1, "StopConference Conf %d\n", room); }

void ZV_CLI_SetChanInConference(int room, int ch, int add)
{
    Write(ch, "SetChanInConference Conf %d|CH %d|Add %d\n", room, ch, add);
}
