// FileCopyFunc and its task: a downloaded file reaches the installation as a link where it can,
// as a copy otherwise, never as a symbolic link and never over an existing file.
#include "FileCopyFunc.h"
#include "FileCopyTaskSpecification.h"
#include "RollbackData.h"
#include "RollbackDataList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ino_t inode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}
} // namespace

class tst_FileCopyFunc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placesTheFile_data();
    void placesTheFile();
    void neverOverwrites();
    void missingSource();
};

void tst_FileCopyFunc::placesTheFile_data()
{
    QTest::addColumn<QString>("source"); // "plain", "symlink" or "other fs"
    QTest::addColumn<bool>("sameInode");
    QTest::addColumn<bool>("task"); // through FileCopyTaskSpecification rather than the body alone

    for (const bool task : {false, true}) {
        const char* how = task ? ", task" : "";
        QTest::addRow("regular file on the same file system: linked%s", how) << "plain" << true << task;
        // A link would put the symbolic link itself into the installation.
        QTest::addRow("symbolic link to a file: its bytes are copied%s", how) << "symlink" << false << task;
        // Links cannot cross file systems (/dev/shm is a tmpfs on Linux).
        QTest::addRow("file on another file system: copied%s", how) << "other fs" << false << task;
    }
}

void tst_FileCopyFunc::placesTheFile()
{
    QFETCH(QString, source);
    QFETCH(bool, sameInode);
    QFETCH(bool, task);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray bytes = QByteArrayLiteral("the verified download\n");
    QString sourcePath = dir.filePath(QStringLiteral("download.bin"));
    QVERIFY(writeFile(sourcePath, bytes));
    QScopedPointer<QTemporaryDir> otherFs;
    if (source == QLatin1String("symlink")) {
        const QString linkPath = dir.filePath(QStringLiteral("download.link"));
        QVERIFY(QFile::link(sourcePath, linkPath));
        sourcePath = linkPath;
    } else if (source == QLatin1String("other fs")) {
        otherFs.reset(new QTemporaryDir(QStringLiteral("/dev/shm/kv3-copy-XXXXXX")));
        if (!otherFs->isValid())
            QSKIP("/dev/shm is not usable here");
        sourcePath = otherFs->filePath(QStringLiteral("download.bin"));
        QVERIFY(writeFile(sourcePath, bytes));
    }

    const QString dest = dir.filePath(QStringLiteral("installed.bin"));
    if (task) {
        // A link is made at once, on the calling thread; a copy goes to the thread pool. Either
        // way the new file is journalled before the task ends.
        RollbackDataList journal;
        FileCopyTaskSpecification copy(&journal, sourcePath, dest, nullptr, 1.0);
        QSignalSpy finished(&copy, &TaskSpecification::finished);
        copy.execute();
        QCOMPARE(finished.count() == 1, sameInode);
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(journal.entries.size(), 1);
        QCOMPARE(journal.entries.first().operation, RollbackData::CreateFile);
    } else {
        FileCopyFunc copy(sourcePath, dest);
        QVERIFY(copy.run());
    }

    const QFileInfo placed(dest);
    QVERIFY2(placed.isFile() && !placed.isSymLink(), "the installation must hold a regular file");
    QCOMPARE(readFile(dest), bytes);
    QCOMPARE(inode(dest) == inode(sourcePath), sameInode);
}

void tst_FileCopyFunc::neverOverwrites()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("download.bin"));
    const QString dest = dir.filePath(QStringLiteral("installed.bin"));
    QVERIFY(writeFile(source, "new"));
    QVERIFY(writeFile(dest, "old"));

    FileCopyFunc copy(source, dest);
    QVERIFY(!copy.run());
    QCOMPARE(readFile(dest), QByteArray("old"));
    QVERIFY(inode(dest) != inode(source));
}

void tst_FileCopyFunc::missingSource()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString dest = dir.filePath(QStringLiteral("installed.bin"));
    FileCopyFunc copy(dir.filePath(QStringLiteral("gone.bin")), dest);
    QVERIFY(!copy.run());
    QVERIFY(!QFileInfo::exists(dest));
}

QTEST_GUILESS_MAIN(tst_FileCopyFunc)
#include "tst_filecopyfunc.moc"
