/*
 * Runs MainTaskSpecification on a scratch installation where the product ini cannot be fetched,
 * either from a local HTTP server or because no mirror exists. It checks that the task emits a
 * single cancel and that no later stage starts. It also checks that the plan stays empty and that
 * the installed tree is byte for byte as before. A second test fills the three plan lists by hand
 * and checks that reset() empties them, returns to StateIdle and reports progress once.
 */
#include "Configuration.h"
#include "CryptoHelper.h"
#include "FileBytes.h"
#include "MainTaskSpecification.h"
#include "MirrorNetworkAccessManager.h"
#include "Mirrors.h"
#include "ScratchInstallation.h"
#include "TestHttpServer.h"
#include "TreeSnapshot.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class tst_MainTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void failedProductIniEndsTheRunAfterTheFirstStage_data();
    void failedProductIniEndsTheRunAfterTheFirstStage();
    void resetEmptiesThePlan();
};

void tst_MainTask::initTestCase()
{
    // Runs once for the whole test object, before any test function builds a task.
    crypt_init();
}

void tst_MainTask::failedProductIniEndsTheRunAfterTheFirstStage_data()
{
    QTest::addColumn<QString>("mirror");
    // The "404" row writes a one-entry mirror list that points at the local server. The "none" row
    // leaves Mirrors without any list.
    QTest::newRow("mirror without the release") << "404";
    QTest::newRow("no mirror at all") << "none";
}

void tst_MainTask::failedProductIniEndsTheRunAfterTheFirstStage()
{
    QFETCH(QString, mirror);

    ScratchInstallation install;
    QTemporaryDir temp;
    QVERIFY2(install.isValid() && temp.isValid(), "no scratch folders");
    QVERIFY(install.writeFile(QStringLiteral("kv3client_linux_amd64"), "installed").isEmpty());
    // Taken before the task exists, so the final comparison shows that the failed run wrote,
    // removed and changed nothing in the installation.
    const TreeSnapshot before = TreeSnapshot::of(install.path());

    TestHttpServer server;
    QVERIFY(server.listen());
    Configuration configuration;
    configuration.clientType = QStringLiteral("kv3client_linux_amd64");
    configuration.tempDir = temp.path();
    Mirrors mirrors(nullptr);
    if (mirror == QLatin1String("404")) {
        const QString ini = temp.filePath(QStringLiteral("mirrors.ini"));
        // A list of size 1 whose single entry, m, has its own section carrying the server's base
        // URL.
        QVERIFY(FileBytes::write(
            ini, "[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=" + server.baseUrl().toUtf8() + "\n"));
        QVERIFY(mirrors.initDefault(ini, 7));
    }
    MirrorNetworkAccessManager manager;

    MainTaskSpecification task(&manager, &mirrors, &configuration, nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // Read right after execute() returns, without waiting, so this message is emitted while
    // execute() itself runs.
    QCOMPARE(messages.value(0).value(0).toString(), QStringLiteral("Starting update process"));

    // The stages, in order, with their shares of the run.
    QStringList stages;
    // Each stage is written as its class name and its share, so order, type and weighting compare
    // in one line.
    for (TaskSpecification* stage : std::as_const(task.subTasks))
        stages << QStringLiteral("%1 %2")
                      .arg(QString::fromLatin1(stage->metaObject()->className()))
                      .arg(stage->parentProgressRange);
    // The shares add up to 1.0 (0.1 + 0.02 + 0.03 + 0.4 + 0.4 + 0.05), so the stages together
    // cover the task's whole progress range.
    QCOMPARE(stages,
             (QStringList {"IniDownloadTaskSpecification 0.1", "PatchListTaskSpecification 0.02",
                           "MakeDownloadReplaceListTaskSpecification 0.03",
                           "DownloadFileListTaskSpecification 0.4", "FileReplaceListTaskSpecification 0.4",
                           "FileDeleteListTaskSpecification 0.05"}));

    // Waits up to 30 seconds for the cancel, since the ini download ends asynchronously.
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 30000);
    QCOMPARE(task.state, StateErrorCanceled);
    QCOMPARE(task.subTasks.at(0)->state, StateErrorCanceled);
    // Stages 2 to 6 must still be StateIdle. Planning, downloading, replacing and deleting must
    // never start without a product ini.
    for (int i = 1; i < task.subTasks.size(); ++i)
        QVERIFY2(task.subTasks.at(i)->state == StateIdle,
                 qPrintable(QStringLiteral("stage %1 was started").arg(i + 1)));
    // No stage may have queued work, so nothing is left for a later run to pick up by mistake.
    QVERIFY(task.fileSpecifications.downloads.isEmpty());
    QVERIFY(task.fileSpecifications.replaces.isEmpty());
    QVERIFY(task.fileSpecifications.deletes.isEmpty());
    QVERIFY2(TreeSnapshot::of(install.path()) == before, "a failed product ini changed the installation");
}

void tst_MainTask::resetEmptiesThePlan()
{
    Configuration configuration;
    Mirrors mirrors(nullptr);
    MirrorNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &mirrors, &configuration, nullptr, 1.0);
    // One entry in each list, so the test can see that all three are cleared and not just one of
    // them.
    task.fileSpecifications.downloads.append(FileDownloadSpecification());
    task.fileSpecifications.replaces.append(FileReplaceSpecification());
    task.fileSpecifications.deletes.append(QStringLiteral("gone.txt"));
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);

    // Exactly one updateProgress is expected from reset(). A second emission or none at all fails
    // the count.
    task.reset();
    QVERIFY(task.fileSpecifications.downloads.isEmpty());
    QVERIFY(task.fileSpecifications.replaces.isEmpty());
    QVERIFY(task.fileSpecifications.deletes.isEmpty());
    QCOMPARE(task.state, StateIdle);
    QCOMPARE(progress.count(), 1);
}

QTEST_GUILESS_MAIN(tst_MainTask)
#include "tst_maintask.moc"
