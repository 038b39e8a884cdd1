#include "ZVAPIEnv.h"

#include "ZVServer.h"

namespace {
std::atomic<CZVAPIEnv*> g_env{nullptr};
}  // namespace

CZVAPIEnv::CZVAPIEnv()
{
    g_env.store(this);
}

CZVAPIEnv::~CZVAPIEnv()
{
    CZVAPIEnv* self = this;
    g_env.compare_exchange_strong(self, nullptr);
}

CZVAPIEnv* CZVAPIEnv::GetEnv() { return g_env.load(); }

CZVServer* CZVAPIEnv::GetServer() const { return nullptr; }

bool CZVAPIEnv::Init()
{
    if (m_initCalled.exchange(true)) {
        m_initError = "the environment was initialised already";
        return false;
    }
    m_initError = "not available yet";
    return false;
}

bool CZVAPIEnv::Shutdown() { return true; }

void CZVAPIEnv::LoadConfigFile() {}

int CZVAPIEnv::CountBusyChannels() { return 0; }

void CZVAPIEnv::OnEvent(const TZVEvent& event) { (void)event; }

void CZVAPIEnv::PostRawSIPMessage(int direction, const char* address1, uint16_t port1, const char* address2,
                                  uint16_t port2, const char* text, int length)
{
    (void)direction, (void)address1, (void)port1, (void)address2, (void)port2, (void)text, (void)length;
}

void CZVAPIEnv::PostNoAudio(int channel, void* object) { (void)channel, (void)object; }

void CZVAPIEnv::PostVoiceActivity(int channel, int direction, int activity, int spare, void* object)
{
    (void)channel, (void)direction, (void)activity, (void)spare, (void)object;
}

int CZVAPIEnv::GetChannelCount() { return m_channelCount; }
ZVAPI_Channel* CZVAPIEnv::GetChannel(int index) { (void)index; return nullptr; }
int CZVAPIEnv::GetChannelCodec(int index) { (void)index; return -1; }
int CZVAPIEnv::GetNATType() { return 0; }

void CZVAPIEnv::On_RecvConnected(int ch) { (void)ch; }
void CZVAPIEnv::On_RecvOffered(int ch, const char* caller, const char* callee, const char* destAddr,
                               const char* viaAddr, const char* ip, int port)
{
    (void)ch, (void)caller, (void)callee, (void)destAddr, (void)viaAddr, (void)ip, (void)port;
}
void CZVAPIEnv::On_RecvDialing(int ch, const char* caller, const char* callee) { (void)ch, (void)caller, (void)callee; }
void CZVAPIEnv::On_RecvRinging(int ch) { (void)ch; }
void CZVAPIEnv::On_RecvIdle(int ch, int code, const char* description) { (void)ch, (void)code, (void)description; }
void CZVAPIEnv::On_RecvVoiceActivity(int ch, int direction, int activity, int spare, void* object)
{
    (void)ch, (void)direction, (void)activity, (void)spare, (void)object;
}
ZVAPI_Channel* CZVAPIEnv::CreateChannel() { return nullptr; }
void CZVAPIEnv::DeleteChannel(ZVAPI_Channel* record) { (void)record; }

bool ZVParseSIPAddress(const char* text, ZVSIPAddressParts* parts)
{
    (void)text, (void)parts;
    return false;
}
