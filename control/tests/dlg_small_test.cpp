// The smaller dialogs: call features that exclude each other, the audio devices over the sound
// layer's lists (ALSA test devices, or none), the recording folder and the folder chooser seam,
// and the transfer target.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "DlgACF.h"
#include "DlgFolder.h"
#include "DlgSmall.h"
#include "DlgSoundDeviceSelect.h"
#include "DlgText.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "zvsound.h"

namespace {

// Answers each request with the folder set at that moment, or as Cancel when it is empty, and
// keeps the starting folder it was given.
struct FixedChooser : IQuorvelFolderChooser {
    std::string folder, askedInitial;
    bool ChooseFolder(void*, const std::string&, const std::string& initial, std::string* path) override
    {
        askedInitial = initial;
        if (folder.empty())
            return false;
        *path = folder;
        return true;
    }
};

TEST(DlgACF, CallActionsExcludeEachOther)
{
    // Each step: the box clicked and its new state, then auto answer, DND, redirect, 300 enabled.
    const struct {
        int id;
        bool checked;
        bool autoAnswer, dnd, redirect, addressEnabled;
    } steps[] = {
        {IDC_ACF_REDIRECT, true, false, false, true, true},
        {IDC_ACF_AUTO_ANSWER, true, true, false, false, false},
        {IDC_ACF_DND, true, false, true, false, false},
        {IDC_ACF_REDIRECT, true, false, false, true, true},
        {IDC_ACF_REDIRECT, false, false, false, false, false},
        {IDC_ACF_DND, true, false, true, false, false},
        {IDC_ACF_DND, false, false, false, false, false},
        {IDC_ACF_AUTO_ANSWER, true, true, false, false, false},
        {IDC_ACF_AUTO_ANSWER, false, false, false, false, false},
    };
    CDlgACF d;
    // The conference setting takes no part in the exclusion, so it is set once and must still be
    // true after each step.
    d.conference = true;
    int n = 0;
    // One dialog goes through all rows, so a row depends on the state left by those before it. In
    // the second row, auto answer must clear the redirect set by the first and disable its
    // address.
    for (const auto& s : steps) {
        if (s.id == IDC_ACF_REDIRECT)
            d.OnRedirect(s.checked);
        else if (s.id == IDC_ACF_DND)
            d.OnDoNotDisturb(s.checked);
        else
            d.OnAutoAnswer(s.checked);
        EXPECT_EQ(d.autoAnswer, s.autoAnswer) << n;
        EXPECT_EQ(d.doNotDisturb, s.dnd) << n;
        EXPECT_EQ(d.redirect, s.redirect) << n;
        EXPECT_EQ(d.IsEnabled(IDC_ACF_REDIRECT_TO), s.addressEnabled) << n;
        EXPECT_TRUE(d.conference) << n;
        n++;
    }
}

TEST(DlgACF, AudioDevicesThenResetAndTheAddressChecked)
{
    CDlgACF d;
    std::vector<std::string> sent;
    bool answer = false;
    // Both callbacks refer to locals of this test, so changing answer turns the next request from
    // Cancel into OK.
    d.openAudioDevices = [&] { return answer; };
    d.sendLine = [&](const std::string& line) { sent.push_back(line); };
    d.OnAudioDevices();  // Cancel: nothing sent
    answer = true;
    d.OnAudioDevices();
    // Compares the whole list, so it also proves that the cancelled request sent nothing.
    EXPECT_EQ(sent, std::vector<std::string>({"ResetDXAudio CH 0\n"}));

    std::string message;
    // Commands are lines ending in a line feed, as the reset above shows, so an address with a
    // line break could run on into a second command. The '|' is refused as well.
    for (const char* bad : {"sip:a@h\r\n", "sip:a@h|x", "a\nb"}) {
        d.redirectTo = bad;
        EXPECT_FALSE(d.OnOK(&message)) << bad;
        EXPECT_FALSE(message.empty());
    }
    std::string e200;
    for (int i = 0; i < 200; i++)
        e200 += "\xC3\xA9";
    d.redirectTo = e200;
    EXPECT_TRUE(d.OnOK(&message));
    // A long address is shortened in place, not refused: 200 two-byte characters become 127 whole
    // ones.
    EXPECT_EQ(d.redirectTo, e200.substr(0, 254));
}

// Gives ALSA a configuration in a temporary directory with two file devices on top of its null
// device, so the lists have known names without sound hardware. TearDown restores the environment
// and the sound layer's own lists.
class DlgSoundDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zvdlgsndXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream conf(dir + "/asound.conf");
        // The first line includes the system's ALSA configuration, so the usual definitions stay
        // available. The "show on" hints are needed for the two devices to appear when device
        // names are listed.
        conf << "</usr/share/alsa/alsa.conf>\n"
             << "pcm.zvplay { type file slave.pcm \"null\" file \"" << dir
             << "/out.raw\" format \"raw\" hint { show on description \"Test speaker\" } }\n"
             << "pcm.zvcap { type file slave.pcm \"null\" file \"" << dir << "/cap.raw\" infile \"" << dir
             << "/in.raw\" format \"raw\" hint { show on description \"Test microphone\" } }\n";
        conf.close();
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // hadOld keeps an unset variable apart from one set to empty text, so TearDown can restore
        // either.
        const char* old = getenv("ALSA_CONFIG_PATH");
        hadOld = old != nullptr;
        if (old)
            oldPath = old;
        setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
        // ALSA keeps its configuration once read; the next use reads ours.
        snd_config_update_free_global();
        for (const char* key : kKeys)
            CZVCfgInterface::SetString(key, "");
    }
    void TearDown() override
    {
        // A count of -1 ends the replacement of the list, whereas 0 means a list without devices.
        ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, -1);
        ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, nullptr, -1);
        if (hadOld)
            setenv("ALSA_CONFIG_PATH", oldPath.c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
        // Dropped after the variable is restored, so that the next use of ALSA reads the usual
        // configuration and not the test devices.
        snd_config_update_free_global();
        for (const char* key : kKeys)
            CZVCfgInterface::SetString(key, "");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    static constexpr const char* kKeys[] = {"zvsrv.sip.dxsound.device", "zvsrv.sip.dxsound.device.playback",
                                            "zvsrv.sip.dxsound.device.capture"};
    static std::string Cfg(const char* key) { return CZVCfgInterface::GetString(key, "(none)"); }
    // Position of the exact name, or -1, which the tests turn into a failure before using it as an
    // index.
    static int Find(const std::vector<std::string>& names, const std::string& name)
    {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name)
                return (int)i;
        return -1;
    }
    std::string dir, oldPath;
    bool hadOld = false;
};

TEST_F(DlgSoundDevices, TestDevicesListedAndTheChosenNamesStored)
{
    // Capture falls back to this general key because its own key is empty, while playback has its
    // own below. Part of a name is enough to find a device.
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device", "zvca");  // wanted for capture only
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "zvpl");
    CDlgSoundDeviceSelect d;
    const int play = Find(d.Playback(), "zvplay");
    const int cap = Find(d.Capture(), "zvcap");
    ASSERT_GE(play, 0);
    ASSERT_GE(cap, 0);
    EXPECT_EQ(d.PlaybackSelection(), play);
    EXPECT_EQ(d.CaptureSelection(), cap);
    d.OnOK();
    // The full name of the selected device replaces the fragment "zvpl" that was wanted.
    EXPECT_EQ(Cfg("zvsrv.sip.dxsound.device.playback"), "zvplay");
    EXPECT_EQ(Cfg("zvsrv.sip.dxsound.device.capture"), "zvcap");

    // cap is a position in the capture list; it names the same device here only because both lists
    // have the same order.
    d.SelectPlayback(cap);  // both names serve both directions
    d.OnOK();
    EXPECT_EQ(Cfg("zvsrv.sip.dxsound.device.playback"), "zvcap");
}

TEST_F(DlgSoundDevices, ChoiceRulesAndNoDevices)
{
    const std::vector<std::string> names = {"default", "zvplay", "zvplay2", "other"};
    EXPECT_EQ(CDlgSoundDeviceSelect::Choose(names, ""), 3);  // nothing wanted: the last
    // Both "zvplay" at 1 and "zvplay2" at 2 contain the text; an exact match gets no preference,
    // so the later one wins.
    EXPECT_EQ(CDlgSoundDeviceSelect::Choose(names, "zvplay"), 2);  // the last that contains it
    EXPECT_EQ(CDlgSoundDeviceSelect::Choose(names, "missing"), 0);
    // An empty list gives 0 too, so the result alone does not prove that there is an entry to
    // read.
    EXPECT_EQ(CDlgSoundDeviceSelect::Choose({}, "x"), 0);

    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, 0);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, nullptr, 0);
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "was");
    CDlgSoundDeviceSelect d;
    EXPECT_TRUE(d.Playback().empty());
    EXPECT_TRUE(d.Capture().empty());
    EXPECT_EQ(d.PlaybackSelection(), 0);
    // With nothing to select, OK stores empty names and does not keep the earlier "was".
    d.OnOK();
    EXPECT_EQ(Cfg("zvsrv.sip.dxsound.device.playback"), "");
    EXPECT_EQ(Cfg("zvsrv.sip.dxsound.device.capture"), "");
}

TEST(DlgFolders, ChooserSeamReachesTheRecordFolder)
{
    FixedChooser chooser;
    QuorvelSetFolderChooser(&chooser);
    CAudioRecordDirDlg d("/start");
    chooser.folder = "/srv/records";
    d.OnBrowse();
    EXPECT_EQ(chooser.askedInitial, "/start");
    EXPECT_EQ(d.folder, "/srv/records");
    chooser.folder.clear();
    d.OnBrowse();  // Cancel keeps the folder
    EXPECT_EQ(d.folder, "/srv/records");
    EXPECT_TRUE(d.OnOK(nullptr));
    // The folder is required, and a null message pointer is accepted when OnOK refuses.
    d.folder = "";
    EXPECT_FALSE(d.OnOK(nullptr));

    CFolderDialog f("/x", 0x1);
    // The status text flag is added to the caller's flags and does not replace them.
    EXPECT_EQ(f.Flags(), 0x1u | CFolderDialog::kStatusTextFlag);
    // The chooser's folder is still empty, so this is Cancel. The path stays empty, which shows
    // that the starting folder "/x" is not taken as a result.
    EXPECT_EQ(f.DoModal(), ZV_IDCANCEL);
    EXPECT_EQ(f.GetPath(), "");
    chooser.folder = "/chosen";
    EXPECT_EQ(f.DoModal(), ZV_IDOK);
    EXPECT_EQ(f.GetPath(), "/chosen");
    // There is no fixture to do this here; the local chooser must be unregistered before it goes
    // out of scope.
    QuorvelSetFolderChooser(nullptr);
}

TEST(DlgTransfer, RadiosAndTheAddressChecked)
{
    // The constructor argument chooses the radio checked at the start: false for blind, true for
    // attended.
    CTransferToAddrDlg blind(false);
    EXPECT_TRUE(blind.IsChecked(IDC_TRANSFER_BLIND));
    EXPECT_FALSE(blind.IsChecked(IDC_TRANSFER_ATTENDED));
    CTransferToAddrDlg d(true);
    EXPECT_TRUE(d.IsChecked(IDC_TRANSFER_ATTENDED));
    d.OnRadio(IDC_TRANSFER_BLIND);
    EXPECT_FALSE(d.attended);
    d.OnRadio(IDC_TRANSFER_ATTENDED);
    EXPECT_TRUE(d.attended);

    std::string message;
    // The text after the line break has the form of a command of its own, so the address must be
    // refused as a whole, not cut at the break.
    d.address = "200\r\nHangUp CH 0";
    EXPECT_FALSE(d.OnOK(&message));
    EXPECT_FALSE(message.empty());
    std::string e70;
    for (int i = 0; i < 70; i++)
        e70 += "\xC3\xA9";
    // 70 characters take 140 bytes. An address that is too long still passes OnOK and is shortened
    // in the field.
    d.address = e70;
    EXPECT_TRUE(d.OnOK(&message));
    EXPECT_EQ(d.address, e70.substr(0, 120));  // 60 characters
}

}  // namespace
