/*
 * Tests drive DownloadTaskSpecification against two local TestHttpServer instances that act as
 * mirrors in a Mirrors pool, and check what ends up on disk, in the task and in the pool. Before
 * each test run, init builds a fresh temporary folder, a network manager with no proxy, the pool
 * and the servers. Each test then scripts server answers, fills m_pool->mirrors through mirrorOn,
 * creates a task with makeTask or namedTask and attaches a Recorder before calling execute. Some
 * tasks end inside execute, so a Recorder built afterwards would miss their end. Tests then wait
 * for finished or canceled, and the helper tick() calls timeTick by hand, so stall and speed rules
 * are counted in calls rather than in wall time. Finally the tests check the task's state, the
 * local file, the message texts and the pool's per-mirror errors and inUse counts.
 */
#include "ComposedTaskSpecification.h"
#include "DownloadTaskSpecification.h"
#include "FileBytes.h"
#include "FileStamp.h"
#include "HttpGetReply.h"
#include "MirrorNetworkAccessManager.h"
#include "Mirrors.h"
#include "ScriptedRandomGenerator.h"
#include "SpyTexts.h"
#include "TestHttpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using Response = TestHttpServer::Response;

// Registers Response as a metatype so data functions can use it as a column type with
// addColumn<Response> and QFETCH.
Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {
// The path the task asks for; mirrorOn appends "/5" to each server's base URL, which is why the
// server sees it as servedPath.
const QString remotePath = QStringLiteral("data/file.bin");
const QString servedPath = QStringLiteral("/5/data/file.bin");

// Builds deterministic test bytes with values 0..250. The seed shifts every byte, so two bodies of
// the same size differ: with seed 0, byte 1 is 31 and byte 9 is 279 % 251 = 28.
QByteArray pattern(int size, int seed = 0)
{
    // Qt::Uninitialized skips zero-filling, since the loop overwrites every byte anyway.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) % 251);
    return bytes;
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to empty
// content; transfersFile therefore also checks that the file exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signals of one task, recorded from its construction on.
struct Recorder
{
    // The spies connect in the constructor, so the Recorder must exist before execute() is called
    // on the task it watches.
    explicit Recorder(DownloadTaskSpecification* task)
        : finished(task, &TaskSpecification::finished)
        , canceled(task, &TaskSpecification::canceled)
        , messages(task, &TaskSpecification::message)
        , errors(task, &TaskSpecification::error)
        , progress(task, &TaskSpecification::updateProgress)
    {
    }
    // Counts both kinds of end together; tests expect exactly 1, so a task that ended twice, or
    // both finished and was canceled, shows up as 2.
    int ends() const { return int(finished.count() + canceled.count()); }

    // Each entry carries the task as its first argument; transfersFile reads it back as a
    // TaskSpecification pointer.
    QSignalSpy finished;
    QSignalSpy canceled;
    // Read as plain strings through SpyTexts::of for comparison with the expected message lines.
    QSignalSpy messages;
    QSignalSpy errors;
    QSignalSpy progress;
};

// Packs the four out-parameters of timeTick so that a tick's results can be compared field by
// field.
struct TickResult
{
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
};

// The hook a composed parent connects to its own otherTaskCancelled signal.
class SiblingAwareDownload : public DownloadTaskSpecification
{
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;
    using DownloadTaskSpecification::onOtherTaskCancelled;
};

// The smallest composed parent: runs the sub-tasks it was given, all at once.
class ParallelParent : public ComposedTaskSpecification
{
public:
    // Passes the parent on as the QObject owner, so deleting m_tasks also deletes the parent and
    // the sub-tasks parented to it.
    explicit ParallelParent(QObject* parent)
        : ComposedTaskSpecification(8, 1.0, parent)
    {
    }
    // Starts every added sub-task through executeSubTasks with no setup of its own, so both
    // downloads in cancelThroughComposedParent run at the same time.
    void execute() override { executeSubTasks(); }
};

// One call counts as one tick of the task's clock; tests express timeouts as the number of calls
// to this helper. The fields start at zero before timeTick fills them.
TickResult tick(DownloadTaskSpecification& task)
{
    TickResult result;
    task.timeTick(result.done, result.total, result.speed, result.downloading);
    return result;
}
} // namespace

// Each private slot is a QTest function; a slot ending in _data supplies the rows for the slot of
// the same name without that suffix.
class tst_DownloadTaskSpecification : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Called by QTest before each test function and each data row, so no state carries over
    // between rows.
    void init();
    // Called after each test function and data row, and tears everything down in a fixed order.
    void cleanup();

    void transfersFile_data();
    void transfersFile();
    void streamedDigest_data();
    void streamedDigest();
    void expectedSizeAndProgress_data();
    void expectedSizeAndProgress();
    void failedAttemptMovesToAnotherMirror_data();
    void failedAttemptMovesToAnotherMirror();
    void bodyLargerThanAllowed_data();
    void bodyLargerThanAllowed();
    void stallTimesOut_data();
    void stallTimesOut();
    void slowTransferTimesOut_data();
    void slowTransferTimesOut();
    void waitsForFreeSlotWithoutStallCounting();
    void waitingTaskLearnsWhenThePoolEmpties();
    void requestInLineIsNoStall();
    void requestOvertakenIsAskedAgain_data();
    void requestOvertakenIsAskedAgain();
    void pinnedMirror_data();
    void pinnedMirror();
    void noMirrorLeftEndsInError();
    void emptyPoolFromStart();
    void localFileCannotBeCreated_data();
    void localFileCannotBeCreated();
    void fullDiskLeavesMirrorAlone();
    void localFileGoneDuringTransfer_data();
    void localFileGoneDuringTransfer();
    void cancel_data();
    void cancel();
    void cancelOfIdleTaskOnlyRecordsRequest();
    void cancelThroughComposedParent_data();
    void cancelThroughComposedParent();
    void resetAfterSuccessKeepsSlotCount();
    void responseWithoutHttpStatus_data();
    void responseWithoutHttpStatus();
    void retriesOfFinishedRepliesRunFromEventLoop();
    void mirrorBaseKeptAsWritten_data();
    void mirrorBaseKeptAsWritten();
    void noRequestWithoutManager();
    void setUpErrorShownInModalBox_data();
    void setUpErrorShownInModalBox();
    void proxyFailureEndsTheRunWithoutBlamingMirrors_data();
    void proxyFailureEndsTheRunWithoutBlamingMirrors();

private:
    // The mirror's URL is the server's base plus "/5". maxUse defaults to one slot, and retries to
    // an error allowance of 2.
    FTPSiteAccessData mirrorOn(const TestHttpServer& server, const QString& name, qint32 maxUse = 1,
                               qint32 retries = 2) const;
    // Always asks for remotePath, whatever the local name is. Its weight 0.25 is the progress the
    // tests expect once the transfer is done.
    DownloadTaskSpecification* makeTask(qint64 expectedSize = -1,
                                        const QString& localName = QStringLiteral("file.bin"));
    // A task for `name` at the top of the version folder, written to a local file of that name.
    DownloadTaskSpecification* namedTask(const QString& name, qint64 expectedSize = -1,
                                         QObject* parent = nullptr);
    // Every local path lies inside the per-test temporary folder, so leftover-file checks cannot
    // see another test's files.
    QString localPath(const QString& name = QStringLiteral("file.bin")) const
    {
        return m_dir->filePath(name);
    }

    // Recreated in init, so each test starts with an empty folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    // The pool holds a raw pointer to it, so cleanup resets the pool first.
    std::unique_ptr<ScriptedRandomGenerator> m_random;
    // Shared by every task of a test; tests write its mirrors list directly to set up the mirrors
    // that are offered.
    std::unique_ptr<Mirrors> m_pool;
    // Two servers, so that a test can tell which mirror was asked from their request counts; the
    // names are only roles and either can serve any answer.
    std::unique_ptr<TestHttpServer> m_good;
    std::unique_ptr<TestHttpServer> m_bad;
    // The QObject parent of the tasks; resetting it deletes every task a test created.
    std::unique_ptr<QObject> m_tasks;
};

void tst_DownloadTaskSpecification::init()
{
    // A fresh folder per test run, removed by cleanup.
    m_dir = std::make_unique<QTemporaryDir>();
    // A failed QVERIFY2 in init ends the current test function before it starts.
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
#ifdef KV3_TOOLKIT_HTTP
    // Under KV3_TOOLKIT_HTTP the plain Qt manager handles requests; otherwise
    // MirrorNetworkAccessManager does, and several rows are built only for one of the two clients.
    m_manager = std::make_unique<QNetworkAccessManager>();
#else
    m_manager = std::make_unique<MirrorNetworkAccessManager>();
#endif
    // As the engine sets it. Left at its default (the application's proxy), the manager would
    // hand every request to the toolkit and its own client would go untested.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u, 1u});
    // The pool gets no QObject parent and a pointer to m_random, which must outlive it.
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    m_good = std::make_unique<TestHttpServer>();
    m_bad = std::make_unique<TestHttpServer>();
    // Both servers must be listening before any mirror URL is built from their baseUrl.
    QVERIFY2(m_good->listen(), qPrintable(m_good->errorString()));
    QVERIFY2(m_bad->listen(), qPrintable(m_bad->errorString()));
    // Created last, after everything the tasks will hold pointers to.
    m_tasks = std::make_unique<QObject>();
}

void tst_DownloadTaskSpecification::cleanup()
{
    // Tasks go first, while the servers, pool and manager they point to still exist; the pool goes
    // before m_random and the folder goes last.
    m_tasks.reset();
    m_good.reset();
    m_bad.reset();
    m_pool.reset();
    m_random.reset();
    m_manager.reset();
    m_dir.reset();
}

FTPSiteAccessData tst_DownloadTaskSpecification::mirrorOn(const TestHttpServer& server, const QString& name,
                                                          qint32 maxUse, qint32 retries) const
{
    FTPSiteAccessData mirror;
    mirror.name = name;
    // With remotePath "data/file.bin", this base makes the server see "/5/data/file.bin", which is
    // servedPath.
    mirror.url = server.baseUrl() + QStringLiteral("/5");
    mirror.maxUse = maxUse;
    mirror.retries = retries;
    return mirror;
}

DownloadTaskSpecification* tst_DownloadTaskSpecification::makeTask(qint64 expectedSize,
                                                                   const QString& localName)
{
    // Because the remote path is fixed, start messages read "Downloading data/file.bin" even for a
    // task saved as a.bin.
    return new DownloadTaskSpecification(m_manager.get(), m_pool.get(), remotePath, localPath(localName),
                                         expectedSize, m_tasks.get(), 0.25);
}

DownloadTaskSpecification* tst_DownloadTaskSpecification::namedTask(const QString& name, qint64 expectedSize,
                                                                    QObject* parent)
{
    // The remote name and the local name are the same; the weight is 0.5, and the owner falls back
    // to m_tasks when no parent is given.
    return new DownloadTaskSpecification(m_manager.get(), m_pool.get(), name, localPath(name), expectedSize,
                                         parent ? parent : m_tasks.get(), 0.5);
}

void tst_DownloadTaskSpecification::transfersFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("sendLength");

    // Rows cover an empty body, one byte, sizes at and just past multiples of 4096, more than 3
    // MiB, and bodies sent without a Content-Length header.
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("one byte") << QByteArray("x") << true;
    QTest::newRow("one chunk") << pattern(4096) << true;
    QTest::newRow("chunks and a bit") << pattern(3 * 4096 + 17) << true;
    QTest::newRow("large") << pattern(3 * 1024 * 1024 + 5) << true;
    QTest::newRow("no length") << pattern(100000) << false;
    QTest::newRow("empty, no length") << QByteArray() << false;
}

void tst_DownloadTaskSpecification::transfersFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, sendLength);

    // A body without a length header leaves the task nothing to learn the size from, and it must
    // still finish.
    Response response = Response::ok(content);
    if (!sendLength)
        response.withoutContentLength();
    m_good->setResponse(servedPath, response);
    // Three slots on the one mirror; only one is used.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"), 3)};
    // A stale file of the same name must be replaced, not appended to.
    QFile stale(localPath());
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write(pattern(9000, 7));
    stale.close();

    DownloadTaskSpecification* task = makeTask();
    Recorder record(task);
    task->execute();
    // execute() returns with the task running; the end arrives later through the event loop.
    QCOMPARE(task->state, StateRunning);
    // QTRY_COMPARE runs the event loop until the condition holds or its default timeout passes.
    QTRY_COMPARE(record.ends(), 1);

    // On failure, prints the task's messages, which carry the reason for the failure.
    QVERIFY2(record.finished.count() == 1, qPrintable(SpyTexts::of(record.messages).join(QLatin1Char('\n'))));
    QCOMPARE(record.finished.first().first().value<TaskSpecification*>(),
             static_cast<TaskSpecification*>(task));
    QCOMPARE(task->state, StateFinished);
    QVERIFY2(readFile(localPath()) == content, "the local file differs from the served one");
    QVERIFY(QFileInfo::exists(localPath()));
    // The task closes its file once the transfer is complete.
    QVERIFY(!task->file.isOpen());
    QCOMPARE(SpyTexts::of(record.messages),
             QStringList({"Downloading data/file.bin", "Downloading data/file.bin finished"}));
    QCOMPARE(record.errors.count(), 0);
    QCOMPARE(task->mirror.name, QStringLiteral("good"));
    // The slot was returned and no error was charged for a clean transfer.
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    // Exactly one request: a success is never asked for again.
    QCOMPARE(m_good->requestCount(servedPath), 1);
    QCOMPARE(task->bytesDone, qint64(content.size()));
    // At the end, progress equals the task's full weight, whether or not the size was known.
    QCOMPARE(task->progress, 0.25);
    QCOMPARE(record.progress.last().first().toDouble(), 0.25);
    // The reply pointer is cleared once the transfer is over.
    QVERIFY(task->reply.isNull());
}

void tst_DownloadTaskSpecification::streamedDigest_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<bool>("firstAttemptCut"); // the first mirror closes the connection half-way
    QTest::addColumn<bool>("digest");

    // Up to the limit hashed on the task's thread, above it by a follower on a thread of its own.
    const qint64 limit = DownloadTaskSpecification::streamedHashLimit;
    // A digest is expected only in rows with a positive expected size; the empty body (size 0) and
    // the unknown size (-1) leave it empty.
    QTest::newRow("small") << pattern(9000) << qint64(9000) << false << true;
    QTest::newRow("empty") << QByteArray() << qint64(0) << false << false;
    QTest::newRow("at the limit") << pattern(int(limit)) << limit << false << true;
    QTest::newRow("above the limit") << pattern(int(limit) + 1) << limit + 1 << false << true;
    QTest::newRow("large") << pattern(9 * 1024 * 1024 + 7) << qint64(9 * 1024 * 1024 + 7) << false << true;
    QTest::newRow("size not given") << pattern(9000) << qint64(-1) << false << false;
    // Only the bytes of the attempt that succeeded count.
    QTest::newRow("after a failed attempt") << pattern(20000) << qint64(20000) << true << true;
    QTest::newRow("large, after a failed attempt")
        << pattern(6 * 1024 * 1024) << qint64(6 * 1024 * 1024) << true << true;
}

void tst_DownloadTaskSpecification::streamedDigest()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, expectedSize);
    QFETCH(bool, firstAttemptCut);
    QFETCH(bool, digest);

    m_good->setResponse(servedPath, Response::ok(content));
    if (firstAttemptCut) {
        // The cut is at half the body: 10000 of 20000 bytes, or 3 MiB of 6 MiB.
        m_bad->setResponse(servedPath,
                           Response::ok(pattern(content.size(), 3)).closeAfter(content.size() / 2));
        m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad")),
                           mirrorOn(*m_good, QStringLiteral("good"))};
    } else {
        m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    }
    DownloadTaskSpecification* task = makeTask(expectedSize);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);
    QCOMPARE(task->state, StateFinished);
    // The bad mirror is asked once, and only in rows that list it.
    QCOMPARE(m_bad->requestCount(servedPath), firstAttemptCut ? 1 : 0);
    if (!digest) {
        QVERIFY(task->receivedMd5().isEmpty());
        return;
    }
    // Compared as hex MD5 of the served content.
    QCOMPARE(task->receivedMd5(), QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    // The task's record of the file it wrote must match a fresh stamp of the path.
    QVERIFY(task->receivedFile() == FileStamp::ofPath(localPath()));
    // reset() clears the digest, so a rerun cannot report the previous transfer's hash.
    task->reset();
    QVERIFY(task->receivedMd5().isEmpty());
}

void tst_DownloadTaskSpecification::expectedSizeAndProgress_data()
{
    QTest::addColumn<qint64>("given");
    QTest::addColumn<bool>("sendLength");
    QTest::addColumn<qint64>("learned");

    // 20000 bytes are served, 12000 of them before a pause. A size the caller gives is never
    // replaced; a length the response announces is learned only when the caller gave none.
    QTest::newRow("unknown, length sent") << qint64(-1) << true << qint64(20000);
    // Without a given size or a length header, expectedSize stays -1 to the end.
    QTest::newRow("unknown, no length") << qint64(-1) << false << qint64(-1);
    QTest::newRow("planned, length sent") << qint64(20000) << true << qint64(20000);
    // The body is 20000 bytes but 40000 were planned, and the task still finishes with
    // expectedSize left at 40000.
    QTest::newRow("planned larger than served") << qint64(40000) << true << qint64(40000);
}

void tst_DownloadTaskSpecification::expectedSizeAndProgress()
{
    QFETCH(qint64, given);
    QFETCH(bool, sendLength);
    QFETCH(qint64, learned);

    const QByteArray content = pattern(20000);
    // The server sends 12000 bytes and holds the rest until resumeStalled().
    Response response = Response::ok(content).stallAfter(12000);
    if (!sendLength)
        response.withoutContentLength();
    m_good->setResponse(servedPath, response);
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    DownloadTaskSpecification* task = makeTask(given);
    Recorder record(task);
    task->execute();
    // Waits until the first 12000 bytes are in, before the first tick.
    QTRY_COMPARE(task->bytesDone, qint64(12000));

    // The first tick reports all 12000 bytes as its speed, since nothing was counted before it;
    // speed is bytes per tick.
    const TickResult first = tick(*task);
    QCOMPARE(first.done, quint64(12000));
    QCOMPARE(first.speed, quint64(12000));
    QVERIFY(first.downloading);
    // No bytes came between the two ticks, so the speed drops to 0 while done stays 12000.
    const TickResult second = tick(*task);
    QCOMPARE(second.speed, quint64(0));
    QCOMPARE(second.done, quint64(12000));
    if (given > 0) {
        QCOMPARE(first.total, quint64(given));
        // Partial progress scales the weight by the bytes done: given 20000, 0.25 × 12000 / 20000
        // = 0.15; given 40000, it is 0.075.
        QCOMPARE(task->progress, 0.25 * 12000.0 / double(given));
    } else if (!sendLength) {
        // No length anywhere: no total, and no progress while the data comes in.
        QCOMPARE(first.total, quint64(0));
        QCOMPARE(task->expectedSize, qint64(-1));
        QCOMPARE(task->progress, 0.0);
        // Every progress emission, not just the latest, must have been 0.
        for (const QList<QVariant>& emitted : record.progress)
            QCOMPARE(emitted.first().toDouble(), 0.0);
    } else {
        // The client reports the announced length in its own time; until then the total is 0.
        QVERIFY2(first.total == 0 || first.total == quint64(learned),
                 qPrintable(QString::number(first.total)));
    }

    // Releases the held 8000 bytes so the transfer can end.
    m_good->resumeStalled();
    QTRY_COMPARE(record.ends(), 1);
    QCOMPARE(task->state, StateFinished);
    if (learned > 0) {
        QCOMPARE(task->expectedSize, learned);
        // After the end, timeTick reports the learned size as the total.
        QCOMPARE(tick(*task).total, quint64(learned));
    }
    QCOMPARE(readFile(localPath()), content);
    // Whatever the size, the final progress emitted is the full weight.
    QCOMPARE(record.progress.last().first().toDouble(), 0.25);
}

void tst_DownloadTaskSpecification::failedAttemptMovesToAnotherMirror_data()
{
    QTest::addColumn<Response>("failure");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("dropped");

    // The first attempt goes to "bad", the second to "good". An empty reason stands for the
    // client's own error text, which is checked only for being there.
    const QByteArray body = pattern(30000, 3);
    // Rows marked dropped remove the mirror from the pool for an HTTP status; the others charge it
    // one error and keep it, since its allowance is 2.
    QTest::newRow("404") << Response::error(404) << "%1/data/file.bin returned 404" << true;
    QTest::newRow("500") << Response::error(500) << "%1/data/file.bin returned 500" << true;
    // The redirect target is a real path under /5, so following it would show up as a request
    // counted below.
    QTest::newRow("302") << Response::redirect(302, "/5/elsewhere.bin") << "%1/data/file.bin returned 302"
                         << true;
    QTest::newRow("301") << Response::redirect(301, "/5/elsewhere.bin") << "%1/data/file.bin returned 301"
                         << true;
    // There is no helper for 206, so the status of an ok answer is overwritten: the body arrives
    // normally and only the status makes the attempt fail.
    QTest::newRow("206") <<
        [] {
            Response partial = Response::ok("part");
            partial.status = 206;
            return partial;
        }() << "%1/data/file.bin returned 206"
                         << true;
    QTest::newRow("401 challenge") << Response::authenticationChallenge() << "%1/data/file.bin returned 401"
                                   << true;
    // The connection closes after 10000 of the 30000 bytes.
    QTest::newRow("closed mid-body") << Response::ok(body).closeAfter(10000) << "" << false;
#ifndef KV3_TOOLKIT_HTTP
    // A status line that cannot be read is a broken answer, counted like a broken connection;
    // it is no status of the mirror's. (The toolkit sends the request again by itself first.)
    QTest::newRow("status line refused") << Response::raw("SSH-2.0-OpenSSH_9.2\r\n") << "" << false;
#endif
    // The header promises 50000 bytes, but only the 30000 of the body arrive.
    QTest::newRow("length promised, body short")
        << Response::ok(body).withDeclaredLength(50000) << "" << false;
}

void tst_DownloadTaskSpecification::failedAttemptMovesToAnotherMirror()
{
    QFETCH(Response, failure);
    QFETCH(QString, reason);
    QFETCH(bool, dropped);

    const QByteArray content = pattern(30000);
    m_bad->setResponse(servedPath, failure);
    m_good->setResponse(servedPath, Response::ok(content));
    // The order of the list decides which mirror gets the first attempt.
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad")), mirrorOn(*m_good, QStringLiteral("good"))};
    DownloadTaskSpecification* task = makeTask();
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    // Three lines are expected: the start, the failure reason and the finish.
    const QStringList messages = SpyTexts::of(record.messages);
    QVERIFY2(task->state == StateFinished, qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(readFile(localPath()), content);
    QCOMPARE(task->mirror.name, QStringLiteral("good"));
    QCOMPARE(m_bad->requestCount(servedPath), 1);
    QCOMPARE(m_good->requestCount(servedPath), 1);
    // A redirect is never followed.
    QCOMPARE(m_bad->requestCount(QStringLiteral("/5/elsewhere.bin")), 0);
    QCOMPARE(m_good->requestCount(QStringLiteral("/5/elsewhere.bin")), 0);

    // Exactly one failure line, so the second attempt did not fail too.
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages.at(0), QStringLiteral("Downloading data/file.bin"));
    if (reason.isEmpty())
        QVERIFY2(!messages.at(1).isEmpty() && !messages.at(1).startsWith(QLatin1String("Downloading")),
                 qPrintable(messages.at(1)));
    else
        QCOMPARE(messages.at(1), reason.arg(m_bad->baseUrl() + QStringLiteral("/5")));
    QCOMPARE(messages.at(2), QStringLiteral("Downloading data/file.bin finished"));
    QCOMPARE(record.errors.count(), 0);

    // getMirrorIndex returns -1 once the mirror has been removed from the pool.
    const int badIndex = m_pool->getMirrorIndex(QStringLiteral("bad"));
    if (dropped) {
        QCOMPARE(badIndex, -1);
    } else {
        QVERIFY(badIndex >= 0);
        // One error with an allowance of 2 keeps the mirror, and its slot is back.
        QCOMPARE(m_pool->mirrors.at(badIndex).errors, 1);
        QCOMPARE(m_pool->mirrors.at(badIndex).inUse, 0);
    }
    const int goodIndex = m_pool->getMirrorIndex(QStringLiteral("good"));
    // The mirror that served the file is neither charged nor left holding a slot.
    QCOMPARE(m_pool->mirrors.at(goodIndex).errors, 0);
    QCOMPARE(m_pool->mirrors.at(goodIndex).inUse, 0);
}

void tst_DownloadTaskSpecification::bodyLargerThanAllowed_data()
{
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<Response>("response");
    QTest::addColumn<bool>("accepted");

    // The cap that applies when the caller gives no positive size.
    const qint64 limit = DownloadTaskSpecification::unknownSizeLimit;
    QTest::newRow("planned size exactly") << qint64(10000) << Response::ok(pattern(10000)) << true;
    QTest::newRow("one byte over planned size") << qint64(10000) << Response::ok(pattern(10001)) << false;
    // An endless body must be cut off at the planned size.
    QTest::newRow("endless, planned size") << qint64(10000) << Response::endless() << false;
    // A length header that promises the planned size does not make a longer body acceptable.
    QTest::newRow("over planned size, lying length")
        << qint64(10000) << Response::ok(pattern(20000)).withoutContentLength() << false;
    QTest::newRow("unknown size, endless") << qint64(-1) << Response::endless() << false;
    // A size of 0 is treated like -1, so the unknown-size cap applies.
    QTest::newRow("size 0 counts as unknown, endless") << qint64(0) << Response::endless() << false;
    // The body is sent without a length header, and exactly the cap is accepted.
    QTest::newRow("unknown size, at the limit")
        << qint64(-1) << Response::ok(QByteArray(int(limit), 'z')).withoutContentLength() << true;
    // One byte over the cap is refused, even when the length is announced.
    QTest::newRow("unknown size, one byte over the limit")
        << qint64(-1) << Response::ok(QByteArray(int(limit + 1), 'z')) << false;
}

void tst_DownloadTaskSpecification::bodyLargerThanAllowed()
{
    QFETCH(qint64, expectedSize);
    QFETCH(Response, response);
    QFETCH(bool, accepted);

    // One mirror that may fail once: the oversized body fails twice and empties the pool.
    m_bad->setResponse(servedPath, response);
    // One slot and an allowance of 1: the second error removes the mirror.
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("big"), 1, 1)};
    DownloadTaskSpecification* task = makeTask(expectedSize);
    Recorder record(task);
    qint64 largestFile = 0;
    // Samples the file's size on disk at each progress signal, to catch more bytes written than
    // allowed, not only a refusal at the end.
    connect(task, &TaskSpecification::updateProgress, this,
            [&] { largestFile = qMax(largestFile, QFileInfo(localPath()).size()); });
    task->execute();
    // A longer timeout, since the endless and cap-sized bodies take a while.
    QTRY_COMPARE_WITH_TIMEOUT(record.ends(), 1, 30000);

    const QStringList messages = SpyTexts::of(record.messages);
    if (accepted) {
        QVERIFY2(task->state == StateFinished, qPrintable(messages.join(QLatin1Char('\n'))));
        QCOMPARE(QFileInfo(localPath()).size(), response.body.size());
        return;
    }
    QCOMPARE(task->state, StateErrorCanceled);
    // Two requests, one per attempt before the mirror is removed.
    QCOMPARE(m_bad->requestCount(servedPath), 2);
    const QString tooLarge = QStringLiteral("file data/file.bin is larger than expected on mirror big");
    // The same refusal text once per attempt.
    QCOMPARE(messages.count(tooLarge), 2);
    QVERIFY(m_pool->mirrors.isEmpty());
    // A refused body must not be left on disk.
    QVERIFY2(!QFileInfo::exists(localPath()), "the oversized partial file was left on disk");
    // For example, a planned 10000 allows 10000 bytes, while 0 or -1 allows unknownSizeLimit.
    const qint64 allowed = expectedSize > 0 ? expectedSize : DownloadTaskSpecification::unknownSizeLimit;
    QVERIFY2(
        largestFile <= allowed,
        qPrintable(QStringLiteral("%1 bytes reached the disk, %2 allowed").arg(largestFile).arg(allowed)));
}

void tst_DownloadTaskSpecification::stallTimesOut_data()
{
    QTest::addColumn<int>("readyReadAtTick");
    QTest::addColumn<int>("timeoutTick");

    // The stall limit is 15 ticks without activity. Tick 1 sees the 5000 bytes already in, ticks 2
    // to 16 see nothing, and tick 16 times out.
    QTest::newRow("data stops") << -1 << 16;
    // A readyRead without data still counts as a look at the reply.
    QTest::newRow("readyRead without data before tick 10") << 10 << 25;
}

void tst_DownloadTaskSpecification::stallTimesOut()
{
    QFETCH(int, readyReadAtTick);
    QFETCH(int, timeoutTick);

    const QByteArray content = pattern(50000);
    int requests = 0;
    // Only the first request stalls, after 5000 bytes; the retry gets the whole body.
    m_good->setHandler(servedPath, [&](const TestHttpServer::Request&) {
        return ++requests == 1 ? Response::ok(content).stallAfter(5000) : Response::ok(content);
    });
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("slow"))};
    DownloadTaskSpecification* task = makeTask(50000);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(task->bytesDone, qint64(5000));
    // Exactly one answer is being held by the server.
    QCOMPARE(m_good->stalledCount(), 1);

    const QString timedOut = QStringLiteral("file data/file.bin timed out on mirror slow");
    // Every tick before the time-out tick must still report a running transfer with no time-out
    // message.
    for (int t = 1; t < timeoutTick; ++t) {
        if (t == readyReadAtTick)
            task->onReadyRead();
        const TickResult result = tick(*task);
        QVERIFY2(result.downloading, qPrintable(QStringLiteral("not downloading at tick %1").arg(t)));
        QVERIFY2(!SpyTexts::of(record.messages).contains(timedOut),
                 qPrintable(QStringLiteral("timed out at tick %1").arg(t)));
    }
    // No charge before the time-out tick.
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    // The time-out tick: one message and one error against the mirror.
    tick(*task);
    QCOMPARE(SpyTexts::of(record.messages).count(timedOut), 1);
    QCOMPARE(m_pool->mirrors.first().errors, 1);
    // The next attempt starts from byte 0, as soon as the event loop runs.
    QVERIFY(task->reply.isNull());
    QCOMPARE(task->state, StateRunning);
    // Progress is dropped at once, not when the retry starts.
    QCOMPARE(task->bytesDone, qint64(0));
    QTRY_COMPARE(record.ends(), 1);
    QCOMPARE(task->state, StateFinished);
    // Two requests: the stalled one and the retry that succeeds.
    QCOMPARE(requests, 2);
    QCOMPARE(readFile(localPath()), content);
}

void tst_DownloadTaskSpecification::slowTransferTimesOut_data()
{
    QTest::addColumn<qint64>("burst");
    QTest::addColumn<qint64>("trickle");
    QTest::addColumn<int>("timeoutTick");

    // The mirror sends `burst` bytes before tick 1 and `trickle` bytes before ticks 11, 21, 31 and
    // so on: data keeps coming well within the stall limit of 15 ticks. Any 60 consecutive ticks
    // then see six deliveries. Below 1 KiB per tick on average over 60 ticks, the transfer is
    // abandoned (0: never; it completes).
    QTest::newRow("one byte every ten ticks") << qint64(1) << qint64(1) << 60;
    // 10230 bytes × 6 deliveries = 61380 bytes over 60 ticks, about 1023 per tick, so it times out
    // at tick 60.
    QTest::newRow("just under 1 KiB per tick") << qint64(10230) << qint64(10230) << 60;
    // 10240 × 6 = 61440 = 1024 × 60, exactly the threshold, which is kept.
    QTest::newRow("exactly 1 KiB per tick") << qint64(10240) << qint64(10240) << 0;
    QTest::newRow("slow link above 1 KiB per tick") << qint64(11000) << qint64(11000) << 0;
    // The average is taken over the last 60 ticks, not since the start.
    QTest::newRow("a burst, then a trickle") << qint64(100 * 1024) << qint64(1) << 61;
}

void tst_DownloadTaskSpecification::slowTransferTimesOut()
{
    QFETCH(qint64, burst);
    QFETCH(qint64, trickle);
    QFETCH(int, timeoutTick);

    const QByteArray content = pattern(300000);
    int requests = 0;
    m_good->setHandler(servedPath, [&](const TestHttpServer::Request&) {
        // stallAfter(0) holds the whole body, and the test releases it piece by piece with
        // feedStalled.
        return ++requests == 1 ? Response::ok(content).stallAfter(0) : Response::ok(content);
    });
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("slow"))};
    DownloadTaskSpecification* task = makeTask(content.size());
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(m_good->stalledCount(), 1);

    const QString timedOut = QStringLiteral("file data/file.bin timed out on mirror slow");
    // Rows that never time out run 130 ticks, well past the first full 60-tick window.
    const int lastTick = timeoutTick > 0 ? timeoutTick : 130;
    qint64 sent = 0;
    for (int t = 1; t <= lastTick; ++t) {
        // Deliveries come before ticks 1, 11, 21 and so on, 10 ticks apart, within the stall
        // limit.
        if (t % 10 == 1) {
            const qint64 bytes = t == 1 ? burst : trickle;
            sent += bytes;
            m_good->feedStalled(bytes);
            // Waits until the fed bytes have reached the task, so the tick that follows counts
            // them.
            QVERIFY2(QTest::qWaitFor([&] { return task->bytesDone == sent; }),
                     qPrintable(QStringLiteral("%1 of %2 bytes arrived before tick %3")
                                    .arg(task->bytesDone)
                                    .arg(sent)
                                    .arg(t)));
        }
        const TickResult result = tick(*task);
        // On the time-out tick, the checks for a running transfer are skipped.
        if (t == timeoutTick)
            break;
        QVERIFY2(result.downloading, qPrintable(QStringLiteral("not downloading at tick %1").arg(t)));
        QVERIFY2(!SpyTexts::of(record.messages).contains(timedOut),
                 qPrintable(QStringLiteral("timed out at tick %1").arg(t)));
    }

    // The good rows release the rest and must finish on the first request, uncharged.
    if (timeoutTick == 0) {
        QCOMPARE(m_pool->mirrors.first().errors, 0);
        m_good->resumeStalled();
        QTRY_COMPARE(record.ends(), 1);
        QCOMPARE(task->state, StateFinished);
        QCOMPARE(requests, 1);
        QCOMPARE(readFile(localPath()), content);
        return;
    }
    // The same message and the same charge as a transfer that stopped altogether; the next
    // attempt starts from byte 0.
    QCOMPARE(SpyTexts::of(record.messages).count(timedOut), 1);
    QCOMPARE(m_pool->mirrors.first().errors, 1);
    // The abandoned attempt's bytes no longer count.
    QCOMPARE(task->bytesDone, qint64(0));
    QTRY_COMPARE(record.ends(), 1);
    QCOMPARE(task->state, StateFinished);
    QCOMPARE(requests, 2);
    QCOMPARE(readFile(localPath()), content);
}

void tst_DownloadTaskSpecification::waitsForFreeSlotWithoutStallCounting()
{
    const QByteArray first = pattern(20000, 1);
    const QByteArray second = pattern(20000, 2);
    m_good->setResponse(QStringLiteral("/5/first.bin"), Response::ok(first).stallAfter(100));
    m_good->setResponse(QStringLiteral("/5/second.bin"), Response::ok(second));
    // A single slot: the second task has to wait for the first to finish.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("single"), 1)};

    auto* holder = namedTask(QStringLiteral("first.bin"));
    auto* waiter = namedTask(QStringLiteral("second.bin"));
    Recorder holderRecord(holder);
    Recorder waiterRecord(waiter);
    holder->execute();
    waiter->execute();
    // The holder keeps the slot, held after 100 bytes.
    QTRY_COMPARE(holder->bytesDone, qint64(100));

    // Far beyond the stall limit: a waiting task has no transfer to time out.
    for (int t = 0; t < 40; ++t) {
        const TickResult result = tick(*waiter);
        // No bytes and no reply: the waiter has not made a request yet.
        QVERIFY(!result.downloading);
        QCOMPARE(result.done, quint64(0));
        QCOMPARE(waiter->state, StateRunning);
        QVERIFY(waiter->reply.isNull());
        // Lets queued events run between ticks, as the real timer would.
        QCoreApplication::processEvents();
    }
    QCOMPARE(waiterRecord.ends(), 0);
    // The waiter has neither asked the server nor created its local file.
    QCOMPARE(m_good->requestCount(QStringLiteral("/5/second.bin")), 0);
    QVERIFY(!QFileInfo::exists(localPath(QStringLiteral("second.bin"))));

    // Once the holder finishes and returns the slot, the waiter takes it and completes.
    m_good->resumeStalled();
    QTRY_COMPARE(holderRecord.ends(), 1);
    QTRY_COMPARE(waiterRecord.ends(), 1);
    QCOMPARE(holder->state, StateFinished);
    QCOMPARE(waiter->state, StateFinished);
    QCOMPARE(readFile(localPath(QStringLiteral("second.bin"))), second);
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
}

void tst_DownloadTaskSpecification::requestInLineIsNoStall()
{
    // Two files on the one slot of a mirror that has earned a second request per slot: the second
    // waits in line behind the first, whose answer stalls. Its ticks are no stall of its own; once
    // the first answer goes on, both come whole and nothing is charged.
    const QByteArray first = pattern(20000, 1);
    const QByteArray second = pattern(3000, 2);
    // keptAlive keeps the connection open, so the second request can follow the first on it.
    m_good->setResponse(QStringLiteral("/5/first.bin"), Response::ok(first).keptAlive().stallAfter(100));
    m_good->setResponse(QStringLiteral("/5/second.bin"), Response::ok(second).keptAlive());
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("single"), 1)};
    // Lets the one slot carry a second request, as stated in the comment above.
    m_pool->noteGoodAnswer(QStringLiteral("single"));

    auto* holder = namedTask(QStringLiteral("first.bin"), first.size());
    auto* behind = namedTask(QStringLiteral("second.bin"), second.size());
    Recorder holderRecord(holder);
    Recorder behindRecord(behind);
    holder->execute();
    behind->execute();
    // Both requests count as in flight on the mirror at once.
    QCOMPARE(m_pool->requestsInFlight(QStringLiteral("single")), 2);
    // Both requests share one slot.
    QCOMPARE(behind->mirror.slot, holder->mirror.slot);
    QTRY_COMPARE(holder->bytesDone, qint64(100));
#ifndef KV3_TOOLKIT_HTTP
    // The toolkit's client sends it on a connection of its own instead, where it is answered.
    QVERIFY(behind->reply->attribute(HttpGetReply::WaitingInLineAttribute).toBool());
    for (int t = 0; t < 40; ++t) {
        const TickResult result = tick(*behind);
        // A request in line counts as downloading and is never timed out, even over 40 ticks.
        QVERIFY(result.downloading);
        QCOMPARE(behind->state, StateRunning);
        QCoreApplication::processEvents();
    }
    QCOMPARE(behindRecord.ends(), 0);
    // One connection carries both requests.
    QCOMPARE(m_good->connectionCount(), 1);
#endif
    m_good->resumeStalled();
    QTRY_COMPARE(holderRecord.ends(), 1);
    QTRY_COMPARE(behindRecord.ends(), 1);
    QCOMPARE(holder->state, StateFinished);
    QCOMPARE(behind->state, StateFinished);
    QCOMPARE(readFile(localPath(QStringLiteral("second.bin"))), second);
    QCOMPARE(m_good->requestCount(QStringLiteral("/5/second.bin")), 1);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    // Both requests have left the in-flight count.
    QCOMPARE(m_pool->requestsInFlight(QStringLiteral("single")), 0);
}

void tst_DownloadTaskSpecification::requestOvertakenIsAskedAgain_data()
{
    QTest::addColumn<bool>("laterRequest");
    QTest::addColumn<bool>("askedAgain");

#ifdef KV3_TOOLKIT_HTTP
    // The toolkit's client says nothing of a request it has lost.
    QTest::newRow("a later request answered") << true << true;
#else
    // The engine's own client knows where each request stands: a silent server is only slow.
    QTest::newRow("a later request answered, own client") << true << false;
#endif
    // Without a later answer there is nothing to show that the request was lost, so it is not
    // asked again under either client.
    QTest::newRow("no later request") << false << false;
}

void tst_DownloadTaskSpecification::requestOvertakenIsAskedAgain()
{
    // The first request to a mirror gets no answer at all, while one sent after it on the other
    // slot comes whole. The silent one is asked again only when the client may have lost it, and
    // without a charge.
    QFETCH(bool, laterRequest);
    QFETCH(bool, askedAgain);

    const QByteArray lost = pattern(3000, 1);
    const QByteArray later = pattern(2000, 2);
    int lostRequests = 0;
    m_good->setHandler(QStringLiteral("/5/lost.bin"), [&](const TestHttpServer::Request&) {
        // The first answer is delayed by 60 s, longer than the waits in this test, so only a
        // second request can deliver the file in time.
        return ++lostRequests == 1 ? Response::ok(lost).delayedBy(60000) : Response::ok(lost);
    });
    m_good->setResponse(QStringLiteral("/5/later.bin"), Response::ok(later));
    // Two slots, so the later request can run beside the silent one.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("two"), 2)};

    auto* silent = namedTask(QStringLiteral("lost.bin"), lost.size());
    Recorder silentRecord(silent);
    silent->execute();
    QTRY_COMPARE(lostRequests, 1);
    if (laterRequest) {
        auto* answered = namedTask(QStringLiteral("later.bin"), later.size());
        // The Recorder lives only inside this block; the answered task ends within it.
        Recorder answeredRecord(answered);
        answered->execute();
        QTRY_COMPARE(answeredRecord.ends(), 1);
        QCOMPARE(answered->state, StateFinished);
    }

    const QString askingAgain =
        QStringLiteral("File lost.bin: mirror two answered later requests but not this one: asking again");
    // The first tick still sees the bytes the later answer brought: the mirror was busy then.
    for (int t = 0; t < DownloadTaskSpecification::kOvertakenTicks; ++t) {
        QVERIFY(tick(*silent).downloading);
        QCoreApplication::processEvents();
    }
    // No second request yet at this point.
    QCOMPARE(lostRequests, 1);
    // The deciding tick.
    tick(*silent);
    QCOMPARE(SpyTexts::of(silentRecord.messages).count(askingAgain), askedAgain ? 1 : 0);
    if (askedAgain) {
        QTRY_COMPARE(silentRecord.ends(), 1);
        QCOMPARE(silent->state, StateFinished);
        QCOMPARE(readFile(localPath(QStringLiteral("lost.bin"))), lost);
        QCOMPARE(lostRequests, 2);
    } else {
        // Gives any queued retry time to run, which would show in the counts below.
        QTest::qWait(200);
        QCOMPARE(silentRecord.ends(), 0);
        QCOMPARE(lostRequests, 1);
        QCOMPARE(silent->state, StateRunning);
    }
    // A re-ask is never charged to the mirror.
    QCOMPARE(m_pool->mirrors.first().errors, 0);
}

void tst_DownloadTaskSpecification::pinnedMirror_data()
{
    // The pinned mirror is "pinned" on m_bad's server; "other" on m_good's serves the file well and
    // is listed first, so an unpinned transfer would go there.
    QTest::addColumn<QList<Response>>("answers"); // of the pinned mirror, one per asking
    QTest::addColumn<bool>("listed"); // the pinned mirror is in the pool at the start
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<int>("asked"); // of the pinned mirror
    QTest::addColumn<int>("errors"); // counted against it while the pool keeps it

    const QByteArray body = pattern(5000, 7);
    QTest::newRow("served there") << QList<Response> {Response::ok(body)} << true << int(StateFinished)
                                  << false << 1 << 0;
    // A failed attempt is charged and retried there, as long as the pool keeps the mirror.
    QTest::newRow("retried there after a cut answer")
        << QList<Response> {Response::ok(body).closeAfter(100), Response::ok(body)} << true
        << int(StateFinished) << false << 2 << 1;
    // Dropped from the pool: the task ends without an error of its own; its caller decides.
    QTest::newRow("dropped by a 404")
        << QList<Response> {Response::error(404)} << true << int(StateErrorCanceled) << true << 1 << 0;
    // Three cut answers with an allowance of 2: the third error removes the mirror.
    QTest::newRow("dropped after its allowance") << QList<Response>(3, Response::ok(body).closeAfter(10))
                                                 << true << int(StateErrorCanceled) << true << 3 << 3;
    // The pinned mirror is never listed, so nothing is asked of it and there is no failure text.
    QTest::newRow("not in the pool") << QList<Response> {} << false << int(StateErrorCanceled) << true << 0
                                     << 0;
}

void tst_DownloadTaskSpecification::pinnedMirror()
{
    QFETCH(QList<Response>, answers);
    QFETCH(bool, listed);
    QFETCH(int, state);
    QFETCH(bool, lost);
    QFETCH(int, asked);
    QFETCH(int, errors);

    const QByteArray body = pattern(5000, 7);
    m_good->setResponse(servedPath, Response::ok(body));
    int asking = 0;
    // Answers are handed out in order; any request beyond the list gets a 500. The lambda holds
    // references to test-local variables, which outlive the task's run.
    m_bad->setHandler(servedPath, [&answers, &asking](const TestHttpServer::Request&) {
        return answers.value(asking++, Response::error(500));
    });
    // Listed first with three slots, so an unpinned task would be served here.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("other"), 3)};
    if (listed)
        m_pool->mirrors.append(mirrorOn(*m_bad, QStringLiteral("pinned"), 1, 2));
    DownloadTaskSpecification* task = makeTask(body.size());
    // Must be set before execute().
    task->pinnedMirror = QStringLiteral("pinned");
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    QCOMPARE(int(task->state), state);
    QCOMPARE(task->pinnedMirrorLost(), lost);
    // Losing the pinned mirror raises no error signal.
    QCOMPARE(record.errors.count(), 0);
    QCOMPARE(m_bad->requestCount(servedPath), asked);
    // The other mirror is never asked, even after the pinned one is gone.
    QCOMPARE(m_good->requestCount(servedPath), 0);
    if (state == StateFinished) {
        QCOMPARE(readFile(localPath()), body);
        QCOMPARE(task->mirror.name, QStringLiteral("pinned"));
        QVERIFY(m_pool->getMirrorIndex(QStringLiteral("pinned")) >= 0);
        QCOMPARE(m_pool->mirrors.at(m_pool->getMirrorIndex(QStringLiteral("pinned"))).errors, errors);
    } else {
        QVERIFY(!QFileInfo::exists(localPath()));
        QCOMPARE(m_pool->getMirrorIndex(QStringLiteral("pinned")), -1);
        // lastFailure is set only when there was an attempt that failed.
        QVERIFY(listed ? !task->lastFailure().isEmpty() : task->lastFailure().isEmpty());
    }
    // The other mirror holds no request.
    QCOMPARE(m_pool->requestsInFlight(QStringLiteral("other")), 0);
}

void tst_DownloadTaskSpecification::waitingTaskLearnsWhenThePoolEmpties()
{
    // The one mirror answers the first transfer with 404 and is dropped while a second transfer
    // waits for its slot. The waiting task must not wait for ever: it asks the pool again and ends.
    m_good->setResponse(QStringLiteral("/5/first.bin"), Response::error(404).stallAfter(5));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("single"), 1)};
    auto* holder = namedTask(QStringLiteral("first.bin"));
    auto* waiter = namedTask(QStringLiteral("second.bin"));
    Recorder holderRecord(holder);
    Recorder waiterRecord(waiter);
    QSignalSpy poolMessages(m_pool.get(), &Mirrors::message);
    holder->execute();
    waiter->execute();
    // The waiter has not ended yet: it is waiting for the slot.
    QCOMPARE(waiterRecord.ends(), 0);

    QTRY_COMPARE(holderRecord.ends(), 1);
    QCOMPARE(holder->state, StateErrorCanceled);
    QTRY_COMPARE(waiterRecord.ends(), 1);
    QCOMPARE(waiter->state, StateErrorCanceled);
    // The pool reports the empty pool once, although two tasks met it.
    QCOMPARE(SpyTexts::of(poolMessages),
             QStringList({"There are no (more) known working mirrors available"}));
    // The waiter never sent a request.
    QCOMPARE(m_good->requestCount(QStringLiteral("/5/second.bin")), 0);
}

void tst_DownloadTaskSpecification::noMirrorLeftEndsInError()
{
    // Two mirrors that fail in both ways: one is dropped at once, the other after its allowance.
    m_bad->setResponse(servedPath, Response::error(404));
    // The flaky mirror cuts each answer at 8000 bytes and has an allowance of 1, so its two
    // attempts remove it.
    m_good->setResponse(servedPath, Response::ok(pattern(30000)).closeAfter(8000));
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("missing")),
                       mirrorOn(*m_good, QStringLiteral("flaky"), 1, 1)};
    QSignalSpy poolMessages(m_pool.get(), &Mirrors::message);
    DownloadTaskSpecification* task = makeTask(30000);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    QCOMPARE(task->state, StateErrorCanceled);
    // Running out of mirrors ends the task with canceled and no error signal.
    QCOMPARE(record.canceled.count(), 1);
    QCOMPARE(record.errors.count(), 0);
    QVERIFY(m_pool->mirrors.isEmpty());
    QCOMPARE(m_bad->requestCount(servedPath), 1);
    // The missing mirror is asked once (dropped on the 404); the flaky one twice.
    QCOMPARE(m_good->requestCount(servedPath), 2);
    QCOMPARE(SpyTexts::of(poolMessages),
             QStringList({"Mirror flaky failed too many times, removing",
                          "There are no (more) known working mirrors available"}));
    QVERIFY2(!QFileInfo::exists(localPath()), "a partial file was left on disk");
    // The task no longer names a mirror after the pool has emptied.
    QVERIFY(task->mirror.name.isEmpty());
}

void tst_DownloadTaskSpecification::emptyPoolFromStart()
{
    QSignalSpy poolMessages(m_pool.get(), &Mirrors::message);
    DownloadTaskSpecification* first = makeTask(-1, QStringLiteral("a.bin"));
    DownloadTaskSpecification* second = makeTask(-1, QStringLiteral("b.bin"));
    Recorder firstRecord(first);
    Recorder secondRecord(second);
    // With no mirrors, each task ends inside execute(), so no QTRY is needed.
    first->execute();
    second->execute();

    for (auto* record : {&firstRecord, &secondRecord}) {
        QCOMPARE(record->canceled.count(), 1);
        QCOMPARE(record->finished.count(), 0);
        QCOMPARE(record->errors.count(), 0);
        // Only the start line; the empty pool is reported by the pool, not by the task.
        QCOMPARE(SpyTexts::of(record->messages), QStringList({"Downloading data/file.bin"}));
    }
    QCOMPARE(first->state, StateErrorCanceled);
    QCOMPARE(second->state, StateErrorCanceled);
    // One pool message for the two tasks.
    QCOMPARE(poolMessages.count(), 1);
    // No local file is created without a mirror.
    QVERIFY(!QFileInfo::exists(localPath(QStringLiteral("a.bin"))));
}

void tst_DownloadTaskSpecification::localFileCannotBeCreated_data()
{
    QTest::addColumn<QString>("obstacle");

    QTest::newRow("folder in the file's place") << "folder";
    QTest::newRow("file in the parent folder's place") << "file-parent";
    QTest::newRow("immutable parent folder") << "immutable";
}

void tst_DownloadTaskSpecification::localFileCannotBeCreated()
{
    QFETCH(QString, obstacle);

    QString target;
    QString immutable;
    if (obstacle == QLatin1String("folder")) {
        target = localPath(QStringLiteral("taken"));
        // A folder stands where the file should be created.
        QVERIFY(QDir().mkpath(target));
    } else if (obstacle == QLatin1String("file-parent")) {
        QFile plain(localPath(QStringLiteral("plain")));
        // The file closes when it goes out of scope; the target then lies under a regular file.
        QVERIFY(plain.open(QIODevice::WriteOnly));
        target = localPath(QStringLiteral("plain/file.bin"));
    } else {
        immutable = localPath(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(immutable));
        // Sets the immutable attribute; where chattr fails, the row is skipped.
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), immutable}) != 0)
            QSKIP("chattr +i is not supported on this file system");
        target = immutable + QStringLiteral("/file.bin");
    }
    // Clears the attribute at scope end so that the temporary folder can be deleted.
    const auto unlock = qScopeGuard([&] {
        if (!immutable.isEmpty())
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), immutable});
    });

    m_good->setResponse(servedPath, Response::ok("content"));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    auto* task = new DownloadTaskSpecification(m_manager.get(), m_pool.get(), remotePath, target, -1,
                                               m_tasks.get(), 1.0);
    Recorder record(task);
    task->execute();

    // Ends inside execute(), since the local file fails before any request.
    QCOMPARE(record.canceled.count(), 1);
    QCOMPARE(task->state, StateErrorCanceled);
    QCOMPARE(SpyTexts::of(record.errors),
             QStringList({QStringLiteral("Unable to create file %1 for saving").arg(target)}));
    // The slot taken for the attempt has been given back and nothing is charged.
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    // No request reached the server.
    QCOMPARE(m_good->totalRequests(), 0);
    // A later reset must not give the slot back a second time.
    task->reset();
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
}

void tst_DownloadTaskSpecification::fullDiskLeavesMirrorAlone()
{
    const QString mountPoint = localPath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    // A 64 KiB tmpfs cannot hold the 512 KiB body, so a write fails mid-transfer. The row is
    // skipped when mount fails.
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("size=64k"), QStringLiteral("tmpfs"), mountPoint})
        != 0)
        QSKIP("cannot mount a small tmpfs here (needs root)");
    // Unmounts when the test ends so that the temporary folder can be removed.
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });

    m_good->setResponse(servedPath, Response::ok(pattern(512 * 1024)));
    // An allowance of 1 would let a single charge show in the errors count checked below.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"), 1, 1)};
    const QString target = mountPoint + QStringLiteral("/file.bin");
    auto* task = new DownloadTaskSpecification(m_manager.get(), m_pool.get(), remotePath, target, 512 * 1024,
                                               m_tasks.get(), 1.0);
    Recorder record(task);
    QSignalSpy poolMessages(m_pool.get(), &Mirrors::message);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    // The disk is full, not the mirror at fault: the task ends with the local error at the first
    // failed write, and the mirror stays in the pool uncharged for whatever comes next.
    QCOMPARE(task->state, StateErrorCanceled);
    QCOMPARE(record.errors.count(), 1);
    QVERIFY2(!SpyTexts::of(record.errors).first().isEmpty(), "the write failure was not explained");
    // The write failure is reported through error, not as a message line.
    QCOMPARE(SpyTexts::of(record.messages), QStringList({"Downloading data/file.bin"}));
    QCOMPARE(m_good->requestCount(servedPath), 1);
    // The mirror is still listed, uncharged, with no pool message.
    QCOMPARE(m_pool->mirrors.size(), 1);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(poolMessages.count(), 0);
    QVERIFY(task->reply.isNull());
    // The partial file is removed from the full disk.
    QVERIFY2(!QFileInfo::exists(target), "the partial file was left on the full disk");
}

void tst_DownloadTaskSpecification::localFileGoneDuringTransfer_data()
{
    QTest::addColumn<QString>("mishap");

    QTest::newRow("folder removed") << "folder removed";
    QTest::newRow("folder replaced by a file") << "folder replaced by a file";
    QTest::newRow("file removed") << "file removed";
    QTest::newRow("file replaced") << "file replaced";
}

void tst_DownloadTaskSpecification::localFileGoneDuringTransfer()
{
    QFETCH(QString, mishap);

    // The temporary folder (or the file in it) goes away while the body is on its way. The file
    // handle still takes the bytes, but they no longer reach the path the caller will read.
    const QString folder = localPath(QStringLiteral("temp"));
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/file.bin");
    const QByteArray content = pattern(30000);
    // The server holds the answer after 10000 bytes so that the path can be tampered with
    // mid-transfer.
    m_good->setResponse(servedPath, Response::ok(content).stallAfter(10000));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    auto* task = new DownloadTaskSpecification(m_manager.get(), m_pool.get(), remotePath, target, 30000,
                                               m_tasks.get(), 1.0);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(task->bytesDone, qint64(10000));

    const QByteArray stranger("not the download");
    QString strangerPath;
    // The folder rows remove the whole folder; in the replaced variant a file then takes the
    // folder's name.
    if (mishap.startsWith(QLatin1String("folder"))) {
        QVERIFY(QDir(folder).removeRecursively());
        if (mishap.endsWith(QLatin1String("file")))
            strangerPath = folder;
    } else {
        // The file rows remove only the file; in the replaced variant another file takes its path.
        QVERIFY(QFile::remove(target));
        if (mishap.endsWith(QLatin1String("replaced")))
            strangerPath = target;
    }
    if (!strangerPath.isEmpty())
        QVERIFY(FileBytes::write(strangerPath, stranger));
    // Lets the transfer finish, so the task discovers the change at the end.
    m_good->resumeStalled();
    QTRY_COMPARE(record.ends(), 1);

    QVERIFY2(task->state == StateErrorCanceled,
             qPrintable(SpyTexts::of(record.messages).join(QLatin1Char('\n'))));
    QCOMPARE(
        SpyTexts::of(record.errors),
        QStringList({QStringLiteral("File %1 was removed or replaced while it was downloaded").arg(target)}));
    // Not retried: a local problem is no fault of the mirror.
    QCOMPARE(m_good->requestCount(servedPath), 1);
    QCOMPARE(m_pool->mirrors.size(), 1);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    // What now stands at the path is not the task's to delete.
    if (!strangerPath.isEmpty())
        QCOMPARE(FileBytes::read(strangerPath), stranger);
}

void tst_DownloadTaskSpecification::cancel_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<bool>("whileWaiting");

    QTest::newRow("user, transferring") << true << false;
    QTest::newRow("sibling, transferring") << false << false;
    QTest::newRow("user, waiting for a slot") << true << true;
    QTest::newRow("sibling, waiting for a slot") << false << true;
}

void tst_DownloadTaskSpecification::cancel()
{
    QFETCH(bool, byUser);
    QFETCH(bool, whileWaiting);

    // Both answers stall after 3000 bytes, so the tasks are cancelled mid-transfer.
    m_good->setResponse(QStringLiteral("/5/first.bin"), Response::ok(pattern(20000)).stallAfter(3000));
    m_good->setResponse(servedPath, Response::ok(pattern(20000)).stallAfter(3000));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("single"), 1)};
    DownloadTaskSpecification* holder = nullptr;
    if (whileWaiting) {
        // In the waiting rows the holder takes the single slot first.
        holder = namedTask(QStringLiteral("first.bin"));
        holder->execute();
        QTRY_COMPARE(holder->bytesDone, qint64(3000));
    }
    // The subclass exposes onOtherTaskCancelled so that the test can connect it.
    auto* task = new SiblingAwareDownload(m_manager.get(), m_pool.get(), remotePath, localPath(), -1,
                                          m_tasks.get(), 0.5);
    Recorder record(task);
    task->execute();
    if (!whileWaiting)
        QTRY_COMPARE(task->bytesDone, qint64(3000));
    // The local file exists only once the task has its slot; a waiting task has not created it.
    QVERIFY(QFileInfo::exists(localPath()) != whileWaiting);

    if (byUser) {
        task->userCanceled();
    } else {
        // What a composed parent does when one of its sub-tasks was cancelled.
        TaskSpecification* sibling = holder ? holder : makeTask(-1, QStringLiteral("other.bin"));
        connect(task, &TaskSpecification::otherTaskCancelled, task,
                &SiblingAwareDownload::onOtherTaskCancelled);
        // Emitted directly, since there is no parent in this test to send it.
        Q_EMIT task->otherTaskCancelled(sibling);
    }

    QCOMPARE(record.canceled.count(), 1);
    QCOMPARE(record.finished.count(), 0);
    // A user cancel gives StateUserCanceled; a sibling's cancellation gives StateErrorCanceled.
    QCOMPARE(task->state, byUser ? StateUserCanceled : StateErrorCanceled);
    QCOMPARE(task->isUserCanceled, byUser);
    QVERIFY2(!QFileInfo::exists(localPath()), "the partial file was left on disk");
    QVERIFY(task->reply.isNull());
    QCOMPARE(record.errors.count(), 0);
    const QStringList messages = SpyTexts::of(record.messages);
    // "Abort downloading" appears only when a sibling's cancellation stops a running transfer.
    if (!byUser && !whileWaiting)
        QCOMPARE(messages.last(), QStringLiteral("Abort downloading data/file.bin"));
    else
        QCOMPARE(messages, QStringList({"Downloading data/file.bin"}));
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    // While waiting, the holder still has the slot, and the cancelled task took none.
    QCOMPARE(m_pool->mirrors.first().inUse, whileWaiting ? 1 : 0);

    // Nothing wakes a cancelled task: the transfer it waited for ends (or its own dropped one is
    // aborted), and it stays as it is. The manager announces that end once; a queued wake-up of
    // the task, had it stayed subscribed, would be delivered before this later-connected one.
    int announced = 0;
    // Queued, so it is delivered after any queued slot that was connected earlier.
    connect(
        m_manager.get(), &QNetworkAccessManager::finished, this, [&announced] { ++announced; },
        Qt::QueuedConnection);
    // Only the waiting rows have a holder; finishing it frees the slot the cancelled task was
    // waiting for.
    if (holder) {
        Recorder holderRecord(holder);
        m_good->resumeStalled();
        QTRY_COMPARE(holderRecord.ends(), 1);
        QCOMPARE(m_pool->mirrors.first().inUse, 0);
    }
    QTRY_COMPARE(announced, 1);
    QVERIFY(task->reply.isNull());
    QCOMPARE(record.ends(), 1);
    // A task cancelled while waiting never sent its request.
    QCOMPARE(m_good->requestCount(servedPath), whileWaiting ? 0 : 1);
    QVERIFY(!QFileInfo::exists(localPath()));
}

void tst_DownloadTaskSpecification::cancelOfIdleTaskOnlyRecordsRequest()
{
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    DownloadTaskSpecification* task = makeTask();
    Recorder record(task);
    // Cancelling before execute() only sets the flag: the state stays idle and no end signal is
    // sent.
    task->userCanceled();
    QVERIFY(task->isUserCanceled);
    QCOMPARE(task->state, StateIdle);
    QCOMPARE(record.ends(), 0);
}

void tst_DownloadTaskSpecification::cancelThroughComposedParent_data()
{
    QTest::addColumn<bool>("byUser");

    QTest::newRow("a sibling runs out of mirrors") << false;
    QTest::newRow("the user cancels the parent") << true;
}

void tst_DownloadTaskSpecification::cancelThroughComposedParent()
{
    QFETCH(bool, byUser);

    // Two transfers under one parent on one mirror that may not fail at all; both stall. The
    // stall of "doomed" is then driven to its time-out, which drops the only mirror and ends
    // that transfer in error.
    const QString slowPath = QStringLiteral("/5/slow.bin");
    const QString doomedPath = QStringLiteral("/5/doomed.bin");
    m_good->setResponse(slowPath, Response::ok(pattern(40000)).stallAfter(20000));
    m_good->setResponse(doomedPath, Response::ok(pattern(1000)).stallAfter(100));
    // Three slots and an allowance of 0: one time-out removes the only mirror.
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("single"), 3, 0)};

    // Owned by m_tasks, and itself the owner of both sub-tasks.
    auto* parent = new ParallelParent(m_tasks.get());
    auto* slow = namedTask(QStringLiteral("slow.bin"), 40000, parent);
    auto* doomed = namedTask(QStringLiteral("doomed.bin"), 1000, parent);
    parent->addSubTask(slow);
    parent->addSubTask(doomed);
    QSignalSpy parentCanceled(parent, &TaskSpecification::canceled);
    QSignalSpy parentMessages(parent, &TaskSpecification::message);
    parent->execute();
    // Both transfers have reached their stall points.
    QTRY_COMPARE(slow->bytesDone, qint64(20000));
    QTRY_COMPARE(doomed->bytesDone, qint64(100));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // The parent adds up its sub-tasks: 20000 + 100 = 20100 bytes done.
    parent->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(20100));
    QVERIFY(downloading);

    if (byUser) {
        parent->userCanceled();
    } else {
        // As in stallTimesOut: tick 1 counts the 100 bytes already in, and tick 16 is the 15th
        // idle one, which times out. Only the doomed task is ticked.
        for (int t = 0; t < 16; ++t)
            tick(*doomed);
    }
    // The parent ends once, whichever way the run ended.
    QTRY_COMPARE(parentCanceled.count(), 1);

    // A user's cancel reaches "slow" first, which ends as cancelled by the user; the broadcast of
    // that cancellation reaches "doomed" before its own request does, so it aborts as failed, and a
    // failed sub-task outranks a user-cancelled one in the parent's verdict.
    const QStringList messages = SpyTexts::of(parentMessages);
    if (byUser) {
        QCOMPARE(slow->state, StateUserCanceled);
        QCOMPARE(doomed->state, StateErrorCanceled);
        QVERIFY(messages.contains(QStringLiteral("Abort downloading doomed.bin")));
        QVERIFY(!messages.contains(QStringLiteral("Abort downloading slow.bin")));
    } else {
        QCOMPARE(slow->state, StateErrorCanceled);
        QCOMPARE(doomed->state, StateErrorCanceled);
        QVERIFY(messages.contains(QStringLiteral("file doomed.bin timed out on mirror single")));
        QVERIFY(messages.contains(QStringLiteral("Abort downloading slow.bin")));
    }
    // Either way, the parent's verdict is failure.
    QCOMPARE(parent->state, StateErrorCanceled);
    // No partial file of either sub-task is left behind.
    for (const QString& name : {QStringLiteral("slow.bin"), QStringLiteral("doomed.bin")})
        QVERIFY2(!QFileInfo::exists(localPath(name)), qPrintable(name + QStringLiteral(" was left on disk")));
    QCOMPARE(m_good->requestCount(slowPath), 1);
    QCOMPARE(m_good->requestCount(doomedPath), 1);
    // A user cancel leaves the mirror with its slots returned; the time-out with an allowance of 0
    // removes it.
    if (byUser)
        QCOMPARE(m_pool->mirrors.first().inUse, 0);
    else
        QVERIFY(m_pool->mirrors.isEmpty());
}

void tst_DownloadTaskSpecification::resetAfterSuccessKeepsSlotCount()
{
    const QByteArray content = pattern(10000);
    m_good->setResponse(servedPath, Response::ok(content));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    DownloadTaskSpecification* task = makeTask(10000);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);
    QCOMPARE(task->state, StateFinished);

    task->reset();
    // reset() returns the task to idle with no progress and no bytes.
    QCOMPARE(task->state, StateIdle);
    QCOMPARE(task->progress, 0.0);
    QCOMPARE(task->bytesDone, qint64(0));
    // The given size survives a reset.
    QCOMPARE(task->expectedSize, qint64(10000));
    // The slot went back when the transfer finished; the reset must not give it back again.
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    // The finished file is the caller's now; a reset does not delete it.
    QCOMPARE(readFile(localPath()), content);

    // The same task runs again, and its Recorder counts a second end.
    task->execute();
    QTRY_COMPARE(record.ends(), 2);
    QCOMPARE(task->state, StateFinished);
    // A rerun asks the mirror again instead of reusing the existing file.
    QCOMPARE(m_good->requestCount(servedPath), 2);
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
}

void tst_DownloadTaskSpecification::responseWithoutHttpStatus_data()
{
    QTest::addColumn<bool>("present");

    QTest::newRow("file there") << true;
    QTest::newRow("file missing") << false;
}

void tst_DownloadTaskSpecification::responseWithoutHttpStatus()
{
    QFETCH(bool, present);

    // A mirror reached by another scheme gives no HTTP status, and its reply is complete before
    // get() returns: a present file is taken as it is, a missing one fails like any transfer error.
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("local-mirror/5/data"))));
    const QByteArray content = pattern(70000);
    if (present) {
        QFile source(localPath(QStringLiteral("local-mirror/5/data/file.bin")));
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write(content);
    }

    FTPSiteAccessData mirror;
    mirror.name = QStringLiteral("local");
    // A file URL mirror, which gives no HTTP status.
    mirror.url = QUrl::fromLocalFile(localPath(QStringLiteral("local-mirror/5"))).toString();
    // An allowance of 1: two failed attempts remove the mirror.
    mirror.retries = 1;
    m_pool->mirrors = {mirror};
    DownloadTaskSpecification* task = makeTask(-1, QStringLiteral("copy.bin"));
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    const QStringList messages = SpyTexts::of(record.messages);
    if (present) {
        QVERIFY2(task->state == StateFinished, qPrintable(messages.join(QLatin1Char('\n'))));
        QCOMPARE(readFile(localPath(QStringLiteral("copy.bin"))), content);
        QCOMPARE(m_pool->mirrors.size(), 1);
        QCOMPARE(m_pool->mirrors.first().inUse, 0);
        return;
    }
    // Counted, not dropped: two attempts exhaust an allowance of one error.
    QCOMPARE(task->state, StateErrorCanceled);
    // The start line plus one identical failure line per attempt.
    QCOMPARE(messages.size(), 3);
    QVERIFY2(!messages.at(1).isEmpty() && messages.at(1) == messages.at(2),
             qPrintable(messages.join(QLatin1Char('\n'))));
    QVERIFY(m_pool->mirrors.isEmpty());
    QVERIFY(!QFileInfo::exists(localPath(QStringLiteral("copy.bin"))));
}

void tst_DownloadTaskSpecification::retriesOfFinishedRepliesRunFromEventLoop()
{
    // A local mirror without the file fails every attempt before get() returns. With a large error
    // allowance, a retry started from inside the failed attempt nests one call deeper each time,
    // until the stack runs out; started from the event loop, each begins afresh.
    const int allowance = 100000;
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("local-mirror/5"))));
    FTPSiteAccessData mirror;
    mirror.name = QStringLiteral("local");
    mirror.url = QUrl::fromLocalFile(localPath(QStringLiteral("local-mirror/5"))).toString();
    mirror.retries = allowance;
    m_pool->mirrors = {mirror};
    DownloadTaskSpecification* task = makeTask(-1, QStringLiteral("copy.bin"));
    Recorder record(task);
    task->execute();

    // The first attempt has failed; the second waits for the event loop.
    QCOMPARE(record.messages.count(), 2);
    QCOMPARE(m_pool->mirrors.first().errors, 1);
    // The retry has not run yet, and the task has not ended.
    QCOMPARE(record.ends(), 0);
    // 120 s, as 100001 attempts pass through the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(record.ends(), 1, 120000);

    QCOMPARE(task->state, StateErrorCanceled);
    QVERIFY(m_pool->mirrors.isEmpty());
    // "Downloading ...", then one line per failed attempt.
    QCOMPARE(record.messages.count(), 1 + allowance + 1);
    QVERIFY(!QFileInfo::exists(localPath(QStringLiteral("copy.bin"))));
}

void tst_DownloadTaskSpecification::mirrorBaseKeptAsWritten_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QByteArray>("target");

    // The mirror's own escapes stay as written; only the file's path is encoded.
    QTest::newRow("escaped slash") << "/a%2Fb/5"
                                   << "data/file.bin" << QByteArray("/a%2Fb/5/data/file.bin");
    // %20 in the base stays as written.
    QTest::newRow("escaped space") << "/x%20y/5"
                                   << "data/file.bin" << QByteArray("/x%20y/5/data/file.bin");
    // %25 in the base stays %25 and is not decoded into a percent sign.
    QTest::newRow("escaped percent") << "/p%2541/5"
                                     << "data/file.bin" << QByteArray("/p%2541/5/data/file.bin");
    // In the file part, a space becomes %20, # becomes %23 and ? becomes %3F, and the percent sign
    // of %2F becomes %25, giving %252F.
    QTest::newRow("escaped slash, file name special in URLs")
        << "/a%2Fb/5"
        << "data/a b#c?d%2F.bin" << QByteArray("/a%2Fb/5/data/a%20b%23c%3Fd%252F.bin");
}

void tst_DownloadTaskSpecification::mirrorBaseKeptAsWritten()
{
    QFETCH(QString, base);
    QFETCH(QString, remote);
    QFETCH(QByteArray, target);

    const QByteArray content = pattern(5000);
    QList<QByteArray> targets;
    // Records every request target and answers 404 to anything but the expected one, so a wrong
    // encoding shows up in targets.
    m_good->setFallback([&](const TestHttpServer::Request& request) {
        targets.append(request.target);
        return request.target == target ? Response::ok(content) : Response::error(404);
    });
    FTPSiteAccessData mirror = mirrorOn(*m_good, QStringLiteral("escaped"));
    // Replaces the "/5" base from mirrorOn with the row's own escaped base.
    mirror.url = m_good->baseUrl() + base;
    m_pool->mirrors = {mirror};
    auto* task = new DownloadTaskSpecification(m_manager.get(), m_pool.get(), remote, localPath(), -1,
                                               m_tasks.get(), 1.0);
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    // Exactly one request, at exactly the expected target.
    QCOMPARE(targets, QList<QByteArray>({target}));
    QCOMPARE(task->state, StateFinished);
    QCOMPARE(readFile(localPath()), content);
}

void tst_DownloadTaskSpecification::noRequestWithoutManager()
{
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    // A null manager: the task can make no request.
    auto* task =
        new DownloadTaskSpecification(nullptr, m_pool.get(), remotePath, localPath(), -1, m_tasks.get(), 1.0);
    Recorder record(task);
    // The task ends inside execute(), with the error signal.
    task->execute();
    QCOMPARE(record.canceled.count(), 1);
    QCOMPARE(task->state, StateErrorCanceled);
    QCOMPARE(SpyTexts::of(record.errors), QStringList({"Download failed to initialize"}));
    // The mirror is left as it was, and no local file is made.
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    QVERIFY(!QFileInfo::exists(localPath()));
}

void tst_DownloadTaskSpecification::setUpErrorShownInModalBox_data()
{
    // With a manager the task fails because a folder blocks the local file; without one, no
    // request can be made. Either way it emits error() inside execute().
    QTest::addColumn<bool>("withManager"); // false: no request can be made; true: no local file
    QTest::addColumn<bool>("treeDeleted");

    QTest::newRow("no local file, a sibling is cancelled") << true << false;
    QTest::newRow("no local file, then the tree is released") << true << true;
    QTest::newRow("no request, a sibling is cancelled") << false << false;
    QTest::newRow("no request, then the tree is released") << false << true;
}

void tst_DownloadTaskSpecification::setUpErrorShownInModalBox()
{
    QFETCH(bool, withManager);
    QFETCH(bool, treeDeleted);

    // The window shows error() in a modal message box, whose event loop runs inside the emission.
    // Meanwhile another transfer of the tree can be cancelled, which ends this task through the
    // broadcast, and the engine can then release the whole tree. When the box closes, the task
    // must neither end a second time nor touch itself if it is gone.
    const QString target = withManager ? localPath(QStringLiteral("taken")) : localPath();
    if (withManager)
        QVERIFY(QDir().mkpath(target));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    // The task's owner; deleting it deletes the task.
    auto* tree = new QObject(m_tasks.get());
    auto* task = new SiblingAwareDownload(withManager ? m_manager.get() : nullptr, m_pool.get(), remotePath,
                                          target, -1, tree, 1.0);
    connect(task, &TaskSpecification::otherTaskCancelled, task, &SiblingAwareDownload::onOtherTaskCancelled);
    // Any other task serves as the cancelled sibling.
    DownloadTaskSpecification* sibling = makeTask(-1, QStringLiteral("other.bin"));
    // Becomes null if the task is deleted while the box is open.
    QPointer<DownloadTaskSpecification> watch(task);
    int ends = 0;
    connect(task, &TaskSpecification::finished, this, [&ends] { ++ends; });
    connect(task, &TaskSpecification::canceled, this, [&ends] { ++ends; });
    bool boxShown = false;
    // Stands in for the modal box: a nested event loop inside the error emission.
    connect(task, &TaskSpecification::error, this, [&] {
        boxShown = true;
        QEventLoop box;
        // Runs inside the nested loop: cancels the sibling, then either closes the box or deletes
        // the tree.
        QTimer::singleShot(0, &box, [&] {
            Q_EMIT task->otherTaskCancelled(sibling);
            if (!treeDeleted) {
                box.quit();
                return;
            }
            // The box closes once the tree, and the task with it, is destroyed.
            connect(tree, &QObject::destroyed, &box, &QEventLoop::quit);
            tree->deleteLater();
        });
        // A 10 s guard, so a box that is never closed cannot hang the test.
        QTimer::singleShot(10000, &box, &QEventLoop::quit);
        box.exec();
    });
    // Returns only after the box has closed, since error() is emitted inside execute().
    task->execute();

    QVERIFY(boxShown);
    // One end in total, despite the broadcast that arrived during the box.
    QCOMPARE(ends, 1);
    QCOMPARE(watch.isNull(), treeDeleted);
    // The state is read only when the task still exists.
    if (!treeDeleted)
        QCOMPARE(task->state, StateErrorCanceled);
    // The mirror holds no slot and no charge from the failed set-up.
    QCOMPARE(m_pool->mirrors.first().inUse, 0);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
}

void tst_DownloadTaskSpecification::proxyFailureEndsTheRunWithoutBlamingMirrors_data()
{
    QTest::addColumn<bool>("down"); // nothing listens at the proxy's port
    QTest::addColumn<QString>("expected"); // %1 = "host:port" of the proxy

    QTest::newRow("proxy down") << true << "Proxy %1 refused the connection";
    QTest::newRow("proxy asks for credentials") << false << "Proxy %1 requires authentication (407)";
}

void tst_DownloadTaskSpecification::proxyFailureEndsTheRunWithoutBlamingMirrors()
{
    QFETCH(bool, down);
    QFETCH(QString, expected);

    auto proxy = std::make_unique<TestHttpServer>();
    QVERIFY2(proxy->listen(), qPrintable(proxy->errorString()));
    // A proxy that answers every request with 407 and a Basic challenge.
    proxy->setFallback([](const TestHttpServer::Request&) {
        Response response = Response::error(407);
        response.withHeader("Proxy-Authenticate", "Basic realm=\"proxy\"");
        return response;
    });
    // The port is kept before the server is reset, so the "down" row points at a port where
    // nothing listens any more.
    const quint16 port = proxy->port();
    if (down)
        proxy.reset();
    // Replaces the NoProxy set in init, so every request goes through this proxy.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    // Two healthy mirrors, which the proxy's failure must not cost anything.
    const QByteArray content = pattern(5000);
    m_good->setResponse(servedPath, Response::ok(content));
    m_bad->setResponse(servedPath, Response::ok(content));
    // Two mirrors with three slots each, both of which serve the file well.
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad"), 3),
                       mirrorOn(*m_good, QStringLiteral("good"), 3)};

    DownloadTaskSpecification* task = makeTask();
    Recorder record(task);
    task->execute();
    QTRY_COMPARE(record.ends(), 1);

    const QStringList messages = SpyTexts::of(record.messages);
    QVERIFY2(task->state == StateErrorCanceled, qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(SpyTexts::of(record.errors),
             QStringList {expected.arg(QStringLiteral("127.0.0.1:") + QString::number(port))});
    // Both mirrors are still listed, uncharged and with their slots free.
    QCOMPARE(m_pool->mirrors.size(), 2);
    for (const FTPSiteAccessData& mirror : std::as_const(m_pool->mirrors)) {
        QCOMPARE(mirror.errors, 0);
        QCOMPARE(mirror.inUse, 0);
    }
    // No request reached either mirror server.
    QCOMPARE(m_good->totalRequests() + m_bad->totalRequests(), 0);
    if (!down)
        QVERIFY(proxy->totalRequests() >= 1);
    QVERIFY(!QFileInfo::exists(localPath()));
}

// Runs the tests with a QCoreApplication, since no GUI is needed.
QTEST_GUILESS_MAIN(tst_DownloadTaskSpecification)
#include "tst_downloadtaskspecification.moc"
