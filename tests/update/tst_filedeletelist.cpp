/*
 * Tests FileDeleteListTaskSpecification, which removes listed paths from an installation after an
 * InstallationSyncTaskSpecification sub-task has flushed that installation to disk. Each test
 * fills a ScratchInstallation, hands the task a list of relative paths and calls execute(), then
 * waits on its signals with QTRY because the work ends later in the event loop. The two sub-tasks,
 * flush first and deletion second, exist once execute() returns, so tests connect to them to
 * cancel or record state at chosen moments. Results are checked through TreeSnapshot, the reported
 * progress and messages, and the final task state.
 */
#include "Configuration.h"
#include "FileDeleteListTaskSpecification.h"
#include "InstallationSyncTaskSpecification.h"
#include "ScratchInstallation.h"
#include "TreeSnapshot.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

class tst_FileDeleteList : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deletesWhatExistsAndSkipsTheRest_data();
    void deletesWhatExistsAndSkipsTheRest();
    void userCancelLeavesTheRest_data();
    void userCancelLeavesTheRest();
    void installationIsOnDiskBeforeTheFirstDeletion();
    void failedFlushDeletesNothing();
};

void tst_FileDeleteList::deletesWhatExistsAndSkipsTheRest_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("deletes");
    QTest::addColumn<QStringList>("remaining");

    // An empty list deletes nothing yet still finishes, with its single start message.
    QTest::newRow("empty list") << QStringList {"keep.txt"} << QStringList {} << QStringList {"keep.txt"};
    // A listed path that does not exist, even inside a missing folder, is skipped without failing
    // the task.
    QTest::newRow("missing file and an old copy")
        << QStringList {"_old_x", "x"} << QStringList {"gone/missing.txt", "_old_x"} << QStringList {"x"};
    // Folders that held deleted files stay, even when emptied, as plugins does here.
    QTest::newRow("nested paths, folders stay")
        << QStringList {"lib/_old_liba.so", "lib/liba.so", "plugins/old.so"}
        << QStringList {"plugins/old.so", "lib/_old_liba.so"}
        << QStringList {"lib", "lib/liba.so", "plugins"};
    // A folder is not a file: it is passed over, never removed with its content.
    QTest::newRow("folder named in the list")
        << QStringList {"data/inner.txt"} << QStringList {"data"} << QStringList {"data", "data/inner.txt"};
    // The second deletion of a finds nothing and is skipped like any other missing path.
    QTest::newRow("same entry twice")
        << QStringList {"a", "b"} << QStringList {"a", "a"} << QStringList {"b"};
}

void tst_FileDeleteList::deletesWhatExistsAndSkipsTheRest()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, deletes);
    QFETCH(QStringList, remaining);

    ScratchInstallation install;
    QVERIFY2(install.isValid(), qPrintable(install.errorString()));
    for (const QString& file : present)
        QVERIFY(install.writeFile(file).isEmpty());

    // The task takes the list by pointer, so this local copy has to live until the task has
    // finished.
    QList<QString> list = deletes;
    FileDeleteListTaskSpecification task(&list, nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_COMPARE(finished.count(), 1);

    // Once finished, progress equals the weight given to the constructor, 0.05 here.
    QCOMPARE(task.progress, 0.05);
    // Only the start message: skipped paths and folders produce no message of their own.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Starting deleting files"));
    // paths() lists folders too, which is how the rows show that emptied folders remain.
    QCOMPARE(TreeSnapshot::of(install.path()).paths(), remaining);
}

void tst_FileDeleteList::userCancelLeavesTheRest_data()
{
    QTest::addColumn<bool>("beforeDeleting"); // true: while the installation is flushed

    QTest::newRow("while flushing: nothing is deleted") << true;
    QTest::newRow("while deleting: the files not yet reached stay") << false;
}

void tst_FileDeleteList::userCancelLeavesTheRest()
{
    QFETCH(bool, beforeDeleting);

    ScratchInstallation install;
    QVERIFY2(install.isValid(), qPrintable(install.errorString()));
    // Enough files that the deleters are still at work when the request arrives with the first
    // progress report.
    const int count = beforeDeleting ? 4 : 5000;
    QStringList files;
    for (int i = 0; i < count; ++i) {
        files << QStringLiteral("f%1").arg(i);
        QVERIFY(install.writeFile(files.last()).isEmpty());
    }

    QList<QString> list = files;
    FileDeleteListTaskSpecification task(&list, nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // Both sub-tasks exist once execute() returns; connecting now still catches their signals,
    // which arrive inside QTRY_COMPARE's event loop.
    QCOMPARE(task.subTasks.size(), 2);
    if (beforeDeleting) {
        // Cancels the moment the flush ends, before the deleting sub-task takes any file, so all
        // four files must remain.
        connect(task.subTasks.at(0), &TaskSpecification::finished, &task, [&task] { task.userCanceled(); });
    } else {
        // Cancels on the first non-zero progress report; isUserCanceled keeps later reports from
        // canceling a second time.
        connect(task.subTasks.at(1), &TaskSpecification::updateProgress, &task, [&task](qreal fraction) {
            if (fraction > 0.0 && !task.isUserCanceled)
                task.userCanceled();
        });
    }
    QTRY_COMPARE(canceled.count(), 1);

    QCOMPARE(task.state, StateUserCanceled);
    const int remaining = int(TreeSnapshot::of(install.path()).paths().size());
    if (beforeDeleting) {
        QCOMPARE(remaining, count);
    } else {
        // Strictly between: some files were deleted before the cancel and the rest were left in
        // place.
        QVERIFY2(remaining > 0 && remaining < count,
                 qPrintable(QStringLiteral("%1 of %2 files remain").arg(remaining).arg(count)));
    }
}

void tst_FileDeleteList::installationIsOnDiskBeforeTheFirstDeletion()
{
    ScratchInstallation install;
    QVERIFY2(install.isValid(), qPrintable(install.errorString()));
    QVERIFY(install.writeFile(QStringLiteral("lib/_old_a.so")).isEmpty());
    QVERIFY(install.writeFile(QStringLiteral("lib/a.so")).isEmpty());

    QList<QString> list {QStringLiteral("lib/_old_a.so")};
    FileDeleteListTaskSpecification task(&list, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QCOMPARE(task.subTasks.size(), 2);
    // The first sub-task must be the flush, pointed at the installation root.
    auto* sync = qobject_cast<InstallationSyncTaskSpecification*>(task.subTasks.at(0));
    QVERIFY2(sync, "the first sub-task does not flush the installation");
    QCOMPARE(sync->root, install.path());
    // The old copy is still there for as long as the flush runs.
    TaskState syncStateAtDeletion = StateIdle;
    bool oldCopyThereAfterSync = false;
    // Records whether the old copy still exists when the flush ends, which shows no deletion ran
    // during it.
    connect(sync, &TaskSpecification::finished, &task, [&] {
        oldCopyThereAfterSync = QFileInfo::exists(install.filePath(QStringLiteral("lib/_old_a.so")));
    });
    // Records the flush's state when deletion ends; StateFinished there means deletion waited for
    // the flush.
    connect(task.subTasks.at(1), &TaskSpecification::finished, &task,
            [&] { syncStateAtDeletion = sync->state; });
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(oldCopyThereAfterSync);
    QCOMPARE(syncStateAtDeletion, StateFinished);
    QCOMPARE(TreeSnapshot::of(install.path()).paths(), (QStringList {"lib", "lib/a.so"}));
}

void tst_FileDeleteList::failedFlushDeletesNothing()
{
    ScratchInstallation install;
    QVERIFY2(install.isValid(), qPrintable(install.errorString()));
    // The installation folder cannot be opened to be flushed: its files may not be on disk.
    const QString missing = install.filePath(QStringLiteral("gone"));
    // The flush opens the folder the configuration names as application root, so pointing that at
    // a path that does not exist makes it fail.
    Configuration::setAppRootPathOverride(missing);
    QList<QString> list {QStringLiteral("_old_x")};
    FileDeleteListTaskSpecification task(&list, nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_COMPARE(canceled.count(), 1);
    // Points the override back at the scratch installation for whatever runs after this test.
    Configuration::setAppRootPathOverride(install.path());

    QCOMPARE(task.state, StateErrorCanceled);
    // First the start message, then the flush error naming the folder it could not open.
    QVERIFY2(messages.count() == 2
                 && messages.at(1).at(0).toString().startsWith(
                     QStringLiteral("Could not open %1 to flush it to disk: ").arg(missing)),
             qPrintable(messages.count() > 1 ? messages.at(1).at(0).toString() : QString()));
    // The deletion never started.
    QCOMPARE(task.subTasks.size(), 2);
    // The deleting sub-task was created but stayed idle, so no file was touched.
    QCOMPARE(task.subTasks.at(1)->state, StateIdle);
}

QTEST_GUILESS_MAIN(tst_FileDeleteList)
#include "tst_filedeletelist.moc"
