#include "HttpGetReply.h"
#include "MirrorNetworkAccessManager.h"
#include "NginxMirror.h"
#include "TestHttpServer.h"

#include <QMap>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using Response = TestHttpServer::Response;
Q_DECLARE_METATYPE(TestHttpServer::Response)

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
    void slotRequestsGoInARowToNginx_data();
    void slotRequestsGoInARowToNginx();
    void lineEndsEarly_data();
    void lineEndsEarly();
    void closedAsTheRequestArrives_data();
    void closedAsTheRequestArrives();
    void readerLeavesTheLine_data();
    void readerLeavesTheLine();
    void connectionsOpenedAhead_data();
    void connectionsOpenedAhead();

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
    // GETs every URL on use slot `slot`, all sent in one pass of the event loop, and waits until
    // all have ended.
    QList<QNetworkReply*> fetchInLine(const QStringList& urls, const QString& slot);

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

QList<QNetworkReply*> tst_HttpConnection::fetchInLine(const QStringList& urls, const QString& slot)
{
    QList<QNetworkReply*> replies;
    for (const QString& url : urls) {
        QNetworkRequest request {QUrl(url)};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(MirrorNetworkAccessManager::SlotAttribute, slot);
        QNetworkReply* reply = m_manager->get(request);
        reply->setParent(this);
        replies.append(reply);
    }
    const bool ended = QTest::qWaitFor(
        [&replies] {
            return std::all_of(replies.cbegin(), replies.cend(),
                               [](const QNetworkReply* reply) { return reply->isFinished(); });
        },
        20000);
    if (!ended)
        qWarning("not every reply ended");
    return replies;
}

void tst_HttpConnection::slotRequestsGoInARowToNginx_data()
{
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("slots");
    QTest::newRow("six on one slot") << 6 << 1;
    QTest::newRow("twelve over three slots") << 12 << 3;
}

void tst_HttpConnection::slotRequestsGoInARowToNginx()
{
    QFETCH(int, requests);
    QFETCH(int, slots);
    if (NginxMirror::executable().isEmpty())
        QSKIP("nginx is not installed");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // nginx itself tells, in each answer, on which connection the request came, as its how-manieth
    // one, and whether it was pipelined ("p": it was read before the answer to the one before).
    NginxMirror nginx(root.path());
    nginx.addServerDirectives(
        QStringLiteral("location /line/ { return 200 \"$connection $connection_requests $pipe $uri\"; }"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    QMap<QString, QList<QByteArray>> bySlot;
    QList<QNetworkReply*> all;
    QMap<QString, QStringList> urls;
    for (int i = 0; i < requests; ++i)
        urls[QStringLiteral("s%1").arg(i % slots)].append(nginx.baseUrl()
                                                          + QStringLiteral("/line/%1").arg(i));
    // Every slot's requests are made before any is answered.
    for (auto it = urls.cbegin(); it != urls.cend(); ++it) {
        for (const QString& url : it.value()) {
            QNetworkRequest request {QUrl(url)};
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            request.setAttribute(MirrorNetworkAccessManager::SlotAttribute, it.key());
            QNetworkReply* reply = m_manager->get(request);
            reply->setParent(this);
            reply->setProperty("slot", it.key());
            all.append(reply);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(all.cbegin(), all.cend(), [](QNetworkReply* r) { return r->isFinished(); }), 10000);
    QSet<QByteArray> connections;
    for (QNetworkReply* reply : std::as_const(all)) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        bySlot[reply->property("slot").toString()].append(reply->readAll());
    }
    for (auto it = bySlot.cbegin(); it != bySlot.cend(); ++it) {
        const QList<QByteArray>& answers = it.value();
        const QByteArray connection = answers.first().split(' ').value(0);
        connections.insert(connection);
        for (int k = 0; k < answers.size(); ++k) {
            const QList<QByteArray> fields = answers.at(k).split(' ');
            QVERIFY2(fields.size() == 4, answers.at(k).constData());
            QCOMPARE(fields.at(0), connection); // one connection per slot
            QCOMPARE(fields.at(1).toInt(), k + 1); // answered in the order asked
            QCOMPARE(fields.at(3), urls.value(it.key()).at(k).mid(nginx.baseUrl().size()).toUtf8());
            // The first goes alone; once its answer shows the connection kept open, the rest
            // go together, all but the first of them read before the answer before them.
            if (k >= 2)
                QVERIFY2(fields.at(2) == "p", qPrintable(QStringLiteral("not pipelined: ") + answers.at(k)));
        }
    }
    QCOMPARE(connections.size(), slots);
}

void tst_HttpConnection::lineEndsEarly_data()
{
    // How the server answers each of three requests on one slot the first time it is asked; asked
    // again, it answers well.
    QTest::addColumn<Response>("first");
    QTest::addColumn<Response>("second");
    QTest::addColumn<Response>("third");
    // Per request: 0 answered, 1 failed, 2 ended unanswered.
    QTest::addColumn<QList<int>>("outcomes");
    QTest::addColumn<bool>("refused"); // the server was found not to answer requests in a row

    const Response ok1 = Response::ok("one").keptAlive();
    const Response ok2 = Response::ok("two").keptAlive();
    const Response ok3 = Response::ok("three").keptAlive();
    // Closes after the first answer, dropping what else was sent: one request per connection.
    QTest::newRow("first answer says close")
        << Response::ok("one") << ok2 << ok3 << QList<int> {0, 0, 0} << true;
    // A limit of requests per connection, as nginx's keepalive_requests.
    QTest::newRow("closed after the second answer")
        << ok1 << Response::ok("two") << ok3 << QList<int> {0, 0, 0} << false;
    // Reads no request sent in a row: after the second answer nothing comes for the third.
    QTest::newRow("silent on a request sent in a row")
        << ok1 << ok2 << Response::ok("three").keptAlive().delayedBy(60000) << QList<int> {0, 0, 0} << true;
    QTest::newRow("reset inside the first answer")
        << Response::ok(QByteArray(4096, 'x')).resetAfter(100) << ok2 << ok3 << QList<int> {1, 2, 2} << false;
    QTest::newRow("first answer is not HTTP")
        << Response::raw("garbage\r\n\r\n").keptAlive() << ok2 << ok3 << QList<int> {1, 2, 2} << false;
    QTest::newRow("second answer cut short")
        << ok1 << Response::ok("two and more").withDeclaredLength(40) << ok3 << QList<int> {0, 1, 2} << false;
}

void tst_HttpConnection::lineEndsEarly()
{
    QFETCH(Response, first);
    QFETCH(Response, second);
    QFETCH(Response, third);
    QFETCH(QList<int>, outcomes);
    QFETCH(bool, refused);

    const QList<Response> firstAnswers = {first, second, third};
    const QList<QByteArray> bodies = {"one", "two", "three"};
    QList<int> asked(3, 0);
    for (int i = 0; i < 3; ++i) {
        m_server->setHandler(QStringLiteral("/%1").arg(i + 1),
                             [&asked, &firstAnswers, &bodies, i](const TestHttpServer::Request&) {
                                 return ++asked[i] == 1 ? firstAnswers.at(i)
                                                        : Response::ok(bodies.at(i)).keptAlive();
                             });
    }
    const QList<QNetworkReply*> replies =
        fetchInLine({m_server->url(QStringLiteral("/1")), m_server->url(QStringLiteral("/2")),
                     m_server->url(QStringLiteral("/3"))},
                    QStringLiteral("slot"));
    for (int i = 0; i < 3; ++i) {
        QNetworkReply* reply = replies.at(i);
        QVERIFY2(reply->isFinished(), qPrintable(QString::number(i)));
        const bool unserved = reply->attribute(HttpGetReply::UnservedAttribute).toBool();
        switch (outcomes.at(i)) {
        case 0:
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), bodies.at(i));
            break;
        case 1:
            QVERIFY(reply->error() != QNetworkReply::NoError);
            QVERIFY(!unserved);
            break;
        default:
            QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
            QVERIFY2(unserved, qPrintable(QString::number(i)));
        }
    }
    // The requests that waited behind the first carry the news; the first was answered.
    QCOMPARE(replies.at(2)->attribute(HttpGetReply::PipeliningRefusedAttribute).toBool(), refused);
    QVERIFY(!replies.at(0)->attribute(HttpGetReply::PipeliningRefusedAttribute).toBool());
}

void tst_HttpConnection::closedAsTheRequestArrives_data()
{
    QTest::addColumn<QString>("slot"); // empty: the manager's pool of idle connections
    QTest::newRow("idle connection") << QString();
    QTest::newRow("a slot's connection") << QStringLiteral("slot");
}

void tst_HttpConnection::closedAsTheRequestArrives()
{
    QFETCH(QString, slot);

    // The server ends a kept-alive connection as the next request arrives on it, unanswered (as
    // servers end idle connections at their time-out): the request is sent once more on a new
    // connection, and nothing fails.
    m_server->setResponse(QStringLiteral("/a"), Response::ok("first").keptAlive());
    int asked = 0;
    m_server->setHandler(QStringLiteral("/b"), [&asked](const TestHttpServer::Request&) {
        return ++asked == 1 ? Response::raw(QByteArray()) : Response::ok("second").keptAlive();
    });
    const QList<QNetworkReply*> first = fetchInLine({m_server->url(QStringLiteral("/a"))}, slot);
    QCOMPARE(first.first()->error(), QNetworkReply::NoError);
    const QList<QNetworkReply*> second = fetchInLine({m_server->url(QStringLiteral("/b"))}, slot);
    QCOMPARE(second.first()->error(), QNetworkReply::NoError);
    QCOMPARE(second.first()->readAll(), QByteArray("second"));
    QCOMPARE(asked, 2);
    QCOMPARE(m_server->connectionCount(), 2);
}

void tst_HttpConnection::readerLeavesTheLine_data()
{
    QTest::addColumn<bool>("sent"); // the request that leaves had been sent
    // Per request of the four, the third leaving: 0 answered, 2 ended unanswered, -1 left.
    QTest::addColumn<QList<int>>("outcomes");
    QTest::newRow("before it was sent") << false << QList<int> {0, 0, -1, 0};
    // The connection cannot pass its answer to reach the fourth, which ends unanswered.
    QTest::newRow("after it was sent") << true << QList<int> {0, 0, -1, 2};
}

void tst_HttpConnection::readerLeavesTheLine()
{
    QFETCH(bool, sent);
    QFETCH(QList<int>, outcomes);

    m_server->setResponse(QStringLiteral("/1"), Response::ok("one").keptAlive().delayedBy(100));
    m_server->setResponse(QStringLiteral("/2"),
                          Response::ok(QByteArray(200000, 'b')).keptAlive().delayedBy(300));
    m_server->setResponse(QStringLiteral("/3"), Response::ok("three").keptAlive());
    m_server->setResponse(QStringLiteral("/4"), Response::ok("four").keptAlive());
    QList<QNetworkReply*> replies;
    for (const char* path : {"/1", "/2", "/3", "/4"}) {
        QNetworkRequest request {QUrl(m_server->url(QLatin1String(path)))};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(MirrorNetworkAccessManager::SlotAttribute, QStringLiteral("slot"));
        replies.append(m_manager->get(request));
        replies.last()->setParent(this);
    }
    QVERIFY(!replies.at(0)->attribute(HttpGetReply::WaitingInLineAttribute).toBool());
    QVERIFY(replies.at(2)->attribute(HttpGetReply::WaitingInLineAttribute).toBool());
    // The server takes the second once the first is answered: by then the rest went with it.
    if (sent)
        QTRY_COMPARE(m_server->requestCount(QStringLiteral("/2")), 1);
    QNetworkReply* leaving = replies.at(2);
    leaving->abort();
    delete leaving;
    replies[2] = nullptr;
    QTRY_VERIFY(replies.at(0)->isFinished() && replies.at(1)->isFinished() && replies.at(3)->isFinished());
    QCOMPARE(replies.at(0)->readAll(), QByteArray("one"));
    QCOMPARE(replies.at(1)->readAll().size(), 200000);
    if (outcomes.at(3) == 0) {
        QCOMPARE(replies.at(3)->error(), QNetworkReply::NoError);
        QCOMPARE(replies.at(3)->readAll(), QByteArray("four"));
    } else {
        QVERIFY(replies.at(3)->attribute(HttpGetReply::UnservedAttribute).toBool());
    }
    QCOMPARE(m_server->requestCount(QStringLiteral("/3")), sent ? 1 : 0);

    // The slot's next request is answered, on a connection of its own if the old one closed.
    const QList<QNetworkReply*> again =
        fetchInLine({m_server->url(QStringLiteral("/4"))}, QStringLiteral("slot"));
    QCOMPARE(again.first()->error(), QNetworkReply::NoError);
    QCOMPARE(again.first()->readAll(), QByteArray("four"));
}

void tst_HttpConnection::connectionsOpenedAhead_data()
{
    QTest::addColumn<int>("ahead"); // connections opened ahead
    QTest::addColumn<int>("slots"); // slots that then ask for one file each
    // What the server does to the open connections before the requests: "", "close" or "speak".
    QTest::addColumn<QString>("before");
    // The server ends the connection as the first request on it arrives, unanswered.
    QTest::addColumn<bool>("closedAtFirstRequest");
    QTest::addColumn<int>("connections"); // that the server has accepted in the end

    QTest::newRow("taken by the slots' first requests") << 2 << 2 << QString() << false << 2;
    QTest::newRow("a slot beyond them opens its own") << 2 << 3 << QString() << false << 3;
    QTest::newRow("closed by the server before use") << 2 << 2 << QStringLiteral("close") << false << 4;
    // A 408 that servers send before they close a connection that brought no request in time.
    QTest::newRow("the server spoke on them") << 2 << 2 << QStringLiteral("speak") << false << 4;
    QTest::newRow("closed as the first request arrives") << 1 << 1 << QString() << true << 2;
}

void tst_HttpConnection::connectionsOpenedAhead()
{
    QFETCH(int, ahead);
    QFETCH(int, slots);
    QFETCH(QString, before);
    QFETCH(bool, closedAtFirstRequest);
    QFETCH(int, connections);

    int asked = 0;
    m_server->setHandler(QStringLiteral("/file"),
                         [&asked, closedAtFirstRequest](const TestHttpServer::Request&) {
                             ++asked;
                             return closedAtFirstRequest && asked == 1 ? Response::raw(QByteArray())
                                                                       : Response::ok("file").keptAlive();
                         });
    QNetworkRequest request {QUrl(m_server->url(QStringLiteral("/file")))};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_manager->connectAhead(request, ahead);
    QTRY_COMPARE(m_server->connectionCount(), ahead);
    // Asking again for as many adds none.
    m_manager->connectAhead(request, ahead);
    if (before == QLatin1String("close"))
        m_server->closeAll();
    else if (before == QLatin1String("speak"))
        m_server->writeToOpenConnections("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n");

    // Nothing of it is an error: every slot's file comes.
    for (int slot = 0; slot < slots; ++slot) {
        const QList<QNetworkReply*> replies =
            fetchInLine({m_server->url(QStringLiteral("/file"))}, QStringLiteral("slot %1").arg(slot));
        QCOMPARE(replies.first()->error(), QNetworkReply::NoError);
        QCOMPARE(replies.first()->readAll(), QByteArray("file"));
    }
    QCOMPARE(asked, slots + (closedAtFirstRequest ? 1 : 0));
    QCOMPARE(m_server->connectionCount(), connections);
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_httpconnection.moc"
