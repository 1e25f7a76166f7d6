/*
 * Serves a GET reply whose body an HttpConnection pushes in through the deliver methods and a
 * reader drains through readData(). Unread body waits as a queue of chunks, with m_offset into the
 * first and m_buffered counting what is left; room() tells the connection how much more it may
 * push, and reading or raising the buffer size calls resume() on it. deliverEnd() and
 * deliverError() set m_ended once and drop the connection pointer, so later deliveries are ignored
 * and finished() is emitted once.
 */
#include "HttpGetReply.h"

#include "HttpConnection.h"
#include "HttpResponseParser.h"

#include <cstring>

namespace {
constexpr qint64 defaultBufferLimit = 1024 * 1024;
// Matched against the lowercased header name in deliverHead(), so entries must stay lowercase.
const QList<QByteArray> keptHeaders = {"content-length",    "content-type", "content-encoding", "location",
                                       "transfer-encoding", "connection",   "retry-after"};
} // namespace

HttpGetReply::HttpGetReply(const QNetworkRequest& request, QObject* parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered: QIODevice keeps no copy of its own, so every read goes straight to readData()
    // and the chunk queue.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

HttpGetReply::~HttpGetReply()
{
    detach();
}

void HttpGetReply::attach(HttpConnection* connection)
{
    m_connection = connection;
}

void HttpGetReply::detach()
{
    if (HttpConnection* connection = m_connection.data()) {
        // Cleared before dropReply(), so a detach() reached again from inside it finds nothing to
        // drop.
        m_connection = nullptr;
        connection->dropReply(this);
    }
}

void HttpGetReply::abort()
{
    detach();
    // An aborted reply that already ended keeps its result; only a live one turns into a
    // cancellation.
    if (m_ended)
        return;
    deliverError(OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 HttpGetReply::bytesAvailable() const
{
    return m_buffered + QNetworkReply::bytesAvailable();
}

void HttpGetReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // A larger limit can reopen room for a connection that paused reading at the old one.
    if (m_connection && room() > 0)
        m_connection->resume();
}

qint64 HttpGetReply::room() const
{
    // With readBufferSize() 0 and 300000 bytes unread, room is 1048576 - 300000 = 748576; at or
    // over the limit it is 0, never negative.
    const qint64 limit = readBufferSize() > 0 ? readBufferSize() : defaultBufferLimit;
    return qMax<qint64>(0, limit - m_buffered);
}

void HttpGetReply::deliverHead(const HttpResponseParser& response)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, response.status());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, response.reasonPhrase());
    // Only what a reader of a mirror's reply looks at: every other header the toolkit would parse
    // as it is set (dates, entity tags), at a cost that counts for thousands of small files.
    for (const auto& [name, value] : response.headers()) {
        if (!keptHeaders.contains(name.toLower()))
            continue;
        // A repeated header is joined: Content-Type lines "a" and "b" become "a, b".
        setRawHeader(name, rawHeader(name).isEmpty() ? value : rawHeader(name) + ", " + value);
    }
    if (response.contentLength() >= 0)
        setHeader(QNetworkRequest::ContentLengthHeader, response.contentLength());
    // -1 for chunked or close-delimited bodies; downloadProgress() passes it on as an unknown
    // total.
    m_total = response.contentLength();
    Q_EMIT metaDataChanged();
    if (!m_ended)
        Q_EMIT downloadProgress(0, m_total);
}

void HttpGetReply::deliverBody(QByteArray&& bytes)
{
    if (bytes.isEmpty() || m_ended)
        return;
    // m_buffered falls again as bytes are read; m_received only grows and feeds progress.
    m_buffered += bytes.size();
    m_received += bytes.size();
    m_chunks.append(std::move(bytes));
    Q_EMIT downloadProgress(m_received, m_total);
    if (!m_ended)
        Q_EMIT readyRead();
}

void HttpGetReply::deliverEnd()
{
    if (m_ended)
        return;
    m_ended = true;
    m_connection = nullptr;
    setFinished(true);
    Q_EMIT readChannelFinished();
    Q_EMIT finished();
}

void HttpGetReply::deliverError(NetworkError code, const QString& text)
{
    if (m_ended)
        return;
    m_ended = true;
    m_connection = nullptr;
    setError(code, text);
    setFinished(true);
    Q_EMIT errorOccurred(code);
    Q_EMIT finished();
}

void HttpGetReply::deliverUnserved()
{
    if (m_ended)
        return;
    setAttribute(UnservedAttribute, true);
    setAttribute(WaitingInLineAttribute, false);
    deliverError(RemoteHostClosedError, QStringLiteral("Connection ended before the request was answered"));
}

void HttpGetReply::setWaitingInLine(bool waiting)
{
    setAttribute(WaitingInLineAttribute, waiting);
}

void HttpGetReply::setPipeliningRefused()
{
    setAttribute(PipeliningRefusedAttribute, true);
}

qint64 HttpGetReply::readData(char* data, qint64 maxSize)
{
    qint64 copied = 0;
    while (copied < maxSize && !m_chunks.isEmpty()) {
        const QByteArray& first = m_chunks.constFirst();
        // With 10 bytes wanted, a 6-byte first chunk and m_offset 2, n is 4; that chunk is used up
        // and the next supplies the rest.
        const qint64 n = qMin(maxSize - copied, qint64(first.size() - m_offset));
        std::memcpy(data + copied, first.constData() + m_offset, size_t(n));
        copied += n;
        m_offset += n;
        if (m_offset == first.size()) {
            m_chunks.removeFirst();
            m_offset = 0;
        }
    }
    m_buffered -= copied;
    // Reading freed room, so a connection stopped at the limit may read again.
    if (copied > 0 && m_connection)
        m_connection->resume();
    // An ended reply with nothing left has reached the end of its data.
    if (copied == 0 && m_ended)
        return -1;
    return copied;
}

qint64 HttpGetReply::writeData(const char*, qint64)
{
    // Read-only: every write is refused.
    return -1;
}
