#include "zvhttp.h"

#include <curl/curl.h>

#include <mutex>

namespace {

struct Transfer {
    ZVHttpResult* result;
    size_t maxBody;
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->result->body.size() + n > t->maxBody) {
        t->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
    }
    t->result->body.append(data, n);
    return n;
}

// Runs the transfer, looking at the cancel flag every few milliseconds. false when cancelled.
bool Perform(CURL* curl, const std::atomic<bool>* cancel, CURLcode* rc)
{
    *rc = CURLE_FAILED_INIT;
    CURLM* multi = curl_multi_init();
    if (!multi)
        return true;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return true;
    }
    bool cancelled = false;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (!running)
            break;
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
            *rc = msg->data.result;
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return !cancelled;
}

bool GlobalInit()
{
    static std::once_flag once;
    static CURLcode rc = CURLE_FAILED_INIT;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return rc == CURLE_OK;
}

}  // namespace

bool ZVHttpGet(const char* url, const ZVHttpOptions& options, ZVHttpResult* result)
{
    ZVHttpResult local;
    ZVHttpResult* r = result ? result : &local;
    *r = ZVHttpResult();
    if (!url || !*url) {
        r->error = "no URL";
        return false;
    }
    if (!GlobalInit()) {
        r->error = "HTTP library cannot be initialised";
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        r->error = "HTTP session cannot be created";
        return false;
    }
    Transfer t{r, options.maxBody, false};
    char curlError[CURL_ERROR_SIZE] = "";
    struct curl_slist* headers = nullptr;
    // Always the server's current copy, never one kept by a cache on the way.
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");

    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Signals would reach the whole process; the fetch runs on a thread among others.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    if (options.timeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)options.timeoutMs);

    CURLcode rc = CURLE_OK;
    bool finished = Perform(curl, options.cancel, &rc);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r->status = (int)status;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (t.tooLarge) {
        r->error = "response body larger than " + std::to_string(options.maxBody) + " bytes";
        return false;
    }
    if (!finished) {
        r->error = "fetch cancelled";
        return false;
    }
    if (rc != CURLE_OK) {
        r->error = curlError[0] ? curlError : curl_easy_strerror(rc);
        return false;
    }
    if (status < 200 || status > 299) {
        r->error = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}
