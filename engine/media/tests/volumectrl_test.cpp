/*
 * Runs the speaker and microphone volume controls against a fake mixer system of two cards, and
 * compares what the controls return with what the fake cards hold afterwards. SetUp installs the
 * fake through a global setting before a test builds its controls, and TearDown takes it out
 * again. The last test stands outside the fixture and uses the default mixer system, so its checks
 * have to hold with or without a sound card.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ZVVolumeCtrl.h"
#include "zvmixerfake.h"

namespace {

class VolumeCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVFakeMixerCard onboard;
        onboard.name = "HDA Intel PCH";
        ZVFakeMixerCard headset;
        headset.name = "USB Audio Headset";
        headset.speaker.name = "PCM";
        headset.speaker.maximum = 87;
        headset.microphone.name = "Mic";
        headset.microphone.minimum = -6000;
        headset.microphone.maximum = 0;
        // Tests change and read fake.cards[i], not the local cards. The headset's two lines have
        // different ranges, one starting at zero and one below it, so a mapping that forgets the
        // minimum shows up.
        fake.cards = {onboard, headset};
        ZVSetMixerSystem(&fake);
    }
    // Taken out before the member fake is destroyed, or the global setting would point to a dead
    // object when the next test starts.
    void TearDown() override { ZVSetMixerSystem(nullptr); }
    CZVFakeMixerSystem fake;
};

TEST_F(VolumeCtrl, SelectsTheFirstMixerWhoseNameHoldsTheTextElseMixerZero)
{
    struct Case {
        const char* name;
        int id;
    } cases[] = {{"USB", 1}, {"Intel", 0}, {"Audio", 1}, {"nothing like it", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        CMicVolumeCtrl mic(nullptr, c.name);
        EXPECT_EQ(mic.GetMixerId(), c.id) << (c.name ? c.name : "(null)");
        EXPECT_TRUE(mic.IsOpen());
        EXPECT_EQ(mic.GetDeviceCount(), 2);
    }
    CMicVolumeCtrl mic(nullptr, "USB");
    EXPECT_STREQ(mic.GetShortName(), "Mic");
    // The controls of the loop are gone by now, so a count of 1 is this control's open alone.
    EXPECT_EQ(fake.cards[1].openCount, 1);
    EXPECT_TRUE(mic.Close());
    EXPECT_EQ(fake.cards[1].openCount, 0);
    // Closing a control that is already closed still succeeds, and must not push the open count
    // below zero.
    EXPECT_TRUE(mic.Close());
    {
        CSpeakerVolumeCtrl dropped(nullptr, "USB");  // not closed: the destructor gives it back
        EXPECT_EQ(fake.cards[1].openCount, 1);
    }
    EXPECT_EQ(fake.cards[1].openCount, 0);
}

TEST_F(VolumeCtrl, VolumesMapOntoTheLinesRangeAndAreClampedToIt)
{
    CSpeakerVolumeCtrl speaker(nullptr, "USB");
    CMicVolumeCtrl mic(nullptr, "USB");
    EXPECT_EQ(speaker.GetMinimum(), 0u);
    EXPECT_EQ(speaker.GetMaximum(), 65535u);
    struct Case {
        double level;
        long speaker;  // 0..87
        long mic;      // -6000..0
    } cases[] = {{0.0, 0, -6000}, {1.0, 87, 0}, {0.5, 44, -3000}, {1.5, 87, 0}, {-0.2, 0, -6000}, {NAN, 0, -6000}};
    // Half of 0..87 is 43.5 and is expected as 44, so the mapping rounds; half of -6000..0 is
    // -3000. NAN compares false with every number, so it needs handling of its own to end at the
    // minimum.
    for (const Case& c : cases) {
        EXPECT_TRUE(speaker.SetVolumeLevel(c.level));
        EXPECT_TRUE(mic.SetVolumeLevel(c.level));
        EXPECT_EQ(fake.cards[1].speaker.volume, c.speaker) << c.level;
        EXPECT_EQ(fake.cards[1].microphone.volume, c.mic) << c.level;
    }
    // Far above 65535, and negative if it were taken as a signed 32-bit number; it must still give
    // the top of the range.
    EXPECT_TRUE(speaker.SetVolume(4000000000u));
    EXPECT_EQ(fake.cards[1].speaker.volume, 87);
    DWORD v = 1;
    EXPECT_TRUE(speaker.GetVolume(&v));
    EXPECT_EQ(v, 65535u);
    // A value the card reports outside its own range reads as the nearest end.
    fake.cards[1].microphone.volume = 100;
    EXPECT_TRUE(mic.GetVolume(&v));
    EXPECT_EQ(v, 65535u);

    EXPECT_TRUE(speaker.SetMute(true));
    EXPECT_TRUE(fake.cards[1].speaker.muted);
    bool muted = false;
    EXPECT_TRUE(speaker.GetMute(&muted));
    EXPECT_TRUE(muted);
    EXPECT_TRUE(mic.SetMute(true));
    EXPECT_TRUE(fake.cards[1].microphone.muted);
    // Both cards have a microphone line, so this catches a mute sent to the wrong card.
    EXPECT_FALSE(fake.cards[0].microphone.muted);

    fake.cards[1].speaker.failVolume = true;
    EXPECT_FALSE(speaker.SetVolume(100));
    EXPECT_FALSE(speaker.GetVolume(&v));
}

TEST_F(VolumeCtrl, WithoutACardOrALineOrAnOpenMixerSettingsAreRefusedNoOps)
{
    fake.cards.clear();
    {
        CSpeakerVolumeCtrl speaker(nullptr, "");
        EXPECT_TRUE(speaker.Open(nullptr));  // nothing to open
        EXPECT_FALSE(speaker.IsOpen());
        EXPECT_FALSE(speaker.SetVolume(1000));
        EXPECT_FALSE(speaker.SetMute(true));
        DWORD v;
        EXPECT_FALSE(speaker.GetVolume(&v));
    }
    ZVFakeMixerCard card;
    card.microphone.present = false;
    fake.cards = {card};
    CMicVolumeCtrl mic(nullptr, "");
    EXPECT_TRUE(mic.IsOpen());
    EXPECT_FALSE(mic.FindVolumeControl());
    EXPECT_FALSE(mic.SetVolumeLevel(0.5));

    // The control was open until here, so a count of 0 after the failed reopen also shows that the
    // earlier open was given back.
    fake.cards[0].failOpen = true;
    EXPECT_FALSE(mic.Open(nullptr));
    EXPECT_FALSE(mic.IsOpen());
    EXPECT_EQ(fake.cards[0].openCount, 0);
}

TEST(VolumeCtrlAlsa, TheCardsOfThisMachineOpenAndCloseOrThereAreNone)
{
    ZVSetMixerSystem(nullptr);
    CSpeakerVolumeCtrl speaker(nullptr, "");
    CMicVolumeCtrl mic(nullptr, "");
    // Only a machine without cards has a predictable result here; with a card, no volume is set,
    // so the test leaves the user's settings alone.
    if (speaker.GetDeviceCount() == 0) {
        EXPECT_FALSE(speaker.IsOpen());
        EXPECT_FALSE(speaker.SetVolume(1000));
    }
    EXPECT_TRUE(speaker.Close());
    EXPECT_TRUE(mic.Close());
}

}  // namespace
