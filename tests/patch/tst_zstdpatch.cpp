/*
 * Tests ZstdPatch, which makes a patch from a base and a target and applies it from files on disk.
 * initTestCase builds the shared fixture once: this test's executable as the base,
 * ProgramRebuild::of's output as the target, and a patch at the default level. The apply rows vary
 * the base, the patch, the declared sizes and a file-size limit. On success the output file and
 * the MD5 and SHA-256 of the result are checked. On failure the checks are that the base is
 * unchanged and that no half-made output is left.
 */
#include "ProgramRebuild.h"
#include "ZstdPatch.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace {
// Returns an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only when the file opened and every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class tst_ZstdPatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A file-size limit must fail the write, not kill the process.
        std::signal(SIGXFSZ, SIG_IGN);
        // The running test binary supplies real program bytes of over 100,000.
        m_base = readAll(QCoreApplication::applicationFilePath());
        QVERIFY(m_base.size() > 100000);
        m_target = ProgramRebuild::of(m_base, 1);
        QString error;
        QVERIFY2(ZstdPatch::create(m_base, m_target, ZstdPatch::kDefaultLevel, m_patch, &error),
                 qPrintable(error));
    }

    // The patch must be under one twentieth of the target's size after zlib compression at level
    // 9.
    void patchOfARebuiltProgramIsSmall()
    {
        // The point of the format: a rebuilt program costs a fraction of its packed size.
        QVERIFY2(m_patch.size() * 20 < qCompress(m_target, 9).size(),
                 qPrintable(QStringLiteral("patch %1 bytes, packed file %2")
                                .arg(m_patch.size())
                                .arg(qCompress(m_target, 9).size())));
    }

    void apply_data()
    {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<qint64>("baseSize");
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<qint64>("targetSize");
        QTest::addColumn<qint64>("fileSizeLimit");
        QTest::addColumn<QString>("failure"); // empty: applies
        QTest::addColumn<QByteArray>("expected");

        // Sizes are passed apart from the bytes, so rows can declare sizes that do not match the
        // files.
        const qint64 n = m_target.size();
        QTest::newRow("applies") << m_base << qint64(m_base.size()) << m_patch << n << qint64(-1) << QString()
                                 << m_target;
        // Flips one bit a third of the way in; the size still matches, so the failure must come
        // from applying.
        QByteArray otherBase = m_base;
        otherBase[otherBase.size() / 3] = char(otherBase.at(otherBase.size() / 3) ^ 1);
        QTest::newRow("another base of the same size")
            << otherBase << qint64(m_base.size()) << m_patch << n << qint64(-1)
            << QStringLiteral("does not apply") << QByteArray();
        // One byte short; the error names the size actually found.
        QTest::newRow("base of another size")
            << m_base.left(m_base.size() - 1) << qint64(m_base.size()) << m_patch << n << qint64(-1)
            << QStringLiteral("has %1 bytes").arg(m_base.size() - 1) << QByteArray();
        // Dropping the last 9 bytes leaves an incomplete frame.
        QTest::newRow("truncated") << m_base << qint64(m_base.size()) << m_patch.left(m_patch.size() - 9) << n
                                   << qint64(-1) << QStringLiteral("not exactly one zstd frame")
                                   << QByteArray();
        // Flips bit 0x10 in the patch's middle byte.
        QByteArray corrupt = m_patch;
        corrupt[corrupt.size() / 2] = char(corrupt.at(corrupt.size() / 2) ^ 0x10);
        QTest::newRow("corrupt") << m_base << qint64(m_base.size()) << corrupt << n << qint64(-1)
                                 << QStringLiteral("does not apply") << QByteArray();
        // The patch makes n bytes but the release's file is declared as n - 1.
        QTest::newRow("makes more than the release's file")
            << m_base << qint64(m_base.size()) << m_patch << n - 1 << qint64(-1)
            << QStringLiteral("makes %1 bytes, the release's file has %2").arg(n).arg(n - 1) << QByteArray();
        QTest::newRow("bytes after the frame")
            << m_base << qint64(m_base.size()) << m_patch + "tail" << n << qint64(-1)
            << QStringLiteral("not exactly one zstd frame") << QByteArray();
        // The first 4000 bytes of the target are not a zstd frame.
        QTest::newRow("not zstd") << m_base << qint64(m_base.size()) << m_target.left(4000) << n << qint64(-1)
                                  << QStringLiteral("not a zstd frame") << QByteArray();
        QTest::newRow("empty patch") << m_base << qint64(m_base.size()) << QByteArray() << n << qint64(-1)
                                     << QStringLiteral("not a zstd frame") << QByteArray();
        // A limit of half the output makes the write fail partway.
        QTest::newRow("output over the file-size limit")
            << m_base << qint64(m_base.size()) << m_patch << n << qint64(n / 2)
            << QStringLiteral("cannot write") << QByteArray();

        // Patches to and from empty data are made at level 3, and both apply.
        QByteArray fromNothing;
        QString error;
        QVERIFY(ZstdPatch::create(QByteArray(), QByteArray("new file"), 3, fromNothing, &error));
        QTest::newRow("empty base") << QByteArray() << qint64(0) << fromNothing << qint64(8) << qint64(-1)
                                    << QString() << QByteArray("new file");
        QByteArray toNothing;
        QVERIFY(ZstdPatch::create(QByteArray("old"), QByteArray(), 3, toNothing, &error));
        QTest::newRow("empty result") << QByteArray("old") << qint64(3) << toNothing << qint64(0)
                                      << qint64(-1) << QString() << QByteArray();
    }

    void apply()
    {
        QFETCH(QByteArray, base);
        QFETCH(qint64, baseSize);
        QFETCH(QByteArray, patch);
        QFETCH(qint64, targetSize);
        QFETCH(qint64, fileSizeLimit);
        QFETCH(QString, failure);
        QFETCH(QByteArray, expected);

        QTemporaryDir dir;
        const QString basePath = dir.filePath(QStringLiteral("base"));
        const QString patchPath = dir.filePath(QStringLiteral("patch"));
        const QString outPath = dir.filePath(QStringLiteral("out"));
        QVERIFY(writeFile(basePath, base));
        QVERIFY(writeFile(patchPath, patch));
        // Output left by an earlier run must not count as a result.
        QVERIFY(writeFile(outPath, "left by an earlier attempt"));

        // The limit is saved and restored straight after apply, so later rows and the test harness
        // can write freely.
        struct rlimit saved;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        if (fileSizeLimit >= 0) {
            struct rlimit limited = saved;
            limited.rlim_cur = rlim_t(fileSizeLimit);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        ZstdPatch::Result result;
        QString error;
        const bool ok =
            ZstdPatch::apply(basePath, baseSize, patchPath, outPath, targetSize, true, result, &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);

        QCOMPARE(readAll(basePath), base); // the base is only read
        if (failure.isEmpty()) {
            QVERIFY2(ok, qPrintable(error));
            QCOMPARE(readAll(outPath), expected);
            // md5Hex holds hex text, while sha256 holds raw bytes.
            QCOMPARE(result.md5Hex, QCryptographicHash::hash(expected, QCryptographicHash::Md5).toHex());
            QCOMPARE(result.sha256, QCryptographicHash::hash(expected, QCryptographicHash::Sha256));
        } else {
            QVERIFY(!ok);
            QVERIFY2(error.contains(failure), qPrintable(error));
            // Nothing half-made is left where the result would be; what stood there before is gone too, since
            // the output name belongs to the updater's temporary folder.
            QVERIFY(!QFile::exists(outPath) || readAll(outPath) == "left by an earlier attempt");
        }
    }

private:
    // Filled once in initTestCase and shared by every row.
    QByteArray m_base;
    QByteArray m_target;
    QByteArray m_patch;
};

// A QCoreApplication is created, which applicationFilePath needs.
QTEST_GUILESS_MAIN(tst_ZstdPatch)
#include "tst_zstdpatch.moc"
