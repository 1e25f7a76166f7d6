/*
 * Checks the patch records a ReleaseIndex keeps as field lists: PatchRecord's conversion to and
 * from fields, and PatchList::fromIndex, which gathers the records by installed path. A record
 * written with toFields reads back equal through fromFields. fromIndex refuses the whole set over
 * one bad record and leaves the list empty. The refusal rows cover field format, paths that escape
 * their folder, patch sizes out of range, one patch file listed inconsistently, and the cap on
 * patches per file.
 */
#include "PatchList.h"
#include "ReleaseIndex.h"

#include <QTest>

namespace {
// Base sizes and digests are fixed (MD5 16 bytes, SHA-256 32 bytes), so records differ only in
// paths and patch size.
PatchRecord record(const QString& installed, const QString& patchPath, qint64 patchSize = 100)
{
    PatchRecord r;
    r.installedPath = installed;
    r.baseSize = 5000;
    r.baseMd5 = QByteArray(16, '\xab');
    r.baseSha256 = QByteArray(32, '\x22');
    r.patchPath = patchPath;
    r.patchSize = patchSize;
    r.patchMd5 = QByteArray(16, '\x33');
    r.patchSha256 = QByteArray(32, '\x44');
    return r;
}

QByteArrayList fields(const PatchRecord& r)
{
    return r.toFields();
}
} // namespace

Q_DECLARE_METATYPE(QList<QByteArrayList>)

class tst_PatchList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsWhatItWrites()
    {
        // A space and a percent sign in both paths must survive the round trip.
        const PatchRecord odd =
            record(QStringLiteral("sounds/ding dong%.wav"), QStringLiteral("patches/a b.zst"));
        PatchRecord back;
        QString error;
        QVERIFY2(PatchRecord::fromFields(odd.toFields(), back, &error), qPrintable(error));
        QVERIFY(back == odd);

        ReleaseIndex index;
        index.addPatchRecord(odd.toFields());
        index.addPatchRecord(
            record(QStringLiteral("sounds/ding dong%.wav"), QStringLiteral("patches/2.zst")).toFields());
        index.addPatchRecord(record(QStringLiteral("lib/x.so"), QStringLiteral("patches/3.zst")).toFields());
        PatchList list;
        QVERIFY2(PatchList::fromIndex(index, list, &error), qPrintable(error));
        QCOMPARE(list.size(), 3);
        // forFile gives one installed path's records in index order, so the second is
        // patches/2.zst.
        QCOMPARE(list.forFile(QStringLiteral("sounds/ding dong%.wav")).size(), 2);
        QCOMPARE(list.forFile(QStringLiteral("sounds/ding dong%.wav")).at(1).patchPath,
                 QStringLiteral("patches/2.zst"));
        QVERIFY(list.forFile(QStringLiteral("lib/y.so")).isEmpty());

        // A program under two names: one patch file, a record for each.
        ReleaseIndex twoNames;
        // One patch file named by two records is accepted when its size and digests agree; row 511
        // is the case where they do not.
        twoNames.addPatchRecord(
            record(QStringLiteral("bin/git"), QStringLiteral("patches/g.zst")).toFields());
        twoNames.addPatchRecord(
            record(QStringLiteral("libexec/git"), QStringLiteral("patches/g.zst")).toFields());
        QVERIFY2(PatchList::fromIndex(twoNames, list, &error), qPrintable(error));
        QCOMPARE(list.forFile(QStringLiteral("libexec/git")).size(), 1);
        QCOMPARE(list.forFile(QStringLiteral("bin/git")).constFirst().patchPath,
                 QStringLiteral("patches/g.zst"));
    }

    void refuses_data()
    {
        QTest::addColumn<QList<QByteArrayList>>("records");
        QTest::addColumn<QString>("reason");

        // with() replaces one field by position: 1 is the installed path, 3 a digest, 5 the patch
        // path and 6 the patch size.
        const QByteArrayList good = fields(record(QStringLiteral("a"), QStringLiteral("patches/1.zst")));
        auto with = [&](int field, const QByteArray& value) {
            QByteArrayList f = good;
            f[field] = value;
            return f;
        };
        // Eight fields are too few.
        QTest::newRow("too few fields")
            << QList<QByteArrayList> {good.mid(0, 8)} << QStringLiteral("expected");
        QTest::newRow("upper-case digest")
            << QList<QByteArrayList> {with(3, good.at(3).toUpper())} << QStringLiteral("expected");
        QTest::newRow("installed path leaves the installation")
            << QList<QByteArrayList> {with(1, "lib/../../etc/passwd")} << QStringLiteral("leaves its folder");
        QTest::newRow("absolute patch path")
            << QList<QByteArrayList> {with(5, "/etc/shadow")} << QStringLiteral("leaves its folder");
        // A patch of 0 bytes is refused, and so is one of 99999999999 bytes; the error quotes the
        // size.
        QTest::newRow("empty patch") << QList<QByteArrayList> {with(6, "0")}
                                     << QStringLiteral("a patch of 0 bytes");
        QTest::newRow("huge patch") << QList<QByteArrayList> {with(6, "99999999999")}
                                    << QStringLiteral("a patch of 99999999999 bytes");
        // The same patch path with size 101 instead of 100. Records count from 1 in the error.
        QTest::newRow("one patch file with two sizes")
            << QList<QByteArrayList> {good,
                                      fields(
                                          record(QStringLiteral("b"), QStringLiteral("patches/1.zst"), 101))}
            << QStringLiteral("patch record 2: patches/1.zst is listed with other sizes or digests");
        // kMaxPatchesPerFile + 1 records for one installed path, each with its own patch file; the
        // message expects 16.
        QList<QByteArrayList> many;
        for (int i = 0; i <= PatchList::kMaxPatchesPerFile; ++i)
            many.append(fields(record(QStringLiteral("a"), QStringLiteral("patches/%1.zst").arg(i))));
        QTest::newRow("too many patches for one file")
            << many << QStringLiteral("more than 16 patches for a");
    }

    void refuses()
    {
        QFETCH(QList<QByteArrayList>, records);
        QFETCH(QString, reason);
        ReleaseIndex index;
        for (const QByteArrayList& r : std::as_const(records))
            index.addPatchRecord(r);
        PatchList list;
        QString error;
        QVERIFY(!PatchList::fromIndex(index, list, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        // A refusal leaves the list empty, with no records gathered before the bad one.
        QVERIFY(list.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_PatchList)
#include "tst_patchlist.moc"
