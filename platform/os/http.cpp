#include "os/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <future>
#include <memory>
#include <mutex>

namespace os {

namespace {
// libcurl, with the many libraries it brings, is loaded at the first transfer rather than at every
// start of the program: most starts never fetch anything through it.
struct CurlLibrary {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

CurlLibrary gCurl;
QString gCurlProblem;

template <typename F>
bool Resolve(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        gCurlProblem = QStringLiteral("libcurl lacks %1").arg(QLatin1String(name));
    return function != nullptr;
}

// The loaded library ready for use, or null with the reason in gCurlProblem. Loaded once and
// never unloaded.
const CurlLibrary* Curl()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            gCurlProblem = QStringLiteral("libcurl cannot be loaded: %1").arg(QString::fromLocal8Bit(dlerror()));
            return;
        }
        CurlLibrary& c = gCurl;
        ready = Resolve(library, "curl_global_init", c.global_init) && Resolve(library, "curl_easy_init", c.easy_init)
            && Resolve(library, "curl_easy_setopt", c.easy_setopt) && Resolve(library, "curl_easy_perform", c.easy_perform)
            && Resolve(library, "curl_easy_getinfo", c.easy_getinfo)
            && Resolve(library, "curl_easy_strerror", c.easy_strerror)
            && Resolve(library, "curl_easy_cleanup", c.easy_cleanup)
            && Resolve(library, "curl_slist_append", c.slist_append)
            && Resolve(library, "curl_slist_free_all", c.slist_free_all);
        if (ready && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            gCurlProblem = QStringLiteral("libcurl cannot be initialised");
            ready = false;
        }
    });
    return ready ? &gCurl : nullptr;
}

// The load that PrepareHttp started; it ends before the program does.
std::future<void> gPreparing;

// What one transfer has seen; the callbacks below run inside curl_easy_perform on its thread.
struct Transfer {
    CURL* curl = nullptr;
    const HttpStream* stream = nullptr;
    qint64 limit = 0;
    bool started = false;
    qint64 announced = -1;
    qint64 received = 0;
    QString refusal;  // why the transfer was stopped from here
    bool cancelled = false;
};

size_t Receive(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const qint64 bytes = qint64(size * count);
    if (!t->started) {
        // Bodies of redirects that are followed never arrive here: this is the final response.
        t->started = true;
        long status = 0;
        gCurl.easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        gCurl.easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        t->announced = length;
        if (status < 200 || status >= 300) {
            t->refusal = QStringLiteral("HTTP status %1").arg(status);
            return 0;  // aborts the transfer
        }
        if (t->announced > t->limit) {
            t->refusal = QStringLiteral("the response announces %1 bytes, more than %2").arg(t->announced).arg(t->limit);
            return 0;
        }
    }
    if (t->announced >= 0 && t->received + bytes > t->announced) {
        t->refusal = QStringLiteral("the response is longer than the %1 bytes it announced").arg(t->announced);
        return 0;
    }
    if (t->received + bytes > t->limit) {
        t->refusal = QStringLiteral("the response is larger than %1 bytes").arg(t->limit);
        return 0;
    }
    if (t->stream->receive && !t->stream->receive(data, bytes)) {
        t->refusal = QStringLiteral("the received data could not be kept");
        return 0;
    }
    t->received += bytes;
    return size_t(bytes);
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->stream->progress && !t->stream->progress(t->received, t->announced)) {
        t->cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { gCurl.easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { gCurl.slist_free_all(l); }
};
} // namespace

void PrepareHttp()
{
    static std::once_flag once;
    std::call_once(once, [] { gPreparing = std::async(std::launch::async, [] { Curl(); }); });
}

HttpStreamResult HttpGetStream(const QString& url, const QList<QByteArray>& headerLines, const HttpStream& stream,
                               const HttpGetOptions& options)
{
    HttpStreamResult result;
    if (!options.proxy.refusal.isEmpty()) {
        result.error = options.proxy.refusal;
        return result;
    }
    const CurlLibrary* library = Curl();
    if (!library) {
        result.error = gCurlProblem;
        return result;
    }
    std::unique_ptr<CURL, EasyDeleter> curl(library->easy_init());
    if (!curl) {
        result.error = QStringLiteral("the HTTP client could not be created");
        return result;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const QByteArray& line : headerLines) {
        curl_slist* grown = library->slist_append(headers.get(), line.constData());
        if (!grown) {
            result.error = QStringLiteral("out of memory");
            return result;
        }
        (void)headers.release();
        headers.reset(grown);
    }

    const QByteArray address = url.toUtf8();
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.stream = &stream;
    transfer.limit = options.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    library->easy_setopt(c, CURLOPT_URL, address.constData());
    library->easy_setopt(c, CURLOPT_HTTPGET, 1L);
    library->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    library->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    library->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The caller decides the proxy (the desktop's configuration); curl's own reading of the
    // environment, no_proxy included, stays out.
    const QByteArray proxyAddress = options.proxy.address.toUtf8();
    const QByteArray proxyUser = options.proxy.user.toUtf8();
    const QByteArray proxyPassword = options.proxy.password.toUtf8();
    library->easy_setopt(c, CURLOPT_PROXY, proxyAddress.constData());
    library->easy_setopt(c, CURLOPT_NOPROXY, "");
    if (!proxyUser.isEmpty()) {
        library->easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser.constData());
        library->easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
        library->easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    library->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    library->easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
    library->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    library->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    library->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    library->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM; the caller may be any thread
    library->easy_setopt(c, CURLOPT_WRITEFUNCTION, &Receive);
    library->easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    library->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    library->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
    library->easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    library->easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = library->easy_perform(c);
    library->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    long connectStatus = 0;  // the proxy's answer to a tunnel (https through an http proxy)
    library->easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    result.received = transfer.received;
    result.cancelled = transfer.cancelled;
    if (code == CURLE_OK && result.status >= 200 && result.status < 300) {
        result.ok = true;
        return result;
    }
    if (transfer.cancelled)
        result.error = QStringLiteral("cancelled");
    else if (!options.proxy.address.isEmpty() && (result.status == 407 || connectStatus == 407))
        result.error = QStringLiteral("the proxy %1 asks for credentials (HTTP status 407)%2")
                           .arg(options.proxy.address,
                                proxyUser.isEmpty() ? QString() : QStringLiteral(" and refused those of its configuration"));
    else if (!transfer.refusal.isEmpty())
        result.error = transfer.refusal;
    else if (code != CURLE_OK)
        result.error = QString::fromUtf8(errorText[0] ? errorText : library->easy_strerror(code));
    else
        result.error = QStringLiteral("HTTP status %1").arg(result.status);
    if (!result.cancelled && !options.proxy.address.isEmpty() && !result.error.contains(options.proxy.address))
        result.error += QStringLiteral(" (through the proxy %1)").arg(options.proxy.address);
    return result;
}

HttpResponse HttpGet(const QString& url, const QList<QByteArray>& headerLines, const HttpGetOptions& options)
{
    HttpResponse response;
    HttpStream stream;
    stream.receive = [&response](const char* data, qint64 size) {
        response.body.append(data, qsizetype(size));
        return true;
    };
    const HttpStreamResult result = HttpGetStream(url, headerLines, stream, options);
    response.ok = result.ok;
    response.status = result.status;
    response.error = result.error;
    return response;
}

} // namespace os
