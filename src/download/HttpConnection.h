#pragma once

#include "HttpResponseParser.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>

class HttpGetReply;

// One keep-alive TCP connection to a mirror (or to the HTTP proxy in front of it) that carries
// GETs for MirrorNetworkAccessManager and feeds each response into the HttpGetReply that asked.
// Requests wait in line on the connection and are answered in order; with `pipelining` they are
// sent back to back as they come (HTTP/1.1 pipelining) once the server has kept the connection
// open after a first answer, without it each one once the answer before it is complete. Once the last
// response is complete and the server keeps the connection open, it announces itself idle and waits for the
// next request; an idle connection that the server closes, or that waits longer than `idleTimeoutMs`, deletes
// itself.
//
// A request whose answer has not begun when the server ends the connection in an orderly way
// after answering others (it closed an idle connection as the request went out, or a kept-alive
// connection reached the server's limit of requests) is sent again, with those behind it, on a
// new connection, as browsers do; this happens once per answer received. Every other failure goes
// to the reply being answered as the toolkit would report it, and the requests behind it end
// unanswered (UnservedAttribute, RemoteHostClosedError): no fault of their own, for their readers
// to ask again. An idle connection on which the server has sent anything, or which it has closed,
// is not used again (takeIfIdle()): those bytes would be read as the next answer.
//
// A server that does not answer requests sent in a row (it closes the connection after the
// first answer while more requests wait, or sends nothing for `pipelineSilenceMs` after an answer
// while the next request, sent in a row, waits) is asked again one request at a time on a new connection, and
// pipeliningRefused() tells the manager; the replies concerned carry PipeliningRefusedAttribute.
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
    static constexpr int pipelineSilenceMs = 5000;
    // A connection opened ahead that no request has taken by then closes: servers end such
    // connections themselves after a while (some after ten seconds), and a run that needs it later
    // opens another.
    static constexpr int aheadTimeoutMs = 10000;

    HttpConnection(const QString& host, quint16 port, bool viaProxy, bool pipelining, QObject* parent);
    // The socket is closed without a word to this object, whose members are going.
    ~HttpConnection() override;

    // Sends `request` (the complete request header), or queues it behind those under way, and
    // routes the answer to `reply`.
    void send(HttpGetReply* reply, const QByteArray& request);
    // Whether the connection has nothing under way and can take a request now.
    bool isIdle() const;
    // Whether the connection can take another request behind those under way.
    bool canQueue() const;
    // Whether the idle connection can carry the next request: also looks for bytes that arrived
    // (or an end of the stream) since the last response, which the event loop may not have
    // reported yet. A connection that cannot is closed (and deletes itself later).
    bool takeIfIdle();
    // Opens the connection before any request needs it (see MirrorNetworkAccessManager::connectAhead);
    // it closes itself after aheadTimeoutMs unless a request has come. Once connected, it is to the
    // first request what a kept-alive connection is: should the server end it as that request goes
    // out, the request is sent again on a new connection instead of failing.
    void connectAhead();
    // Whether the connection has been opened ahead and can still take its first request: also
    // while it is being set up. One the server has spoken on, or closed, is closed (and deletes
    // itself later).
    bool takeIfUnused();
    // The reply goes away before its response ended. Not yet sent, it just leaves the line;
    // being answered, or sent, the connection is closed when its answer is due, since the rest of
    // that response would still come in (those behind it end unanswered).
    void dropReply(HttpGetReply* reply);
    // The reply has room again for body bytes.
    void resume();

Q_SIGNALS:
    void idle(HttpConnection* connection);
    void pipeliningRefused(HttpConnection* connection);

private:
    struct Exchange
    {
        QPointer<HttpGetReply> reply; // null once its reader went away
        QByteArray request;
        bool written = false;
        // Written while an earlier request on the connection was still unanswered.
        bool pipelined = false;
    };

    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void process();
    // The server closed the connection and everything it sent has been read.
    void endOfStream();
    // Sends what may be sent now.
    void writePending();
    // A new connection for the requests in line, all of them unsent again.
    void reconnect();
    // The server will not answer requests in a row: one at a time from now on, on a new connection.
    void refusePipelining();
    void onSilence();
    // The front reply fails; the rest end unanswered; the connection closes.
    void fail(QNetworkReply::NetworkError code, const QString& text);
    // Ends every request in line unanswered and closes.
    void failRestUnserved();
    HttpGetReply* front() const;
    void close();
    // The server has sent bytes or closed its side since the socket was last read.
    bool peerHasSpoken() const;
    QString peerName() const;

    QString m_host;
    quint16 m_port;
    bool m_viaProxy;
    bool m_pipelining;
    QTcpSocket m_socket;
    QTimer m_idleTimer;
    QTimer m_silenceTimer;
    HttpResponseParser m_parser;
    std::deque<Exchange> m_queue; // the front one is being answered
    QByteArray m_input; // read from the socket, not yet parsed
    int m_served = 0; // responses completed on the socket now connected
    bool m_retried = false; // sent again since the last complete response
    bool m_paused = false;
    bool m_eof = false; // the server has closed its side
    bool m_processing = false;
    bool m_closed = false;
    // Connected before any request was written on it (connectAhead()); cleared by a reconnect.
    bool m_connectedAhead = false;
};
