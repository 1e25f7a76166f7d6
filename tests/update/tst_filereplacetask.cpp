/*
 * Exercises the task that installs one planned file (plain, or gzip-packed with an MD5 of the
 * unpacked bytes) into a scratch installation, and what it leaves behind. Each test builds a
 * Bench, constructs the task with the plan entry, the shared old-copy list, the list's journal and
 * the configuration, calls execute() and then spins the event loop until a TaskRun reports an end.
 * execute() builds the sub-task chain at once, so tests read or hook `subTasks` right after it,
 * before any step has run. Checks compare TreeSnapshots of the installation and read the journals
 * and old-copy list afterwards.
 */
#include "../tasks/ImmutablePath.h"
#include "Configuration.h"
#include "FileBytes.h"
#include "FileDeleteListTaskSpecification.h"
#include "FileReplaceTaskSpecification.h"
#include "GzipBytes.h"
#include "ScratchInstallation.h"
#include "TaskRun.h"
#include "TreeSnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Lower-case hex MD5 of the given bytes, used as the plan's expected MD5 for unpacked content.
QString md5Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Permission bits including set-id and sticky, or -1 when stat fails; stat follows links, so a
// dangling link also gives -1.
int modeOf(const QString& path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Turns a journal into operation names; the table's order must match the numbering of the
// operation values, since each value indexes it directly.
QStringList operationsOf(const RollbackDataList& journal)
{
    static const char* names[] = {"Rename", "CreateFile", "CreateDir", "Exchange"};
    QStringList ops;
    for (const RollbackData& entry : journal.entries)
        ops << QString::fromLatin1(names[entry.operation]);
    return ops;
}

// The two contents differ in bytes and length, so reading a file tells which version sits under a
// name.
const QByteArray oldContent("the installed version\n");
const QByteArray newContent("the new version, somewhat longer\n");

// An installation, a temporary directory with the downloads, and what a replacement list would
// hand a file task: its journal and the plan's delete list.
struct Bench
{
    // The task looks for downloads under the configured temp directory, so it is pointed at this
    // bench's own folder.
    Bench() { configuration.tempDir = temp.path(); }

    bool isValid() const { return install.isValid() && temp.isValid(); }
    QString installed(const QString& relative) const { return install.filePath(relative); }
    QString download(const QString& relative) const { return temp.filePath(relative); }
    // writeFile reports failure as error text, so empty text means the file was written.
    bool putInstalled(const QString& relative, const QByteArray& data) const
    {
        return install.writeFile(relative, data).isEmpty();
    }
    // Download names may include folders (such as lib/), which must exist before the bytes are
    // written.
    bool putDownload(const QString& relative, const QByteArray& data) const
    {
        return QDir().mkpath(QFileInfo(download(relative)).path())
            && FileBytes::write(download(relative), data);
    }

    // A plan entry: installed as it is, or packed and unpacked to `unzipName`.
    static FileReplaceSpecification entry(const QString& fileName, const QString& unzipName = QString(),
                                          const QString& unzipMd5 = QString())
    {
        FileReplaceSpecification spec;
        spec.section = QStringLiteral("client");
        spec.fileName = fileName;
        spec.unzipFileName = unzipName;
        spec.unzipMd5 = unzipMd5;
        return spec;
    }

    ScratchInstallation install;
    QTemporaryDir temp;
    Configuration configuration;
    RollbackDataList parentJournal;
    QList<QString> oldFiles;
};

} // namespace

// Each slot is one Qt Test case; the _data slots supply the rows that QFETCH reads in the slot of
// the same name.
class tst_FileReplaceTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void subTasksWeightsAndJournal_data();
    void subTasksWeightsAndJournal();
    void permissionsAndOldCopies_data();
    void permissionsAndOldCopies();
    void packedPlainFileIsInstalledByteForByte();
    void failureLeavesInstalledFileAsItWas_data();
    void failureLeavesInstalledFileAsItWas();
    void userCancelUndoesTheSteps_data();
    void userCancelUndoesTheSteps();
    void resetUndoesACompletedReplacement();
    void fullDiskLeavesInstalledFileAsItWas_data();
    void fullDiskLeavesInstalledFileAsItWas();
    void danglingLinkAtInstalledNameIsMovedAside_data();
    void danglingLinkAtInstalledNameIsMovedAside();
    void fifoIsMovedAsideNeverRead_data();
    void fifoIsMovedAsideNeverRead();
    void installedNameIsNeverMissing_data();
    void installedNameIsNeverMissing();
    void newFileTakesItsNameWhole_data();
    void newFileTakesItsNameWhole();
};

// Rows cover every combination of installed file, stale old copy and packed download. Each
// expected entry is the sub-task class name and its share of the task's progress, printed with two
// decimals; each row's shares add up to 1.00, for example 0.10 delete + 0.60 unzip + 0.20 check +
// 0.10 exchange.
void tst_FileReplaceTask::subTasksWeightsAndJournal_data()
{
    QTest::addColumn<bool>("destExists");
    QTest::addColumn<bool>("oldExists");
    QTest::addColumn<bool>("packed");
    QTest::addColumn<QStringList>("expectedSubTasks");

    const QString del = QStringLiteral("FileDeleteTaskSpecification %1");
    const QString xchg = QStringLiteral("FileExchangeTaskSpecification %1");
    const QString copy = QStringLiteral("FileCopyTaskSpecification %1");
    const QString unzip = QStringLiteral("FileUnzipTaskSpecification %1");
    const QString check = QStringLiteral("CheckSignatureTaskSpecification %1");
    const QString rename = QStringLiteral("FileRenameTaskSpecification %1");
    // A new file too is written under the old-copy name and renamed into place whole.
    QTest::newRow("new file") << false << false << false
                              << QStringList {copy.arg("0.90"), rename.arg("0.10")};
    // A stale old copy is deleted first, and its 0.10 comes out of the copy's share: 0.90 becomes
    // 0.80.
    QTest::newRow("new file, stale old copy in the way")
        << false << true << false << QStringList {del.arg("0.10"), copy.arg("0.80"), rename.arg("0.10")};
    QTest::newRow("new packed file") << false << false << true
                                     << QStringList {unzip.arg("0.70"), check.arg("0.20"),
                                                     rename.arg("0.10")};
    // An installed file: the new version goes to the old-copy name, then the two are exchanged.
    QTest::newRow("installed") << true << false << false << QStringList {copy.arg("0.90"), xchg.arg("0.10")};
    QTest::newRow("installed, packed")
        << true << false << true << QStringList {unzip.arg("0.70"), check.arg("0.20"), xchg.arg("0.10")};
    QTest::newRow("installed with stale old copy")
        << true << true << false << QStringList {del.arg("0.10"), copy.arg("0.80"), xchg.arg("0.10")};
    QTest::newRow("installed with stale old copy, packed")
        << true << true << true
        << QStringList {del.arg("0.10"), unzip.arg("0.60"), check.arg("0.20"), xchg.arg("0.10")};
}

void tst_FileReplaceTask::subTasksWeightsAndJournal()
{
    QFETCH(bool, destExists);
    QFETCH(bool, oldExists);
    QFETCH(bool, packed);
    QFETCH(QStringList, expectedSubTasks);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString dest = QStringLiteral("lib/data.bin");
    // The old-copy name is the installed name with _old_ before the file name, in the same folder;
    // the journal checks below compare against it.
    const QString old = QStringLiteral("lib/_old_data.bin");
    const QByteArray staleContent("left over from an earlier run");
    if (destExists)
        QVERIFY(bench.putInstalled(dest, oldContent));
    if (oldExists)
        QVERIFY(bench.putInstalled(old, staleContent));
    // The upper-case MD5 in the packed case shows that the check accepts either case of hex
    // digits.
    const FileReplaceSpecification spec = packed
        ? Bench::entry(QStringLiteral("lib/data.bin.gz"), dest, md5Of(newContent).toUpper())
        : Bench::entry(dest);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));
    // A file next to the replaced one must come through unchanged.
    QVERIFY(bench.putInstalled(QStringLiteral("lib/neighbour"), "untouched"));

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 0.25);
    TaskRun run(&task);
    // Sub-tasks are read straight after execute(), before the event loop runs, so they must
    // already exist at that point.
    task.execute();
    QStringList subTasks;
    for (TaskSpecification* sub : std::as_const(task.subTasks))
        subTasks << QStringLiteral("%1 %2").arg(QString::fromLatin1(sub->metaObject()->className()),
                                                QString::number(sub->parentProgressRange, 'f', 2));
    QCOMPARE(subTasks, expectedSubTasks);

    // The steps run from the event loop; QTRY_VERIFY2 keeps processing events until the run has
    // ended or the timeout passes.
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QVERIFY2(run.finished.count() == 1, qPrintable(run.log()));
    QCOMPARE(task.state, StateFinished);
    QCOMPARE(task.progress, 0.25);
    QVERIFY2(run.messageTexts().startsWith(QStringLiteral("add/replace %1").arg(spec.fileName)),
             qPrintable(run.log()));

    QCOMPARE(FileBytes::read(bench.installed(dest)), newContent);
    QCOMPARE(FileBytes::read(bench.installed(QStringLiteral("lib/neighbour"))), QByteArray("untouched"));
    // With an installed file the old version ends up under the old-copy name and that name is
    // queued for deletion. The journal holds two entries, the file created at the old-copy name
    // and then the exchange, even when a stale copy was deleted first.
    if (destExists) {
        QCOMPARE(FileBytes::read(bench.installed(old)), oldContent);
        QCOMPARE(operationsOf(bench.parentJournal), (QStringList {"CreateFile", "Exchange"}));
        QCOMPARE(bench.parentJournal.entries.at(0).path, bench.installed(old));
        QCOMPARE(bench.parentJournal.entries.at(1).previousPath, bench.installed(old));
        QCOMPARE(bench.oldFiles, QList<QString> {old});
    } else {
        QVERIFY(!QFileInfo::exists(bench.installed(old)));
        QCOMPARE(operationsOf(bench.parentJournal), (QStringList {"CreateFile", "Rename"}));
        QCOMPARE(bench.parentJournal.entries.at(0).path, bench.installed(old));
        QCOMPARE(bench.parentJournal.entries.at(1).previousPath, bench.installed(old));
        QVERIFY2(bench.oldFiles.isEmpty(), "a file that was not installed queued an old copy");
    }
    QCOMPARE(bench.parentJournal.entries.constLast().path, bench.installed(dest));
    // The own journal keeps its copies; the list's journal now holds them too.
    QCOMPARE(operationsOf(task.rollbackList), operationsOf(bench.parentJournal));
}

// The download is given mode 0640 below; executable names must come out 0755, others keep 0640.
// Special names keep their old copy on disk but do not queue it. The rows show case-sensitive,
// whole-name matching: UPPERCASE and docs/update.txt get neither treatment, and a library with one
// trailing version number is executable while one with two is not.
void tst_FileReplaceTask::permissionsAndOldCopies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("special");

    QTest::newRow("the updater itself") << "update" << true << true;
    QTest::newRow("client binary amd64") << "kv3client_linux_amd64" << true << false;
    QTest::newRow("client binary x86") << "kv3client_linux_x86" << true << false;
    QTest::newRow("run script") << "kv3client_runscript.sh" << true << false;
    QTest::newRow("toolkit library") << "lib/libQtGui.so.4" << true << true;
    QTest::newRow("image plug-in") << "imageformats/libqgif.so" << true << true;
    QTest::newRow("ordinary library") << "lib/libvoice.so" << true << false;
    QTest::newRow("longer library version") << "lib/libfoo.so.4.8" << false << false;
    QTest::newRow("text file") << "readme.txt" << false << false;
    QTest::newRow("name in capitals") << "UPDATE" << false << false;
    QTest::newRow("executable name as a suffix") << "docs/update.txt" << false << false;
}

void tst_FileReplaceTask::permissionsAndOldCopies()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    QFETCH(bool, special);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    QVERIFY(bench.putInstalled(path, oldContent));
    QVERIFY(bench.putDownload(path, newContent));
    // ReadOwner, WriteOwner and ReadGroup give 0640, the mode expected for names that are not made
    // executable.
    QVERIFY(
        QFile::setPermissions(bench.download(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

    const FileReplaceSpecification spec = Bench::entry(path);
    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QVERIFY2(run.finished.count() == 1, qPrintable(run.log()));

    const int mode = modeOf(bench.installed(path));
    // The mode is printed in octal on failure so it can be read against 0755 or 0640.
    QVERIFY2(mode == (executable ? 0755 : 0640), qPrintable(QString::number(mode, 8)));
    // The old copy stays on disk either way; only ordinary files queue it for the deletion stage.
    QCOMPARE(FileBytes::read(bench.installed(spec.oldDestFileName())), oldContent);
    QCOMPARE(bench.oldFiles.contains(spec.oldDestFileName()), !special);
    QCOMPARE(bench.oldFiles.size(), special ? 0 : 1);
}

// The download is named and listed as packed but is not gzip data; the expected MD5 is taken over
// those plain bytes, and the run must install them unchanged under the unpacked name.
void tst_FileReplaceTask::packedPlainFileIsInstalledByteForByte()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    // The length is given explicitly so the whole literal, trailing bytes included, becomes the
    // content.
    const QByteArray plain("not gzip at all \x1f\x8a", 18);
    QVERIFY(bench.putDownload(QStringLiteral("bin/tool.gz"), plain));
    QVERIFY(bench.putInstalled(QStringLiteral("bin/tool"), oldContent));

    const FileReplaceSpecification spec =
        Bench::entry(QStringLiteral("bin/tool.gz"), QStringLiteral("bin/tool"), md5Of(plain));
    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QVERIFY2(run.finished.count() == 1, qPrintable(run.log()));
    QCOMPARE(FileBytes::read(bench.installed(QStringLiteral("bin/tool"))), plain);
    QVERIFY2(!QFileInfo::exists(bench.installed(QStringLiteral("bin/tool.gz"))),
             "the packed name was installed as well");
}

// Each row names a fault, whether a file is already installed, whether the download is packed, and
// the message that must appear. Placeholders stand for the installed path, the old-copy path and
// the download path, in whatever order the message uses them.
void tst_FileReplaceTask::failureLeavesInstalledFileAsItWas_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("destExists");
    QTest::addColumn<bool>("packed");
    QTest::addColumn<QString>("expectedMessage"); // %1 dest, %2 old, %3 source

    QTest::newRow("stale old copy cannot be deleted")
        << "old copy is a folder" << true << false << "Could not delete '%2'";
    QTest::newRow("new version cannot be put beside the installed file")
        << "immutable folder" << true << false << "Could not copy '%3' to '%2'";
    QTest::newRow("installed file cannot be exchanged")
        << "immutable installed file" << true << false << "Could not exchange '%2' and '%1'";
    QTest::newRow("installed file cannot be exchanged, packed")
        << "immutable installed file" << true << true << "Could not exchange '%2' and '%1'";
    QTest::newRow("download missing, installed")
        << "no download" << true << false << "Could not copy '%3' to '%2'";
    QTest::newRow("download missing, new file")
        << "no download" << false << false << "Could not copy '%3' to '%2'";
    QTest::newRow("damaged gzip, installed")
        << "damaged gzip" << true << true << "Could not unzip '%3' to '%2'";
    QTest::newRow("damaged gzip, new file")
        << "damaged gzip" << false << true << "Could not unzip '%3' to '%2'";
    QTest::newRow("truncated gzip, installed")
        << "truncated gzip" << true << true << "Could not unzip '%3' to '%2'";
    QTest::newRow("unpacked MD5 differs, installed")
        << "wrong unzip md5" << true << true << "Signature check failed for %2";
    QTest::newRow("unpacked MD5 differs, new file")
        << "wrong unzip md5" << false << true << "Signature check failed for %2";
    // Without an unpacked MD5 the check falls back to a signature beside the file, which an
    // installation does not have: the file is not installed unverified.
    QTest::newRow("no unpacked MD5, installed")
        << "no unzip md5" << true << true << "Signature check failed for %2";
}

// Every fault must cancel the task with an error, leave the installation tree exactly as it was,
// hand nothing to the list's journal, empty the task's own journal and queue no old copy.
void tst_FileReplaceTask::failureLeavesInstalledFileAsItWas()
{
    QFETCH(QString, fault);
    QFETCH(bool, destExists);
    QFETCH(bool, packed);
    QFETCH(QString, expectedMessage);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString destRel = QStringLiteral("plugins/codec.so");
    if (destExists)
        QVERIFY(bench.putInstalled(destRel, oldContent));
    // A non-empty folder at the old-copy name is what makes the delete of the stale copy fail.
    if (fault == QLatin1String("old copy is a folder"))
        QVERIFY(bench.putInstalled(QStringLiteral("plugins/_old_codec.so/keep"), "x"));
    // New-file rows install nothing beforehand, so the folder is created here for the copy or
    // unzip step to target.
    QVERIFY(QDir().mkpath(bench.installed(QStringLiteral("plugins"))));

    QString unzipMd5 = md5Of(fault == QLatin1String("wrong unzip md5") ? QByteArray("other") : newContent);
    if (fault == QLatin1String("no unzip md5"))
        unzipMd5.clear();
    const FileReplaceSpecification spec = packed
        ? Bench::entry(QStringLiteral("plugins/codec.so.gz"), destRel, unzipMd5)
        : Bench::entry(destRel);
    QByteArray payload = packed ? GzipBytes::pack(newContent) : newContent;
    // Changing the middle byte breaks the compressed stream while keeping its length.
    if (fault == QLatin1String("damaged gzip"))
        payload[payload.size() / 2] = char(payload.at(payload.size() / 2) ^ 0x5a);
    // Dropping the last third cuts the stream before its end.
    if (fault == QLatin1String("truncated gzip"))
        payload.chop(payload.size() / 3);
    if (fault != QLatin1String("no download"))
        QVERIFY(bench.putDownload(spec.fileName, payload));

    const QString dest = bench.installed(destRel);
    const QString old = bench.installed(spec.oldDestFileName());
    const QString source = bench.download(spec.fileName);
    // The snapshot is taken before any path is frozen, so the comparison afterwards covers the
    // full tree as the test built it.
    const TreeSnapshot before = TreeSnapshot::of(bench.install.path());

    std::unique_ptr<ImmutablePath> frozen;
    if (fault.startsWith(QLatin1String("immutable"))) {
        // An immutable file can be neither renamed nor exchanged; its folder still takes new files.
        frozen = std::make_unique<ImmutablePath>(
            fault == QLatin1String("immutable folder") ? bench.installed(QStringLiteral("plugins")) : dest);
        // ImmutablePath reports whether the flag could be set; without it the fault cannot be
        // produced, so the row is skipped rather than failed.
        if (!frozen->isActive())
            QSKIP("chattr +i is not available on this file system");
    }

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    // The flag is lifted before the checks so the snapshot and the scratch folder's cleanup can
    // handle the files normally.
    frozen.reset();

    QCOMPARE(run.canceled.count(), 1);
    QCOMPARE(task.state, StateErrorCanceled);
    const QString message = QString(expectedMessage)
                                .replace(QLatin1String("%1"), dest)
                                .replace(QLatin1String("%2"), old)
                                .replace(QLatin1String("%3"), source);
    QVERIFY2(
        run.messageTexts().contains(message),
        qPrintable(QStringLiteral("expected \"%1\" among:\n%2").arg(message, run.messageTexts().join('\n'))));
    const TreeSnapshot after = TreeSnapshot::of(bench.install.path());
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    QVERIFY2(bench.parentJournal.entries.isEmpty(), "a failed file handed entries to the list's journal");
    QVERIFY2(task.rollbackList.entries.isEmpty(), "the own journal was not undone");
    QVERIFY2(bench.oldFiles.isEmpty(), "a failed file queued an old copy for deletion");
}

// cancelAfter indexes the sub-task chain: with an installed file and no stale copy, index 0 is the
// copy or unzip step and index 1 (packed only) is the signature check.
void tst_FileReplaceTask::userCancelUndoesTheSteps_data()
{
    QTest::addColumn<bool>("packed");
    QTest::addColumn<int>("cancelAfter"); // index of the sub-task whose end triggers the cancel

    QTest::newRow("after copying beside the installed file") << false << 0;
    QTest::newRow("after unpacking beside the installed file") << true << 0;
    QTest::newRow("after the check, before the exchange") << true << 1;
}

void tst_FileReplaceTask::userCancelUndoesTheSteps()
{
    QFETCH(bool, packed);
    QFETCH(int, cancelAfter);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString destRel = QStringLiteral("kv3client_linux_amd64");
    QVERIFY(bench.putInstalled(destRel, oldContent));
    const FileReplaceSpecification spec = packed
        ? Bench::entry(destRel + QStringLiteral(".gz"), destRel, md5Of(newContent))
        : Bench::entry(destRel);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));
    const TreeSnapshot before = TreeSnapshot::of(bench.install.path());

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    // The cancel must come before the last step, the exchange, which must then never have started.
    QVERIFY(cancelAfter < task.subTasks.size() - 1);
    // The cancel is hooked to a sub-task's finished signal after execute(), so the task is
    // cancelled between two steps, not while one is running.
    connect(task.subTasks.at(cancelAfter), &TaskSpecification::finished, &task,
            [&task] { task.userCanceled(); });
    QTRY_VERIFY2(run.ended(), "the replacement did not end");

    QCOMPARE(task.state, StateUserCanceled);
    // The exchange stays idle, so only the earlier steps exist to be undone.
    QCOMPARE(task.subTasks.constLast()->state, StateIdle);
    const TreeSnapshot after = TreeSnapshot::of(bench.install.path());
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    QVERIFY2(bench.parentJournal.entries.isEmpty(), "a cancelled file handed entries to the list's journal");
    QVERIFY2(bench.oldFiles.isEmpty(), "a cancelled file queued an old copy for deletion");
}

// After a finished replacement, reset() must undo its own journal, bringing back the installed
// library and removing the old copy, and clear the flag that records the installed file was moved
// aside.
void tst_FileReplaceTask::resetUndoesACompletedReplacement()
{
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    QVERIFY(bench.putInstalled(QStringLiteral("lib/libvoice.so"), oldContent));
    QVERIFY(bench.putDownload(QStringLiteral("lib/libvoice.so"), newContent));
    const TreeSnapshot before = TreeSnapshot::of(bench.install.path());

    FileReplaceTaskSpecification task(Bench::entry(QStringLiteral("lib/libvoice.so")), &bench.oldFiles,
                                      &bench.parentJournal, &bench.configuration, nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QCOMPARE(task.state, StateFinished);
    QVERIFY(TreeSnapshot::of(bench.install.path()) != before);

    task.reset();
    QCOMPARE(task.state, StateIdle);
    QVERIFY2(!task.movedAside, "reset kept the moved-aside flag");
    const TreeSnapshot after = TreeSnapshot::of(bench.install.path());
    QVERIFY2(after == before, qPrintable(before.differences(after)));
}

// The placeholders here are the old-copy path and the download path, the target and source of the
// step that runs out of space.
void tst_FileReplaceTask::fullDiskLeavesInstalledFileAsItWas_data()
{
    QTest::addColumn<bool>("packed");
    QTest::addColumn<QString>("expectedMessage"); // %1 old-copy name, %2 source

    QTest::newRow("copy") << false << "Could not copy '%2' to '%1'";
    QTest::newRow("unpack") << true << "Could not unzip '%2' to '%1'";
}

// Needs root to mount; the scope guard unmounts on every exit from the test, including failed
// checks.
void tst_FileReplaceTask::fullDiskLeavesInstalledFileAsItWas()
{
    QFETCH(bool, packed);
    QFETCH(QString, expectedMessage);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    // The installed file's folder is a file system too small for the new version.
    const QString folder = bench.installed(QStringLiteral("plugins"));
    QVERIFY(QDir().mkpath(folder));
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("size=64k"), QStringLiteral("tmpfs"), folder})
        != 0)
        QSKIP("cannot mount a small tmpfs here (needs root)");
    // The guard is created only after a successful mount, so a skipped row never calls umount.
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {folder}); });

    const QString destRel = QStringLiteral("plugins/codec.so");
    // The installed file is written after mounting, so it lives on the small file system the new
    // version must not fit on.
    QVERIFY(bench.putInstalled(destRel, oldContent));
    // 256 KiB is four times the 64 KiB limit, so the copy or the unpacked output cannot fit; the
    // bytes are derived from their index so the content is not uniform.
    QByteArray content(256 * 1024, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919) >> 3);
    const FileReplaceSpecification spec = packed
        ? Bench::entry(destRel + QStringLiteral(".gz"), destRel, md5Of(content))
        : Bench::entry(destRel);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(content) : content));
    const TreeSnapshot before = TreeSnapshot::of(bench.install.path());

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");

    QCOMPARE(task.state, StateErrorCanceled);
    const QString message = QString(expectedMessage)
                                .replace(QLatin1String("%1"), bench.installed(spec.oldDestFileName()))
                                .replace(QLatin1String("%2"), bench.download(spec.fileName));
    QVERIFY2(run.messageTexts().contains(message), qPrintable(run.log()));
    const TreeSnapshot after = TreeSnapshot::of(bench.install.path());
    QVERIFY2(after == before, qPrintable(before.differences(after)));
    // Hidden entries are listed too, so any partial file under the old-copy name or another
    // temporary name would show up next to codec.so.
    QVERIFY2(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                 == QStringList {QStringLiteral("codec.so")},
             "a partial file was left beside the installed one");
}

// staleLink puts a second dangling link at the old-copy name, which must be deleted before the
// installed link is moved aside.
void tst_FileReplaceTask::danglingLinkAtInstalledNameIsMovedAside_data()
{
    QTest::addColumn<bool>("packed");
    QTest::addColumn<bool>("staleLink"); // the old-copy name is a dangling link as well

    QTest::newRow("copy") << false << false;
    QTest::newRow("unpack") << true << false;
    QTest::newRow("copy, stale old copy is a link") << false << true;
    QTest::newRow("unpack, stale old copy is a link") << true << true;
}

void tst_FileReplaceTask::danglingLinkAtInstalledNameIsMovedAside()
{
    QFETCH(bool, packed);
    QFETCH(bool, staleLink);

    // A library link whose target is gone: the installed name is taken, though nothing is behind
    // it. It is moved aside like any installed file; the new file is never written through it to
    // wherever it points (here a name inside the installation, but it could point anywhere), and
    // the list's undo puts the link back.
    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString destRel = QStringLiteral("lib/libcodec.so");
    // The link points at a name inside the installation that does not exist, so writing through it
    // would create that file and be seen below.
    const QString target = bench.installed(QStringLiteral("lib/libcodec.so.1"));
    QVERIFY(QDir().mkpath(bench.installed(QStringLiteral("lib"))));
    QVERIFY(QFile::link(target, bench.installed(destRel)));
    const FileReplaceSpecification spec = packed
        ? Bench::entry(destRel + QStringLiteral(".gz"), destRel, md5Of(newContent))
        : Bench::entry(destRel);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));
    // The snapshot is taken before the stale link is made, since that link is deleted and the undo
    // does not bring it back.
    const TreeSnapshot before = TreeSnapshot::of(bench.install.path());
    // A stale old copy is deleted before the installed file is moved aside, and stays deleted.
    if (staleLink)
        QVERIFY(QFile::link(bench.installed(QStringLiteral("lib/gone.so")),
                            bench.installed(spec.oldDestFileName())));

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    QTRY_VERIFY2(run.ended(), "the replacement did not end");

    // If the new file had been written through the link, its target would now exist.
    QVERIFY2(!QFileInfo::exists(target), "the new file was written through the link");
    QVERIFY2(task.state == StateFinished, qPrintable(run.log()));
    const QFileInfo installed(bench.installed(destRel));
    QVERIFY2(!installed.isSymLink(), "the installed name is still a link");
    QCOMPARE(FileBytes::read(installed.filePath()), newContent);
    // The moved-aside old copy is the link itself, still pointing at the same missing target.
    QCOMPARE(QFileInfo(bench.installed(spec.oldDestFileName())).symLinkTarget(), target);
    QCOMPARE(bench.oldFiles, QList<QString> {spec.oldDestFileName()});

    // Undoing the list's journal must put the link back at the installed name and remove the new
    // file.
    QVERIFY2(bench.parentJournal.rollback(nullptr), "the list's undo failed");
    const TreeSnapshot after = TreeSnapshot::of(bench.install.path());
    QVERIFY2(after == before, qPrintable(before.differences(after)));
}

// Rows place a FIFO either at the installed name or at the old-copy name, then check the deletion
// stage or the list's undo afterwards. The undo row is only run for the FIFO at the installed
// name.
void tst_FileReplaceTask::fifoIsMovedAsideNeverRead_data()
{
    QTest::addColumn<bool>("atOldName"); // false: at the installed name; true: as a stale old copy
    QTest::addColumn<bool>("packed");
    QTest::addColumn<bool>("undo"); // the list's undo afterwards; otherwise its deletion stage

    QTest::newRow("installed, copy, deleted") << false << false << false;
    QTest::newRow("installed, unpack, deleted") << false << true << false;
    QTest::newRow("installed, copy, undone") << false << false << true;
    QTest::newRow("stale old copy, copy") << true << false << false;
    QTest::newRow("stale old copy, unpack") << true << true << false;
}

void tst_FileReplaceTask::fifoIsMovedAsideNeverRead()
{
    // The plan takes a FIFO at a listed name for a file that does not match. Opening it would wait
    // for a writer for ever: it is moved aside (or, as a stale old copy, deleted) by name only, and
    // the deletion stage or the undo deals with it the same way.
    QFETCH(bool, atOldName);
    QFETCH(bool, packed);
    QFETCH(bool, undo);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString destRel = QStringLiteral("lib/libcodec.so");
    const FileReplaceSpecification spec = packed
        ? Bench::entry(destRel + QStringLiteral(".gz"), destRel, md5Of(newContent))
        : Bench::entry(destRel);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));
    QVERIFY(QDir().mkpath(bench.installed(QStringLiteral("lib"))));
    const QString fifo = bench.installed(atOldName ? spec.oldDestFileName() : destRel);
    // 0644 is only the FIFO's mode; nothing is written to or read from it.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
    // With the FIFO at the old-copy name there must be a real installed file, so the FIFO is the
    // stale copy that gets deleted.
    if (atOldName)
        QVERIFY(bench.putInstalled(destRel, oldContent));
    // lstat does not follow links or open the file, so checking a FIFO this way cannot block.
    auto isFifo = [](const QString& path) {
        struct stat st;
        return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
    };

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    task.execute();
    // The longer timeout gives a slow run time to end, so a hang is reported as a failure rather
    // than cut short.
    QTRY_VERIFY2_WITH_TIMEOUT(run.ended(), "the replacement did not end", 20000);
    QVERIFY2(task.state == StateFinished, qPrintable(run.log()));
    QCOMPARE(FileBytes::read(bench.installed(destRel)), newContent);
    QCOMPARE(bench.oldFiles, QList<QString> {spec.oldDestFileName()});
    const QString old = bench.installed(spec.oldDestFileName());
    // The stale FIFO was deleted and the old copy under that name is the moved-aside installed
    // file, so there is no FIFO left to test further.
    if (atOldName) {
        QCOMPARE(FileBytes::read(old), oldContent);
        return;
    }
    QVERIFY2(isFifo(old), "the FIFO was not moved aside under the old-copy name");

    if (undo) {
        // Undo must rename the FIFO back to the installed name and leave nothing under the
        // old-copy name.
        QVERIFY2(bench.parentJournal.rollback(nullptr), "the list's undo failed");
        QVERIFY2(isFifo(bench.installed(destRel)), "the undo did not put the FIFO back");
        QVERIFY(!QFileInfo::exists(old));
        return;
    }
    // The deletion stage gets the same old-copy list the replacement filled, here holding only the
    // FIFO's moved-aside name.
    FileDeleteListTaskSpecification deletion(&bench.oldFiles, nullptr, 1.0);
    TaskRun deletionRun(&deletion);
    deletion.execute();
    QTRY_VERIFY2_WITH_TIMEOUT(deletionRun.ended(), "the deletion did not end", 20000);
    QCOMPARE(deletion.state, StateFinished);
    struct stat st;
    // lstat failing means no entry of any kind remains under the old-copy name.
    QVERIFY2(lstat(QFile::encodeName(old).constData(), &st) != 0, "the old FIFO was not deleted");
}

// The updater's own executable is replaced here, with a real file or a dangling link at its name,
// optionally a stale old copy, and a packed download whose MD5 may not match.
void tst_FileReplaceTask::installedNameIsNeverMissing_data()
{
    QTest::addColumn<bool>("danglingLink"); // the installed name is a link that points nowhere
    QTest::addColumn<bool>("staleOldCopy");
    QTest::addColumn<bool>("packed");
    QTest::addColumn<bool>("wrongMd5"); // the check fails and the steps are undone

    QTest::newRow("file") << false << false << false << false;
    QTest::newRow("file, stale old copy") << false << true << false << false;
    QTest::newRow("file, packed") << false << false << true << false;
    QTest::newRow("file, packed, check fails") << false << false << true << true;
    QTest::newRow("dangling link") << true << false << false << false;
    QTest::newRow("dangling link, stale old copy, packed") << true << true << true << false;
    QTest::newRow("dangling link, packed, check fails") << true << false << true << true;
}

void tst_FileReplaceTask::installedNameIsNeverMissing()
{
    // A process killed between two steps must leave something runnable at the installed name
    // (for the updater's own executable, the only way to update ever again): after every step,
    // failed or not, and after the undo, the installed name is taken.
    QFETCH(bool, danglingLink);
    QFETCH(bool, staleOldCopy);
    QFETCH(bool, packed);
    QFETCH(bool, wrongMd5);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    const QString destRel = QStringLiteral("update");
    const QString dest = bench.installed(destRel);
    if (danglingLink)
        QVERIFY(QFile::link(bench.installed(QStringLiteral("gone")), dest));
    else
        QVERIFY(bench.putInstalled(destRel, oldContent));
    // A wrong MD5 is the MD5 of the old content, so the signature check after unpacking fails.
    const FileReplaceSpecification spec = packed
        ? Bench::entry(destRel + QStringLiteral(".gz"), destRel, md5Of(wrongMd5 ? oldContent : newContent))
        : Bench::entry(destRel);
    if (staleOldCopy)
        QVERIFY(bench.putInstalled(spec.oldDestFileName(), "stale"));
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));
    // exists() follows links and is false for a dangling link, so isSymLink() is needed to count a
    // link as taking the name.
    auto taken = [&dest] {
        const QFileInfo info(dest);
        return info.isSymLink() || info.exists();
    };

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    QStringList missingAfter;
    task.execute();
    // Each sub-task's end is checked whether it finished or was cancelled, recording the class
    // name of any step after which the name was empty.
    for (TaskSpecification* sub : std::as_const(task.subTasks)) {
        const QString name = QString::fromLatin1(sub->metaObject()->className());
        auto look = [&missingAfter, taken, name] {
            if (!taken())
                missingAfter << name;
        };
        connect(sub, &TaskSpecification::finished, &task, look);
        connect(sub, &TaskSpecification::canceled, &task, look);
    }
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QVERIFY2(task.state == (wrongMd5 ? StateErrorCanceled : StateFinished), qPrintable(run.log()));
    QVERIFY2(missingAfter.isEmpty(),
             qPrintable(QStringLiteral("the installed name was missing after: ") + missingAfter.join(", ")));
    QVERIFY2(taken(), "the installed name is missing at the end");
    // After a failed check the undo must leave the installed name exactly as it was, link or file,
    // and leave no old copy of either kind behind.
    if (wrongMd5) {
        QCOMPARE(QFileInfo(dest).isSymLink(), danglingLink);
        QVERIFY(!QFileInfo(bench.installed(spec.oldDestFileName())).isSymLink());
        QVERIFY(!QFileInfo::exists(bench.installed(spec.oldDestFileName())));
        return;
    }
    // The list's undo, newest entry first, never leaves the name empty either.
    for (qsizetype i = bench.parentJournal.entries.size() - 1; i >= 0; --i) {
        QVERIFY(bench.parentJournal.entries.at(i).rollback(nullptr));
        QVERIFY2(taken(),
                 qPrintable(QStringLiteral("the installed name is missing after undoing entry %1").arg(i)));
    }
    QCOMPARE(QFileInfo(dest).isSymLink(), danglingLink);
}

// One row is a program written plainly, the other a library written through unpacking; both names
// must come out executable.
void tst_FileReplaceTask::newFileTakesItsNameWhole_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("packed");

    QTest::newRow("program") << QStringLiteral("kv3client_linux_amd64") << false;
    QTest::newRow("packed library") << QStringLiteral("lib/libnew.so") << true;
}

// Only a rename may make the installed name appear: after any earlier step the name must still be
// free.
void tst_FileReplaceTask::newFileTakesItsNameWhole()
{
    // A process killed while a file new to the installation is written must not leave a part of
    // it, or the whole of it without its execute bit, under the name the client loads: after
    // every step the name is free, or holds the whole file with its mode.
    QFETCH(QString, path);
    QFETCH(bool, packed);

    Bench bench;
    QVERIFY2(bench.isValid(), "no scratch folders");
    // Made for the library row, whose name is inside lib.
    QVERIFY(QDir().mkpath(bench.installed(QStringLiteral("lib"))));
    const QString dest = bench.installed(path);
    const FileReplaceSpecification spec =
        packed ? Bench::entry(path + QStringLiteral(".gz"), path, md5Of(newContent)) : Bench::entry(path);
    QVERIFY(bench.putDownload(spec.fileName, packed ? GzipBytes::pack(newContent) : newContent));

    FileReplaceTaskSpecification task(spec, &bench.oldFiles, &bench.parentJournal, &bench.configuration,
                                      nullptr, 1.0);
    TaskRun run(&task);
    QStringList seen;
    task.execute();
    // After each sub-task finishes, the installed name's size and execute bit are recorded, but
    // only when something is there.
    for (TaskSpecification* sub : std::as_const(task.subTasks)) {
        const QString name = QString::fromLatin1(sub->metaObject()->className());
        connect(sub, &TaskSpecification::finished, &task, [&seen, &dest, name] {
            const QFileInfo info(dest);
            if (info.exists())
                seen << QStringLiteral("%1: %2 bytes, %3")
                            .arg(name)
                            .arg(info.size())
                            .arg(info.isExecutable() ? QStringLiteral("executable")
                                                     : QStringLiteral("not executable"));
        });
    }
    QTRY_VERIFY2(run.ended(), "the replacement did not end");
    QVERIFY2(task.state == StateFinished, qPrintable(run.log()));
    QCOMPARE(FileBytes::read(dest), newContent);
    // The only step after which the name exists is the rename, and then it holds the full content
    // and is already executable.
    QCOMPARE(seen,
             QStringList {
                 QStringLiteral("FileRenameTaskSpecification: %1 bytes, executable").arg(newContent.size())});
    // All three execute bits must be set, matching the 0755 expected for executable names in the
    // permissions test.
    QCOMPARE(QFile::permissions(dest)
                 & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther),
             QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    // The new file was written under the old-copy name and renamed, so that name must now be free.
    QVERIFY(!QFileInfo::exists(bench.installed(spec.oldDestFileName())));
}

// Runs the tests with a core application and no GUI, giving the QTRY checks an event loop in which
// the tasks run.
QTEST_GUILESS_MAIN(tst_FileReplaceTask)
#include "tst_filereplacetask.moc"
