// Which installed files are hashed ahead of the plan: one real folder, walked once.
#include "InstalledDigests.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

namespace {
bool writeFile(const QString& path, const QByteArray& data)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray content(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + 3) & 0xff);
    return bytes;
}

// The files of the installation, written before it settles, and whether the walk takes each.
struct Planted
{
    const char* row;
    QString path;
    qint64 size;
    bool taken;
};

const QList<Planted>& planted()
{
    static const QList<Planted> files = {
        {"at the top", QStringLiteral("a.bin"), 100, true},
        {"in a subfolder", QStringLiteral("sub/deeper/b.bin"), 5000, true},
        {"hidden", QStringLiteral(".config/c.ini"), 10, true},
        {"empty", QStringLiteral("empty.txt"), 0, true},
        {"at the size limit", QStringLiteral("limit.bin"), InstalledDigests::kMaxFileBytes, true},
        // stop() would wait for it.
        {"above the size limit", QStringLiteral("large.bin"), InstalledDigests::kMaxFileBytes + 1, false},
        // The temporary directory holds downloads, which the plan checks against the release.
        {"in the temporary directory", QStringLiteral("tmp/update/d.bin"), 100, false},
    };
    return files;
}

const QString freshFile = QStringLiteral("fresh.bin");
} // namespace

class tst_InstalledDigests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void walksInstalledFiles_data();
    void walksInstalledFiles();
    void linksAreNotFollowed();
    void stoppedBeforeStartTakesNothing();

private:
    QByteArray digestOf(const QString& path) const;

    QTemporaryDir m_root;
    QTemporaryDir m_outside;
    std::unique_ptr<InstalledDigests> m_digests;
};

void tst_InstalledDigests::initTestCase()
{
    QVERIFY(m_root.isValid() && m_outside.isValid());
    for (const Planted& file : planted())
        QVERIFY(writeFile(m_root.filePath(file.path), content(file.size)));
    const QString target = m_outside.filePath(QStringLiteral("target.bin"));
    QVERIFY(writeFile(target, content(100)));
    QVERIFY(QFile::link(target, m_root.filePath(QStringLiteral("link.bin"))));
    QTest::qWait(InstalledDigests::kSettledSeconds * 1000 + 200);
    QVERIFY(writeFile(m_root.filePath(freshFile), content(100)));

    m_digests =
        std::make_unique<InstalledDigests>(m_root.path(), m_root.filePath(QStringLiteral("tmp/update")));
    m_digests->start();
    QTRY_VERIFY_WITH_TIMEOUT(m_digests->walkDone(), 20000);
    m_digests->stop();
}

QByteArray tst_InstalledDigests::digestOf(const QString& path) const
{
    struct stat seen;
    if (::stat(QFile::encodeName(path).constData(), &seen) != 0)
        return "no such file";
    return m_digests->digestOf(seen);
}

void tst_InstalledDigests::walksInstalledFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("taken");

    for (const Planted& file : planted())
        QTest::newRow(file.row) << file.path << file.size << file.taken;
    // A second write within its time stamp's step would go unseen.
    QTest::newRow("written just before the walk") << freshFile << qint64(100) << false;
}

void tst_InstalledDigests::walksInstalledFiles()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(bool, taken);

    const QByteArray expected =
        taken ? QCryptographicHash::hash(content(size), QCryptographicHash::Md5) : QByteArray();
    QCOMPARE(digestOf(m_root.filePath(path)).toHex(), expected.toHex());
}

void tst_InstalledDigests::linksAreNotFollowed()
{
    // What a link points to may be anything, anywhere.
    QVERIFY(digestOf(m_root.filePath(QStringLiteral("link.bin"))).isEmpty());
    QVERIFY(digestOf(m_outside.filePath(QStringLiteral("target.bin"))).isEmpty());
}

void tst_InstalledDigests::stoppedBeforeStartTakesNothing()
{
    // The plan may stop the walk before it started; no walk may then write what the plan reads.
    InstalledDigests digests(m_root.path(), QString());
    digests.stop();
    digests.start();
    QTest::qWait(100);
    QVERIFY(!digests.walkDone());
    struct stat seen;
    QCOMPARE(::stat(QFile::encodeName(m_root.filePath(QStringLiteral("a.bin"))).constData(), &seen), 0);
    QVERIFY(digests.digestOf(seen).isEmpty());
}

QTEST_GUILESS_MAIN(tst_InstalledDigests)
#include "tst_installeddigests.moc"
