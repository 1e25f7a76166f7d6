// kv3-publish rehearse of a release with patches: every earlier version is updated twice with the
// real updater, once with the patches served and once from a private nginx that answers 404 for
// them, and both trees must be the release's.

#include "FileBytes.h"
#include "LoopbackNginx.h"
#include "ProgramRebuild.h"
#include "ReleaseFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Path to the kv3-publish binary under test, taken from the KV3_PUBLISH_EXE macro; the demo
// private key on the next line signs every fixture release.
const QString publishExe = QStringLiteral(KV3_PUBLISH_EXE);
const QString demoKey = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
const QString clientType = QStringLiteral("Kelvaro3");

// exitCode stays -1 unless the process ends normally within the wait, so a check for 0 also fails
// on a crash or a timeout.
struct Result
{
    int exitCode = -1;
    QString out;
};

Result runPublish(const QStringList& args)
{
    // Standard output and standard error are merged, so `out` holds both in the order they were
    // written. The process may run for up to ten minutes (600000 ms).
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(publishExe, args);
    Result result;
    if (process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    // The output is read even after a timeout or crash, so a failing check can still print what
    // the publisher wrote.
    result.out = QString::fromLocal8Bit(process.readAll());
    return result;
}

// The status code nginx answers a GET of `path` with; 0 when there is no answer.
int statusOf(const QString& baseUrl, const QString& path)
{
    // Speaks HTTP/1.0 by hand over a raw socket, then takes the second space-separated word of the
    // status line. For "HTTP/1.1 404 Not Found", words[1] is "404", which gives 404. No connection
    // within 5 s, or a line with fewer than two words, gives 0.
    const QUrl url(baseUrl);
    QTcpSocket socket;
    socket.connectToHost(url.host(), quint16(url.port()));
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write("GET " + path.toUtf8() + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    QByteArray reply;
    // Reads until the first CRLF has arrived, or until 5 s pass without new data.
    while (!reply.contains("\r\n") && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    const QList<QByteArray> words = reply.left(reply.indexOf("\r\n")).split(' ');
    return words.size() >= 2 ? words.at(1).toInt() : 0;
}
} // namespace

class tst_RehearsePatches : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void mirrorWithoutPatches_data();
    void mirrorWithoutPatches();
    void rehearsal_data();
    void rehearsal();
};

void tst_RehearsePatches::initTestCase()
{
    // Both tests serve through LoopbackNginx, so the whole case is skipped when no nginx
    // executable is found.
    if (LoopbackNginx::executable().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh)");
}

// The second mirror of a rehearsal holds the release's files but not its patches; a file that
// only has "patches" in its path is not one of them.
void tst_RehearsePatches::mirrorWithoutPatches_data()
{
    QTest::addColumn<bool>("hidePatches");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");

    // Same path as the patch written into the tree below, so the first two rows differ only in
    // hidePatches.
    const QString patch = QStringLiteral("/3/patches/0123-4567.zst");
    QTest::newRow("a patch, served") << false << patch << 200;
    QTest::newRow("a patch, hidden") << true << patch << 404;
    QTest::newRow("a file beside hidden patches") << true << QStringLiteral("/3/files/app") << 200;
    QTest::newRow("a file in a folder named patches")
        << true << QStringLiteral("/3/files/patches/notes.txt") << 200;
}

void tst_RehearsePatches::mirrorWithoutPatches()
{
    QFETCH(bool, hidePatches);
    QFETCH(QString, path);
    QFETCH(int, status);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // One file in each case: a patch, an ordinary file, and a file under a folder that is itself
    // named "patches".
    QVERIFY(ReleaseFixture::writeTree(root.path(),
                                      {{QStringLiteral("3/patches/0123-4567.zst"), "patch"},
                                       {QStringLiteral("3/files/app"), "app"},
                                       {QStringLiteral("3/files/patches/notes.txt"), "notes"}}));
    LoopbackNginx nginx(root.path());
    if (hidePatches)
        nginx.hidePatches();
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QCOMPARE(statusOf(nginx.baseUrl(), path), status);
}

void tst_RehearsePatches::rehearsal_data()
{
    QTest::addColumn<QStringList>("extra"); // for version 3
    QTest::addColumn<QStringList>("expected"); // each must appear in the output
    QTest::addColumn<QStringList>("unexpected"); // none may

    // Version 3 is published with its patches (no extra arguments), so each of the two earlier
    // versions is rehearsed twice: 2 × 2 = 4 runs.
    QTest::newRow("a release with patches: two runs from each version")
        << QStringList()
        << QStringList {QStringLiteral("  1         ok      patches served"),
                        QStringLiteral("  1         ok      patches answer 404"),
                        QStringLiteral("  2         ok      patches served"),
                        QStringLiteral("  2         ok      patches answer 404"),
                        QStringLiteral("without its patches"),
                        QStringLiteral("4 rehearsals: 4 ok, 0 failed")}
        << QStringList {QStringLiteral("FAILED")};
    // "--patch-versions 0" publishes version 3 without patches, so each earlier version is
    // rehearsed once: 2 runs, and no patch wording may appear.
    QTest::newRow("a release without patches: one run from each version")
        << QStringList {QStringLiteral("--patch-versions"), QStringLiteral("0")}
        << QStringList {QStringLiteral("  1         ok"), QStringLiteral("  2         ok"),
                        QStringLiteral("2 rehearsals: 2 ok, 0 failed")}
        << QStringList {QStringLiteral("patches served"), QStringLiteral("without its patches"),
                        QStringLiteral("FAILED")};
}

void tst_RehearsePatches::rehearsal()
{
    QFETCH(QStringList, extra);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, unexpected);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The test's own executable serves as a real binary of some size; the size check catches a
    // read that failed or came back short.
    const QByteArray program = FileBytes::read(QCoreApplication::applicationFilePath());
    QVERIFY(program.size() > 100000);
    // Versions 1 and 2 share this library, and only version 3 gets a further rebuild of it, so the
    // .so changes in one step only. The client binary is the program itself in version 1 and a
    // rebuild with the version number in versions 2 and 3.
    const QByteArray library = ProgramRebuild::of(program, 7);
    ReleaseFixture fixture(publishExe, demoKey);
    const QString mirror = dir.filePath(QStringLiteral("mirror"));
    const QStringList pack = {QStringLiteral("--pack"), QStringLiteral("*.so")};
    for (int v = 1; v <= 3; ++v) {
        const QByteArray n = QByteArray::number(v);
        const QString source = dir.filePath(QStringLiteral("client%1").arg(v));
        QVERIFY(ReleaseFixture::writeTree(
            source,
            {{QStringLiteral("kv3client_linux_amd64"),
              v == 1 ? program : ProgramRebuild::of(program, quint32(v))},
             {QStringLiteral("lib/libcore.so"), v == 3 ? ProgramRebuild::of(library, 3) : library},
             {QStringLiteral("data/notes.txt"), "notes of version " + n + "\n"}}));
        QStringList args = pack;
        // Each version names every earlier one as a previous release. For v = 3 that is mirror/1
        // and mirror/2.
        for (int earlier = 1; earlier < v; ++earlier)
            args << QStringLiteral("--previous") << mirror + QLatin1Char('/') + QString::number(earlier);
        // The row's extra arguments apply only to version 3, the release being rehearsed.
        QVERIFY2(fixture.publish(source, v, clientType, mirror, args + (v == 3 ? extra : QStringList())),
                 qPrintable(fixture.lastOutput()));
    }
    // Version 3's patches folder exists exactly when no extra arguments were given. This confirms
    // that the setup matches the row before rehearsing.
    QCOMPARE(QDir(mirror + QStringLiteral("/3/patches")).exists(), extra.isEmpty());

    // Rehearses the updates up to version 3, with a timeout of 120 for each updater run.
    const Result rehearsal = runPublish(
        {QStringLiteral("rehearse"), QStringLiteral("--root"), mirror, QStringLiteral("--type"), clientType,
         QStringLiteral("--to"), QStringLiteral("3"), QStringLiteral("--timeout"), QStringLiteral("120")});
    QVERIFY2(rehearsal.exitCode == 0, qPrintable(rehearsal.out));
    // Every expected text must appear somewhere in the merged output, and no unexpected one may.
    for (const QString& text : std::as_const(expected))
        QVERIFY2(rehearsal.out.contains(text),
                 qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(text, rehearsal.out)));
    for (const QString& text : std::as_const(unexpected))
        QVERIFY2(!rehearsal.out.contains(text),
                 qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(text, rehearsal.out)));
}

QTEST_GUILESS_MAIN(tst_RehearsePatches)
#include "tst_rehearsepatches.moc"
