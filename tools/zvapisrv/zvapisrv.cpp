// zvapisrv: the engine as a program without a window. It starts an engine environment with its
// embedded settings, a configuration file over them and --set over that, prints where its command
// port and SIP port are and how to drive it with nc or socat, and runs until SIGINT or SIGTERM,
// when it hangs up what is still up and stops.
//   exit 0: stopped by a signal; 1: the engine did not start (the reason is printed);
//   2: a bad argument or an unreadable --config file.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ZVAPIEnv.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVServer.h"
#include "zvapisrv_options.h"

namespace {

// The environment with the command line's settings over the file's.
class CZVApiSrvEnv : public CZVAPIEnv {
public:
    explicit CZVApiSrvEnv(const ZVApiSrvOptions& options) : m_options(options) {}

protected:
    void OnConfigLoaded() override { ZVApiSrvApplySets(m_options); }

private:
    const ZVApiSrvOptions& m_options;
};

void PrintReady(CZVAPIEnv& env)
{
    CZVServer* server = env.GetServer();
    const char* sipAddress = server ? server->GetSIPAddress() : "";
    if (!sipAddress || !*sipAddress)
        sipAddress = CZVCfgInterface::GetString("zvsrv.sip.ip.address", "0.0.0.0");
    const int sipPort = server ? server->GetSIPPort() : 0;
    const int port = env.GetCommandPort();
    printf("zvapisrv ready: commands 127.0.0.1:%d, SIP %s:%d, channels %d, log %s\n", port, sipAddress, sipPort,
           env.GetChannelCount(), env.GetLogPath());
    printf("  watch the events:  nc -d 127.0.0.1 %d   (or: socat -u TCP:127.0.0.1:%d STDOUT)\n", port, port);
    printf("  place a call:      printf 'Make CH 0|Callee sip:bob@127.0.0.1:5070\\n' | nc -q 1 127.0.0.1 %d\n", port);
    printf("  end it:            printf 'HangUp CH 0\\n' | nc -q 1 127.0.0.1 %d\n", port);
    printf("  stop the engine:   Ctrl-C, or kill %d\n", (int)getpid());
}

}  // namespace

int main(int argc, char** argv)
{
    // One allocator arena for every thread, set before any starts. Under steady calls the SIP
    // thread's heap grows all the time (each transaction is remembered for 32 s); in an arena of
    // its own that heap is mapped in a page at a time (an mprotect every few calls), while the
    // main heap grows 128 KB a step. The threads seldom allocate at the same moment, and each
    // keeps its small blocks in its own cache.
    mallopt(M_ARENA_MAX, 1);
    // Taken by sigwait below: blocked before any thread starts, so that every engine thread
    // inherits the mask and none is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of standard output that went away must not end the engine.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    ZVApiSrvOptions options;
    std::string error;
    switch (ZVApiSrvParseArgs(argc, argv, &options, &error)) {
    case ZVApiSrvAction::Help:
        fputs(kZVApiSrvUsage, stdout);
        return 0;
    case ZVApiSrvAction::Bad:
        fprintf(stderr, "zvapisrv: %s\n%s", error.c_str(), kZVApiSrvUsage);
        return 2;
    case ZVApiSrvAction::PrintConfig:
        fputs(ZVApiSrvConfigText(options).c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    case ZVApiSrvAction::Run:
        break;
    }

    ZVApiSrvApplyDefaults(options);
    // Standard output carries the program's own lines; the engine's go to its log file.
    ZVLogSetConsoleEcho(false);
    CZVApiSrvEnv env(options);
    if (!env.Init()) {
        const std::string& reason = env.GetInitError();
        fprintf(stderr, "zvapisrv: the engine did not start: %s\n",
                reason.empty() ? "see the log for why" : reason.c_str());
        if (*env.GetLogPath())
            fprintf(stderr, "zvapisrv: log %s\n", env.GetLogPath());
        env.Shutdown();
        return 1;
    }
    PrintReady(env);

    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    printf("zvapisrv: %s, hanging up and stopping (a second signal stops at once)\n",
           signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    // A second signal ends the program at once: only this thread takes it now, by its default
    // action.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    env.Shutdown();
    printf("zvapisrv: stopped\n");
    return 0;
}
