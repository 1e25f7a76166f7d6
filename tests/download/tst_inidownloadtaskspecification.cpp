// The product ini download against scripted mirrors: which files are fetched, the weights of one
// attempt, retries after a failed verification and their limit.

#include "CheckSignatureTaskSpecification.h"
#include "Configuration.h"
#include "CryptoHelper.h"
#include "CryptoSigning.h"
#include "DownloadTaskSpecification.h"
#include "FileBytes.h"
#include "IniDownloadTaskSpecification.h"
#include "MirrorNetworkAccessManager.h"
#include "Mirrors.h"
#include "RsaKey.h"
#include "ScriptedRandomGenerator.h"
#include "SpyTexts.h"
#include "TestHttpServer.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using Response = TestHttpServer::Response;
// Registering Response as a metatype lets the data functions use it as a QTest column type and
// lets the test functions read it back with QFETCH.
Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {
// These are the server-side paths of the ini and its signature. They match a mirror URL ending in
// /7 (built by mirrorOn) and the client type Kelvaro3 and version 7 that init puts in the
// configuration.
const QString iniPath = QStringLiteral("/7/Kelvaro3.ini");
const QString sigPath = QStringLiteral("/7/Kelvaro3.ini.sig");

// Signs `data` with the demo private key, read in DER form from the source tree. initTestCase
// calls crypt_init before the first call. For m_ini the result must be 128 bytes long.
QByteArray signature(const QByteArray& data)
{
    const QByteArray der = FileBytes::read(QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"));
    RsaKey pair;
    load_key(pair.get(), reinterpret_cast<const unsigned char*>(der.constData()), der.size());
    pair.setLoaded();
    const auto sig =
        sign_msg(pair.get(), reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    // The returned signature bytes are copied into a QByteArray, and its size is narrowed to int.
    return QByteArray(reinterpret_cast<const char*>(sig.data()), int(sig.size()));
}

// Watches the sub-tasks that `task` holds at this moment. Once a discarded attempt's tasks are
// destroyed they can neither end their parent again nor start a transfer: waiting for that, instead
// of for some time, shows that nothing more comes of them.
void watchSubTasks(const ComposedTaskSpecification* task, QList<QPointer<TaskSpecification>>& watched)
{
    // Each sub-task is held through a QPointer, which becomes null when its object is destroyed.
    // allDestroyed can then poll the list without touching freed memory.
    for (TaskSpecification* sub : task->subTasks)
        watched.append(sub);
}

// Returns true when every watched pointer is null. An empty list also counts as all destroyed, so
// callers check the list's size first.
bool allDestroyed(const QList<QPointer<TaskSpecification>>& watched)
{
    return std::all_of(watched.cbegin(), watched.cend(),
                       [](const QPointer<TaskSpecification>& sub) { return sub.isNull(); });
}

// `ini` with a comment line appended that makes it exactly `size` bytes long.
QByteArray paddedTo(const QByteArray& ini, qint64 size)
{
    // Two bytes go to the ';' and the final '\n'. For the 65-byte m_ini and size 100, padding is
    // 100 - 65 - 2 = 33, and the result is 65 + 1 + 33 + 1 = 100 bytes. `size` must be at least
    // ini.size() + 2.
    const qint64 padding = size - ini.size() - 2;
    return ini + ';' + QByteArray(int(padding), 'p') + '\n';
}

} // namespace

// A QtTest fixture. Around every slot below, init builds fresh servers, a pool, a configuration
// and a temporary directory, and cleanup tears them down. Slots with a _data partner run once per
// row.
class tst_IniDownloadTaskSpecification : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void reusesLocalFilesOnFirstAttempt_data();
    void reusesLocalFilesOnFirstAttempt();
    void localPairThatDoesNotVerifyIsFetchedAgain();
    void badSignatureRetriesOnAnotherMirror();
    void signatureComesFromTheInisMirror_data();
    void signatureComesFromTheInisMirror();
    void patchIndexComesBesideTheSignature_data();
    void patchIndexComesBesideTheSignature();
    void givesUpAfterThousandAndOneFailures();
    void userCancelDuringFailingCheckEndsCancelled();
    void transferErrorEndsInError();
    void resetClearsFailureCount();
    void refusesAnotherRelease_data();
    void refusesAnotherRelease();
    void localIniOfAnotherReleaseIsFetchedAgain();
    void capsBodies_data();
    void capsBodies();

private:
    // Builds a mirror entry whose URL points at `server` with the /7 suffix, so requests land on
    // iniPath and sigPath.
    FTPSiteAccessData mirrorOn(TestHttpServer& server, const QString& name) const;
    // Every task gets the shared manager, pool and configuration, and m_tasks as its fourth
    // argument. The tests never delete a task themselves.
    IniDownloadTaskSpecification* makeTask();
    // Maps a file name into this test's temporary directory. This is where the configuration's
    // tempDir points, so it is where the task reads and writes its files.
    QString local(const QString& name) const { return m_temp->filePath(name); }

    // A sample ini that is built and signed once in initTestCase and shared by every test.
    QByteArray m_ini;
    // The signature of m_ini made with the demo key. Both the good and the bad mirror serve it.
    QByteArray m_sig;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    // Draws handed to the pool in this order. Tests with two mirrors replace it, together with the
    // pool that uses it.
    std::unique_ptr<ScriptedRandomGenerator> m_random;
    std::unique_ptr<Mirrors> m_pool;
    // A server with a matching ini and signature.
    std::unique_ptr<TestHttpServer> m_good;
    // A server whose ini no longer matches the genuine signature it serves.
    std::unique_ptr<TestHttpServer> m_bad;
    std::unique_ptr<Configuration> m_configuration;
    // Passed to every task made by makeTask, and reset first in cleanup.
    std::unique_ptr<QObject> m_tasks;
};

void tst_IniDownloadTaskSpecification::initTestCase()
{
    // Must run before signature() uses sign_msg.
    crypt_init();
    m_ini = "[bin]\nkv3client_linux_amd64=0123456789abcdef0123456789abcdef::42\n";
    m_sig = signature(m_ini);
    // Fails the whole run early if the demo key did not produce a signature of the expected
    // length.
    QCOMPARE(m_sig.size(), 128);
}

void tst_IniDownloadTaskSpecification::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_manager = std::make_unique<MirrorNetworkAccessManager>();
    // A single scripted draw of 0. Tests that pick between two mirrors script their own draws.
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u});
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    m_good = std::make_unique<TestHttpServer>();
    m_bad = std::make_unique<TestHttpServer>();
    // Each server listens on a fresh port. On failure its error text is printed.
    QVERIFY2(m_good->listen(), qPrintable(m_good->errorString()));
    QVERIFY2(m_bad->listen(), qPrintable(m_bad->errorString()));
    m_good->setResponse(iniPath, Response::ok(m_ini));
    m_good->setResponse(sigPath, Response::ok(m_sig));
    // The bad mirror serves an ini altered after signing, with the genuine signature.
    QByteArray altered = m_ini;
    // Changing one digit, ::42 to ::43, is enough to make the genuine signature fail for this
    // body.
    altered.replace("::42", "::43");
    m_bad->setResponse(iniPath, Response::ok(altered));
    m_bad->setResponse(sigPath, Response::ok(m_sig));
    m_configuration = std::make_unique<Configuration>();
    m_configuration->clientType = QStringLiteral("Kelvaro3");
    m_configuration->clientVersion = 7;
    // The task's local files, Kelvaro3.ini and Kelvaro3.ini.sig, go here, so each test starts with
    // an empty directory unless it writes files itself.
    m_configuration->tempDir = m_temp->path();
    m_tasks = std::make_unique<QObject>();
}

void tst_IniDownloadTaskSpecification::cleanup()
{
    // The task holder goes first, so the tasks are gone before the servers, pool, manager and
    // configuration that makeTask handed them are destroyed.
    m_tasks.reset();
    m_good.reset();
    m_bad.reset();
    m_pool.reset();
    m_random.reset();
    m_manager.reset();
    m_configuration.reset();
    m_temp.reset();
}

FTPSiteAccessData tst_IniDownloadTaskSpecification::mirrorOn(TestHttpServer& server,
                                                             const QString& name) const
{
    FTPSiteAccessData mirror;
    mirror.name = name;
    mirror.url = server.baseUrl() + QStringLiteral("/7");
    // These are the defaults for every mirror here. capsBodies raises `retries` to 5 for its first
    // mirror.
    mirror.maxUse = 1;
    mirror.retries = 2;
    return mirror;
}

IniDownloadTaskSpecification* tst_IniDownloadTaskSpecification::makeTask()
{
    // The last argument is what reusesLocalFilesOnFirstAttempt expects as the task's progress once
    // it has finished.
    return new IniDownloadTaskSpecification(m_manager.get(), m_pool.get(), m_configuration.get(),
                                            m_tasks.get(), 0.1);
}

void tst_IniDownloadTaskSpecification::reusesLocalFilesOnFirstAttempt_data()
{
    QTest::addColumn<bool>("iniPresent");
    QTest::addColumn<bool>("sigPresent");
    QTest::addColumn<QList<double>>("weights"); // of the sub-tasks, in order; the check last

    // Each missing file adds one download sub-task, and the check always comes last. The weights
    // sum to 1: with nothing present, three sub-tasks share it as 0.3333, 0.3333 and 0.3334.
    QTest::newRow("empty temporary directory") << false << false << QList<double> {0.3333, 0.3333, 0.3334};
    // With one file present, only one download is built. The check takes the rest, 1 - 0.3333 =
    // 0.6667, rather than the download being given a larger share.
    QTest::newRow("ini present") << true << false << QList<double> {0.3333, 0.6667};
    QTest::newRow("signature present") << false << true << QList<double> {0.3333, 0.6667};
    // With both files present, the check alone carries the whole weight of 1.0.
    QTest::newRow("both present") << true << true << QList<double> {1.0};
}

void tst_IniDownloadTaskSpecification::reusesLocalFilesOnFirstAttempt()
{
    QFETCH(bool, iniPresent);
    QFETCH(bool, sigPresent);
    QFETCH(QList<double>, weights);

    if (iniPresent)
        QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini")), m_ini));
    if (sigPresent)
        QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini.sig")), m_sig));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();

    // The sub-tasks are read right after execute() returns, before any event is processed. This
    // shows they are all built synchronously at the start.
    QList<double> actual;
    for (TaskSpecification* sub : std::as_const(task->subTasks))
        actual.append(sub->parentProgressRange);
    QCOMPARE(actual.size(), weights.size());
    // The weights are compared with a tolerance of 1e-9, since they are computed doubles. The
    // failure message names the sub-task and its weight.
    for (int i = 0; i < weights.size(); ++i)
        QVERIFY2(qAbs(actual.at(i) - weights.at(i)) < 1e-9,
                 qPrintable(QStringLiteral("sub-task %1 weighs %2").arg(i).arg(actual.at(i))));
    QVERIFY(qobject_cast<CheckSignatureTaskSpecification*>(task->subTasks.last()));

    // The test waits for either end signal, so a cancellation ends the wait too instead of timing
    // out. The next line reports the message log if it was not a finish.
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    QVERIFY2(finished.count() == 1, qPrintable(SpyTexts::of(messages).join(QLatin1Char('\n'))));
    QCOMPARE(task->state, StateFinished);
    QCOMPARE(SpyTexts::of(messages).first(), QStringLiteral("Download / check product ini"));
    // A file already present on the first attempt is not requested. A missing one is requested
    // exactly once.
    QCOMPARE(m_good->requestCount(iniPath), iniPresent ? 0 : 1);
    QCOMPARE(m_good->requestCount(sigPath), sigPresent ? 0 : 1);
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), m_ini);
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini.sig"))), m_sig);
    // QCOMPARE on doubles uses a fuzzy compare, so the finished task must report the 0.1 given to
    // it in makeTask.
    QCOMPARE(task->progress, 0.1);
}

void tst_IniDownloadTaskSpecification::localPairThatDoesNotVerifyIsFetchedAgain()
{
    // Left by an interrupted run: an ini that its signature does not cover.
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini")), m_ini + "tampered=1\n"));
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini.sig")), m_sig));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);

    QVERIFY2(finished.count() == 1, qPrintable(SpyTexts::of(messages).join(QLatin1Char('\n'))));
    // The one failure is the check of the local pair. The fresh download that follows verifies.
    QCOMPARE(task->checkFailures, 1);
    QVERIFY(
        SpyTexts::of(messages).contains(QStringLiteral("Could not verify the product ini file. Retrying")));
    // After the local pair fails, both files are fetched again, each exactly once.
    QCOMPARE(m_good->requestCount(iniPath), 1);
    QCOMPARE(m_good->requestCount(sigPath), 1);
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), m_ini);
}

void tst_IniDownloadTaskSpecification::badSignatureRetriesOnAnotherMirror()
{
    // The first draw picks the bad mirror (listed first) for the ini, whose signature then comes
    // from the same mirror; the later draws pick the good one. A failed verification does not count
    // against the mirror.
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u, 1u});
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad")), mirrorOn(*m_good, QStringLiteral("good"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);

    QVERIFY2(finished.count() == 1, qPrintable(SpyTexts::of(messages).join(QLatin1Char('\n'))));
    const QStringList log = SpyTexts::of(messages);
    // indexOf returns -1 when the message is missing. The check just below guards the at(failedAt
    // + 1) that follows.
    const qsizetype failedAt = log.indexOf(
        QStringLiteral("Signature check failed for %1").arg(local(QStringLiteral("Kelvaro3.ini"))));
    QVERIFY2(failedAt >= 0, qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(log.at(failedAt + 1), QStringLiteral("Could not verify the product ini file. Retrying"));
    // Each mirror answered one ini and one signature request: the bad one on the first attempt,
    // the good one on the retry.
    QCOMPARE(m_bad->requestCount(iniPath), 1);
    QCOMPARE(m_bad->requestCount(sigPath), 1);
    QCOMPARE(m_good->requestCount(iniPath), 1);
    QCOMPARE(m_good->requestCount(sigPath), 1);
    // The bad mirror is still in the pool with no errors charged, because a signature mismatch is
    // not held against the mirror that served it.
    QCOMPARE(m_pool->mirrors.size(), 2);
    QCOMPARE(m_pool->mirrors.first().errors, 0);
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), m_ini);
}

void tst_IniDownloadTaskSpecification::signatureComesFromTheInisMirror_data()
{
    QTest::addColumn<Response>("sigOnIniMirror");
    QTest::addColumn<int>("sigRequestsElsewhere");
    QTest::addColumn<QStringList>("mirrorsLeft");

    // When the ini's own mirror serves the signature, the second mirror is never asked and both
    // mirrors stay in the pool.
    QTest::newRow("served there") << Response::ok(m_sig) << 0 << QStringList {"first", "second"};
    // Any status but 200 drops the mirror; the retry draws from the others.
    QTest::newRow("refused there") << Response::error(500) << 1 << QStringList {"second"};
}

void tst_IniDownloadTaskSpecification::signatureComesFromTheInisMirror()
{
    QFETCH(Response, sigOnIniMirror);
    QFETCH(int, sigRequestsElsewhere);
    QFETCH(QStringList, mirrorsLeft);

    // The first draw picks the first mirror for the ini; every later one would pick the second.
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u, 1u});
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    TestHttpServer other;
    QVERIFY2(other.listen(), qPrintable(other.errorString()));
    other.setResponse(iniPath, Response::ok(m_ini));
    other.setResponse(sigPath, Response::ok(m_sig));
    // Only the signature on the first mirror changes per row. Its ini stays the genuine m_ini.
    m_good->setResponse(sigPath, sigOnIniMirror);
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("first")), mirrorOn(other, QStringLiteral("second"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);

    QVERIFY2(finished.count() == 1, qPrintable(SpyTexts::of(messages).join(QLatin1Char('\n'))));
    // iniMirror keeps naming the mirror the ini came from, even when the signature had to come
    // from elsewhere.
    QCOMPARE(task->iniMirror(), QStringLiteral("first"));
    QCOMPARE(m_good->requestCount(iniPath), 1);
    QCOMPARE(m_good->requestCount(sigPath), 1);
    // The second mirror is never asked for the ini in either row. Only the signature falls back to
    // it.
    QCOMPARE(other.requestCount(iniPath), 0);
    QCOMPARE(other.requestCount(sigPath), sigRequestsElsewhere);
    QStringList left;
    for (const FTPSiteAccessData& mirror : std::as_const(m_pool->mirrors))
        left << mirror.name;
    QCOMPARE(left, mirrorsLeft);
    // In both rows the stored signature is the genuine one, whichever mirror supplied it.
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini.sig"))), m_sig);
}

void tst_IniDownloadTaskSpecification::patchIndexComesBesideTheSignature_data()
{
    QTest::addColumn<Response>("indexOnIniMirror");
    QTest::addColumn<bool>("fileCame");
    QTest::addColumn<bool>("notFound");
    QTest::addColumn<bool>("mirrorLost");
    QTest::addColumn<QStringList>("mirrorsLeft");

    QTest::newRow("there") << Response::ok("index bytes\n") << true << false << false
                           << QStringList {"first", "second"};
    // A mirror copied before the release had an index: an answer, not charged.
    QTest::newRow("missing there") << Response::error(404) << false << true << false
                                   << QStringList {"first", "second"};
    // Dropped for it; an index from another mirror would be of another copy, so none is asked for.
    QTest::newRow("refused there") << Response::error(500) << false << false << true << QStringList {"second"};
}

void tst_IniDownloadTaskSpecification::patchIndexComesBesideTheSignature()
{
    QFETCH(Response, indexOnIniMirror);
    QFETCH(bool, fileCame);
    QFETCH(bool, notFound);
    QFETCH(bool, mirrorLost);
    QFETCH(QStringList, mirrorsLeft);

    // The index sits beside the ini and the signature under the same /7 base.
    const QString indexPath = QStringLiteral("/7/Kelvaro3.index");
    // The first draw picks the first mirror for the ini; every later one would pick the second.
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u, 1u});
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    TestHttpServer other;
    QVERIFY2(other.listen(), qPrintable(other.errorString()));
    other.setResponse(iniPath, Response::ok(m_ini));
    other.setResponse(sigPath, Response::ok(m_sig));
    other.setResponse(indexPath, Response::ok("another copy's index\n"));
    m_good->setResponse(indexPath, indexOnIniMirror);
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("first")), mirrorOn(other, QStringLiteral("second"))};

    IniDownloadTaskSpecification* task = makeTask();
    // Set before execute, so the attempt includes the index prefetch.
    task->prefetchPatchIndex = true;
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);

    const QStringList log = SpyTexts::of(messages);
    QVERIFY2(finished.count() == 1, qPrintable(log.join(QLatin1Char('\n'))));
    // Answers end it finished, without the file.
    const DownloadTaskSpecification* prefetch = task->patchIndexPrefetch();
    QVERIFY(prefetch);
    QCOMPARE(prefetch->state, StateFinished);
    QCOMPARE(prefetch->notFound(), notFound);
    QCOMPARE(prefetch->pinnedMirrorLost(), mirrorLost);
    QCOMPARE(QFileInfo::exists(local(QStringLiteral("Kelvaro3.index"))), fileCame);
    if (fileCame)
        QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.index"))), QByteArray("index bytes\n"));
    QCOMPARE(m_good->requestCount(indexPath), 1);
    QCOMPARE(other.requestCount(indexPath), 0);
    QStringList left;
    for (const FTPSiteAccessData& mirror : std::as_const(m_pool->mirrors))
        left << mirror.name;
    QCOMPARE(left, mirrorsLeft);
    // The error count is checked only where both mirrors remain. In the 500 row the first mirror
    // is gone from the pool.
    if (mirrorsLeft.size() == 2)
        QCOMPARE(m_pool->mirrors.first().errors, 0);
}

void tst_IniDownloadTaskSpecification::givesUpAfterThousandAndOneFailures()
{
    // The bad mirror is the only one, so every attempt downloads the altered ini and fails
    // verification.
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad"))};
    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    // Every failed check's attempt is discarded; whatever it still does must not end the task a
    // second time.
    QList<QPointer<TaskSpecification>> discarded;
    // The lambda uses the task as its context object, so it is disconnected when the task goes. It
    // snapshots the current attempt's sub-tasks at each failure report.
    connect(task, &TaskSpecification::message, task, [&](const QString& text) {
        if (text.startsWith(QLatin1String("Signature check failed for")))
            watchSubTasks(task, discarded);
    });
    // Started as if 995 verifications of this execution had already failed (a full run of a
    // thousand attempts takes most of a minute): the 996th to 1000th failures retry, the 1001st
    // gives up.
    task->checkFailures = 995;
    task->execute();
    // A long timeout covers six full attempts of download plus check. The wait ends at the first
    // end signal.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() > 0, 60000);
    QVERIFY(task->subTasks.isEmpty());
    // Failures 996 to 1001 are six attempts. With an empty directory each one built three
    // sub-tasks (ini, signature, check), so 6 × 3 = 18 were watched.
    QCOMPARE(discarded.size(), 6 * 3);
    QTRY_VERIFY2(allDestroyed(discarded), "a discarded attempt is still there");

    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task->state, StateErrorCanceled);
    // The counter goes past the limit by one: the 1001st failure is counted and then stops the
    // retries.
    QCOMPARE(task->checkFailures, 1001);
    const QStringList log = SpyTexts::of(messages);
    // Failures 996 to 1000 each report a retry, five in all. The last message is the abort.
    QCOMPARE(log.count(QStringLiteral("Could not verify the product ini file. Retrying")), 5);
    QCOMPARE(log.last(), QStringLiteral("Could not verify the product ini file. Aborting"));
    // One ini and one signature request per attempt, six of each.
    QCOMPARE(m_bad->requestCount(iniPath), 6);
    QCOMPARE(m_bad->requestCount(sigPath), 6);
}

void tst_IniDownloadTaskSpecification::userCancelDuringFailingCheckEndsCancelled()
{
    m_pool->mirrors = {mirrorOn(*m_bad, QStringLiteral("bad"))};
    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    // The user cancels while the first check runs: its failure report is the last moment before
    // the retry would start.
    QList<QPointer<TaskSpecification>> discarded;
    connect(task, &TaskSpecification::message, task, [&](const QString& text) {
        if (!text.startsWith(QLatin1String("Signature check failed for")))
            return;
        watchSubTasks(task, discarded);
        // Cancelling inside the failure report runs before the task would start its retry.
        task->userCanceled();
    });
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    // No new attempt was made, and the discarded one is gone, its check's own end included.
    QVERIFY(task->subTasks.isEmpty());
    // Only the first attempt's three sub-tasks were snapshotted, since no retry began.
    QCOMPARE(discarded.size(), 3);
    QTRY_VERIFY2(allDestroyed(discarded), "the discarded attempt is still there");

    QCOMPARE(canceled.count(), 1);
    // A user cancel ends in StateUserCanceled, not the error state that a verification failure
    // leads to.
    QCOMPARE(task->state, StateUserCanceled);
    QCOMPARE(m_bad->requestCount(iniPath), 1);
}

void tst_IniDownloadTaskSpecification::transferErrorEndsInError()
{
    // A 404 on the only mirror's signature is a transfer failure, not a failed verification.
    m_good->setResponse(sigPath, Response::error(404));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy finished(task, &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task->state, StateErrorCanceled);
    // No verification failure is counted, because the check never ran on a complete pair.
    QCOMPARE(task->checkFailures, 0);
}

void tst_IniDownloadTaskSpecification::resetClearsFailureCount()
{
    // A trailing byte is enough to make this local ini fail against the genuine signature.
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini")), m_ini + "x"));
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini.sig")), m_sig));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};
    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    task->execute();
    // The first execution refetches the ini and finishes, with one verification failure counted.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->checkFailures, 1);

    // A new execution trusts the (now valid) local files again: no request.
    task->reset();
    // reset clears both the failure count and the previous attempt's sub-tasks.
    QCOMPARE(task->checkFailures, 0);
    QCOMPARE(task->subTasks.size(), 0);
    task->execute();
    // Both local files are present and now valid, so the new attempt builds only the check, as in
    // the "both present" row.
    QCOMPARE(task->subTasks.size(), 1);
    QTRY_COMPARE(finished.count(), 2);
    // The ini was requested only by the first execution.
    QCOMPARE(m_good->requestCount(iniPath), 1);
}

void tst_IniDownloadTaskSpecification::refusesAnotherRelease_data()
{
    QTest::addColumn<QByteArray>("head"); // above the first section of the ini that "other" serves
    QTest::addColumn<QString>("refusal"); // empty when that ini is accepted

    // Each refusal names the mirror and what the ini claims, in the form type then version. A
    // missing type shows as "(no type)" and a missing version as "(none)".
    const QString refusal = QStringLiteral("Product ini on mirror other is for %1, not Kelvaro3 version 7");
    // An ini with neither key is accepted, so inis without a release header still work.
    QTest::newRow("no name: accepted as ever") << QByteArray() << QString();
    QTest::newRow("this release") << QByteArray("type=Kelvaro3\nversion=7\n\n") << QString();
    QTest::newRow("older version") << QByteArray("type=Kelvaro3\nversion=6\n\n")
                                   << refusal.arg(QStringLiteral("Kelvaro3 version 6"));
    QTest::newRow("newer version") << QByteArray("type=Kelvaro3\nversion=8\n")
                                   << refusal.arg(QStringLiteral("Kelvaro3 version 8"));
    QTest::newRow("other client type") << QByteArray("type=Kelvaro3_x86\nversion=7\n")
                                       << refusal.arg(QStringLiteral("Kelvaro3_x86 version 7"));
    QTest::newRow("version only") << QByteArray("version=6\n")
                                  << refusal.arg(QStringLiteral("(no type) version 6"));
    QTest::newRow("type only") << QByteArray("type=Kelvaro3\n")
                               << refusal.arg(QStringLiteral("Kelvaro3 version (none)"));
    // The version is compared as given text. "7a" is refused and quoted back as it is.
    QTest::newRow("version not a number")
        << QByteArray("type=Kelvaro3\nversion=7a\n") << refusal.arg(QStringLiteral("Kelvaro3 version 7a"));
    // Keys under a [General] section are read like keys above the first section, so version 5 here
    // is refused.
    QTest::newRow("in a General section") << QByteArray("[General]\ntype=Kelvaro3\nversion=5\n")
                                          << refusal.arg(QStringLiteral("Kelvaro3 version 5"));
}

void tst_IniDownloadTaskSpecification::refusesAnotherRelease()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, refusal);

    // "other" serves a genuinely signed ini under version 7's path; the good mirror this release's.
    const QByteArray named = "type=Kelvaro3\nversion=7\n\n" + m_ini;
    m_good->setResponse(iniPath, Response::ok(named));
    m_good->setResponse(sigPath, Response::ok(signature(named)));
    // The other mirror's ini carries the row's header and is signed too. Only the type and version
    // can make it fail.
    const QByteArray otherIni = head + m_ini;
    TestHttpServer other;
    QVERIFY2(other.listen(), qPrintable(other.errorString()));
    other.setResponse(iniPath, Response::ok(otherIni));
    other.setResponse(sigPath, Response::ok(signature(otherIni)));
    // The default single draw of 0 picks "other", which is listed first. After a refusal drops it,
    // only "good" remains to be drawn.
    m_pool->mirrors = {mirrorOn(other, QStringLiteral("other")), mirrorOn(*m_good, QStringLiteral("good"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    const QStringList log = SpyTexts::of(messages);
    QVERIFY2(finished.count() == 1, qPrintable(log.join(QLatin1Char('\n'))));

    // An accepted ini is kept as the other mirror served it. Nothing is counted and no mirror is
    // dropped.
    if (refusal.isEmpty()) {
        QCOMPARE(task->checkFailures, 0);
        QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), otherIni);
        QCOMPARE(m_pool->mirrors.size(), 2);
        return;
    }
    // Refused like a bad signature, retried, and the mirror that served it is gone from the pool.
    const qsizetype refusedAt = log.indexOf(refusal);
    QVERIFY2(refusedAt >= 0, qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(log.at(refusedAt + 1), QStringLiteral("Could not verify the product ini file. Retrying"));
    QCOMPARE(task->checkFailures, 1);
    QCOMPARE(m_pool->mirrors.size(), 1);
    QCOMPARE(m_pool->mirrors.first().name, QStringLiteral("good"));
    // Each mirror was asked for the ini once: "other" on the first attempt, "good" on the retry.
    QCOMPARE(other.requestCount(iniPath), 1);
    QCOMPARE(m_good->requestCount(iniPath), 1);
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), named);
}

void tst_IniDownloadTaskSpecification::localIniOfAnotherReleaseIsFetchedAgain()
{
    // Left by an interrupted run of another version (or planted there): signed, but not this run's.
    const QByteArray older = "type=Kelvaro3\nversion=6\n" + m_ini;
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini")), older));
    QVERIFY(FileBytes::write(local(QStringLiteral("Kelvaro3.ini.sig")), signature(older)));
    m_pool->mirrors = {mirrorOn(*m_good, QStringLiteral("good"))};

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    const QStringList log = SpyTexts::of(messages);
    QVERIFY2(finished.count() == 1, qPrintable(log.join(QLatin1Char('\n'))));
    // A refused local ini is reported with its local path in place of a mirror name.
    QVERIFY2(log.contains(QStringLiteral("Product ini %1 is for Kelvaro3 version 6, not Kelvaro3 version 7")
                              .arg(local(QStringLiteral("Kelvaro3.ini")))),
             qPrintable(log.join(QLatin1Char('\n'))));
    // Refusing a local file takes no mirror out of the pool.
    QCOMPARE(m_pool->mirrors.size(), 1);
    // The local ini is replaced by this release's ini from the good mirror.
    QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), m_ini);
}

void tst_IniDownloadTaskSpecification::capsBodies_data()
{
    QTest::addColumn<QString>("path"); // the file that the "big" mirror serves in the row's way
    QTest::addColumn<Response>("response");
    QTest::addColumn<bool>("tooLarge");

    const qint64 iniCap = IniDownloadTaskSpecification::iniSizeLimit;
    const qint64 sigCap = IniDownloadTaskSpecification::sigSizeLimit;
    // These lines pin the two caps at 16 MiB for the ini and 64 KiB for the signature. The rows
    // below are built around these sizes.
    QCOMPARE(iniCap, qint64(16 * 1024 * 1024));
    QCOMPARE(sigCap, qint64(64 * 1024));
    const QByteArray iniAtCap = paddedTo(m_ini, iniCap);
    const QByteArray iniOverCap = paddedTo(m_ini, iniCap + 1);
    // Both signed: only the size can be against them.
    QTest::newRow("ini of exactly the cap") << iniPath << Response::ok(iniAtCap) << false;
    QTest::newRow("ini one byte over") << iniPath << Response::ok(iniOverCap) << true;
    // Without a Content-Length header the body is still refused. The cap is checked against the
    // bytes received, not just the announced length.
    QTest::newRow("ini one byte over, no length")
        << iniPath << Response::ok(iniOverCap).withoutContentLength() << true;
    // A body that never ends must be cut off by the cap rather than stall the task.
    QTest::newRow("ini without end") << iniPath << Response::endless() << true;
    // A signature exactly at the cap passes the size check. Its 's' bytes then fail verification,
    // which the last branch of capsBodies checks.
    QTest::newRow("signature of exactly the cap")
        << sigPath << Response::ok(QByteArray(int(sigCap), 's')) << false;
    QTest::newRow("signature one byte over")
        << sigPath << Response::ok(QByteArray(int(sigCap) + 1, 's')) << true;
    QTest::newRow("signature without end") << sigPath << Response::endless() << true;
}

void tst_IniDownloadTaskSpecification::capsBodies()
{
    QFETCH(QString, path);
    QFETCH(Response, response);
    QFETCH(bool, tooLarge);

    TestHttpServer big;
    QVERIFY2(big.listen(), qPrintable(big.errorString()));
    big.setResponse(iniPath, Response::ok(m_ini));
    big.setResponse(sigPath, Response::ok(m_sig));
    // Only the row's path is replaced. The other file of the pair keeps the genuine content set
    // just above.
    big.setResponse(path, response);
    // When an ini within the cap is served, it gets a matching signature, so only its size could
    // count against it.
    if (path == iniPath && !tooLarge)
        big.setResponse(sigPath, Response::ok(signature(response.body)));
    // The first draw picks "big" (listed first) for the ini, and the signature follows it there; the
    // later draws pick the good mirror.
    m_random = std::make_unique<ScriptedRandomGenerator>(QList<quint32> {0u, 1u});
    m_pool = std::make_unique<Mirrors>(nullptr, m_random.get());
    m_pool->mirrors = {mirrorOn(big, QStringLiteral("big")), mirrorOn(*m_good, QStringLiteral("good"))};
    // Five retries on "big" give the failing transfer room to be charged to it before the task
    // moves on to the good mirror.
    m_pool->mirrors.first().retries = 5;

    IniDownloadTaskSpecification* task = makeTask();
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    // A longer wait covers transfers of up to 16 MiB and bodies that never end.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 30000);
    const QStringList log = SpyTexts::of(messages);
    QVERIFY2(finished.count() == 1, qPrintable(log.join(QLatin1Char('\n'))));

    // The file name after the last '/': "/7/Kelvaro3.ini.sig" gives "Kelvaro3.ini.sig", as used in
    // the refusal text.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString refusal = QStringLiteral("file %1 is larger than expected on mirror big").arg(name);
    QCOMPARE(log.contains(refusal), tooLarge);
    if (tooLarge) {
        // A failed attempt charged to the mirror; the file came from the good one.
        QVERIFY(m_pool->mirrors.first().errors >= 1);
        // The good mirror supplied the refused file exactly once.
        QCOMPARE(m_good->requestCount(path), 1);
        QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini"))), m_ini);
        QCOMPARE(FileBytes::read(local(QStringLiteral("Kelvaro3.ini.sig"))), m_sig);
    } else if (path == iniPath) {
        // Accepted whole and verified.
        QCOMPARE(task->checkFailures, 0);
        // The stored ini is exactly iniSizeLimit bytes, so the limit is inclusive.
        QCOMPARE(QFileInfo(local(QStringLiteral("Kelvaro3.ini"))).size(),
                 IniDownloadTaskSpecification::iniSizeLimit);
    } else {
        // Accepted whole, then refused by the signature check, not by its size.
        QCOMPARE(m_pool->mirrors.first().errors, 0);
        QVERIFY(log.contains(QStringLiteral("Downloading Kelvaro3.ini.sig finished")));
        QCOMPARE(task->checkFailures, 1);
    }
}

// Runs the tests with a non-GUI application and its event loop, which the QTRY waits and the
// servers rely on.
QTEST_GUILESS_MAIN(tst_IniDownloadTaskSpecification)
#include "tst_inidownloadtaskspecification.moc"
