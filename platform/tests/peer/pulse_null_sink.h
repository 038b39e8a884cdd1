// A private PulseAudio server for the sound tests that need a device pacing itself: a null sink at
// 8000 Hz mono on a socket of its own, reached through ALSA's pulse plugin as "zvq" (playback)
// and "zvqmon" (the sink's monitor, to capture back what was played).
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "peer_util.h"

namespace ZVPeer {

class CPulseNullSink {
public:
    static constexpr const char* kPulse = "/usr/bin/pulseaudio";
    static constexpr const char* kPactl = "/usr/bin/pactl";

    static bool Installed() { return HaveProgram(kPulse) && HaveProgram(kPactl); }

    // Starts the server, waits until it answers and points ALSA's configuration at it.
    CPulseNullSink()
    {
        const std::string d = m_dir.Path();
        mkdir((d + "/home").c_str(), 0700);
        mkdir((d + "/run").c_str(), 0700);
        // The server (and pactl) take their folders from the environment; nothing of the user's.
        setenv("HOME", (d + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
        m_server = std::make_unique<CPeerProcess>();
        m_server->Start({kPulse, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                         "-L", "module-null-sink sink_name=q rate=8000 channels=1", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/s"},
                        d + "/pulse.log");
        for (int i = 0; i < 50 && !m_ready; i++) {
            CPeerProcess pactl;
            pactl.Start({kPactl, "-s", "unix:" + d + "/s", "info"}, d + "/pactl.log");
            m_ready = pactl.Wait(5000) == 0;
            if (!m_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        WriteFile(d + "/asound.conf",
                  "</usr/share/alsa/alsa.conf>\n"
                  "pcm.zvq { type pulse server \"unix:" + d + "/s\" device \"q\" hint { show on description \"Test speaker\" } }\n"
                  "pcm.zvqmon { type pulse server \"unix:" + d + "/s\" device \"q.monitor\" hint { show on description \"Test monitor\" } }\n");
        setenv("ALSA_CONFIG_PATH", (d + "/asound.conf").c_str(), 1);
        snd_config_update_free_global();
    }
    ~CPulseNullSink()
    {
        m_server.reset();
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
    }
    CPulseNullSink(const CPulseNullSink&) = delete;
    CPulseNullSink& operator=(const CPulseNullSink&) = delete;

    // Whether the server answered pactl; Log() tells why where it did not.
    bool Ready() const { return m_ready; }
    std::string Log() const { return ReadFile(m_dir.File("pulse.log")); }

private:
    CTempDir m_dir;
    std::unique_ptr<CPeerProcess> m_server;
    bool m_ready = false;
};

// The tests of a suite share one server, started before the first and stopped after the last;
// they are skipped where pulseaudio is not installed.
class PulseNullSinkSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (CPulseNullSink::Installed())
            s_pulse = new CPulseNullSink;
    }
    static void TearDownTestSuite()
    {
        delete s_pulse;
        s_pulse = nullptr;
    }
    void SetUp() override
    {
        if (!CPulseNullSink::Installed())
            GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_TRUE(s_pulse->Ready()) << s_pulse->Log();
    }
    inline static CPulseNullSink* s_pulse = nullptr;
};

}  // namespace ZVPeer
