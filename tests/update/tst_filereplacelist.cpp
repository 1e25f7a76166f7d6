/*
 * Tests FileReplaceListTaskSpecification, which turns a list of FileReplaceSpecification entries
 * into folder-creation and file-replacement sub-tasks, runs them and journals each step in its
 * rollback list. Bench prepares a scratch installation holding three files, plus a temporary
 * folder of downloads named in a Configuration; HeldDownload turns one packed download into a
 * FIFO, so its file task stays running until the test opens the gate. The tests check the order
 * and progress weights of the planned sub-tasks, and that a failure or a user cancel starts no new
 * file task and rolls the tree back to its earlier snapshot. They also check the journal's order,
 * that reset() undoes a finished run, and that two entries naming one installed file are refused.
 */
#include "../tasks/ImmutablePath.h"
#include "Configuration.h"
#include "DirCreateTaskSpecification.h"
#include "FileBytes.h"
#include "FileReplaceListTaskSpecification.h"
#include "FileReplaceTaskSpecification.h"
#include "GzipBytes.h"
#include "ScratchInstallation.h"
#include "TaskRun.h"
#include "TreeSnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A download that is a FIFO: unpacking it waits in its first read until open() passes the gzip
// data through and closes the pipe. The writing end is held from the start, so the reader's open()
// does not wait, and what is written stays in the pipe until the reader has taken it.
class HeldDownload
{
public:
    // Opens the gate if the test has not, so an unpack still blocked in its first read is let go,
    // then removes the FIFO.
    ~HeldDownload()
    {
        open();
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    // The unpacked bytes: both the gzip data in hold() and the MD5 in Bench::planHeld come from
    // here, so the unpack checks out.
    static QByteArray content(const QString& relative) { return "new " + relative.toUtf8(); }
    bool hold(const QString& path, const QString& relative)
    {
        m_data = GzipBytes::pack(content(relative));
        const QByteArray native = QFile::encodeName(path);
        // Fails with nothing held when packing yields nothing, the data would not fit the single
        // write in open(), or the FIFO cannot be made, for example because the path exists.
        if (m_data.isEmpty() || m_data.size() > 4096 || ::mkfifo(native.constData(), 0600) != 0)
            return false;
        m_path = path;
        // O_RDWR lets this open return at once with no reader yet, where a write-only open of a
        // FIFO would block.
        m_fd = ::open(native.constData(), O_RDWR | O_CLOEXEC);
        return m_fd >= 0;
    }
    // Lets the unpack go on: the data (a pipe takes 4 KiB at once), and once the reader has taken
    // all of it, the end of the stream.
    void open()
    {
        // Nothing held, or already opened: a second call, as the destructor makes after a test's
        // own call, does nothing.
        if (m_fd < 0)
            return;
        // The wait for the reader to drain the pipe runs only after a full write; a short write
        // closes at once. Closing the only writer then gives the reader end of file.
        if (::write(m_fd, m_data.constData(), size_t(m_data.size())) == m_data.size()
            && !QTest::qWaitFor([this] { return unread() == 0; }, 5000))
            qWarning("the held download was never read");
        ::close(m_fd);
        m_fd = -1;
    }

private:
    // Bytes in the pipe not yet read, by FIONREAD; -1 if the ioctl fails, which never equals 0, so
    // open() then waits the full 5 s and warns.
    int unread() const
    {
        int bytes = 0;
        return ::ioctl(m_fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    }

    QString m_path;
    QByteArray m_data;
    int m_fd = -1;
};

// An installation with some files already in place, and a temporary directory with downloads.
struct Bench
{
    Bench()
    {
        // Downloads are looked up in the configured temporary folder under each entry's fileName,
        // which is where plan() and planHeld() put them.
        configuration.tempDir = temp.path();
        // Three files are installed up front, so entries for them replace a file and others create
        // one; ok holds only if every write reports no error.
        ok = install.writeFile(QStringLiteral("kv3client_linux_amd64"), "old client").isEmpty()
            && install.writeFile(QStringLiteral("lib/libvoice.so"), "old voice").isEmpty()
            && install.writeFile(QStringLiteral("readme.txt"), "old readme").isEmpty();
    }
    bool isValid() const { return ok && install.isValid() && temp.isValid(); }
    QString installed(const QString& relative) const { return install.filePath(relative); }
    // Plans `relative`, with a download unless `withDownload` is false (then its copy fails).
    bool plan(const QString& relative, bool withDownload = true, const QByteArray& data = QByteArray())
    {
        FileReplaceSpecification spec;
        spec.section = QStringLiteral("client");
        spec.fileName = relative;
        replaces.append(spec);
        const QString path = temp.filePath(relative);
        // Without a download only the entry is added and true returned; the default bytes are "new
        // <relative>", which the tests compare installed files with.
        return !withDownload
            || (QDir().mkpath(QFileInfo(path).path())
                && FileBytes::write(path, data.isEmpty() ? "new " + relative.toUtf8() : data));
    }
    // Plans `relative` as a packed download whose data arrives only when the returned gate is
    // opened: its file task is still running until then, however fast the others are.
    bool planHeld(const QString& relative, HeldDownload& gate)
    {
        FileReplaceSpecification entry;
        entry.section = QStringLiteral("client");
        // A packed entry: the .gz download is unpacked onto unzipFileName, and unzipMd5 is the hex
        // MD5 of the unpacked bytes.
        entry.fileName = relative + QStringLiteral(".gz");
        entry.unzipFileName = relative;
        entry.unzipMd5 = QString::fromLatin1(
            QCryptographicHash::hash(HeldDownload::content(relative), QCryptographicHash::Md5).toHex());
        replaces.append(entry);
        const QString path = temp.filePath(entry.fileName);
        // The download path becomes the FIFO, so this entry's unpack blocks until gate.open().
        return QDir().mkpath(QFileInfo(path).path()) && gate.hold(path, relative);
    }
    TreeSnapshot snapshot() const { return TreeSnapshot::of(install.path()); }

    ScratchInstallation install;
    QTemporaryDir temp;
    Configuration configuration;
    QList<FileReplaceSpecification> replaces;
    QList<QString> deletes;
    bool ok = false;
};

// One "<kind> <name> <weight>" part per sub-task in list order, folders relative to root and
// weights to four decimals; a sub-task of another type shows with an empty kind.
QString describeSubTasks(const ComposedTaskSpecification& task, const QString& root)
{
    QStringList parts;
    for (TaskSpecification* sub : task.subTasks) {
        QString what;
        if (auto* dir = qobject_cast<DirCreateTaskSpecification*>(sub))
            what = QStringLiteral("dir ") + QDir(root).relativeFilePath(dir->path);
        else if (auto* file = qobject_cast<FileReplaceTaskSpecification*>(sub))
            what = QStringLiteral("file ") + file->spec.fileName;
        parts << QStringLiteral("%1 %2").arg(what, QString::number(sub->parentProgressRange, 'f', 4));
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

class tst_FileReplaceList : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptyListFinishesAtOnce();
    void directoriesFirstInSortedOrder_data();
    void directoriesFirstInSortedOrder();
    void failureStopsAndUndoesEverything_data();
    void failureStopsAndUndoesEverything();
    void journalHoldsCompletedFilesInOrderOfCompletion();
    void immutableTargetFolderLeavesInstallationAsItWas();
    void userCancelUndoesEverything();
    void resetUndoesACompletedInstallation();
    void oneInstalledNameTwiceIsRefused_data();
    void oneInstalledNameTwiceIsRefused();
};

void tst_FileReplaceList::emptyListFinishesAtOnce()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          0.4);
    TaskRun run(&task);
    task.execute();
    // No QTRY: with nothing to plan the list emits finished inside execute() itself, without any
    // sub-task.
    QCOMPARE(run.finished.count(), 1);
    QVERIFY(task.subTasks.isEmpty());
    // Progress goes straight to the full weight given, 0.4.
    QCOMPARE(task.progress, 0.4);
    QCOMPARE(run.messageTexts(), QStringList {"Starting file updates"});
}

void tst_FileReplaceList::directoriesFirstInSortedOrder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("expectedSubTasks");

    // No folder is missing, so the four files share the whole range: 1.0 / 4 = 0.2500 each.
    QTest::newRow("all folders exist")
        << QStringList {"readme.txt", "lib/libvoice.so", "kv3client_linux_amd64", "lib/libnew.so"}
        << "file readme.txt 0.2500, file lib/libvoice.so 0.2500, file kv3client_linux_amd64 0.2500, "
           "file lib/libnew.so 0.2500";
    // Planned folders share 0.1 of the range and files the other 0.9: two folders at 0.05, three
    // files at 0.3, folders first.
    QTest::newRow("nested new folders")
        << QStringList {"plugins/codecs/a.so", "plugins/codecs/b.so", "plugins/c.so"}
        << "dir plugins 0.0500, dir plugins/codecs 0.0500, file plugins/codecs/a.so 0.3000, "
           "file plugins/codecs/b.so 0.3000, file plugins/c.so 0.3000";
    // Only the folder that holds a file is planned; its missing ancestors come with it.
    QTest::newRow("deep folder alone")
        << QStringList {"a/b/c/deep.txt", "readme.txt"}
        << "dir a/b/c 0.1000, file a/b/c/deep.txt 0.4500, file readme.txt 0.4500";
    // Folders sort by code point, so B comes before a and b, while files keep the list's order;
    // 0.1 / 3 prints as 0.0333.
    QTest::newRow("sorted with case")
        << QStringList {"b/x", "B/y", "a/z"}
        << "dir B 0.0333, dir a 0.0333, dir b 0.0333, file b/x 0.3000, file B/y 0.3000, file a/z 0.3000";
}

void tst_FileReplaceList::directoriesFirstInSortedOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QString, expectedSubTasks);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    for (const QString& file : files)
        QVERIFY(bench.plan(file));

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    // The plan is checked at once after execute(), before the run ends.
    QCOMPARE(describeSubTasks(task, bench.install.path()), expectedSubTasks);
    QTRY_VERIFY2(run.ended(), "the list did not end");
    QVERIFY2(run.finished.count() == 1, qPrintable(run.log()));
    // Every file, including those in newly made folders, now holds its download's bytes.
    for (const QString& file : files)
        QCOMPARE(FileBytes::read(bench.installed(file)), "new " + file.toUtf8());
}

void tst_FileReplaceList::failureStopsAndUndoesEverything_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("failing");
    QTest::addColumn<int>("held"); // still unpacking when `failing` fails; -1: none
    QTest::addColumn<QStringList>("neverStarted");

    // Two run at once: when the second fails, the first is still running; the third never starts.
    QTest::newRow("second of three") << QStringList {"plugins/big.so", "plugins/broken.so", "readme.txt"} << 1
                                     << 0 << QStringList {"readme.txt"};
    // The failing file comes last and nothing is held, so no file is required to stay unstarted.
    QTest::newRow("last of four") << QStringList {"lib/libvoice.so", "new/one.txt", "kv3client_linux_amd64",
                                                  "new/sub/two.txt"}
                                  << 3 << -1 << QStringList {};
    // The held one replaces an installed file: its new version waits under the old-copy name.
    QTest::newRow("first of four") << QStringList {"new/one.txt", "lib/libvoice.so", "kv3client_linux_amd64",
                                                   "readme.txt"}
                                   << 0 << 1 << QStringList {"kv3client_linux_amd64", "readme.txt"};
}

void tst_FileReplaceList::failureStopsAndUndoesEverything()
{
    QFETCH(QStringList, files);
    QFETCH(int, failing);
    QFETCH(int, held);
    QFETCH(QStringList, neverStarted);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    HeldDownload gate;
    // The held entry gets the FIFO, the failing one no download, the rest ordinary downloads.
    for (int i = 0; i < files.size(); ++i)
        QVERIFY(i == held ? bench.planHeld(files.at(i), gate) : bench.plan(files.at(i), i != failing));
    // Taken before execute(): after the rollback the tree must match it exactly.
    const TreeSnapshot before = bench.snapshot();

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    // Counts only file sub-tasks, so index i is the task for files.at(i) as long as file tasks
    // follow the plan's order; yields null past the last one.
    auto fileTask = [&task](int index) {
        const QList<TaskSpecification*> subTasks = task.subTasks;
        int seen = 0;
        for (TaskSpecification* sub : subTasks) {
            if (auto* file = qobject_cast<FileReplaceTaskSpecification*>(sub); file && seen++ == index)
                return file;
        }
        return static_cast<FileReplaceTaskSpecification*>(nullptr);
    };
    // A file listed in neverStarted must still have an idle task.
    auto checkNeverStarted = [&] {
        for (int i = 0; i < files.size(); ++i) {
            if (neverStarted.contains(files.at(i)) && fileTask(i)->state != StateIdle)
                return false;
        }
        return true;
    };
    if (held >= 0) {
        // Waits for the failing task to end in error while the held one is blocked on its FIFO;
        // the list must not end before every running file task has.
        QTRY_VERIFY2(fileTask(failing)->state == StateErrorCanceled, qPrintable(run.log()));
        QVERIFY2(!run.ended(), "the list ended while a file task was still running");
        QCOMPARE(fileTask(held)->state, StateRunning);
        QVERIFY2(checkNeverStarted(), "a file task started after another had failed");
        // Only now can the held task read its download and finish.
        gate.open();
    }
    QTRY_VERIFY2(run.ended(), "the list did not end");

    QCOMPARE(task.state, StateErrorCanceled);
    QVERIFY2(run.messageTexts().contains(QStringLiteral("rolling back file updates")), qPrintable(run.log()));
    for (const QString& warning : run.messageTexts())
        QVERIFY2(!warning.startsWith(QLatin1String("warning")), qPrintable(run.log()));
    // The held task still ends in StateFinished, and its replacement is undone along with the
    // rest.
    if (held >= 0)
        QCOMPARE(fileTask(held)->state, StateFinished);
    QVERIFY2(checkNeverStarted(), "a file task started after another had failed");
    const TreeSnapshot after = bench.snapshot();
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    QVERIFY2(task.rollbackList.entries.isEmpty(), "the journal was not undone");
}

void tst_FileReplaceList::journalHoldsCompletedFilesInOrderOfCompletion()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    // missing.txt has no download, so its failure triggers the rollback after the other four
    // complete.
    const QStringList files {"new/a.txt", "lib/libvoice.so", "new/b.txt", "readme.txt", "missing.txt"};
    for (const QString& file : files)
        QVERIFY(bench.plan(file, file != QLatin1String("missing.txt")));

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    QStringList completed;
    QStringList journalAtRollback;
    // Captures the journal as it stands when the rollback is announced, before anything is undone,
    // as operation number and path relative to the installation.
    connect(&task, &TaskSpecification::message, this, [&](const QString& text) {
        if (text != QLatin1String("rolling back file updates"))
            return;
        const QDir root(bench.install.path());
        for (const RollbackData& entry : std::as_const(task.rollbackList.entries))
            journalAtRollback
                << QStringLiteral("%1 %2").arg(int(entry.operation)).arg(root.relativeFilePath(entry.path));
    });
    task.execute();
    // Connected after execute(): no file task may finish inside it, or completed would miss a
    // file.
    for (TaskSpecification* sub : std::as_const(task.subTasks)) {
        if (auto* file = qobject_cast<FileReplaceTaskSpecification*>(sub))
            connect(file, &TaskSpecification::finished, this,
                    [&completed, file] { completed << file->spec.fileName; });
    }
    QTRY_VERIFY2(run.ended(), "the list did not end");
    QCOMPARE(task.state, StateErrorCanceled);

    // The created folder, then every completed file's steps in the order the files completed: the
    // rollback, which undoes newest first, thus puts back files in reverse order of completion.
    const QStringList installedBefore {"lib/libvoice.so", "readme.txt"};
    // Both new files share the folder new, so a single folder creation leads the journal.
    QStringList expected {QStringLiteral("2 new")};
    // Only completed files appear; missing.txt adds nothing.
    for (const QString& file : std::as_const(completed)) {
        // A spec with just fileName set is enough here to get the old-copy name the task uses.
        FileReplaceSpecification spec;
        spec.fileName = file;
        // Every new version is created under the old-copy name, then exchanged with the installed
        // file, or renamed into place when there is none.
        expected << QStringLiteral("1 ") + spec.oldDestFileName()
                 << (installedBefore.contains(file) ? QStringLiteral("3 ") : QStringLiteral("0 ")) + file;
    }
    // Every file but missing.txt completed before the rollback.
    QCOMPARE(completed.size(), 4);
    QCOMPARE(journalAtRollback, expected);
}

void tst_FileReplaceList::immutableTargetFolderLeavesInstallationAsItWas()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    for (const char* file : {"new/one.txt", "readme.txt", "lib/libvoice.so", "kv3client_linux_amd64"})
        QVERIFY(bench.plan(QString::fromLatin1(file)));
    const TreeSnapshot before = bench.snapshot();

    // Marks lib immutable, so nothing can be created in it.
    ImmutablePath frozen(bench.installed(QStringLiteral("lib")));
    if (!frozen.isActive())
        QSKIP("chattr +i is not available on this file system");
    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the list did not end");

    QCOMPARE(task.state, StateErrorCanceled);
    // The first step for lib/libvoice.so, copying its download to lib/_old_libvoice.so, is what
    // fails.
    const QString copy = QStringLiteral("Could not copy '%1' to '%2'")
                             .arg(bench.temp.filePath(QStringLiteral("lib/libvoice.so")),
                                  bench.installed(QStringLiteral("lib/_old_libvoice.so")));
    QVERIFY2(run.messageTexts().contains(copy), qPrintable(run.log()));
    const TreeSnapshot after = bench.snapshot();
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    QVERIFY2(after.pathsWithNamePrefix(QStringLiteral("_old_")).isEmpty(), "old copies were left behind");
}

void tst_FileReplaceList::userCancelUndoesEverything()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    for (const char* file : {"new/one.txt", "readme.txt", "lib/libvoice.so", "kv3client_linux_amd64"})
        QVERIFY(bench.plan(QString::fromLatin1(file)));
    const TreeSnapshot before = bench.snapshot();

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    // The first file task to finish triggers the cancel: it is complete, another may be running.
    for (TaskSpecification* sub : std::as_const(task.subTasks)) {
        if (qobject_cast<FileReplaceTaskSpecification*>(sub))
            connect(sub, &TaskSpecification::finished, &task, [&task] {
                if (!task.isUserCanceled)
                    task.userCanceled();
            });
    }
    QTRY_VERIFY2(run.ended(), "the list did not end");

    QCOMPARE(task.state, StateUserCanceled);
    QVERIFY2(run.messageTexts().contains(QStringLiteral("rolling back file updates")), qPrintable(run.log()));
    // The last file task never started once the cancel came.
    QCOMPARE(task.subTasks.constLast()->state, StateIdle);
    const TreeSnapshot after = bench.snapshot();
    // The cancel undoes the finished files too, not just stops the rest.
    QVERIFY2(after == before, qPrintable(before.differences(after)));
}

void tst_FileReplaceList::resetUndoesACompletedInstallation()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    for (const char* file : {"new/deeper/one.txt", "readme.txt", "lib/libvoice.so"})
        QVERIFY(bench.plan(QString::fromLatin1(file)));
    const TreeSnapshot before = bench.snapshot();

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the list did not end");
    QCOMPARE(task.state, StateFinished);
    QList<QString> queued = bench.deletes;
    std::sort(queued.begin(), queued.end());
    QCOMPARE(queued, (QList<QString> {"_old_readme.txt", "lib/_old_libvoice.so"}));

    // reset() after success still reverses the journal, folders new and new/deeper included.
    task.reset();
    const TreeSnapshot after = bench.snapshot();
    QVERIFY2(after == before, qPrintable(before.differences(after)));
}

void tst_FileReplaceList::oneInstalledNameTwiceIsRefused_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second"); // "<download> > <installed name>" for a packed entry
    QTest::addColumn<QString>("installed");

    QTest::newRow("same file twice") << "readme.txt"
                                     << "readme.txt"
                                     << "readme.txt";
    QTest::newRow("plain, then packed onto the same name") << "readme.txt"
                                                           << "readme.txt.gz > readme.txt"
                                                           << "readme.txt";
    QTest::newRow("new file, plain and packed") << "new/tool"
                                                << "new/tool.gz > new/tool"
                                                << "new/tool";
    // The doubled slash names the same installed file, so names are compared as paths, not as
    // text.
    QTest::newRow("one name spelled two ways") << "lib/libvoice.so"
                                               << "lib//libvoice.so"
                                               << "lib/libvoice.so";
}

void tst_FileReplaceList::oneInstalledNameTwiceIsRefused()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, installed);

    // The second task for a name starts once the first has replaced it, while a large file still
    // runs beside it: it takes the first one's old copy, which is the installed file, for a stale
    // one and deletes it. When a later file then fails, nothing can put the installed file back.
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch installation");
    QVERIFY(bench.plan(first));
    // 32 << 20 bytes, 32 MiB, keeps big.bin copying while the second entry for the name starts.
    QVERIFY(bench.plan(QStringLiteral("big.bin"), true, QByteArray(32 << 20, 'b')));
    const QStringList packed = second.split(QStringLiteral(" > "));
    // A packed row reads "<download> > <installed name>"; its download holds the gzip of content,
    // checked by MD5.
    if (packed.size() == 2) {
        const QByteArray content("the packed version");
        FileReplaceSpecification spec;
        spec.section = QStringLiteral("client");
        spec.fileName = packed.at(0);
        spec.unzipFileName = packed.at(1);
        spec.unzipMd5 =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        bench.replaces.append(spec);
        QVERIFY(FileBytes::write(bench.temp.filePath(spec.fileName), GzipBytes::pack(content)));
    } else {
        QVERIFY(bench.plan(second));
    }
    // missing.txt has no download; its failure forces the rollback that the refused duplicate must
    // not break.
    QVERIFY(bench.plan(QStringLiteral("missing.txt"), false));
    const TreeSnapshot before = bench.snapshot();

    FileReplaceListTaskSpecification task(&bench.replaces, &bench.deletes, &bench.configuration, nullptr,
                                          1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the list did not end");

    QCOMPARE(task.state, StateErrorCanceled);
    const TreeSnapshot after = bench.snapshot();
    // With the duplicate refused the installed file survives the rollback, so the tree is as
    // before.
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    const QString refusal = QStringLiteral("Could not replace '%1': the update names it more than once")
                                .arg(bench.installed(installed));
    QVERIFY2(run.messageTexts().contains(refusal), qPrintable(run.log()));
    // No old copy was queued, so the installed file cannot be deleted later.
    QVERIFY2(bench.deletes.isEmpty(), "an old copy was queued for deletion");
}

QTEST_GUILESS_MAIN(tst_FileReplaceList)
#include "tst_filereplacelist.moc"
