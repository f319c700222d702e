#include "os/http.h"

#include <QUrl>

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
    decltype(&curl_version_info) version_info = nullptr;
};

// The parts of OpenSSL that check a server's certificate as the browser does, resolved from the
// libssl that libcurl brought in, so both work on the same objects.
struct OpenSslLibrary {
    decltype(&SSL_CTX_set_verify) ctx_set_verify = nullptr;
    decltype(&SSL_CTX_set_ex_data) ctx_set_ex_data = nullptr;
    decltype(&SSL_CTX_get_ex_data) ctx_get_ex_data = nullptr;
    decltype(&SSL_get_SSL_CTX) get_ssl_ctx = nullptr;
    decltype(&SSL_get_ex_data_X509_STORE_CTX_idx) store_ssl_index = nullptr;
    decltype(&X509_STORE_CTX_get_ex_data) store_get_ex_data = nullptr;
    decltype(&X509_STORE_CTX_get_error_depth) store_error_depth = nullptr;
    decltype(&X509_STORE_CTX_get_current_cert) store_current_cert = nullptr;
    decltype(&X509_STORE_CTX_set_error) store_set_error = nullptr;
    decltype(&X509_check_host) check_host = nullptr;
    decltype(&X509_check_ip_asc) check_ip = nullptr;
    decltype(&X509_get_ext_by_NID) ext_by_nid = nullptr;
    decltype(&X509_get_extension_flags) extension_flags = nullptr;
    decltype(&X509_get_key_usage) key_usage = nullptr;
    decltype(&X509_get_extended_key_usage) extended_key_usage = nullptr;
    decltype(&X509_get_pathlen) pathlen = nullptr;
    decltype(&X509_get_subject_name) subject_name = nullptr;
    decltype(&X509_NAME_entry_count) name_entry_count = nullptr;
    decltype(&X509_get0_pubkey) public_key = nullptr;
    decltype(&EVP_PKEY_get_base_id) key_type = nullptr;
    decltype(&EVP_PKEY_get_group_name) key_group = nullptr;
};

CurlLibrary gCurl;
QString gCurlProblem;
OpenSslLibrary gSsl;
bool gSslReady = false;
QString gSslProblem;  // why HTTPS addresses cannot be fetched, when gSslReady is false

// Finds name in library; when it is missing, problem says which library lacks it.
template <typename F>
bool ResolveFrom(void* library, const char* libraryName, const char* name, F& function, QString& problem)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        problem = QStringLiteral("%1 lacks %2").arg(QLatin1String(libraryName), QLatin1String(name));
    return function != nullptr;
}

template <typename F>
bool Resolve(void* library, const char* name, F& function)
{
    return ResolveFrom(library, "libcurl", name, function, gCurlProblem);
}

template <typename F>
bool ResolveSsl(void* library, const char* name, F& function)
{
    return ResolveFrom(library, "libssl", name, function, gSslProblem);
}

// OpenSSL as libcurl uses it; without it, or with libcurl on another TLS library, certificates
// cannot be checked as the browser checks them and HTTPS addresses are refused (gSslProblem).
void LoadOpenSsl(const CurlLibrary& curl)
{
    const curl_version_info_data* version = curl.version_info(CURLVERSION_NOW);
    const QString tls = QString::fromLatin1(version && version->ssl_version ? version->ssl_version : "");
    if (!tls.startsWith(QLatin1String("OpenSSL/3."))) {
        gSslProblem = QStringLiteral("libcurl uses %1, not OpenSSL 3").arg(tls.isEmpty() ? QStringLiteral("no TLS library") : tls);
        return;
    }
    // Already loaded with libcurl: the same library, not a second copy.
    void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!library) {
        gSslProblem = QStringLiteral("libcurl's libssl.so.3 is not loaded");
        return;
    }
    OpenSslLibrary& o = gSsl;
    const bool ready = ResolveSsl(library, "SSL_CTX_set_verify", o.ctx_set_verify)
        && ResolveSsl(library, "SSL_CTX_set_ex_data", o.ctx_set_ex_data) && ResolveSsl(library, "SSL_CTX_get_ex_data", o.ctx_get_ex_data)
        && ResolveSsl(library, "SSL_get_SSL_CTX", o.get_ssl_ctx)
        && ResolveSsl(library, "SSL_get_ex_data_X509_STORE_CTX_idx", o.store_ssl_index)
        && ResolveSsl(library, "X509_STORE_CTX_get_ex_data", o.store_get_ex_data)
        && ResolveSsl(library, "X509_STORE_CTX_get_error_depth", o.store_error_depth)
        && ResolveSsl(library, "X509_STORE_CTX_get_current_cert", o.store_current_cert)
        && ResolveSsl(library, "X509_STORE_CTX_set_error", o.store_set_error) && ResolveSsl(library, "X509_check_host", o.check_host)
        && ResolveSsl(library, "X509_check_ip_asc", o.check_ip) && ResolveSsl(library, "X509_get_ext_by_NID", o.ext_by_nid)
        && ResolveSsl(library, "X509_get_extension_flags", o.extension_flags) && ResolveSsl(library, "X509_get_key_usage", o.key_usage)
        && ResolveSsl(library, "X509_get_extended_key_usage", o.extended_key_usage) && ResolveSsl(library, "X509_get_pathlen", o.pathlen)
        && ResolveSsl(library, "X509_get_subject_name", o.subject_name) && ResolveSsl(library, "X509_NAME_entry_count", o.name_entry_count)
        && ResolveSsl(library, "X509_get0_pubkey", o.public_key) && ResolveSsl(library, "EVP_PKEY_get_base_id", o.key_type)
        && ResolveSsl(library, "EVP_PKEY_get_group_name", o.key_group);
    gSslReady = ready;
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
            && Resolve(library, "curl_slist_free_all", c.slist_free_all)
            && Resolve(library, "curl_version_info", c.version_info);
        if (ready && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            gCurlProblem = QStringLiteral("libcurl cannot be initialised");
            ready = false;
        }
        if (ready)
            LoadOpenSsl(c);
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
    QString tlsHost;             // the host of the TLS connection being made
    QString tlsServer;           // the same with its port, for texts
    QString certificateRefusal;  // why its certificate was refused here
};

// An address as a log may show it: without credentials, query or fragment.
QString Printable(const QString& url)
{
    return QUrl(url).adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

// Why the browser (Chromium) would refuse the certificate cert of server host, on top of what
// OpenSSL has verified already (chain, trust, validity, weak keys and signatures, purpose); empty
// when it would take it.
QString BrowserRefusal(X509* cert, const QString& host)
{
    const OpenSslLibrary& o = gSsl;
    const QByteArray name = host.toUtf8();
    // The host must be one of the subject alternative names; the common name is never read.
    int matched = o.check_ip(cert, name.constData(), 0);
    if (matched == -2)  // not an IP address
        matched = o.check_host(cert, name.constData(), size_t(name.size()),
                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    const bool hasAltNames = o.ext_by_nid(cert, NID_subject_alt_name, -1) >= 0;
    if (matched != 1)
        return hasAltNames ? QStringLiteral("its subject alternative names do not name %1").arg(host)
                           : QStringLiteral("it has no subject alternative name (the common name is not taken for the host's name)");
    const uint32_t flags = o.extension_flags(cert);
    if (o.name_entry_count(o.subject_name(cert)) == 0 && !(flags & EXFLAG_SAN_CRITICAL))
        return QStringLiteral("its subject is empty and its subject alternative name is not marked critical");
    // A certificate with any mark of an authority (CA:TRUE, a path length, keyCertSign) must
    // carry all of them.
    const bool basicConstraints = flags & EXFLAG_BCONS;
    const bool authority = flags & EXFLAG_CA;
    const bool keyUsage = flags & EXFLAG_KUSAGE;
    const bool certSign = keyUsage && (o.key_usage(cert) & KU_KEY_CERT_SIGN);
    const bool looksLikeAuthority = (basicConstraints && (authority || o.pathlen(cert) >= 0)) || certSign;
    if (looksLikeAuthority && !(basicConstraints && authority && (!keyUsage || certSign)))
        return QStringLiteral("it has some marks of a certificate authority but not all (basic constraints, key usage)");
    if ((flags & EXFLAG_XKUSAGE) && !(o.extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)))
        return QStringLiteral("its extended key usage does not include server authentication");
    // The browser's TLS signs with RSA and ECDSA on P-256 and P-384 only.
    const EVP_PKEY* key = o.public_key(cert);
    const int keyType = key ? o.key_type(key) : 0;
    if (keyType == EVP_PKEY_ED25519)
        return QStringLiteral("its key is an Ed25519 key, which the browser does not take");
    if (keyType == EVP_PKEY_EC) {
        char group[64] = {};
        o.key_group(key, group, sizeof group, nullptr);
        if (qstrcmp(group, "prime256v1") != 0 && qstrcmp(group, "secp384r1") != 0)
            return QStringLiteral("its key is on the curve %1, which the browser does not take").arg(QLatin1String(group));
    }
    return {};
}

// OpenSSL's verification callback: after OpenSSL has accepted the whole chain, the server's own
// certificate (depth 0) must pass the browser's checks as well.
int VerifyAsTheBrowser(int preverified, X509_STORE_CTX* store)
{
    const OpenSslLibrary& o = gSsl;
    if (!preverified || o.store_error_depth(store) != 0)
        return preverified;
    auto* ssl = static_cast<SSL*>(o.store_get_ex_data(store, o.store_ssl_index()));
    auto* t = static_cast<Transfer*>(ssl ? o.ctx_get_ex_data(o.get_ssl_ctx(ssl), 0) : nullptr);
    const QString problem = t ? BrowserRefusal(o.store_current_cert(store), t->tlsHost) : QStringLiteral("no transfer");
    if (problem.isEmpty())
        return 1;
    if (t)
        t->certificateRefusal = QStringLiteral("the certificate of %1 is refused: %2").arg(t->tlsServer, problem);
    o.store_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// libcurl calls this before each TLS connection of a transfer, its redirects' included, with the
// OpenSSL context the connection is made from.
CURLcode PrepareTls(CURL* curl, void* context, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    // The address being connected to: libcurl moves it on at each redirect.
    char* url = nullptr;
    gCurl.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    const QUrl address(QString::fromUtf8(url ? url : ""));
    t->tlsHost = address.host();
    t->tlsServer = address.adjusted(QUrl::RemoveUserInfo).authority();
    auto* ssl = static_cast<SSL_CTX*>(context);
    if (t->tlsHost.isEmpty() || !gSsl.ctx_set_ex_data(ssl, 0, t))
        return CURLE_SSL_CONNECT_ERROR;
    gSsl.ctx_set_verify(ssl, SSL_VERIFY_PEER, &VerifyAsTheBrowser);
    return CURLE_OK;
}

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
    // A download that starts on HTTPS stays there; every TLS connection is checked as the
    // browser checks it, or HTTPS is not used at all.
    const bool secure = QUrl(url).scheme() == QLatin1String("https");
    const bool tlsChecked = gSslReady && library->easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &PrepareTls) == CURLE_OK
        && library->easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer) == CURLE_OK;
    if (secure && !tlsChecked) {
        result.error = QStringLiteral("certificates cannot be checked: %1")
                           .arg(gSslReady ? QStringLiteral("libcurl takes no OpenSSL callback") : gSslProblem);
        return result;
    }
    library->easy_setopt(c, CURLOPT_PROTOCOLS_STR, tlsChecked ? "http,https" : "http");
    library->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : tlsChecked ? "http,https" : "http");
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
    long redirects = 0;
    library->easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    char* lastAddress = nullptr;  // after a refused redirect, its target
    library->easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &lastAddress);
    const QString redirectTarget = redirects > 0 && lastAddress ? Printable(QString::fromUtf8(lastAddress)) : QString();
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
    else if (secure && code == CURLE_UNSUPPORTED_PROTOCOL && QUrl(redirectTarget).scheme() == QLatin1String("http"))
        result.error = QStringLiteral("redirected to plain HTTP %1").arg(redirectTarget);
    else if (!transfer.certificateRefusal.isEmpty())
        result.error = transfer.certificateRefusal;
    else if (!transfer.refusal.isEmpty())
        result.error = transfer.refusal;
    else if (code != CURLE_OK)
        result.error = QString::fromUtf8(errorText[0] ? errorText : library->easy_strerror(code));
    else
        result.error = QStringLiteral("HTTP status %1").arg(result.status);
    // A failure after a redirect names where it happened, not only the first address.
    if (!redirectTarget.isEmpty() && !result.cancelled && !result.error.contains(redirectTarget))
        result.error = QStringLiteral("redirected to %1: %2").arg(redirectTarget, result.error);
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
