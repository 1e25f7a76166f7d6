#include "TestHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

namespace {
// Kept small so that a slow reader throttles the server instead of filling its memory.
constexpr qint64 writeAhead = 256 * 1024;
// Each write is at most 64 KiB, so with writeAhead about four chunks can wait in the socket
// buffer.
constexpr qint64 chunkSize = 64 * 1024;
// A client that sends more than this without finishing its header is cut off.
constexpr int maxHeaderBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Used for any code not listed, whenever Response::reason is empty.
        return "Status";
    }
}
} // namespace

QByteArray TestHttpServer::Request::header(const QByteArray& name) const
{
    // Case-insensitive linear search; the first of several headers with the same name wins. An
    // empty result means the header is absent or empty.
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

TestHttpServer::Response TestHttpServer::Response::ok(const QByteArray& body)
{
    // Only the body is set; every other field keeps Response's defaults.
    Response response;
    response.body = body;
    return response;
}

TestHttpServer::Response TestHttpServer::Response::file(const QString& path)
{
    Response response;
    // The file is opened only when the response starts; if it cannot be opened then, the client
    // gets a 500.
    response.bodyFile = path;
    return response;
}

TestHttpServer::Response TestHttpServer::Response::error(int status)
{
    Response response;
    response.status = status;
    // For example, error(404) has the body "404 Not Found\n".
    response.body = QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n';
    return response;
}

TestHttpServer::Response TestHttpServer::Response::redirect(int status, const QByteArray& location)
{
    // Reuses error()'s body, so redirect(302, "/new") sends "302 Found\n" with the Location
    // header.
    Response response = error(status);
    response.headers.append(qMakePair(QByteArray("Location"), location));
    return response;
}

TestHttpServer::Response TestHttpServer::Response::authenticationChallenge()
{
    Response response = error(401);
    response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"mirror\"")));
    return response;
}

TestHttpServer::Response TestHttpServer::Response::endless(const QByteArray& pattern)
{
    Response response;
    // An empty pattern is replaced by "x" so the repeat loop in nextChunk() always grows. With no
    // Content-Length, the body never ends.
    response.body = pattern.isEmpty() ? QByteArray(1, 'x') : pattern;
    response.contentLength = false;
    response.delivery = Delivery::Endless;
    return response;
}

TestHttpServer::Response TestHttpServer::Response::raw(const QByteArray& bytes)
{
    Response response;
    // Raw bytes go out as they are, with no status line or headers written by the server.
    response.body = bytes;
    response.contentLength = false;
    response.delivery = Delivery::Raw;
    return response;
}

TestHttpServer::Response& TestHttpServer::Response::keptAlive()
{
    // The setters return *this for chaining, such as
    // Response::ok(data).keptAlive().delayedBy(100).
    keepAlive = true;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::delayedBy(int milliseconds)
{
    startDelayMs = milliseconds;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::trickled(qint64 bytes, int intervalMs)
{
    // Each write then holds at most `bytes` and waits `intervalMs` and an empty socket buffer
    // before the next one.
    trickleBytes = bytes;
    trickleIntervalMs = intervalMs;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::resetAfter(qint64 bytes)
{
    // The same cut as closeAfter(), but the connection ends with a reset instead of an orderly
    // close.
    delivery = Delivery::CloseAfter;
    cutAfter = bytes;
    reset = true;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::idleClosedAfter(int milliseconds)
{
    // Implies keep-alive; the connection is aborted when no new request starts within
    // `milliseconds` of the answer.
    keepAlive = true;
    idleCloseMs = milliseconds;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::withoutContentLength()
{
    contentLength = false;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::withDeclaredLength(qint64 length)
{
    contentLength = true;
    // Only the header changes; the real body is still sent in full, so the client gets more or
    // fewer bytes than declared.
    declaredLength = length;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::stallAfter(qint64 bytes)
{
    // Sends `bytes` of the body, then holds the connection open until the test resumes or feeds
    // it.
    delivery = Delivery::StallAfter;
    cutAfter = bytes;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::closeAfter(qint64 bytes)
{
    // Closes in order after `bytes`, even for a kept-alive response.
    delivery = Delivery::CloseAfter;
    cutAfter = bytes;
    return *this;
}

TestHttpServer::Response& TestHttpServer::Response::withHeader(const QByteArray& name,
                                                               const QByteArray& value)
{
    headers.append({name, value});
    return *this;
}

// One accepted connection: reads one request, sends one response, closes (or, for a kept-alive
// response, reads the next request). The body is written in chunks as the socket drains, so large
// files and endless bodies never sit in memory whole.
class TestHttpServer::Connection : public QObject
{
public:
    Connection(QTcpSocket* socket, TestHttpServer* server)
        : QObject(server)
        , m_socket(socket)
        , m_server(server)
    {
        // The server owns the connection and the connection owns the socket, so deleting either
        // one also frees what it owns.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        // deleteLater() defers the deletion until the slot that is running returns.
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            m_finished = true;
            deleteLater();
        });
    }

    void resume()
    {
        if (!m_stalled)
            return;
        m_stalled = false;
        // Lifting the limit lets pump() send the rest of the body.
        m_limit = -1;
        pump();
    }

    void feed(qint64 bytes)
    {
        if (!m_stalled)
            return;
        m_stalled = false;
        // For stallAfter(100), feed(50) sends up to byte 150 and then stalls again. Once the limit
        // reaches the body length it is dropped, so the rest goes out and the response ends
        // normally.
        m_limit += bytes;
        if (m_limit >= m_length)
            m_limit = -1;
        pump();
    }

    void close()
    {
        m_finished = true;
        // abort() drops unsent data and closes at once, with no orderly shutdown.
        m_socket->abort();
        deleteLater();
    }

    void writeNow(const QByteArray& bytes)
    {
        if (m_finished)
            return;
        // Writes straight into the stream, ignoring the response state, possibly in the middle of
        // a body.
        m_socket->write(bytes);
        m_socket->flush();
    }

private:
    void onReadyRead()
    {
        if (m_answered) {
            // Requests sent in a row wait until the answer before them is out; a connection that
            // closes after that answer drops them, as servers do.
            m_buffer += m_socket->readAll();
            return;
        }
        // Bytes that arrive before the header is complete accumulate here until the blank line
        // shows up.
        m_buffer += m_socket->readAll();
        takeRequest();
    }

    void takeRequest()
    {
        // Only the header block is parsed; anything after the blank line stays in m_buffer as the
        // start of the next request.
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // For example, 70,000 bytes with no blank line closes the connection.
            if (m_buffer.size() > maxHeaderBytes)
                close();
            return;
        }
        // Set before respond() runs, so data arriving while the answer goes out is only buffered.
        m_answered = true;
        Request request;
        // Splitting on '\n' and trimming each line also removes the '\r' of CRLF.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        // For "GET /a%20b?x=1 HTTP/1.1", the target is "/a%20b?x=1" and the path is "/a b";
        // handlers and counts use that decoded path without the query.
        request.target = requestLine.value(1);
        QByteArray rawPath = request.target;
        const int query = rawPath.indexOf('?');
        if (query >= 0)
            rawPath.truncate(query);
        request.path = QUrl::fromPercentEncoding(rawPath);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // +4 also removes the blank line that ends the header.
        m_buffer.remove(0, end + 4);
        const QString path = request.path;
        start(m_server->respond(request), path);
    }

    void start(const Response& response, const QString& path)
    {
        if (response.startDelayMs > 0) {
            // A copy with the delay cleared is rescheduled, so the second call goes straight
            // through; m_finished skips it if the connection ended in the meantime.
            Response now = response;
            now.startDelayMs = 0;
            QTimer::singleShot(response.startDelayMs, this, [this, now, path] {
                if (!m_finished)
                    start(now, path);
            });
            return;
        }
        // m_started lets pump() ignore bytesWritten signals before a response exists.
        m_started = true;
        m_path = path;
        m_response = response;
        qint64 length = 0;
        if (!response.bodyFile.isEmpty()) {
            m_file.setFileName(response.bodyFile);
            if (!m_file.open(QIODevice::ReadOnly)) {
                // The 500 answer has no bodyFile, so its length is taken from its body on the next
                // line.
                m_response = Response::error(500);
            } else {
                length = m_file.size();
            }
        }
        if (m_response.bodyFile.isEmpty())
            length = m_response.body.size();
        m_length = length;
        // Only cut deliveries set a limit; -1 means the whole body may be sent.
        if (m_response.delivery == Response::Delivery::StallAfter
            || m_response.delivery == Response::Delivery::CloseAfter)
            m_limit = m_response.cutAfter;
        if (m_response.delivery == Response::Delivery::Raw) {
            m_socket->write(m_response.body);
            // Marking everything as sent makes nextChunk() return empty at once, so pump() goes
            // straight to the end-of-response handling.
            m_sent = m_length;
            pump();
            return;
        }

        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' '
            + (m_response.reason.isEmpty() ? reasonPhrase(m_response.status) : m_response.reason) + "\r\n";
        if (m_response.contentLength) {
            const qint64 declared = m_response.declaredLength >= 0 ? m_response.declaredLength : length;
            head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        }
        for (const auto& header : m_response.headers)
            head += header.first + ": " + header.second + "\r\n";
        // Without keep-alive, "Connection: close" announces the close that pump() performs after
        // the body.
        head += m_response.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
        m_socket->write(head);
        pump();
    }

    // Next piece of the body, or an empty array at its end.
    QByteArray nextChunk(qint64 maximum)
    {
        if (m_response.delivery == Response::Delivery::Endless) {
            QByteArray chunk;
            // The pattern repeats until the chunk is full, so pattern "abc" with maximum 8 gives
            // "abcabcab".
            while (chunk.size() < maximum)
                chunk += m_response.body;
            return chunk.left(maximum);
        }
        if (m_file.isOpen())
            return m_file.read(maximum);
        // An in-memory body is sliced from the m_sent offset.
        const QByteArray chunk = m_response.body.mid(m_sent, maximum);
        return chunk;
    }

    void pump()
    {
        // Nothing is sent before a response starts, after the connection ends, while it is
        // stalled, or while a trickle timer is pending.
        if (!m_started || m_finished || m_stalled || m_trickleWaiting)
            return;
        // Keeps up to 256 KiB waiting in the socket; each bytesWritten signal calls pump() again
        // as the buffer drains.
        while (m_socket->bytesToWrite() < writeAhead) {
            qint64 maximum = chunkSize;
            if (m_response.trickleBytes > 0) {
                // Trickling waits for an empty buffer, so each piece goes out on its own.
                if (m_socket->bytesToWrite() > 0)
                    return;
                maximum = m_response.trickleBytes;
            }
            if (m_limit >= 0)
                maximum = qMin(maximum, m_limit - m_sent);
            const QByteArray chunk = maximum > 0 ? nextChunk(maximum) : QByteArray();
            if (chunk.isEmpty()) {
                if (m_limit >= 0 && m_response.delivery == Response::Delivery::StallAfter) {
                    // A stall keeps the socket open and registers with the server, which can
                    // resume or feed it later.
                    m_stalled = true;
                    m_server->noteStalled(this, m_path);
                    return;
                }
                // Keep-alive goes on to the next request unless CloseAfter (or a reset) forces the
                // connection to end.
                if (m_response.keepAlive && m_response.delivery != Response::Delivery::CloseAfter) {
                    nextRequest();
                    return;
                }
                m_finished = true;
                if (m_response.reset) {
                    // Linger 0: close() sends RST at once and drops what is not yet sent.
                    m_socket->flush();
                    // Linger on with a zero timeout.
                    const linger noLinger {1, 0};
                    ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                                 sizeof noLinger);
                    m_socket->abort();
                    deleteLater();
                    return;
                }
                // The end of the body, or of the part a CloseAfter response sends: the pending
                // bytes are flushed and the connection closed.
                m_socket->disconnectFromHost();
                return;
            }
            m_sent += chunk.size();
            m_socket->write(chunk);
            if (m_response.trickleBytes > 0) {
                m_trickleWaiting = true;
                // The next piece waits for the timer, which clears the flag and calls pump()
                // again.
                QTimer::singleShot(m_response.trickleIntervalMs, this, [this] {
                    m_trickleWaiting = false;
                    pump();
                });
                return;
            }
        }
    }

    // A kept-alive response is out: the connection reads the next request, which may be waiting.
    void nextRequest()
    {
        if (m_response.idleCloseMs >= 0) {
            // m_served numbers the kept-alive answers; the timer closes only if it still belongs
            // to the latest one and no new request has started.
            const int served = ++m_served;
            QTimer::singleShot(m_response.idleCloseMs, this, [this, served] {
                if (!m_answered && !m_finished && m_served == served)
                    close();
            });
        }
        // Per-response state is reset while m_buffer is kept, since it may already hold the next
        // request.
        m_answered = false;
        m_started = false;
        m_sent = 0;
        m_limit = -1;
        m_length = 0;
        m_file.close();
        if (!m_buffer.isEmpty())
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!m_answered && !m_finished)
                        takeRequest();
                },
                Qt::QueuedConnection);
    }

    QTcpSocket* m_socket;
    TestHttpServer* m_server;
    QByteArray m_buffer;
    bool m_answered = false;
    bool m_finished = false;
    bool m_stalled = false;
    bool m_started = false;
    bool m_trickleWaiting = false;
    int m_served = 0;
    Response m_response;
    QString m_path;
    QFile m_file;
    qint64 m_sent = 0;
    // -1 means no limit; otherwise it is the body offset at which pump() stops.
    qint64 m_limit = -1;
    qint64 m_length = 0;
};

TestHttpServer::TestHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    // Stops accepting new connections before the open ones are aborted.
    m_server.close();
    // Connections are children and go with the server; abort them first so that no client waits
    // for a graceful close.
    closeAll();
}

bool TestHttpServer::listen()
{
    // Port 0 lets the system choose; port() reports the one it picked.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        m_error = m_server.errorString();
        return false;
    }
    return true;
}

QString TestHttpServer::errorString() const
{
    return m_error;
}

quint16 TestHttpServer::port() const
{
    return m_server.serverPort();
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port());
}

QString TestHttpServer::url(const QString& path) const
{
    // The path is joined as it is, so it should begin with "/".
    return baseUrl() + path;
}

void TestHttpServer::serveDirectory(const QString& root)
{
    m_root = QDir(root).absolutePath();
}

void TestHttpServer::setHandler(const QString& path, Handler handler)
{
    // Replaces any handler already set for the same decoded path.
    m_handlers.insert(path, std::move(handler));
}

void TestHttpServer::setResponse(const QString& path, const Response& response)
{
    // The response is copied into the handler, and every request to the path gets that same
    // response.
    setHandler(path, [response](const Request&) { return response; });
}

void TestHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

void TestHttpServer::removeHandler(const QString& path)
{
    m_handlers.remove(path);
}

int TestHttpServer::requestCount(const QString& path) const
{
    // Returns 0 for a path that was never requested.
    return m_counts.value(path);
}

int TestHttpServer::totalRequests() const
{
    // Counts every request, including those answered with 404.
    return m_log.size();
}

QStringList TestHttpServer::requestLog() const
{
    return m_log;
}

int TestHttpServer::stalledCount() const
{
    int count = 0;
    for (const auto& connection : m_stalled) {
        // Entries for connections that have ended are null and are not counted.
        if (connection)
            ++count;
    }
    return count;
}

void TestHttpServer::resumeStalled()
{
    // Works on a copy, so a connection that stalls again during resume() appends to the emptied
    // list.
    const auto stalled = m_stalled;
    m_stalled.clear();
    for (const auto& connection : stalled) {
        if (connection)
            connection->resume();
    }
}

void TestHttpServer::feedStalled(qint64 bytes)
{
    // Taken off the list first: a connection that stalls again puts itself back.
    const auto stalled = m_stalled;
    m_stalled.clear();
    for (const auto& connection : stalled) {
        if (connection)
            connection->feed(bytes);
    }
}

void TestHttpServer::closeAll()
{
    // Stalled entries are dropped as well; each connection aborts and deletes itself later.
    m_stalled.clear();
    const auto connections = m_connections;
    m_connections.clear();
    for (const auto& connection : connections) {
        if (connection)
            connection->close();
    }
}

void TestHttpServer::writeToOpenConnections(const QByteArray& bytes)
{
    // Removes ended entries before writing to the rest.
    m_connections.removeAll(nullptr);
    for (const auto& connection : std::as_const(m_connections))
        connection->writeNow(bytes);
}

int TestHttpServer::connectionCount() const
{
    // Counts every connection accepted so far, not the ones still open.
    return m_accepted;
}

void TestHttpServer::onNewConnection()
{
    // Takes every pending connection, since one signal can stand for several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_accepted;
        m_connections.removeAll(nullptr);
        m_connections.append(new Connection(socket, this));
    }
}

TestHttpServer::Response TestHttpServer::respond(const Request& request)
{
    // Counted and logged before any lookup, so unanswered paths appear too; requestReceived fires
    // before the response is chosen.
    ++m_counts[request.path];
    m_log.append(request.path);
    Q_EMIT requestReceived(request.path);

    const auto handler = m_handlers.constFind(request.path);
    // An exact-path handler wins over a file with the same path.
    if (handler != m_handlers.constEnd())
        return (*handler)(request);

    if (!m_root.isEmpty() && request.method == "GET") {
        // Resolve below the root and refuse anything that leaves it ("..", symbolic tricks).
        const QString relative = QDir::cleanPath(QStringLiteral("./") + request.path);
        if (!relative.startsWith(QLatin1String("..")) && !relative.contains(QLatin1String("/../"))) {
            const QFileInfo info(m_root + QLatin1Char('/') + relative);
            // isFile() excludes folders, and the trailing slash stops a sibling such as "<root>x"
            // from passing the prefix check.
            if (info.isFile() && info.absoluteFilePath().startsWith(m_root + QLatin1Char('/')))
                return Response::file(info.absoluteFilePath());
        }
    }
    if (m_fallback)
        return m_fallback(request);
    // Reached when nothing matched and there is no fallback.
    return Response::error(404);
}

void TestHttpServer::noteStalled(Connection* connection, const QString& path)
{
    // The connection puts itself on the list, and the signal tells the test which path stalled.
    m_stalled.append(connection);
    Q_EMIT responseStalled(path);
}
