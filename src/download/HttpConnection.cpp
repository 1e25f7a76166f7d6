#include "HttpConnection.h"

#include "HttpGetReply.h"

#include <cerrno>
#include <sys/socket.h>

namespace {
// Read from the socket at most this much at a time, so that a fast mirror cannot keep the event
// loop away from everything else.
constexpr qint64 readChunk = 256 * 1024;
} // namespace

HttpConnection::HttpConnection(const QString& host, quint16 port, bool viaProxy, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_viaProxy(viaProxy)
{
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(idleTimeoutMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::close);
    connect(&m_socket, &QTcpSocket::connected, this, &HttpConnection::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &HttpConnection::onError);
    // What the reply has not taken stays in the kernel, where the server's sending waits for it.
    m_socket.setReadBufferSize(readChunk);
}

HttpConnection::~HttpConnection()
{
    // A socket that is destroyed while connected says so through disconnected(), which would
    // reach this object after its other members are gone.
    m_socket.disconnect(this);
    m_socket.abort();
}

bool HttpConnection::isIdle() const
{
    return !m_closed && !m_reply && !m_eof && m_socket.state() == QAbstractSocket::ConnectedState;
}

bool HttpConnection::takeIfIdle()
{
    if (!isIdle())
        return false;
    if (m_socket.bytesAvailable() > 0 || peerHasSpoken()) {
        // Out of step with the server, or closed by it: no fault of the mirror's, a fresh
        // connection serves.
        close();
        return false;
    }
    return true;
}

bool HttpConnection::peerHasSpoken() const
{
    const qintptr descriptor = m_socket.socketDescriptor();
    if (descriptor < 0)
        return true;
    char byte;
    ssize_t peeked;
    do {
        peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    // A byte, the end of the stream (0) or an error all rule the connection out.
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

QString HttpConnection::peerName() const
{
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

void HttpConnection::send(HttpGetReply* reply, const QByteArray& request)
{
    m_idleTimer.stop();
    m_reply = reply;
    m_request = request;
    m_parser = HttpResponseParser();
    m_input.clear();
    m_paused = false;
    m_retried = false;
    reply->attach(this);
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.write(m_request);
    else if (m_socket.state() == QAbstractSocket::UnconnectedState)
        m_socket.connectToHost(m_host, m_port);
}

void HttpConnection::onConnected()
{
    // Requests are small and answered at once: waiting to fill a segment only adds latency.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (m_reply)
        m_socket.write(m_request);
}

void HttpConnection::onReadyRead()
{
    if (!m_reply) {
        // Bytes nobody asked for: the connection is out of step with the server.
        if (m_socket.bytesAvailable() > 0)
            close();
        return;
    }
    process();
}

void HttpConnection::resume()
{
    if (!m_paused || !m_reply || m_reply->room() <= 0)
        return;
    m_paused = false;
    // Not from inside the reader's own read() call.
    QMetaObject::invokeMethod(this, &HttpConnection::process, Qt::QueuedConnection);
}

void HttpConnection::process()
{
    if (m_processing)
        return;
    m_processing = true;
    while (m_reply && !m_parser.isComplete() && !m_parser.hasFailed()) {
        const qint64 room = m_reply->room();
        if (room <= 0) {
            m_paused = true;
            break;
        }
        if (m_input.isEmpty()) {
            m_input = m_socket.read(qMin(readChunk, qMax<qint64>(room, 16384)));
            if (m_input.isEmpty())
                break;
        }
        QByteArray body;
        const bool hadHead = m_parser.headComplete();
        if (m_parser.plainBodyAhead() >= m_input.size()) {
            // All of it is body, as most reads of a large file are: handed on as it is.
            m_parser.skipBody(m_input.size());
            body = std::move(m_input);
            m_input = QByteArray();
        } else {
            const qsizetype used = m_parser.feed(m_input.constData(), m_input.size(), &body);
            m_input.remove(0, used);
        }
        const QPointer<HttpGetReply> reply = m_reply;
        if (!hadHead && m_parser.headComplete()) {
            if (m_viaProxy && m_parser.status() == 407) {
                // The proxy wants credentials the updater does not have: no mirror was asked.
                m_processing = false;
                fail(QNetworkReply::ProxyAuthenticationRequiredError,
                     QStringLiteral("Proxy %1 requires authentication (407)").arg(peerName()));
                return;
            }
            reply->deliverHead(m_parser);
        }
        if (reply && !body.isEmpty())
            reply->deliverBody(std::move(body));
        if (!reply || reply != m_reply)
            break; // dropped from inside one of its own signals
    }
    m_processing = false;
    if (!m_reply)
        return;
    if (m_parser.hasFailed()) {
        fail(QNetworkReply::ProtocolFailure,
             QStringLiteral("Invalid HTTP response: %1").arg(m_parser.errorText()));
        return;
    }
    if (!m_parser.isComplete()) {
        if (m_eof && !m_paused && m_input.isEmpty() && m_socket.bytesAvailable() == 0)
            endOfStream();
        return;
    }
    HttpGetReply* reply = m_reply;
    m_reply = nullptr;
    m_served = true;
    const bool reusable = m_parser.keepAlive() && !m_eof && m_input.isEmpty()
        && m_socket.bytesAvailable() == 0 && m_socket.state() == QAbstractSocket::ConnectedState;
    reply->deliverEnd();
    if (reusable) {
        m_idleTimer.start();
        Q_EMIT idle(this);
    } else {
        close();
    }
}

void HttpConnection::endOfStream()
{
    if (m_served && !m_retried && !m_parser.started()) {
        // The server closed a kept-alive connection as the request went out.
        reconnect();
        return;
    }
    m_parser.endOfStream();
    if (m_parser.isComplete())
        process();
    else
        fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void HttpConnection::reconnect()
{
    m_retried = true;
    m_served = false;
    m_eof = false;
    m_input.clear();
    m_parser = HttpResponseParser();
    m_socket.abort();
    // Not from inside the socket's own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_reply && m_socket.state() == QAbstractSocket::UnconnectedState)
                m_socket.connectToHost(m_host, m_port);
        },
        Qt::QueuedConnection);
}

void HttpConnection::onDisconnected()
{
    if (!m_reply) {
        close();
        return;
    }
    if (m_eof)
        return;
    m_eof = true;
    // What the socket still holds belongs to the response.
    m_input += m_socket.readAll();
    process();
}

void HttpConnection::onError(QAbstractSocket::SocketError error)
{
    // The end of the stream comes as disconnected() too, after everything sent has been read.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!m_reply) {
        close();
        return;
    }
    if (m_served && !m_retried && !m_parser.started()) {
        reconnect();
        return;
    }
    if (m_viaProxy && !m_parser.started()) {
        // The proxy could not be reached or gave up before it said anything.
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            fail(QNetworkReply::ProxyConnectionRefusedError,
                 QStringLiteral("Proxy %1 refused the connection").arg(peerName()));
            break;
        case QAbstractSocket::HostNotFoundError:
            fail(QNetworkReply::ProxyNotFoundError, QStringLiteral("Proxy %1 not found").arg(peerName()));
            break;
        case QAbstractSocket::SocketTimeoutError:
            fail(QNetworkReply::ProxyTimeoutError, QStringLiteral("Proxy %1 timed out").arg(peerName()));
            break;
        default:
            fail(QNetworkReply::UnknownProxyError,
                 QStringLiteral("Proxy %1: %2").arg(peerName(), m_socket.errorString()));
        }
        return;
    }
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"));
        break;
    case QAbstractSocket::HostNotFoundError:
        fail(QNetworkReply::HostNotFoundError, QStringLiteral("Host %1 not found").arg(m_host));
        break;
    case QAbstractSocket::SocketTimeoutError:
        fail(QNetworkReply::TimeoutError, QStringLiteral("Socket operation timed out"));
        break;
    default:
        fail(QNetworkReply::UnknownNetworkError, m_socket.errorString());
    }
}

void HttpConnection::fail(QNetworkReply::NetworkError code, const QString& text)
{
    const QPointer<HttpGetReply> reply = m_reply;
    m_reply = nullptr;
    close();
    if (reply)
        reply->deliverError(code, text);
}

void HttpConnection::dropReply(HttpGetReply* reply)
{
    if (m_reply != reply)
        return;
    m_reply = nullptr;
    close();
}

void HttpConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_idleTimer.stop();
    m_reply = nullptr;
    m_socket.abort();
    deleteLater();
}
