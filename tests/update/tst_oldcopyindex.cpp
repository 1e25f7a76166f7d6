// OldCopyIndex: whether an old copy stands beside a file, answered from one listing per folder.
#include "OldCopyIndex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Each answers() row builds its own scratch tree and index, so no row sees another's files or
// cached listings.
class tst_OldCopyIndex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
    void folderListedOnce();
};

void tst_OldCopyIndex::answers_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");

    // lib/_old_a.so was touched, so the index answers yes for a.so in lib.
    QTest::newRow("old copy of a file") << "lib"
                                        << "a.so" << true;
    QTest::newRow("no old copy") << "lib"
                                 << "b.so" << false;
    // Asking about _old_a.so means looking for _old__old_a.so. The prefix is added again, never
    // stripped, and that name does not exist.
    QTest::newRow("the file itself is no old copy") << "lib"
                                                    << "_old_a.so" << false;
    // Answered by lib/_old__old_c.so: the name asked about gets the prefix once more.
    QTest::newRow("old copy of an old copy") << "lib"
                                             << "_old_c.so" << true;
    // lib/_old_gone.so is a link to a path that does not exist. It still counts, so the index
    // looks at names, not at what they point to.
    QTest::newRow("dangling link") << "lib"
                                   << "gone.so" << true;
    // A folder under the old name counts as much as a file does.
    QTest::newRow("folder under the old name") << "lib"
                                               << "dir" << true;
    // An empty dir means the installation root, where _old_update was touched.
    QTest::newRow("installation folder itself") << ""
                                                << "update" << true;
    // The name is built with fromUtf8 both here and in the tree, so the index must match names
    // beyond ASCII as well.
    QTest::newRow("name beyond ASCII") << "share" << QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt") << true;
    QTest::newRow("missing folder") << "nowhere"
                                    << "a.so" << false;
    // Not a folder: cannot be listed, and nothing can stand in it.
    QTest::newRow("file where a folder would be") << "lib/a.so"
                                                  << "x" << false;
}

void tst_OldCopyIndex::answers()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    QFETCH(bool, present);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    auto touch = [&root](const QString& path) {
        QFile file(root.filePath(path));
        return QDir().mkpath(QFileInfo(file.fileName()).path()) && file.open(QIODevice::WriteOnly);
    };
    // Beside a.so sits its old copy, and that copy is itself a plain entry in lib.
    QVERIFY(touch(QStringLiteral("lib/a.so")) && touch(QStringLiteral("lib/_old_a.so")));
    QVERIFY(touch(QStringLiteral("lib/_old__old_c.so")));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("lib/missing")),
                        root.filePath(QStringLiteral("lib/_old_gone.so"))));
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("lib/_old_dir"))));
    QVERIFY(touch(QStringLiteral("_old_update")));
    QVERIFY(touch(QStringLiteral("share/_old_") + QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt")));

    OldCopyIndex index(root.path(), QStringLiteral("_old_"));
    // The second call repeats the question to check that the cached listing gives the same answer.
    QCOMPARE(index.contains(dir, name), present);
    // Asked again, from what was listed.
    QCOMPARE(index.contains(dir, name), present);
}

void tst_OldCopyIndex::folderListedOnce()
{
    // An old copy that appears after the folder was listed is not seen: the index describes the
    // installation as the plan found it.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("lib"))));
    OldCopyIndex index(root.path(), QStringLiteral("_old_"));
    // This first question lists lib while it is still empty, and the index keeps that listing.
    QVERIFY(!index.contains(QStringLiteral("lib"), QStringLiteral("a.so")));
    QFile late(root.filePath(QStringLiteral("lib/_old_a.so")));
    QVERIFY(late.open(QIODevice::WriteOnly));
    QVERIFY(!index.contains(QStringLiteral("lib"), QStringLiteral("a.so")));
}

QTEST_APPLESS_MAIN(tst_OldCopyIndex)
#include "tst_oldcopyindex.moc"
