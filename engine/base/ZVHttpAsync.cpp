/*
 * Runs one HTTP GET on a worker thread while the calling thread waits for it with a limit. Fetch
 * clears the result fields, starts the thread and blocks on the event; ThreadMain fills the fields
 * and sets the event, and Fetch stops the thread before it takes the body. No lock covers these
 * fields, only that order, so an object serves one Fetch at a time.
 */
#include "ZVHttpAsync.h"

#include <cstring>

#include "ZVLog.h"
#include "ZVMemory.h"
#include "ZVString.h"
#include "zvhttp.h"

CMyHttpAsync::CMyHttpAsync() { SetThreadName("zv-http"); }

CMyHttpAsync::~CMyHttpAsync()
{
    // Set first, so that a running fetch can end within the wait below.
    m_cancel = true;
    StopAndJoin(1000);
    ZVFree(m_pResult);
}

char* CMyHttpAsync::Fetch(const char* url, int32_t ms)
{
    ZVFree(m_pResult);
    m_pResult = nullptr;
    m_length = 0;
    m_status = 0;
    m_error.clear();
    m_cancel = false;
    m_done.Reset();
    if (!url || !*url) {
        m_error = "no URL";
        return nullptr;
    }
    // A cut URL would fetch some other resource.
    if (strlen(url) >= sizeof(m_szURL)) {
        m_error = "URL longer than 1023 characters";
        CZVLogInterface::Log(2, "HTTP fetch refused: %s", m_error.c_str());
        return nullptr;
    }
    ZVStrCopyN(m_szURL, sizeof(m_szURL), url);
    // With ms = 3000 the caller waits 3,500 ms and ThreadMain gives the request 4,500.
    m_limitMs = ms < 0 ? ZV_INFINITE : kStartMs + ms;
    if (!Start(true)) {
        m_error = "fetch thread cannot be started";
        CZVLogInterface::Log(1, "HTTP fetch of %s: %s", m_szURL, m_error.c_str());
        return nullptr;
    }
    if (!m_done.Wait(m_limitMs)) {
        m_cancel = true;
        CZVLogInterface::Log(2, "HTTP fetch of %s is cut off after %d ms", m_szURL, m_limitMs);
    }
    // The fetch looks at the cancel flag every few milliseconds, so this wait is short.
    StopAndJoin(1000);
    // The body now belongs to the caller; a pointer left here would be freed again by the next
    // Fetch or the destructor.
    char* result = m_pResult;
    m_pResult = nullptr;
    return result;
}

int32_t CMyHttpAsync::ThreadMain()
{
    ZVHttpOptions options;
    // The caller cancels at its limit; this one only ends a fetch nobody waits for any more.
    options.timeoutMs = m_limitMs < 0 ? 0 : m_limitMs + 1000;
    options.cancel = &m_cancel;
    ZVHttpResult r;
    bool ok = ZVHttpGet(m_szURL, options, &r);
    m_status = r.status;
    if (ok && !r.body.empty()) {
        m_pResult = static_cast<char*>(ZVMalloc(r.body.size() + 1));
        if (m_pResult) {
            memcpy(m_pResult, r.body.data(), r.body.size());
            m_pResult[r.body.size()] = '\0';
            m_length = (uint32_t)r.body.size();
        } else {
            m_error = "out of memory";
        }
    } else if (ok) {
        m_error = "empty body";
    } else {
        m_error = r.error;
        CZVLogInterface::Log(2, "HTTP fetch of %s failed: %s", m_szURL, r.error.c_str());
    }
    // Comes last, since it wakes Fetch while the fields above must already be set.
    m_done.Set();
    return 0;
}
