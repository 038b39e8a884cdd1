// fakecfgsrv: a configuration server to try the front-end against, well-behaved or hostile.
//   fakecfgsrv [--port P] [--config FILE] [--mode M]
// Port 0 takes a free port; the line "listening on 127.0.0.1:<port>" tells which.
// FILE holds one block a paragraph (blocks apart by an empty line) and one entry a line, its
// items apart by ";"; the served text joins them as the front-end reads them. Each message received is printed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "FakeConfigServer.h"
#include "config_text_builder.h"

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

static int Usage()
{
    fprintf(stderr, "usage: fakecfgsrv [--port P] [--config FILE] [--mode "
                    "normal|half|flood|slow|joined|repeat|close|silent|refuse|splitpause|splitclose|doors500|badnumbers|missing]\n");
    return 2;
}

static bool ReadConfiguration(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *text = CConfigTextBuilder::FromParagraphs(file);
    return true;
}

int main(int argc, char** argv)
{
    long port = 4500;
    std::string configuration;
    ZVFakeCfgMode mode = ZV_FAKECFG_NORMAL;
    for (int i = 1; i < argc; i++) {
        const bool more = i + 1 < argc;
        if (!strcmp(argv[i], "--port") && more) {
            char* end = nullptr;
            port = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end || port < 0 || port > 65535) {
                fprintf(stderr, "fakecfgsrv: bad port %s\n", argv[i]);
                return 2;
            }
        } else if (!strcmp(argv[i], "--config") && more) {
            if (!ReadConfiguration(argv[++i], &configuration)) {
                fprintf(stderr, "fakecfgsrv: cannot read %s\n", argv[i]);
                return 1;
            }
        } else if (!strcmp(argv[i], "--mode") && more) {
            if (!ZVFakeCfgModeByName(argv[++i], &mode)) {
                fprintf(stderr, "fakecfgsrv: unknown mode %s\n", argv[i]);
                return 2;
            }
        } else {
            return Usage();
        }
    }
    CFakeConfigServer server(mode, configuration, (uint16_t)port);
    server.OnMessage([](const std::string& message) {
        std::string shown;
        for (unsigned char c : message) {
            char buf[8];
            if (c < 0x20 || c == 0x7F)
                snprintf(buf, sizeof(buf), "\\x%02X", c);
            else
                snprintf(buf, sizeof(buf), "%c", c);
            shown += buf;
        }
        printf("received: %s\n", shown.c_str());
        fflush(stdout);
    });
    if (!server.Start()) {
        fprintf(stderr, "fakecfgsrv: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    printf("fakecfgsrv: listening on 127.0.0.1:%u\n", server.Port());
    fflush(stdout);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    for (const std::string& fault : server.Faults())
        fprintf(stderr, "fakecfgsrv: %s\n", fault.c_str());
    return 0;
}
