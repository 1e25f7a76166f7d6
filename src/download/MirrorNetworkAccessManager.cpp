/*
 * Routes the update engine's requests: createRequest() sends a GET that servesItself() accepts
 * over an HttpConnection it picks, and hands everything else to the toolkit, either directly or
 * through a manager kept for each connection epoch. Connections are found by a peer key (host,
 * port, and whether the peer is the proxy) in three pools. m_slots holds one connection per use
 * slot, m_ahead holds those opened early by connectAhead() and handed out once through
 * takeOpenedAhead(), and m_idle holds the kept-alive connections of requests without a slot.
 * m_noPipelining is filled when a peer refuses pipelining, and makes each later connection to that
 * peer send one request at a time.
 */
#include "MirrorNetworkAccessManager.h"

#include "HttpConnection.h"
#include "HttpGetReply.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

namespace {
// The headers the toolkit's stack sends with every GET, besides those the request sets.
const QList<QPair<QByteArray, QByteArray>> defaultHeaders = {
    {QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Mozilla/5.0")},
    {QByteArrayLiteral("Accept-Language"), QByteArrayLiteral("en-US,*")},
};

// For host a.b on port 80 the key is "a.b:80"; the same address reached as the proxy gives "a.b:80
// proxy".
QString peerKey(const QString& host, quint16 port, bool viaProxy)
{
    // A proxy and a mirror at the same address are different peers.
    return host + QLatin1Char(':') + QString::number(port)
        + (viaProxy ? QStringLiteral(" proxy") : QString());
}
} // namespace

MirrorNetworkAccessManager::MirrorNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

// The redirect attribute must be both set and manual: toInt() of an unset attribute is 0, which is
// ManualRedirectPolicy's value, so isValid() keeps a request that never chose a policy out. The
// manager's proxy must be set to none or HTTP; the toolkit's unset setting (DefaultProxy) goes to
// the toolkit.
bool MirrorNetworkAccessManager::servesItself(Operation operation, const QNetworkRequest& request) const
{
    const QUrl url = request.url();
    const QNetworkProxy::ProxyType proxyType = proxy().type();
    return operation == GetOperation && url.scheme() == QLatin1String("http") && !url.host().isEmpty()
        && url.userInfo().isEmpty()
        && request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt()
        == QNetworkRequest::ManualRedirectPolicy
        && request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid()
        && (proxyType == QNetworkProxy::NoProxy || proxyType == QNetworkProxy::HttpProxy);
}

QNetworkReply* MirrorNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                         QIODevice* outgoingData)
{
    // A GET with an epoch above 0 goes to that epoch's manager, made on first use as a child of
    // this one. Its proxy is copied on every request, so a later setProxy() here reaches it too.
    if (outgoingData || !servesItself(operation, request)) {
        const int epoch = request.attribute(ConnectionEpochAttribute).toInt();
        if (epoch <= 0 || outgoingData || operation != GetOperation)
            return QNetworkAccessManager::createRequest(operation, request, outgoingData);
        QNetworkAccessManager*& manager = m_epochs[epoch];
        if (!manager)
            manager = new QNetworkAccessManager(this);
        manager->setProxy(proxy());
        return manager->get(request);
    }

    const QUrl url = request.url();
    // url.port(80) gives 80 when the URL names no port.
    const quint16 port = quint16(url.port(80));
    const QNetworkProxy proxy = this->proxy();
    const bool viaProxy = proxy.type() == QNetworkProxy::HttpProxy;
    // Through a proxy the request names the whole URL; to the server itself, only the path.
    QByteArray target = viaProxy
        ? url.toEncoded(QUrl::RemoveFragment)
        : url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray head =
        "GET " + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    const QList<QByteArray> own = request.rawHeaderList();
    // A default header is added only when the request has no header of that name, so a request's
    // own User-Agent replaces it instead of being sent twice.
    for (const auto& [name, value] : defaultHeaders) {
        if (!request.hasRawHeader(name))
            head += name + ": " + value + "\r\n";
    }
    for (const QByteArray& name : own) {
        // A line break in a header would start another header, or another request.
        const QByteArray value = request.rawHeader(name);
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n'))
            continue;
        head += name + ": " + value + "\r\n";
    }
    head += viaProxy ? "Proxy-Connection: keep-alive\r\n\r\n" : "Connection: keep-alive\r\n\r\n";

    // The reply is queued with the finished head on the connection that the slot attribute (empty
    // when unset) and the proxy decide.
    auto* reply = new HttpGetReply(request, this);
    const QString slot = request.attribute(SlotAttribute).toString();
    HttpConnection* connection = viaProxy ? connectionFor(proxy.hostName(), proxy.port(), true, slot)
                                          : connectionFor(url.host(), port, false, slot);
    connection->send(reply, head);
    return reply;
}

void MirrorNetworkAccessManager::connectAhead(const QNetworkRequest& request, int connections)
{
    if (connections <= 0)
        return;
    // The connections opened ahead go to the peer the request will reach, which is the proxy when
    // there is one. The list is topped up to `connections` after destroyed entries are dropped:
    // with 3 asked and 1 of 2 earlier ones gone, 2 new ones are opened.
    if (servesItself(GetOperation, request)) {
        const QUrl url = request.url();
        const QNetworkProxy proxy = this->proxy();
        const bool viaProxy = proxy.type() == QNetworkProxy::HttpProxy;
        const QString host = viaProxy ? proxy.hostName() : url.host();
        const quint16 port = viaProxy ? proxy.port() : quint16(url.port(80));
        const QString key = peerKey(host, port, viaProxy);
        QList<QPointer<HttpConnection>>& ahead = m_ahead[key];
        ahead.removeAll(nullptr);
        while (ahead.size() < connections) {
            HttpConnection* connection = newConnection(host, port, viaProxy, key);
            connection->connectAhead();
            ahead.append(connection);
        }
        return;
    }
    QUrl url = request.url();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return;
    // The toolkit's own way to open a connection ahead (what connectToHostEncrypted() asks for),
    // but with the request's settings: the connection takes its HTTP/2 windows from the request
    // that opens it, and the toolkit's 64 KiB would then hold every transfer on it.
    url.setPort(url.port(443));
    // The port is fixed while the scheme is still https, so a URL without one keeps 443 after the
    // scheme changes.
    url.setScheme(QStringLiteral("preconnect-https"));
    url.setPath(QStringLiteral("/"));
    url.setQuery(QString());
    url.setFragment(QString());
    QNetworkRequest opening(request);
    opening.setUrl(url);
    QNetworkReply* reply = get(opening);
    // The reply is not kept; it deletes itself when the opening ends, whether or not it succeeded.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

HttpConnection* MirrorNetworkAccessManager::takeOpenedAhead(const QString& key)
{
    const auto found = m_ahead.find(key);
    if (found == m_ahead.end())
        return nullptr;
    // Each entry tried leaves the list whether it is usable or not, so a connection already taken
    // or closed is never offered twice.
    while (!found->isEmpty()) {
        const QPointer<HttpConnection> connection = found->takeFirst();
        if (connection && connection->takeIfUnused())
            return connection;
    }
    return nullptr;
}

HttpConnection* MirrorNetworkAccessManager::connectionFor(const QString& host, quint16 port, bool viaProxy,
                                                          const QString& slot)
{
    const QString key = peerKey(host, port, viaProxy);
    // A slot's connection is kept while it can be claimed idle, or queued on while busy. Otherwise
    // the slot's entry is replaced by a connection opened ahead, or by a new one; this code puts
    // none of these in m_idle.
    if (!slot.isEmpty()) {
        QPointer<HttpConnection>& own = m_slots[key + QLatin1Char('\n') + slot];
        if (own && (own->isIdle() ? own->takeIfIdle() : own->canQueue()))
            return own;
        own = takeOpenedAhead(key);
        if (!own)
            own = newConnection(host, port, viaProxy, key);
        return own;
    }
    QList<QPointer<HttpConnection>>& idle = m_idle[key];
    // The most recently idle connection is tried first, and stale entries (destroyed, or no longer
    // idle) are discarded on the way.
    while (!idle.isEmpty()) {
        const QPointer<HttpConnection> connection = idle.takeLast();
        if (connection && connection->takeIfIdle())
            return connection;
    }
    HttpConnection* connection = newConnection(host, port, viaProxy, key);
    // Only connections made here for requests without a slot add themselves to m_idle when they go
    // idle.
    connect(connection, &HttpConnection::idle, this,
            [this, key](HttpConnection* ready) { m_idle[key].append(ready); });
    return connection;
}

HttpConnection* MirrorNetworkAccessManager::newConnection(const QString& host, quint16 port, bool viaProxy,
                                                          const QString& key)
{
    // Pipelining is offered unless the peer has refused it before. A refusal is recorded for the
    // peer, so it affects only connections made afterwards.
    auto* connection = new HttpConnection(host, port, viaProxy, !m_noPipelining.contains(key), this);
    connect(connection, &HttpConnection::pipeliningRefused, this,
            [this, key](HttpConnection*) { m_noPipelining.insert(key); });
    return connection;
}
