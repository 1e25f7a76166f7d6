#include "HttpConnection.h"

#include "HttpGetReply.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {
// Read from the socket at most this much at a time, so that a fast mirror cannot keep the event
// loop away from everything else.
constexpr qint64 readChunk = 256 * 1024;
} // namespace

HttpConnection::HttpConnection(const QString& host, quint16 port, bool viaProxy, bool pipelining,
                               QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_viaProxy(viaProxy)
    // Proxies are where pipelining is known to break; through one, a request at a time.
    , m_pipelining(pipelining && !viaProxy)
{
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(idleTimeoutMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::close);
    m_silenceTimer.setSingleShot(true);
    m_silenceTimer.setInterval(pipelineSilenceMs);
    connect(&m_silenceTimer, &QTimer::timeout, this, &HttpConnection::onSilence);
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

HttpGetReply* HttpConnection::front() const
{
    return m_queue.empty() ? nullptr : m_queue.front().reply.data();
}

bool HttpConnection::isIdle() const
{
    return !m_closed && m_queue.empty() && !m_eof && m_socket.state() == QAbstractSocket::ConnectedState;
}

bool HttpConnection::canQueue() const
{
    return !m_closed && !m_eof;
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

void HttpConnection::connectAhead()
{
    if (m_closed || !m_queue.empty() || m_socket.state() != QAbstractSocket::UnconnectedState)
        return;
    m_socket.connectToHost(m_host, m_port);
    m_idleTimer.start(aheadTimeoutMs);
}

bool HttpConnection::takeIfUnused()
{
    if (m_closed || !m_queue.empty() || m_eof || m_served > 0)
        return false;
    switch (m_socket.state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return true;
    case QAbstractSocket::ConnectedState:
        return takeIfIdle();
    default:
        close();
        return false;
    }
}

void HttpConnection::send(HttpGetReply* reply, const QByteArray& request)
{
    m_idleTimer.stop();
    m_idleTimer.setInterval(idleTimeoutMs);
    if (m_queue.empty()) {
        m_parser = HttpResponseParser();
        m_paused = false;
        m_retried = false;
    }
    reply->attach(this);
    reply->setWaitingInLine(!m_queue.empty());
    m_queue.push_back({reply, request});
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        writePending();
    else if (m_socket.state() == QAbstractSocket::UnconnectedState)
        m_socket.connectToHost(m_host, m_port);
}

void HttpConnection::writePending()
{
    if (m_closed || m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    bool unanswered = false;
    QByteArray out;
    for (Exchange& exchange : m_queue) {
        if (exchange.written) {
            unanswered = true;
            continue;
        }
        // In a row only once the server has kept this connection open after an answer: a server
        // that closes it instead may reset it while requests are still unread, and cut the
        // answer that was on its way.
        if (unanswered && (!m_pipelining || m_served == 0))
            break;
        exchange.written = true;
        exchange.pipelined = unanswered;
        unanswered = true;
        out += exchange.request;
    }
    // One write for the whole batch: one segment instead of one per request.
    if (!out.isEmpty())
        m_socket.write(out);
}

void HttpConnection::onConnected()
{
    m_connectedAhead = m_queue.empty();
    // Requests are small and answered at once: waiting to fill a segment only adds latency.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    writePending();
}

void HttpConnection::onReadyRead()
{
    if (m_queue.empty()) {
        // Bytes nobody asked for: the connection is out of step with the server.
        if (m_socket.bytesAvailable() > 0)
            close();
        return;
    }
    process();
}

void HttpConnection::resume()
{
    HttpGetReply* reply = front();
    if (!m_paused || !reply || reply->room() <= 0)
        return;
    m_paused = false;
    // Not from inside the reader's own read() call.
    QMetaObject::invokeMethod(this, &HttpConnection::process, Qt::QueuedConnection);
}

void HttpConnection::process()
{
    if (m_processing || m_closed)
        return;
    m_processing = true;
    while (!m_queue.empty() && m_queue.front().written) {
        const QPointer<HttpGetReply> reply = m_queue.front().reply;
        if (!reply) {
            // Its reader went away after it was sent: the rest of the line cannot be reached
            // without reading an answer nobody wants.
            m_queue.pop_front();
            m_processing = false;
            close();
            return;
        }
        while (!m_parser.isComplete() && !m_parser.hasFailed()) {
            const qint64 room = reply->room();
            if (room <= 0) {
                m_paused = true;
                break;
            }
            if (m_input.isEmpty()) {
                m_input = m_socket.read(qMin(readChunk, qMax<qint64>(room, 16384)));
                if (m_input.isEmpty())
                    break;
            }
            m_silenceTimer.stop();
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
            if (m_closed || !reply || reply != front()) {
                // Dropped from inside one of its own signals.
                m_processing = false;
                if (!m_closed && !m_queue.empty())
                    process();
                return;
            }
        }
        if (m_parser.hasFailed()) {
            m_processing = false;
            fail(QNetworkReply::ProtocolFailure,
                 QStringLiteral("Invalid HTTP response: %1").arg(m_parser.errorText()));
            return;
        }
        if (!m_parser.isComplete()) {
            m_processing = false;
            if (m_eof && !m_paused && m_input.isEmpty() && m_socket.bytesAvailable() == 0)
                endOfStream();
            return;
        }
        const bool keepAlive = m_parser.keepAlive();
        m_queue.pop_front();
        ++m_served;
        m_retried = false;
        m_parser = HttpResponseParser();
        reply->deliverEnd();
        if (m_closed) {
            m_processing = false;
            return;
        }
        if (!keepAlive || (m_eof && m_input.isEmpty() && m_socket.bytesAvailable() == 0)) {
            m_processing = false;
            if (m_queue.empty()) {
                close();
            } else if (m_served == 1 && m_pipelining) {
                // More requests waited, and it answered one: this server takes one per connection.
                refusePipelining();
            } else {
                // The server's limit of requests per connection: the rest on a new one.
                reconnect();
            }
            return;
        }
        if (m_queue.empty()) {
            m_processing = false;
            const bool reusable = m_input.isEmpty() && m_socket.bytesAvailable() == 0
                && m_socket.state() == QAbstractSocket::ConnectedState;
            if (reusable) {
                m_idleTimer.start();
                Q_EMIT idle(this);
            } else {
                close();
            }
            return;
        }
        if (HttpGetReply* next = front())
            next->setWaitingInLine(false);
        writePending();
        if (m_queue.front().pipelined && m_input.isEmpty() && m_socket.bytesAvailable() == 0)
            m_silenceTimer.start();
    }
    m_processing = false;
}

void HttpConnection::endOfStream()
{
    if (!m_queue.empty() && m_queue.front().written && !m_parser.started()
        && (m_served > 0 || m_connectedAhead) && !m_retried) {
        if (m_served == 1 && m_pipelining && m_queue.front().pipelined) {
            // Closed after the first answer though more requests were sent.
            refusePipelining();
            return;
        }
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

void HttpConnection::onSilence()
{
    if (m_closed || m_queue.empty() || !m_queue.front().pipelined || m_parser.started())
        return;
    refusePipelining();
}

void HttpConnection::refusePipelining()
{
    m_pipelining = false;
    for (const Exchange& exchange : m_queue) {
        if (exchange.reply)
            exchange.reply->setPipeliningRefused();
    }
    Q_EMIT pipeliningRefused(this);
    reconnect();
}

void HttpConnection::reconnect()
{
    m_retried = true;
    m_served = 0;
    m_connectedAhead = false;
    m_eof = false;
    m_paused = false;
    m_input.clear();
    m_parser = HttpResponseParser();
    m_silenceTimer.stop();
    {
        const QSignalBlocker quiet(&m_socket);
        m_socket.abort();
    }
    std::deque<Exchange> line;
    for (Exchange& exchange : m_queue) {
        if (exchange.reply)
            line.push_back({exchange.reply, exchange.request});
    }
    m_queue.swap(line);
    if (HttpGetReply* next = front())
        next->setWaitingInLine(false);
    // Not from inside the socket's own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_closed && !m_queue.empty() && m_socket.state() == QAbstractSocket::UnconnectedState)
                m_socket.connectToHost(m_host, m_port);
        },
        Qt::QueuedConnection);
}

void HttpConnection::onDisconnected()
{
    if (m_queue.empty()) {
        close();
        return;
    }
    if (m_eof)
        return;
    m_eof = true;
    // What the socket still holds belongs to the responses.
    m_input += m_socket.readAll();
    process();
}

void HttpConnection::onError(QAbstractSocket::SocketError error)
{
    // The end of the stream comes as disconnected() too, after everything sent has been read.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (m_queue.empty()) {
        close();
        return;
    }
    if ((m_served > 0 || m_connectedAhead) && !m_retried && !m_parser.started()) {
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
    QPointer<HttpGetReply> reply;
    if (!m_queue.empty()) {
        reply = m_queue.front().reply;
        m_queue.pop_front();
    }
    std::deque<Exchange> rest;
    rest.swap(m_queue);
    close();
    if (reply)
        reply->deliverError(code, text);
    for (const Exchange& exchange : rest) {
        if (exchange.reply)
            exchange.reply->deliverUnserved();
    }
}

void HttpConnection::dropReply(HttpGetReply* reply)
{
    const auto it = std::find_if(m_queue.begin(), m_queue.end(),
                                 [reply](const Exchange& exchange) { return exchange.reply == reply; });
    if (it == m_queue.end())
        return;
    if (it == m_queue.begin()) {
        // Its answer is coming in: the rest of it would be read as the next one's.
        m_queue.pop_front();
        close();
    } else if (!it->written) {
        m_queue.erase(it);
    } else {
        it->reply = nullptr;
    }
}

void HttpConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_idleTimer.stop();
    m_silenceTimer.stop();
    {
        const QSignalBlocker quiet(&m_socket);
        m_socket.abort();
    }
    std::deque<Exchange> rest;
    rest.swap(m_queue);
    deleteLater();
    // Whatever still waited in line was not answered; its readers ask again.
    for (const Exchange& exchange : rest) {
        if (exchange.reply)
            exchange.reply->deliverUnserved();
    }
}
