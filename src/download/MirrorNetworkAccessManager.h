#pragma once

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>

class HttpConnection;

// The network access manager of the update engine. A plain-HTTP GET that asks not to follow
// redirects (what every mirror transfer asks, directly or through the manager's HTTP proxy) is
// served by a small HTTP/1.1 client of its own: keep-alive connections on the GUI thread, reused
// from one transfer to the next. A request that names a use slot (SlotAttribute: any text that
// tells the slots of the run apart) goes to that slot's own connection to its peer and waits in
// line there behind the slot's other requests, sent back to back (HTTP/1.1 pipelining) unless
// the peer has been seen not to answer so, or the request goes through a proxy; a request
// without one takes an idle connection or a new one, one request at a time. The toolkit's HTTP stack costs
// several times as much per request in thread hand-offs, which decides the time of an update of
// thousands of small files. Everything else (HTTPS, other schemes and operations, a request that
// may be redirected, a SOCKS proxy) goes to the toolkit as before.
//
// The replies behave like the toolkit's (see HttpGetReply); finished(QNetworkReply*) is emitted
// for them too. Failures of the proxy itself come as the toolkit's proxy errors (see
// HttpConnection).
class MirrorNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    static constexpr auto SlotAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 10);
    // A GET for the toolkit's stack (https) with a number above 0 here goes through a manager of
    // that number's own, with connections of its own: a server that stops taking requests on a
    // connection (HTTP/2 GOAWAY) is asked again on a new one, which the toolkit (6.4) does not do
    // for requests it gives the old connection. Connections in use stay open until they are done.
    static constexpr auto ConnectionEpochAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 14);

    explicit MirrorNetworkAccessManager(QObject* parent = nullptr);

    // Whether `request` would be served by the manager's own client.
    bool servesItself(Operation operation, const QNetworkRequest& request) const;
    // Opens connections for GETs like `request` before they are made, so that the first requests
    // of the use slots find them set up instead of each paying a round trip (TCP), or two (TLS),
    // when the downloads begin. For the own client, up to `connections` connections
    // to the request's peer, taken by the first requests of use slots that have no connection yet
    // and closed by themselves if none comes (HttpConnection::aheadTimeoutMs). For https, one
    // connection made by the toolkit, with the request's TLS and HTTP/2 settings, which its
    // requests to that server then share. Nothing of this reports an error: a request that needs
    // the peer meets whatever is wrong with it as it would have without.
    void connectAhead(const QNetworkRequest& request, int connections);

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    HttpConnection* connectionFor(const QString& host, quint16 port, bool viaProxy, const QString& slot);
    HttpConnection* newConnection(const QString& host, quint16 port, bool viaProxy, const QString& key);

    // The first connection opened ahead to that peer that can still take a request, or nullptr.
    HttpConnection* takeOpenedAhead(const QString& key);

    // Connections opened ahead by connectAhead(), by peer as in m_idle.
    QHash<QString, QList<QPointer<HttpConnection>>> m_ahead;
    // Idle kept-alive connections by "host:port" of the peer they are connected to.
    QHash<QString, QList<QPointer<HttpConnection>>> m_idle;
    // The connection of each use slot, by peer and slot.
    QHash<QString, QPointer<HttpConnection>> m_slots;
    // Peers that do not answer requests sent in a row.
    QSet<QString> m_noPipelining;
    // The managers of ConnectionEpochAttribute, by number: one more per connection a server gave
    // up, kept to the end (deleting one would delete the replies it still carries).
    QHash<int, QNetworkAccessManager*> m_epochs;
};
