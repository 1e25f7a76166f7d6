// What a plain-HTTP mirror sends, read by the updater's own HTTP/1.1 client.
//
// The input is a byte stream from the server: one response or several in a row, as a kept-alive
// (or, later, pipelined) connection carries them. Its first byte chooses the mode, the next four
// seed the split points; the rest is the stream.
//
// Always: the stream is read response by response, as HttpConnection drives the reader (body bytes
// taken as they are where the reader says only body comes, everything else fed; what is left after
// a complete kept-alive response starts the next one), once whole and once split at random points.
// Both readings must agree in every response's status, head, body, end and keep-alive, and each
// must hold the reader's promises: it takes no more than it is given, gives no head for a 1xx or a
// refused status line, a complete response has the body its length announced, and no response
// takes more bytes than the caps allow for its body.
//
// With the mode's low bit set, the stream is also served on loopback to one GET through
// MirrorNetworkAccessManager, written in the same random pieces, and read by a reply with a small
// read buffer: the reply must end once, with the first response's status and body when the
// reading whole completed it, and with an error (and no head unless the reader had accepted one)
// when it failed.
#include "FuzzScratch.h"
#include "HttpResponseParser.h"
#include "MirrorNetworkAccessManager.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "http response: %s\n", what);
        std::abort();
    }
}

// Piece sizes from a seed: mostly small, now and then large, never 0.
class Splitter
{
public:
    explicit Splitter(quint32 seed)
        : m_state(seed | 1u)
    {
    }
    qsizetype next(qsizetype remaining)
    {
        m_state = m_state * 1664525u + 1013904223u;
        const quint32 r = m_state >> 8;
        const qsizetype size = (r & 3) == 0 ? qsizetype(r % 65536) + 1 : qsizetype(r % 16) + 1;
        return qMin(size, remaining);
    }

private:
    quint32 m_state;
};

struct Parsed
{
    bool head = false;
    bool complete = false;
    bool failed = false;
    bool keepAlive = false;
    int status = 0;
    qint64 contentLength = -1;
    QByteArray body;
    qsizetype consumed = 0;
    bool operator==(const Parsed& other) const
    {
        return head == other.head && complete == other.complete && failed == other.failed
            && keepAlive == other.keepAlive && (!head || status == other.status)
            && contentLength == other.contentLength && body == other.body && consumed == other.consumed;
    }
};

// Every byte a response may take beyond its body: its head, and chunk framing of at most
// maxFramingPerBodyByte per body byte plus the allowance; each may overshoot by the line that
// crossed its cap.
qint64 mostBytesFor(qint64 body)
{
    return body + HttpResponseParser::maxHeaderBytes + HttpResponseParser::maxLineLength
        + HttpResponseParser::maxFramingPerBodyByte * body + HttpResponseParser::framingAllowance
        + HttpResponseParser::maxLineLength;
}

QList<Parsed> readStream(const QByteArray& stream, Splitter* splitter)
{
    QList<Parsed> responses;
    qsizetype offset = 0;
    while (responses.size() < 64) {
        HttpResponseParser parser;
        Parsed parsed;
        const qsizetype start = offset;
        while (offset < stream.size() && !parser.isComplete() && !parser.hasFailed()) {
            const qsizetype remaining = stream.size() - offset;
            const qsizetype piece = splitter ? splitter->next(remaining) : remaining;
            if (parser.plainBodyAhead() >= piece) {
                parser.skipBody(piece);
                parsed.body.append(stream.constData() + offset, piece);
                offset += piece;
                continue;
            }
            const qsizetype used = parser.feed(stream.constData() + offset, piece, &parsed.body);
            check(used >= 0 && used <= piece, "feed takes at most what it is given");
            check(used == piece || parser.isComplete() || parser.hasFailed(),
                  "feed takes everything unless the response ended");
            offset += used;
        }
        if (!parser.isComplete() && !parser.hasFailed())
            parser.endOfStream();
        check(parser.isComplete() != parser.hasFailed(), "a response read to its end is complete or failed");
        parsed.head = parser.headComplete();
        parsed.complete = parser.isComplete();
        parsed.failed = parser.hasFailed();
        parsed.keepAlive = parser.keepAlive();
        parsed.status = parser.status();
        parsed.contentLength = parser.contentLength();
        parsed.consumed = offset - start;

        check(!parsed.failed || !parser.errorText().isEmpty(), "a failure says why");
        check(!parsed.complete || parsed.head, "a complete response has a head");
        check(!parsed.head || (parsed.status >= 200 && parsed.status <= 999), "a head has a final status");
        check(!parsed.failed || !parsed.keepAlive, "a failed response ends the connection");
        check(parser.bodyBytesRead() == parsed.body.size(), "every body byte is counted");
        check(parsed.contentLength < 0 || parsed.body.size() <= parsed.contentLength,
              "no more body than announced");
        check(!parsed.complete || parsed.contentLength < 0 || parsed.body.size() == parsed.contentLength,
              "a complete response has the body it announced");
        check(parsed.consumed <= mostBytesFor(parsed.body.size()), "framing and head within their caps");
        responses.append(parsed);
        if (!parsed.complete || !parsed.keepAlive || offset >= stream.size())
            break;
    }
    return responses;
}

// Serves `stream` to the first connection in pieces, then closes it; GETs through the manager.
void serveOnLoopback(const QByteArray& stream, quint32 seed, const Parsed& expected)
{
    QTcpServer server;
    check(server.listen(QHostAddress::LocalHost, 0), "the stand-in mirror listens");
    QPointer<QTcpSocket> peer;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        if (!socket || peer)
            return;
        peer = socket;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, stream, seed] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            Splitter splitter(seed);
            for (qsizetype offset = 0;
                 offset < stream.size() && socket->state() == QAbstractSocket::ConnectedState;) {
                const qsizetype piece = splitter.next(stream.size() - offset);
                socket->write(stream.constData() + offset, piece);
                socket->flush();
                offset += piece;
            }
            socket->disconnectFromHost();
        });
    });

    MirrorNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/f").arg(server.serverPort())));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    check(manager.servesItself(QNetworkAccessManager::GetOperation, request), "served by the own client");
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(qint64(seed % 4096) + 1);
    int heads = 0;
    int ends = 0;
    QVariant status;
    QByteArray body;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
        check(ends == 0, "the head comes before the end");
        ++heads;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { body += reply->readAll(); });
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        ++ends;
        loop.quit();
    });
    QTimer::singleShot(20000, &loop, [] { check(false, "the reply ends"); });
    loop.exec();
    body += reply->readAll();
    QCoreApplication::processEvents();

    check(ends == 1, "the reply ends once");
    check(heads <= 1, "one head at most");
    if (expected.complete) {
        check(reply->error() == QNetworkReply::NoError, "a complete response is no error");
        check(heads == 1 && status.toInt() == expected.status, "the response's status");
        check(body == expected.body, "the response's body");
    } else {
        check(reply->error() != QNetworkReply::NoError, "a failed response is an error");
        check(heads == (expected.head ? 1 : 0), "a head only when the reader accepted one");
        check(!expected.head || status.toInt() == expected.status, "the status of an accepted head");
    }
    delete reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzScratch::instance();
    if (size < 5)
        return 0;
    const bool loopback = (data[0] & 1) != 0;
    const quint32 seed =
        quint32(data[1]) | quint32(data[2]) << 8 | quint32(data[3]) << 16 | quint32(data[4]) << 24;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 5, qsizetype(size - 5));

    const QList<Parsed> whole = readStream(stream, nullptr);
    Splitter splitter(seed);
    const QList<Parsed> split = readStream(stream, &splitter);
    check(whole.size() == split.size(), "as many responses however the stream is split");
    for (qsizetype i = 0; i < whole.size(); ++i)
        check(whole.at(i) == split.at(i), "each response alike however the stream is split");

    if (loopback && !whole.isEmpty())
        serveOnLoopback(stream, seed, whole.first());
    return 0;
}
