// Fetches one HTTP(S) resource into memory on a thread of its own, so that the caller can bound
// its wait (the banner feed uses it).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "ZVThread.h"
#include "zvsync.h"

class CMyHttpAsync : public ZVAPI::CBaseThread {
public:
    static constexpr int32_t kUrlSize = 1024;
    // Time the fetch always gets on top of the caller's limit, for the connection to be made.
    static constexpr int32_t kStartMs = 500;

    CMyHttpAsync();
    ~CMyHttpAsync() override;

    // Fetches url, waiting at most about 500 ms + ms (ms < 0: no limit); returns as soon as the
    // fetch ends. The result is the body (NUL-terminated; GetLength gives its size) of a 2xx
    // answer, which the caller frees with ZVFree; null when nothing was fetched: GetStatus and
    // GetError then say why (a non-2xx status, a connection failure, a time-out).
    char* Fetch(const char* url, int32_t ms);

    // One fetch of the URL set by Fetch; the thread ends after it.
    int32_t ThreadMain() override;

    int GetStatus() const { return m_status; }
    const char* GetError() const { return m_error.c_str(); }
    uint32_t GetLength() const { return m_length; }

private:
    char m_szURL[kUrlSize] = {};
    char* m_pResult = nullptr;
    uint32_t m_length = 0;
    int m_status = 0;
    std::string m_error;
    int32_t m_limitMs = 0;
    std::atomic<bool> m_cancel{false};
    ZVPlatformEvent m_done{true, false};
};
