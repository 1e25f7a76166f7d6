#pragma once

#include "HttpResponseParser.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

class HttpGetReply;

// One keep-alive TCP connection to a mirror (or to the HTTP proxy in front of it) that carries one
// GET at a time for MirrorNetworkAccessManager and feeds the response into the HttpGetReply that
// asked. Once a response is complete and the server keeps the connection open, it announces
// itself idle and waits for the next request; an idle connection that the server closes, or that
// waits longer than `idleTimeoutMs`, deletes itself.
//
// A request sent on a connection that had served one before and that ends before any byte of the
// answer came (the server closed it while it was idle) is sent once more on a new connection, as
// browsers do; every other failure goes to the reply as the toolkit would report it. An idle
// connection on which the server has sent anything, or which it has closed, is not used again
// (takeIfIdle()): those bytes would be read as the next answer.
//
// A connection to an HTTP proxy (`viaProxy`) reports what the proxy itself does wrong as the
// toolkit's proxy errors, naming the proxy: it cannot be reached (ProxyConnectionRefusedError,
// ProxyNotFoundError, ProxyTimeoutError, UnknownProxyError) or answers 407
// (ProxyAuthenticationRequiredError). Whatever it relays from the mirror is the mirror's.
//
// GUI thread only; owned by the manager (its parent).
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    static constexpr int idleTimeoutMs = 20000;

    HttpConnection(const QString& host, quint16 port, bool viaProxy, QObject* parent);
    // The socket is closed without a word to this object, whose members are going.
    ~HttpConnection() override;

    // Sends `request` (the complete request header) and routes the answer to `reply`.
    void send(HttpGetReply* reply, const QByteArray& request);
    // Whether the connection can take a request now.
    bool isIdle() const;
    // Whether the idle connection can carry the next request: also looks for bytes that arrived
    // (or an end of the stream) since the last response, which the event loop may not have
    // reported yet. A connection that cannot is closed (and deletes itself later).
    bool takeIfIdle();
    // The reply goes away before its response ended: the connection is closed, since the rest of
    // that response would still come in.
    void dropReply(HttpGetReply* reply);
    // The reply has room again for body bytes.
    void resume();

Q_SIGNALS:
    void idle(HttpConnection* connection);

private:
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void process();
    // The server closed the connection and everything it sent has been read.
    void endOfStream();
    void reconnect();
    void fail(QNetworkReply::NetworkError code, const QString& text);
    void close();
    // The server has sent bytes or closed its side since the socket was last read.
    bool peerHasSpoken() const;
    QString peerName() const;

    QString m_host;
    quint16 m_port;
    bool m_viaProxy;
    QTcpSocket m_socket;
    QTimer m_idleTimer;
    HttpResponseParser m_parser;
    QPointer<HttpGetReply> m_reply;
    QByteArray m_request;
    QByteArray m_input; // read from the socket, not yet parsed
    bool m_served = false; // a response has been completed on this connection
    bool m_retried = false;
    bool m_paused = false;
    bool m_eof = false; // the server has closed its side
    bool m_processing = false;
    bool m_closed = false;
};
