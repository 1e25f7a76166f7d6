#include "MirrorNetworkAccessManager.h"
#include "TestHttpServer.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using Response = TestHttpServer::Response;

// The manager's own HTTP/1.1 client on real loopback connections against a scripted mirror: what
// a kept-alive connection carries from one request to the next, heads it must refuse, and readers
// that drop their reply from inside its signals. Run under the sanitizers by `scripts/test.sh
// --sanitize`, where a use after free in the connection's reading fails it.
class tst_HttpConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void keptAliveConnectionCarriesTheNextRequest();
    void idleConnectionThatHeardSomethingIsNotReused_data();
    void idleConnectionThatHeardSomethingIsNotReused();
    void refusedResponse_data();
    void refusedResponse();
    void readerDropsReplyInsideItsSignals_data();
    void readerDropsReplyInsideItsSignals();

private:
    struct Fetched
    {
        bool finished = false;
        int finishedSignals = 0;
        int heads = 0;
        QVariant status;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QByteArray body;
    };
    // GETs `path` the way every mirror transfer does and waits for the end.
    Fetched fetch(const QString& path);

    std::unique_ptr<MirrorNetworkAccessManager> m_manager;
    std::unique_ptr<TestHttpServer> m_server;
};

void tst_HttpConnection::init()
{
    m_manager = std::make_unique<MirrorNetworkAccessManager>();
    // As the engine sets it: the default would defer to the application's proxy, which the
    // manager leaves to the toolkit.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));
}

void tst_HttpConnection::cleanup()
{
    m_server.reset();
    m_manager.reset();
}

tst_HttpConnection::Fetched tst_HttpConnection::fetch(const QString& path)
{
    QNetworkRequest request(QUrl(m_server->url(path)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    Fetched result;
    if (!m_manager->servesItself(QNetworkAccessManager::GetOperation, request)) {
        qWarning("the request would not be served by the manager's own client");
        return result;
    }
    std::unique_ptr<QNetworkReply> reply(m_manager->get(request));
    QNetworkReply* raw = reply.get();
    connect(raw, &QNetworkReply::metaDataChanged, raw, [&result, raw] {
        ++result.heads;
        result.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    });
    connect(raw, &QNetworkReply::readyRead, raw, [&result, raw] { result.body += raw->readAll(); });
    connect(raw, &QNetworkReply::finished, raw, [&result] { ++result.finishedSignals; });
    result.finished = QTest::qWaitFor([raw] { return raw->isFinished(); }, 10000);
    result.body += raw->readAll();
    result.error = raw->error();
    return result;
}

void tst_HttpConnection::keptAliveConnectionCarriesTheNextRequest()
{
    m_server->setResponse(QStringLiteral("/a"), Response::ok("first").keptAlive());
    m_server->setResponse(QStringLiteral("/b"), Response::ok("second").keptAlive());

    const Fetched first = fetch(QStringLiteral("/a"));
    QVERIFY(first.finished);
    QCOMPARE(first.body, QByteArray("first"));
    const Fetched second = fetch(QStringLiteral("/b"));
    QVERIFY(second.finished);
    QCOMPARE(second.error, QNetworkReply::NoError);
    QCOMPARE(second.body, QByteArray("second"));
    QCOMPARE(m_server->connectionCount(), 1);
}

void tst_HttpConnection::idleConnectionThatHeardSomethingIsNotReused_data()
{
    QTest::addColumn<QByteArray>("stray"); // sent on the idle connection; empty: it is closed
    QTest::addColumn<bool>("close");

    QTest::newRow("a stray line end") << QByteArray("\r\n") << false;
    QTest::newRow("a response nobody asked for")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong") << false;
    QTest::newRow("a status line alone") << QByteArray("HTTP/1.1 503 Busy\r\n") << false;
    QTest::newRow("closed by the server") << QByteArray() << true;
}

void tst_HttpConnection::idleConnectionThatHeardSomethingIsNotReused()
{
    QFETCH(QByteArray, stray);
    QFETCH(bool, close);

    m_server->setResponse(QStringLiteral("/a"), Response::ok("first").keptAlive());
    m_server->setResponse(QStringLiteral("/b"), Response::ok("second").keptAlive());
    QVERIFY(fetch(QStringLiteral("/a")).finished);

    // No turn of the event loop between the stray bytes and the next request: they wait in the
    // kernel, unseen by the socket, as they do when they arrive just before the next transfer.
    if (close)
        m_server->closeAll();
    else
        m_server->writeToOpenConnections(stray);
    const Fetched second = fetch(QStringLiteral("/b"));

    QVERIFY(second.finished);
    QCOMPARE(second.error, QNetworkReply::NoError);
    QCOMPARE(second.status.toInt(), 200);
    QCOMPARE(second.body, QByteArray("second"));
    QCOMPARE(m_server->requestCount(QStringLiteral("/b")), 1);
    QCOMPARE(m_server->connectionCount(), 2);
}

void tst_HttpConnection::refusedResponse_data()
{
    QTest::addColumn<QByteArray>("raw");
    // Whether the head was good enough to be handed on before the response failed.
    QTest::addColumn<bool>("head");

    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << false;
    QTest::newRow("line end before the status line")
        << QByteArray("\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx") << false;
    QByteArray flood;
    for (int i = 0; i < 100000; ++i)
        flood += "HTTP/1.1 100 Continue\r\n\r\n";
    QTest::newRow("endless interim responses") << flood << false;
    QTest::newRow("NUL in a header value")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: \0\r\nContent-Length: 1\r\n\r\nx", 46) << false;
    QTest::newRow("bare CR in a header value")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 1\r\n\r\nx") << false;
    QByteArray drowned("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 2000; ++i)
        drowned += "1;" + QByteArray(1000, 'e') + "\r\nx\r\n";
    QTest::newRow("chunk extensions outweigh the data") << (drowned + "0\r\n\r\n") << true;
}

void tst_HttpConnection::refusedResponse()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, head);

    m_server->setResponse(QStringLiteral("/a"), Response::raw(raw));
    const Fetched fetched = fetch(QStringLiteral("/a"));
    QVERIFY(fetched.finished);
    QCOMPARE(fetched.finishedSignals, 1);
    QCOMPARE(fetched.error, QNetworkReply::ProtocolFailure);
    QCOMPARE(fetched.heads, head ? 1 : 0);
    // No status at all, rather than a made-up one that a reader takes for the mirror's answer.
    QCOMPARE(fetched.status.isValid(), head);
}

void tst_HttpConnection::readerDropsReplyInsideItsSignals_data()
{
    QTest::addColumn<int>("when"); // 0 head, 1 body, 2 end
    QTest::newRow("at the head") << 0;
    QTest::newRow("at the first body bytes") << 1;
    QTest::newRow("at the end") << 2;
}

void tst_HttpConnection::readerDropsReplyInsideItsSignals()
{
    QFETCH(int, when);

    // Large enough to come in many reads, kept alive so that the connection's state after the
    // drop decides what the next request finds.
    const QByteArray content(3 * 1024 * 1024 + 11, 'c');
    m_server->setResponse(QStringLiteral("/a"), Response::ok(content).keptAlive());
    m_server->setResponse(QStringLiteral("/b"), Response::ok("second").keptAlive());

    QNetworkRequest request(QUrl(m_server->url(QStringLiteral("/a"))));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QPointer<QNetworkReply> reply = m_manager->get(request);
    QSignalSpy finished(reply.data(), &QNetworkReply::finished);
    bool dropped = false;
    // As a transfer drops an attempt: abort and release later, from inside the reply's signal.
    const auto drop = [&reply, &dropped] {
        if (dropped || !reply)
            return;
        dropped = true;
        reply->abort();
        reply->deleteLater();
    };
    // The body is read as it comes, so that the response runs to its end.
    connect(reply.data(), &QNetworkReply::readyRead, this, [&reply] {
        if (reply)
            reply->readAll();
    });
    if (when == 0)
        connect(reply.data(), &QNetworkReply::metaDataChanged, this, drop);
    else if (when == 1)
        connect(reply.data(), &QNetworkReply::readyRead, this, drop);
    else
        connect(reply.data(), &QNetworkReply::finished, this, drop);
    QTRY_VERIFY(dropped);
    QTRY_VERIFY(reply.isNull());
    QCOMPARE(finished.count(), 1);

    const Fetched second = fetch(QStringLiteral("/b"));
    QVERIFY(second.finished);
    QCOMPARE(second.error, QNetworkReply::NoError);
    QCOMPARE(second.body, QByteArray("second"));
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_httpconnection.moc"
