// FileDigestFollower: the MD5 of a file hashed while it is being written, from another thread.
#include "FileDigestFollower.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

class tst_FileDigestFollower : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void followsTheWriter_data();
    void followsTheWriter();
    void stoppedBeforeTheEnd();
};

namespace {
QByteArray content(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
}
} // namespace

void tst_FileDigestFollower::followsTheWriter_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("chunk"); // written() after every chunk
    QTest::addColumn<qint64>("claimed"); // what finish() says; differs when the file is cut short
    QTest::addColumn<bool>("digest");

    QTest::newRow("empty") << qint64(0) << qint64(1) << qint64(0) << true;
    QTest::newRow("one write") << qint64(100000) << qint64(100000) << qint64(100000) << true;
    QTest::newRow("many writes") << qint64(9 * 1024 * 1024 + 3) << qint64(65536)
                                 << qint64(9 * 1024 * 1024 + 3) << true;
    // A file that does not hold what the writer says it wrote has no digest: it must be read again.
    QTest::newRow("file shorter than claimed") << qint64(200000) << qint64(65536) << qint64(300000) << false;
}

void tst_FileDigestFollower::followsTheWriter()
{
    QFETCH(qint64, size);
    QFETCH(qint64, chunk);
    QFETCH(qint64, claimed);
    QFETCH(bool, digest);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray bytes = content(size);
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("download.bin")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    FileDigestFollower follower(fd);
    QSignalSpy ready(&follower, &FileDigestFollower::digestReady);
    for (qint64 done = 0; done < size;) {
        const qint64 n = qMin(chunk, size - done);
        QCOMPARE(::write(fd, bytes.constData() + done, size_t(n)), ssize_t(n));
        done += n;
        follower.written(done);
    }
    follower.finish(claimed);
    ::close(fd);
    QVERIFY(ready.wait(10000));
    const QByteArray expected =
        digest ? QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() : QByteArray();
    QCOMPARE(ready.first().first().toByteArray(), expected);
    QTest::qWait(0);
    QCOMPARE(ready.count(), 1);
}

void tst_FileDigestFollower::stoppedBeforeTheEnd()
{
    // Destroyed while its file is still being written: nothing is reported, and its thread ends
    // (the process would not exit otherwise).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("download.bin")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const QByteArray bytes = content(1 << 20);
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    int reported = 0;
    {
        FileDigestFollower follower(fd);
        connect(&follower, &FileDigestFollower::digestReady, this, [&reported] { ++reported; });
        follower.written(bytes.size());
    }
    ::close(fd);
    QCoreApplication::processEvents();
    QCOMPARE(reported, 0);
}

QTEST_GUILESS_MAIN(tst_FileDigestFollower)
#include "tst_filedigestfollower.moc"
