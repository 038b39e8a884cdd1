// Plain client programs of the command port (nc, socat) run by the peer tests: standard input fed
// from a string and closed after it, as a shell pipe does, standard output collected.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zvtick.h"

namespace ZVCmdTest {

// A client run to its end: what it printed and how it ended.
class CProgram {
public:
    ~CProgram() { Finish(0); }
    bool Start(const std::vector<std::string>& argv, const std::string& input, bool closeInput = true)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_out = out[0];
        m_in = in[1];
        if (!input.empty() && write(m_in, input.data(), input.size()) != (ssize_t)input.size())
            return false;
        if (closeInput)
            CloseInput();
        return m_pid > 0;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    // Reads the output until the program ends (or ms pass: then it is killed); the exit status,
    // -1 when it had to be killed.
    int Finish(int ms)
    {
        if (m_pid <= 0)
            return m_status;
        uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            uint64_t now = ZVMonotonicMs();
            if (now >= end || poll(&p, 1, (int)(end - now)) <= 0)
                break;
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0)
                break;
            m_text.append(buf, (size_t)n);
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            uint64_t grace = ZVMonotonicMs() + 5000;
            while (waitpid(m_pid, &status, WNOHANG) == 0) {
                if (ZVMonotonicMs() > grace || ms == 0) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, &status, 0);
                    status = -1;
                    break;
                }
                ZVSleep(10);
            }
        }
        m_status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        m_pid = -1;
        CloseInput();
        close(m_out);
        return m_status;
    }
    const std::string& Output() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_status = -1;
    std::string m_text;
};

// openbsd's nc (it knows -q and -d); the one on the path otherwise.
inline const char* Nc() { return access("/bin/nc.openbsd", X_OK) == 0 ? "/bin/nc.openbsd" : "nc"; }
inline bool HaveSocat() { return access("/usr/bin/socat", X_OK) == 0; }

}  // namespace ZVCmdTest
