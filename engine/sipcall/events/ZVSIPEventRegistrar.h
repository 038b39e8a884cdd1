// The registrar's answers to REGISTER and SUBSCRIBE once the event handler found the site that
// serves the request's domain.
#pragma once
#include <cstdint>

class sip_msg;

namespace ZVSIPAPI {

class CZVSIPGroup;
class CZVSIPProxySite;

// Digest check, registration and the answer (200, 401/407, 403 or 400). domain: the To host.
void ZVRegistrarRegister(CZVSIPGroup* group, CZVSIPProxySite* site, sip_msg* request, uint32_t connId,
                         const char* domain, const char* sourceAddress, int sourcePort);
// Digest check of a watcher, the watcher added to the watched user (the Request-URI user), the
// answer with toTag and expiry, and the environment told.
void ZVRegistrarSubscribe(CZVSIPGroup* group, CZVSIPProxySite* site, sip_msg* request, uint32_t connId,
                          const char* watchedUser, const char* domain, const char* toTag, int expiry,
                          const char* sourceAddress, int sourcePort);

}  // namespace ZVSIPAPI
