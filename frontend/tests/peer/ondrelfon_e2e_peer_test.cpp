// ondrelfon end to end, as a user runs it: the program copied into a bin folder beside the engine's
// configuration file, the real control registered in a temporary store, its configuration from
// tools/fakecfgsrv, one sipp as the account's registrar and as the main door, the door's camera
// served by the credential-checking fake camera, and trayer as the notification area. The user
// calls the door, sees its camera, opens the door, ends the call and leaves by the tray menu's
// "&Exit"; the door's digits arrive paced at the digit sink. SIGTERM during a call hangs it up
// with its BYE and ends the program within 2 s (by the program's own measure, from the signal's
// arrival to its end). Every process is stopped by its pid and every wait is bounded (generously
// where the program promises no time: several sanitized programs may start at once); the shots
// stay in the test's folder (ZV_KEEP_SHOTS keeps it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <wx/image.h>

#include <functional>
#include <string>
#include <vector>

#include "OndrelSettings.h"
#include "desktop_util.h"
#include "digit_sink.h"
#include "frontend_test_util.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvguitest.h"
#include "zvtick.h"
#include "fake_cameras.h"

namespace {

using namespace ZVDesktop;
using ZVPeer::CPeerProcess;
using ZVPeer::CSippRuns;

constexpr const char* kSipUser = "100";
constexpr const char* kSipPassword = "door-pass";
// Places in the main window's design (client coordinates): the call buttons centre in the 256
// pixels left of the Camera button, 110 wide, 10 apart when both show; the single view at (8, 8),
// 352 by 240.
constexpr int kButtonY = 336;
// A row of the button's face above its caption.
constexpr int kFaceY = 320;
constexpr int kIdleGreenX = (256 - 110) / 2 + 55;
constexpr int kCallRedX = (256 - 110 - 110 - 10) / 2 + 55;
constexpr int kCallGreenX = kCallRedX + 110 + 10;
constexpr int kCameraX = 8 + 176;
constexpr int kCameraY = 8 + 120;
constexpr uint32_t kGreenFace = 0x1F9D3A;

bool WaitFor(const std::function<bool()>& cond, int ms)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (!cond()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVSleep(20);
    }
    return true;
}

// Whether sipp's message trace holds a 200 it sent to a REGISTER (after the digest check).
bool RegisterGranted(const std::string& trace)
{
    for (size_t at = trace.find("message sent"); at != std::string::npos; at = trace.find("message sent", at + 1)) {
        size_t end = trace.find("-----", at);
        std::string message = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (message.find("SIP/2.0 200 OK") != std::string::npos && message.find(" REGISTER") != std::string::npos)
            return true;
    }
    return false;
}

class OndrelfonEndToEnd : public ZVFrontendTemp {
protected:
    void TearDown() override
    {
        program.Stop(5000);
        server.Stop(2000);
        trayer.Stop(2000);
        sipps.StopAll();
        if (HasFailure())
            fprintf(stderr, "ondrelfon:\n%s\nfakecfgsrv:\n%s\n%s\nshots in %s\n",
                    ZVPeer::ReadFile(dir.File("ondrelfon.txt")).c_str(),
                    ZVPeer::ReadFile(dir.File("fakecfgsrv.txt")).c_str(), sipps.Logs().c_str(), dir.Path().c_str());
        ZVFrontendTemp::TearDown();
    }
    // A shot of the main window as the X server holds it (the camera's video included); the
    // pixel at (x, y) of the client area, 0xFF000000 when the shot failed.
    uint32_t ShotPixel(unsigned long window, const std::string& name, int x, int y)
    {
        std::string path = ZVGuiTest::TempDir() + "/" + name + ".png";
        Shell("import -window " + std::to_string(window) + " '" + path + "' 2>/dev/null");
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        wxImage image;
        if (!image.LoadFile(path, wxBITMAP_TYPE_PNG) || x >= image.GetWidth() || y >= image.GetHeight())
            return 0xFF000000;
        lastPixel = (uint32_t)image.GetRed(x, y) << 16 | (uint32_t)image.GetGreen(x, y) << 8 | image.GetBlue(x, y);
        return lastPixel;
    }
    void ClickAt(unsigned long window, int x, int y)
    {
        Shell("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
              std::to_string(y) + " click 1");
    }

    // The installation up to the registered idle window: the program in T/bin beside the engine's
    // settings, the door (registrar and callee in one sipp), its camera, the configuration server
    // and the tray. Skips when a program is missing.
    void Install()
    {
        for (const char* p : {CSippRuns::kSipp, "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/import"})
            if (!ZVPeer::HaveProgram(p))
                GTEST_SKIP() << p << " missing";

        // The program in T/bin, the engine's settings in T/config/ZVAPISrv.ini.
        ASSERT_EQ(mkdir(dir.File("bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.File("config").c_str(), 0700), 0);
        ASSERT_EQ(system(("cp '" + std::string(ZV_ONDRELFON) + "' '" + dir.File("bin/ondrelfon") + "'").c_str()), 0);
        const uint16_t sipPort = ZVPeer::FreeUdpPort();
        const uint16_t rtp = ZVPeer::FreeEvenUdpRun(8);
        ASSERT_TRUE(ZVPeer::WriteFile(dir.File("config/ZVAPISrv.ini"),
                                      "zvsrv.sip.ip.address = 127.0.0.1\n"
                                      "zvsrv.net.port = 0\n"
                                      "zvsrv.sip.ip.port = " + std::to_string(sipPort) + "\n" +
                                      "zvsrv.sip.rtpstartrange = " + std::to_string(rtp) + "\n" +
                                      "zvsrv.sip.rtpendrange = " + std::to_string(rtp + 7) + "\n" +
                                      "zvsrv.sip.dxsound.device.playback = null:\n"
                                      "zvsrv.sip.dxsound.device.capture = null:\n"));
        ASSERT_EQ(system((std::string(ZV_QUORVEL_REGSVR) + " " + ZV_QUORVEL_LIBRARY + " >/dev/null").c_str()), 0);

        // The door: registrar and callee in one sipp, its audio to the digit sink.
        ASSERT_NE(sink.Port(), 0);
        const uint16_t sippPort = ZVPeer::FreeUdpPort();
        sipp = sipps.Start(ZV_REGISTRAR_DOOR_SCENARIO, sippPort,
                           {"-m", "100", "-key", "sip_user", kSipUser, "-key", "sip_pass", kSipPassword, "-key",
                            "sink_port", std::to_string(sink.Port())});
        ASSERT_NE(sipp, nullptr);

        // The camera and the configuration server.
        ASSERT_TRUE(ZVPeer::WriteFile(
            dir.File("config.txt"),
            "SIPServerURL=127.0.0.1;SIPServerPort=" + std::to_string(sippPort) + ";SIPUsername=" + kSipUser +
                ";SIPPassword=" + kSipPassword + ";SIPAllowMakeCall=1;MainDoorMSN=17\n\n" +
                "CameraName=Gate;CameraURL=" + camera.Url() + ";CameraUsername=" + ZVCameraTest::kUser +
                ";CameraPassword=" + ZVCameraTest::kPassword + "\n\n" +
                "DoorName=Gate;MSN=17;AnswerDoorDTMF=1;OpenDoorDTMF=#7;HangUpDTMF=9;DoorCameras=Gate\n"));
        ASSERT_TRUE(server.Start({ZV_FAKECFGSRV, "--port", "0", "--config", dir.File("config.txt")},
                                 dir.File("fakecfgsrv.txt"), dir.Path()));
        int serverPort = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                std::string out = ZVPeer::ReadFile(dir.File("fakecfgsrv.txt"));
                size_t at = out.find("listening on 127.0.0.1:");
                return at != std::string::npos && sscanf(out.c_str() + at + 23, "%d", &serverPort) == 1;
            },
            kSlowMs));
        SaveSetting("morquent", "Trelvane", "URL", "127.0.0.1");
        SaveSetting("morquent", "Trelvane", "Port", std::to_string(serverPort));

        ASSERT_TRUE(trayer.Start({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                  "--height", "24", "--SetDockType", "false"},
                                 dir.File("trayer.txt")));
        ASSERT_TRUE(WaitFor([] { return Shell("xwininfo -root -tree").find("\"panel\"") != std::string::npos; }, kSlowMs));
        // Its instance lock and socket in a folder of this test's own: another test's program is
        // no first instance to hand over to.
        ASSERT_EQ(mkdir(dir.File("run").c_str(), 0700), 0);
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        const std::string oldRuntime = runtime ? runtime : "";
        setenv("XDG_RUNTIME_DIR", dir.File("run").c_str(), 1);
        const bool started = program.Start({dir.File("bin/ondrelfon")}, dir.File("ondrelfon.txt"), dir.Path());
        if (runtime)
            setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(started);

        // Configured, registered, and the green button offers the call.
        ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
        window = VisibleMainWindows()[0];
        ASSERT_TRUE(WaitFor(
            [&] { return ZVPeer::ReadFile(dir.File("fakecfgsrv.txt")).find("received: configurationa") != std::string::npos; },
            kSlowMs));
        ASSERT_TRUE(WaitFor([&] { return RegisterGranted(sipps.Messages(0)); }, kSlowMs));
        ASSERT_TRUE(WaitFor([&] { return ShotPixel(window, "registered", kIdleGreenX, kFaceY) == kGreenFace; }, kSlowMs))
            << std::hex << lastPixel;
    }

    ZVPeer::CTempDir dir;
    CSippRuns sipps{dir};
    CPeerProcess program, server, trayer;
    uint32_t lastPixel = 0;
    ZVPeer::CDigitSink sink;
    ZVCameraTest::CFakeMjpegCamera camera{false};
    CPeerProcess* sipp = nullptr;
    unsigned long window = 0;
};

TEST_F(OndrelfonEndToEnd, CallTheDoorSeeItsCameraOpenItHangUpAndExit)
{
    ASSERT_NO_FATAL_FAILURE(Install());
    if (IsSkipped())
        return;

    // The call: the door answers, its answer code goes out, its camera shows.
    ClickAt(window, kIdleGreenX, kButtonY);
    ASSERT_TRUE(WaitFor([&] { return sink.Keys() == "1"; }, kSlowMs)) << sink.Keys();
    EXPECT_TRUE(WaitFor(
        [&] { return ZVCameraTest::NearGreen(ShotPixel(window, "in-call", kCameraX, kCameraY)); }, kSlowMs))
        << std::hex << lastPixel;

    // "Open Door": its two characters 500 ms apart.
    ClickAt(window, kCallGreenX, kButtonY);
    ASSERT_TRUE(WaitFor([&] { return sink.Keys() == "1#7"; }, kSlowMs)) << sink.Keys();
    std::vector<ZVPeer::CDigitSink::Digit> d = sink.Digits();
    EXPECT_GE(d[2].at, d[1].at + 450);

    // "Cancel": the hang-up code, then the BYE.
    ClickAt(window, kCallRedX, kButtonY);
    ASSERT_TRUE(WaitFor([&] { return sink.Keys() == "1#79"; }, kSlowMs)) << sink.Keys();
    const uint64_t nine = sink.Digits()[3].at;
    uint64_t bye = 0;
    int sippExit = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!bye && sipps.Messages(0).find("BYE sip:") != std::string::npos)
                bye = ZVMonotonicMs();
            sippExit = sipp->Wait(0);
            return sippExit >= 0;
        },
        kSlowMs));
    EXPECT_GE(bye, nine + 450);
    EXPECT_EQ(sippExit, 0);
    EXPECT_TRUE(WaitFor([&] { return ShotPixel(window, "idle", kIdleGreenX, kFaceY) == kGreenFace; }, kSlowMs))
        << std::hex << lastPixel;

    // "&Exit" from the tray's menu (Down Down Return); keys sent before the menu holds the
    // keyboard are lost: then Escape and another try. The shutdown takes the icon away first
    // thing; the exit after it may take long on a loaded machine.
    int x = 0, y = 0;
    ASSERT_TRUE(WaitFor([&] { return TrayIconCentre(&x, &y); }, kSlowMs));
    size_t before = VisibleWindowsOfClass("ondrelfon");
    int status = -1;
    auto exiting = [&] {
        int ix = 0, iy = 0;
        if (status < 0)
            status = program.Wait(0);
        return status >= 0 || !TrayIconCentre(&ix, &iy);
    };
    for (int attempt = 0; attempt < 3 && !exiting(); attempt++) {
        Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
        WaitFor([&] { return VisibleWindowsOfClass("ondrelfon") > before || exiting(); }, kSlowMs);
        Shell("xdotool key Down Down Return");
        if (!WaitFor(exiting, 10000))
            Shell("xdotool key Escape");
    }
    if (status < 0)
        status = program.Wait(kSlowMs);
    EXPECT_EQ(status, 0);
}

// SIGTERM with a call up: the call is hung up with its BYE, as "&Exit" does, and the program ends
// with status 0 within 2 s.
TEST_F(OndrelfonEndToEnd, SigtermWithACallUpSendsItsByeAndEndsWithinTwoSeconds)
{
    // LeakSanitizer's scan at exit takes over a second of its own: this run, which times the exit,
    // leaves it out (the other run keeps it).
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string old = asan ? asan : "";
    setenv("ASAN_OPTIONS", (old.empty() ? std::string() : old + ":").append("detect_leaks=0").c_str(), 1);
    Install();
    if (asan)
        setenv("ASAN_OPTIONS", old.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    if (HasFatalFailure() || IsSkipped())
        return;
    if (IsSkipped())
        return;
    ClickAt(window, kIdleGreenX, kButtonY);
    ASSERT_TRUE(WaitFor([&] { return sink.Keys() == "1"; }, kSlowMs)) << sink.Keys();
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(kSlowMs), 0);
    // The promise, on the program's own clock: from the signal's arrival to its end.
    const long took = MsAfterStopSignal(ZVPeer::ReadFile(dir.File("ondrelfon.txt")));
    EXPECT_GE(took, 0) << "no line of the program's end";
    EXPECT_LT(took, 2000);
    // Sent before the program ended; sipp's trace may show it a moment later.
    EXPECT_TRUE(WaitFor([&] { return sipps.Messages(0).find("BYE sip:") != std::string::npos; }, kSlowMs))
        << sipps.Messages(0);
}

}  // namespace
