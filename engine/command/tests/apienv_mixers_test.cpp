// The environment's mixers over a fake mixer system, and its built-in sounds as the sound player
// receives them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ZVAPIEnv.h"
#include "apienv_fixture.h"
#include "ZVAPISounds.h"
#include "ZVAudioFile.h"
#include "ZVConfig.h"
#include "zvmixerfake.h"

namespace {

constexpr const char* kDeviceKeys[] = {"zvsrv.sip.dxsound.device", "zvsrv.sip.dxsound.device.capture",
                                       "zvsrv.sip.dxsound.device.playback"};

// Two cards whose lines take the 0..65535 scale as it is, so the values the environment sends
// are read back unchanged.
class APIEnvMixers : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"HDA Intel PCH", "USB Audio Headset"}) {
            ZVFakeMixerCard card;
            card.name = name;
            card.speaker.maximum = card.microphone.maximum = 65535;
            card.speaker.volume = card.microphone.volume = 1000;
            fake.cards.push_back(card);
        }
        ZVSetMixerSystem(&fake);
        for (const char* key : kDeviceKeys)
            CZVCfgInterface::SetString(key, "");
        env.m_ownerWindow = &window;
    }
    void TearDown() override
    {
        env.CloseCaptureMixer();
        env.ClosePlaybackMixer();
        for (const char* key : kDeviceKeys)
            CZVCfgInterface::SetString(key, "");
        ZVSetMixerSystem(nullptr);
    }
    int OpenMixers() const { return fake.cards[0].openCount + fake.cards[1].openCount; }

    CZVFakeMixerSystem fake;
    int window = 0;
    CZVAPIEnv env;
};

// The value sent is the truncation of the share times 65535, after the share is clamped to
// 0.0..1.0; NaN is refused and leaves the line as it was.
TEST_F(APIEnvMixers, VolumesAreClampedThenScaled)
{
    env.OpenCaptureMixer();
    env.OpenPlaybackMixer();
    struct Case {
        double share;
        long sent;
    } cases[] = {{1.0, 65535}, {0.5, 32767}, {1.7, 65535}, {0.0, 0},        {-0.3, 0},
                 {0.25, 16383}, {1e300, 65535}, {-INFINITY, 0}, {INFINITY, 65535}, {0.999999, 65534}};
    ZVFakeMixerLine& mic = fake.cards[0].microphone;
    ZVFakeMixerLine& speaker = fake.cards[0].speaker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        EXPECT_TRUE(env.SetMicrophoneVolume(c.share));
        EXPECT_TRUE(env.SetSpeakerVolume(c.share));
        EXPECT_EQ(mic.volume, c.sent);
        EXPECT_EQ(speaker.volume, c.sent);
        EXPECT_DOUBLE_EQ(env.GetMicrophoneVolume(), c.sent / 65535.0);
        EXPECT_DOUBLE_EQ(env.GetSpeakerVolume(), c.sent / 65535.0);
    }
    mic.volume = speaker.volume = 1234;
    EXPECT_FALSE(env.SetMicrophoneVolume(NAN));
    EXPECT_FALSE(env.SetSpeakerVolume(-NAN));
    EXPECT_EQ(mic.volume, 1234);
    EXPECT_EQ(speaker.volume, 1234);
    // A mixer that fails reads as silence and reports the failure.
    mic.failVolume = true;
    EXPECT_FALSE(env.SetMicrophoneVolume(0.5));
    EXPECT_EQ(env.GetMicrophoneVolume(), 0.0);
}

TEST_F(APIEnvMixers, WithoutOwnerWindowNothingOpensAndVolumesFail)
{
    env.m_ownerWindow = nullptr;
    env.OpenCaptureMixer();
    env.OpenPlaybackMixer();
    EXPECT_EQ(OpenMixers(), 0);
    EXPECT_FALSE(env.SetMicrophoneVolume(0.5));
    EXPECT_FALSE(env.SetSpeakerVolume(0.5));
    EXPECT_EQ(env.GetMicrophoneVolume(), 0.0);
    EXPECT_EQ(env.GetSpeakerVolume(), 0.0);
    EXPECT_FALSE(env.MuteSpeaker(true));
    EXPECT_FALSE(fake.cards[0].speaker.muted);
    EXPECT_EQ(fake.cards[0].microphone.volume, 1000);
    env.CloseCaptureMixer();
    env.ClosePlaybackMixer();
}

// The direction's own key names the card, else the common key; a name no card holds, or none,
// gives the first card.
TEST_F(APIEnvMixers, DeviceKeysChooseTheCard)
{
    struct Case {
        const char* common;
        const char* capture;
        const char* playback;
        int micCard;
        int speakerCard;
    } cases[] = {
        {"", "", "", 0, 0},
        {"USB", "", "", 1, 1},
        {"USB", "Intel", "", 0, 1},
        {"Intel", "", "Headset", 0, 1},
        {"", "USB", "nothing like it", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.common << "|" << c.capture << "|" << c.playback);
        CZVCfgInterface::SetString(kDeviceKeys[0], c.common);
        CZVCfgInterface::SetString(kDeviceKeys[1], c.capture);
        CZVCfgInterface::SetString(kDeviceKeys[2], c.playback);
        env.OpenCaptureMixer();
        env.OpenPlaybackMixer();
        EXPECT_TRUE(env.SetMicrophoneVolume(0.5));
        EXPECT_TRUE(env.SetSpeakerVolume(1.0));
        EXPECT_EQ(fake.cards[(size_t)c.micCard].microphone.volume, 32767);
        EXPECT_EQ(fake.cards[(size_t)c.speakerCard].speaker.volume, 65535);
        EXPECT_EQ(fake.cards[(size_t)(1 - c.micCard)].microphone.volume, 1000);
        EXPECT_EQ(fake.cards[(size_t)(1 - c.speakerCard)].speaker.volume, 1000);
        env.CloseCaptureMixer();
        env.ClosePlaybackMixer();
        EXPECT_EQ(OpenMixers(), 0);
        for (ZVFakeMixerCard& card : fake.cards)
            card.microphone.volume = card.speaker.volume = 1000;
    }
}

// A sound-device reset opens the mixers again over the open ones: the old ones are given back.
// Close gives back a mixer opened under an owner window that has gone since.
TEST_F(APIEnvMixers, ReopenAndCloseGiveTheMixersBack)
{
    env.OpenCaptureMixer();
    env.OpenPlaybackMixer();
    env.OpenCaptureMixer();
    env.OpenPlaybackMixer();
    EXPECT_EQ(OpenMixers(), 2);
    env.m_ownerWindow = nullptr;
    env.CloseCaptureMixer();
    EXPECT_EQ(OpenMixers(), 1);
    env.ClosePlaybackMixer();
    EXPECT_EQ(OpenMixers(), 0);
    EXPECT_FALSE(env.SetSpeakerVolume(0.5));
    env.CloseCaptureMixer();  // closing twice is harmless
}

TEST_F(APIEnvMixers, MuteSpeakerAtTheMixerMicrophoneAtTheServer)
{
    EXPECT_FALSE(env.MuteSpeaker(true));  // not open
    env.OpenPlaybackMixer();
    EXPECT_TRUE(env.MuteSpeaker(true));
    EXPECT_TRUE(fake.cards[0].speaker.muted);
    EXPECT_TRUE(env.MuteSpeaker(false));
    EXPECT_FALSE(fake.cards[0].speaker.muted);
    fake.cards[0].speaker.present = false;  // the card lost its line since
    EXPECT_FALSE(env.MuteSpeaker(true));
    // The microphone's mute belongs to the sound device, which comes with the server.
    EXPECT_FALSE(env.MuteMicrophone(true));
    EXPECT_FALSE(fake.cards[0].microphone.muted);
}

// The command client reopens the mixers on its thread while the application sets volumes on its
// own: the controls are never used while another thread deletes them.
class APIEnvMixersThreaded : public APIEnvMixers {};

TEST_F(APIEnvMixersThreaded, ReopenWhileVolumesChange)
{
    env.OpenCaptureMixer();
    env.OpenPlaybackMixer();
    std::atomic<bool> stop{false};
    std::thread reset([&] {
        for (int i = 0; i < 300; i++) {
            env.CloseCaptureMixer();
            env.ClosePlaybackMixer();
            env.OpenCaptureMixer();
            env.OpenPlaybackMixer();
        }
        stop = true;
    });
    int sets = 0;
    while (!stop) {
        env.SetMicrophoneVolume(0.5);
        env.SetSpeakerVolume(0.25);
        env.GetMicrophoneVolume();
        env.MuteSpeaker(sets & 1);
        sets++;
    }
    reset.join();
    EXPECT_EQ(OpenMixers(), 2);
    EXPECT_TRUE(env.SetSpeakerVolume(0.25));
    EXPECT_EQ(fake.cards[0].speaker.volume, 16383);
}

// A server whose sound device records the capture mute it is given.
class MuteServer : public omtest::TestServer {
public:
    void SetDxCaptureMute(int on) override { muted = on; }
    int GetDxCaptureMute() override { return muted; }
    int muted = -1;
};

void* CreateMuteObject(int type)
{
    if (type == ZV_OBJ_SERVER)
        return static_cast<CZVServer*>(new MuteServer());
    return envtest::CreateTestObject(type);
}

// Init opens both mixers when the application gave an owner window and Shutdown gives them back;
// the microphone is muted at the running server's sound device.
class APIEnvMixersInit : public envtest::ApiEnv {
protected:
    void SetUp() override
    {
        envtest::ApiEnv::SetUp();
        ZVFakeMixerCard card;
        card.speaker.maximum = card.microphone.maximum = 65535;
        fake.cards = {card};
        ZVSetMixerSystem(&fake);
    }
    void TearDown() override
    {
        envtest::ApiEnv::TearDown();
        ZVSetMixerSystem(nullptr);
    }
    CZVFakeMixerSystem fake;
    int window = 0;
};

TEST_F(APIEnvMixersInit, InitOpensShutdownClosesMicrophoneMutesAtTheServer)
{
    Make();
    env->SetObjectMaker(CreateMuteObject, envtest::DestroyTestObject);
    env->m_ownerWindow = &window;
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    EXPECT_EQ(fake.cards[0].openCount, 2);
    EXPECT_TRUE(env->SetSpeakerVolume(0.5));
    EXPECT_EQ(fake.cards[0].speaker.volume, 32767);
    auto* server = dynamic_cast<MuteServer*>(env->GetServer());
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(env->MuteMicrophone(true));
    EXPECT_EQ(server->muted, 1);
    EXPECT_TRUE(env->MuteMicrophone(false));
    EXPECT_EQ(server->muted, 0);
    EXPECT_FALSE(fake.cards[0].microphone.muted);  // the card's own control is left alone
    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(fake.cards[0].openCount, 0);
    EXPECT_FALSE(env->MuteMicrophone(true));
    EXPECT_FALSE(env->SetSpeakerVolume(0.5));
}

// What the sound player is handed.
struct FakePlayer {
    int calls = 0;
    const BYTE* image = nullptr;
    size_t size = 0;
    DWORD flags = 0;
    bool result = true;
    static bool Play(void* context, const BYTE* image, size_t size, DWORD flags)
    {
        auto* p = static_cast<FakePlayer*>(context);
        p->calls++;
        p->image = image;
        p->size = size;
        p->flags = flags;
        return p->result;
    }
};

class APIEnvSounds : public ::testing::Test {
protected:
    void SetUp() override { ZVSetSoundPlayer(&FakePlayer::Play, &player); }
    void TearDown() override { ZVSetSoundPlayer(nullptr, nullptr); }
    FakePlayer player;
    CZVAPIEnv env;
};

// Every sound plays from memory without waiting; the ring and the ring-back tone loop until
// stopped, keys and the busy tone play once.
TEST_F(APIEnvSounds, EachSoundReachesThePlayerAsItShould)
{
    struct Case {
        const char* name;
        bool (*play)(CZVAPIEnv&);
        ZVAPISoundImage expected;
        bool loops;
    } cases[] = {
        {"key 7", [](CZVAPIEnv& e) { return e.PlayKeyTone('7'); }, ZVAPIGetKeySound('7'), false},
        {"key #", [](CZVAPIEnv& e) { return e.PlayKeyTone('#'); }, ZVAPIGetKeySound('#'), false},
        {"key *", [](CZVAPIEnv& e) { return e.PlayKeyTone('*'); }, ZVAPIGetKeySound('*'), false},
        {"ring", [](CZVAPIEnv& e) { return e.PlayRingSound(); }, ZVAPIGetRingSound(), true},
        {"ring-back", [](CZVAPIEnv& e) { return e.PlayRingBackSound(); }, ZVAPIGetRingBackSound(), true},
        {"busy", [](CZVAPIEnv& e) { return e.PlayBusySound(); }, ZVAPIGetBusySound(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = player.calls;
        EXPECT_TRUE(c.play(env));
        EXPECT_EQ(player.calls, before + 1);
        EXPECT_EQ(player.image, c.expected.image);
        EXPECT_EQ(player.size, c.expected.size);
        EXPECT_EQ(player.flags, ZV_SND_MEMORY | ZV_SND_ASYNC | (c.loops ? ZV_SND_LOOP : 0));
    }
    EXPECT_TRUE(env.StopSound());
    EXPECT_EQ(player.image, nullptr);
    // A player that refuses is reported as a failure.
    player.result = false;
    EXPECT_FALSE(env.PlayRingSound());
}

// A character that is no key stops the sound that plays and starts none.
TEST_F(APIEnvSounds, NonKeyStopsTheSoundAndPlaysNothing)
{
    for (char c : {'A', 'a', 'D', ' ', '\0', (char)0xB5}) {
        ASSERT_TRUE(env.PlayRingSound());
        const int before = player.calls;
        EXPECT_FALSE(env.PlayKeyTone(c)) << (int)c;
        EXPECT_EQ(player.calls, before + 1);
        EXPECT_EQ(player.image, nullptr);
    }
}

TEST(APIEnvSoundsNoDevice, NothingPlaysWithoutASoundDevice)
{
    ZVSetSoundPlayer(nullptr, nullptr);
    CZVAPIEnv env;
    EXPECT_FALSE(env.PlayKeyTone('1'));
    EXPECT_FALSE(env.PlayRingSound());
    EXPECT_FALSE(env.PlayRingBackSound());
    EXPECT_FALSE(env.PlayBusySound());
    EXPECT_FALSE(env.StopSound());
    EXPECT_FALSE(env.PlayKeyTone('x'));
}

}  // namespace
