#include "ZVNetCmdClientI.h"

#include <mutex>

namespace {

// Held while an event operation runs, so that clearing the environment waits for it. Re-entrant:
// an operation may write commands (which reach the environment again, ZV_CLI_ResetDXAudio) or
// clear the environment itself.
std::recursive_mutex& EnvironmentMutex()
{
    static std::recursive_mutex m;
    return m;
}

ZVNetCmdClientI* g_environment = nullptr;

}  // namespace

ZVNetCmdClientI::~ZVNetCmdClientI()
{
    std::lock_guard<std::recursive_mutex> lock(EnvironmentMutex());
    if (g_environment == this)
        g_environment = nullptr;
}

void ZV_CLI_SetEnvironment(ZVNetCmdClientI* env)
{
    std::lock_guard<std::recursive_mutex> lock(EnvironmentMutex());
    g_environment = env;
}

ZVNetCmdClientI* ZV_CLI_GetEnvironment()
{
    std::lock_guard<std::recursive_mutex> lock(EnvironmentMutex());
    return g_environment;
}

CZVClientEnvironmentUse::CZVClientEnvironmentUse()
{
    EnvironmentMutex().lock();
    m_env = g_environment;
}

CZVClientEnvironmentUse::~CZVClientEnvironmentUse() { EnvironmentMutex().unlock(); }
