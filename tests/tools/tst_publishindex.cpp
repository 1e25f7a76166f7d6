// The release index from the makers' side, with the real kv3-publish binary: Ed25519 keys,
// `release --ed25519-key`, `index` for a release published earlier, `verify --ed25519-pubkey`,
// and `audit --ed25519-pubkey` against nginx, where a file swapped for its MD5 collision twin
// passes every MD5 check and only the index catches it.

#include "FileBytes.h"
#include "NginxMirror.h"
#include "ReleaseFixture.h"
#include "TreeSnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <zlib.h>

namespace {
// Drives the kv3-publish binary as a child process to test Ed25519 release indexes from the
// publisher's side. publish() runs one command and captures its exit code and output; release()
// builds each version from the one client folder that initTestCase writes, along with three key
// pairs (old, new, stranger) that later tests sign or verify with. Most tests break one thing in a
// published version directory, such as the ini, the index, its signature or a file, then check the
// exit code and message of `verify`, `index` or `audit`. The audit tests serve the release root
// through nginx.
const QString publishExe = QStringLiteral(KV3_PUBLISH_EXE);
// RSA key pair used to sign each product ini; the Ed25519 index keys are generated per run
// instead.
const QString demoPrivate = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
const QString demoPublic = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/public.der");
const QString clientType = QStringLiteral("Kelvaro3");

// Outcome of one kv3-publish run; exitCode stays -1 when the process did not end normally, so any
// exit code check in a test fails then.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs kv3-publish synchronously with up to two minutes to finish. On timeout, crash or failure to
// start, only err is filled, with QProcess's error text. Otherwise both streams are read after
// exit, decoded as UTF-8, and kept apart so tests can tell stdout messages from stderr ones.
Result publish(const QStringList& args)
{
    QProcess process;
    process.start(publishExe, args);
    Result result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        result.err = QStringLiteral("kv3-publish did not finish: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Formats a Result as the failure message of QVERIFY2, so a failed check shows the exit code and
// both streams.
QByteArray describe(const Result& r)
{
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3").arg(r.exitCode).arg(r.out, r.err).toUtf8();
}

// The two 128-byte messages of tests/index/md5-collision-pair.txt: one MD5, two contents.
QByteArrayList collisionPair()
{
    // Blank lines and lines starting with '#' are skipped and every other line is decoded from
    // hex; initTestCase requires exactly two messages to result, and both are 128 bytes as
    // releaseWritesAnIndex checks through the index.
    QByteArrayList pair;
    const QByteArrayList lines =
        FileBytes::read(QStringLiteral(KV3_SOURCE_DIR "/tests/index/md5-collision-pair.txt")).split('\n');
    for (const QByteArray& line : lines) {
        if (!line.isEmpty() && !line.startsWith('#'))
            pair << QByteArray::fromHex(line);
    }
    return pair;
}

// Lower-case hex, the form the index and the audit output are matched against.
QByteArray sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Unpacks a whole gzip stream held in memory; an empty array means inflateInit2 or the stream
// failed.
QByteArray gunzip(const QByteArray& packed)
{
    z_stream stream = {};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    int status = Z_OK;
    // Each pass refills the 16 KiB buffer and appends what inflate wrote. The loop ends on
    // Z_STREAM_END or on any error, such as Z_BUF_ERROR when the input ends early, as with the
    // truncated .gz of indexRefuses.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    // Only a stream read through to its end counts; partial output from a broken stream is
    // dropped.
    return status == Z_STREAM_END ? out : QByteArray();
}

// The audit's table line of `path`; empty when there is none.
QString rowOf(const QString& out, const QString& path)
{
    // A line matches when the path is surrounded by at least two spaces. The two spaces added at
    // the end let a path in the last column match too: for path "Kelvaro3.index", "
    // Kelvaro3.index  ok" and "x  Kelvaro3.index" both match, "x  Kelvaro3.index.sig" does not.
    // The first matching line wins.
    const QStringList lines = out.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (QString(line + QStringLiteral("  ")).contains(QStringLiteral("  ") + path + QStringLiteral("  ")))
            return line;
    }
    return QString();
}
} // namespace

class tst_PublishIndex : public QObject
{
    Q_OBJECT

private:
    // Holds the client folder, the three key folders and the releases shared by tests that do not
    // make their own scratch directory; removed with the test object.
    QTemporaryDir m_dir;
    // Publishes releases with the demo RSA private key; lastOutput() serves as the failure message
    // when a release fails.
    ReleaseFixture m_fixture {publishExe, demoPrivate};
    QString m_source; // the client folder every release here is made of
    // Collision messages: the first is published in the client folder, the second is the twin that
    // tests swap in.
    QByteArrayList m_pair;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // The file names keygen --ed25519 --out writes, as keygenWritesAnEd25519Pair checks.
    QString privateKey(const QString& name) const
    {
        return path(name + QStringLiteral("/ed25519-private.key"));
    }
    QString publicKey(const QString& name) const
    {
        return path(name + QStringLiteral("/ed25519-public.key"));
    }

    // Publishes the client folder as `version` under `root`, with the index keys named.
    bool release(const QString& root, int version, const QStringList& keys)
    {
        // *.so files are stored gzip-packed, so lib/libcore.so appears as files/lib/libcore.so.gz.
        // Each key name adds one --ed25519-key; with an empty list no index is written, which
        // indexAddsToAnEarlierRelease relies on.
        QStringList extra {QStringLiteral("--pack"), QStringLiteral("*.so")};
        for (const QString& key : keys)
            extra << QStringLiteral("--ed25519-key") << privateKey(key);
        return m_fixture.publish(m_source, version, clientType, root, extra);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Every path below lives in m_dir, so nothing works without it.
        QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
        m_pair = collisionPair();
        QCOMPARE(m_pair.size(), 2);
        m_source = path(QStringLiteral("client"));
        // 200000 bytes from (i * 7 + i / 1000) % 253, the same on every run; for i = 1000 that is
        // 7001 % 253 = 170. The index test compares this size against the packed file's unpacked
        // length.
        QByteArray library(200000, Qt::Uninitialized);
        for (int i = 0; i < library.size(); ++i)
            library[i] = char((i * 7 + i / 1000) % 253);
        // Four files that each exercise a case of the index: a 10-byte plain file, a packed
        // library, a name with a space, '#' and '%' that must be escaped, and an empty file.
        QVERIFY(ReleaseFixture::writeTree(m_source,
                                          {{QStringLiteral("kv3client"), "the client"},
                                           {QStringLiteral("lib/libcore.so"), library},
                                           {QStringLiteral("data/a b#c 100%.bin"), m_pair.at(0)},
                                           {QStringLiteral("data/empty"), QByteArray()}}));
        // Each pair goes into its own folder named after the key, which privateKey() and
        // publicKey() then point into.
        for (const char* name : {"old", "new", "stranger"}) {
            const Result r = publish({QStringLiteral("keygen"), QStringLiteral("--ed25519"),
                                      QStringLiteral("--out"), path(QString::fromLatin1(name))});
            QVERIFY2(r.exitCode == 0, describe(r));
        }
    }

    void keygenWritesAnEd25519Pair()
    {
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(privateKey(QStringLiteral("old"))).constData(), &st), 0);
        // The private key must be readable by its owner alone.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(::stat(QFile::encodeName(publicKey(QStringLiteral("old"))).constData(), &st), 0);
        // Bits cleared by the common 0022 umask are masked off both sides, so the check holds
        // whether or not the group and others lost write access.
        QCOMPARE(st.st_mode & 07777 & ~mode_t(0022), mode_t(0644) & ~mode_t(0022));
        const QByteArray publicText = FileBytes::read(publicKey(QStringLiteral("old")));
        // Exactly one line: a fixed tag, a space and 64 hex digits, the 32 bytes of an Ed25519
        // public key.
        QVERIFY2(QRegularExpression(QStringLiteral("^kv3-index-ed25519-public [0-9a-f]{64}\n$"))
                     .match(QString::fromLatin1(publicText))
                     .hasMatch(),
                 publicText.constData());
        // Two runs make two keys.
        QVERIFY(publicText != FileBytes::read(publicKey(QStringLiteral("new"))));

        // Never over an existing key, not even half of a pair.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString existing = dir.filePath(QStringLiteral("ed25519-private.key"));
        // Only the private half exists in the folder, to check that a half pair also stops keygen.
        QVERIFY(FileBytes::write(existing, "the maker's only copy"));
        const Result r = publish(
            {QStringLiteral("keygen"), QStringLiteral("--ed25519"), QStringLiteral("--out"), dir.path()});
        // Exit 1 and the refusal on stderr, with the existing file left as it was and no public
        // key written beside it.
        QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("refusing to overwrite")), describe(r));
        QCOMPARE(FileBytes::read(existing), QByteArray("the maker's only copy"));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("ed25519-public.key"))));
        // The RSA pair's names are untouched by an Ed25519 keygen and the other way round.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("old/private.der"))));
    }

    // release --ed25519-key writes the index beside the RSA signature, which stays; the index
    // lists the SHA-256 of the ini's exact bytes and of every file as stored and unpacked.
    void releaseWritesAnIndex()
    {
        const QString root = path(QStringLiteral("release"));
        // Signed by two keys at once, which the verify loop at the end of this test relies on.
        QVERIFY2(release(root, 3012, {QStringLiteral("old"), QStringLiteral("new")}),
                 qPrintable(m_fixture.lastOutput()));
        const QString dir = root + QStringLiteral("/3012/");
        // The ini's RSA signature is still written when an index is made, and the RSA verify below
        // must still pass.
        QCOMPARE(QFileInfo(dir + QStringLiteral("Kelvaro3.ini.sig")).size(), 128);
        Result r = publish({QStringLiteral("verify"), QStringLiteral("--pubkey"), demoPublic,
                            dir + QStringLiteral("Kelvaro3.ini")});
        QVERIFY2(r.exitCode == 0, describe(r));

        const QByteArray index = FileBytes::read(dir + QStringLiteral("Kelvaro3.index"));
        const QByteArray ini = FileBytes::read(dir + QStringLiteral("Kelvaro3.ini"));
        // Header lines fixed in order: format tag and number, product type, then version.
        QVERIFY(index.startsWith("kv3-index 1\ntype Kelvaro3\nversion 3012\n"));
        // The ini line records the ini's byte count and SHA-256, so any change to the ini, even
        // one byte, breaks the match.
        QVERIFY2(index.contains(
                     QByteArray("\nini " + QByteArray::number(ini.size()) + ' ' + sha256Hex(ini) + '\n')),
                 index.constData());
        QVERIFY2(index.contains(QByteArray("\nfile files/kv3client 10 " + sha256Hex("the client") + '\n')),
                 index.constData());
        // The name is percent-escaped in the index: space becomes %20 and '%' becomes %25 while
        // '#' stays, and the size 128 is that of the first collision message.
        QVERIFY2(index.contains(QByteArray("\nfile files/data/a%20b#c%20100%25.bin 128 "
                                           + sha256Hex(m_pair.at(0)) + '\n')),
                 index.constData());
        QVERIFY2(index.contains(QByteArray("\nfile files/data/empty 0 " + sha256Hex(QByteArray()) + '\n')),
                 index.constData());
        // A packed file is listed with the size and hash of both the .gz as stored and its
        // unpacked bytes; gunzip shows the .gz really holds the source library.
        const QByteArray packed = FileBytes::read(dir + QStringLiteral("files/lib/libcore.so.gz"));
        const QByteArray library = FileBytes::read(m_source + QStringLiteral("/lib/libcore.so"));
        QCOMPARE(gunzip(packed), library);
        QVERIFY2(
            index.contains(QByteArray("\npacked files/lib/libcore.so.gz " + QByteArray::number(packed.size())
                                      + ' ' + sha256Hex(packed) + " 200000 " + sha256Hex(library) + '\n')),
            index.constData());
        // Three header lines, one ini line and four file lines make eight; any extra line fails
        // the count.
        QCOMPARE(index.count('\n'), 8);

        // Signed by both keys: either one alone verifies it, a stranger's does not.
        for (const QString& key : {QStringLiteral("old"), QStringLiteral("new")}) {
            r = publish({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"), publicKey(key),
                         dir + QStringLiteral("Kelvaro3.index")});
            // Either of the two signing keys verifies alone, reported on stdout.
            QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral(": OK (signed by key")), describe(r));
        }
        r = publish({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"),
                     publicKey(QStringLiteral("stranger")), dir + QStringLiteral("Kelvaro3.index")});
        // A key that did not sign fails with exit 1, and the message goes to stdout, not stderr.
        QVERIFY2(r.exitCode == 1 && r.out.contains(QStringLiteral("not signed by a trusted key")),
                 describe(r));
    }

    // `verify` with index keys: each row breaks one thing in a published version directory.
    void verifyIndex_data()
    {
        QTest::addColumn<QString>("fault");
        // An empty reason means verify must succeed; otherwise it is the text expected in the
        // FAILED output.
        QTest::addColumn<QString>("reason"); // empty: OK
        QTest::newRow("as published") << QString() << QString();
        QTest::newRow("ini changed beside the index")
            << QStringLiteral("ini") << QStringLiteral("names a product ini of");
        QTest::newRow("index changed after signing")
            << QStringLiteral("index") << QStringLiteral("does not verify");
        QTest::newRow("signature file missing") << QStringLiteral("no sig") << QStringLiteral("cannot open");
        QTest::newRow("index of another version")
            << QStringLiteral("other version") << QStringLiteral("names another product ini");
        QTest::newRow("signature file of a stranger")
            << QStringLiteral("stranger sig") << QStringLiteral("not signed by a trusted key");
    }

    void verifyIndex()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString root = scratch.filePath(QStringLiteral("root"));
        // Two versions are released so the "other version" fault has a valid 3011 index to copy
        // beside 3012's files.
        QVERIFY2(release(root, 3011, {QStringLiteral("old")}), qPrintable(m_fixture.lastOutput()));
        QVERIFY2(release(root, 3012, {QStringLiteral("old")}), qPrintable(m_fixture.lastOutput()));
        const QString dir = root + QStringLiteral("/3012/");
        const QString index = dir + QStringLiteral("Kelvaro3.index");
        if (fault == QLatin1String("ini")) {
            // One appended newline is enough for the ini's bytes to differ from those the index
            // recorded.
            QVERIFY(FileBytes::write(dir + QStringLiteral("Kelvaro3.ini"),
                                     FileBytes::read(dir + QStringLiteral("Kelvaro3.ini")) + "\n"));
        } else if (fault == QLatin1String("index")) {
            // The index text changes, but its signature was made over the old bytes.
            QVERIFY(FileBytes::write(index, FileBytes::read(index).replace("kv3client 10", "kv3client 11")));
        } else if (fault == QLatin1String("no sig")) {
            QVERIFY(QFile::remove(index + QStringLiteral(".sig")));
        } else if (fault == QLatin1String("other version")) {
            // 3011's index and signatures, valid in themselves, laid beside 3012's ini: the
            // version in the index says 3011, and its ini bytes are 3011's.
            for (const QString& name :
                 {QStringLiteral("Kelvaro3.index"), QStringLiteral("Kelvaro3.index.sig")}) {
                // QFile::copy does not overwrite an existing file, hence the remove first.
                QVERIFY(QFile::remove(dir + name));
                QVERIFY(QFile::copy(root + QStringLiteral("/3011/") + name, dir + name));
            }
        } else if (fault == QLatin1String("stranger sig")) {
            // With the signature removed, `index --replace` re-signs the same tree with the
            // stranger key only, so the index is well formed but carries no signature from a
            // trusted key.
            QVERIFY(QFile::remove(index + QStringLiteral(".sig")));
            const Result r =
                publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                         privateKey(QStringLiteral("stranger")), QStringLiteral("--replace"), dir});
            QVERIFY2(r.exitCode == 0, describe(r));
        }
        const Result r = publish({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"),
                                  publicKey(QStringLiteral("old")), index});
        if (reason.isEmpty()) {
            // 4 files counts the client folder's four files, the packed library included.
            QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("Kelvaro3 version 3012, 4 files")),
                     describe(r));
        } else {
            // Failures exit 1, with FAILED and the reason on stdout.
            QVERIFY2(r.exitCode == 1 && r.out.contains(QStringLiteral("FAILED")) && r.out.contains(reason),
                     describe(r));
        }
    }

    // `index` covers a release published without one: it writes the index and changes nothing
    // else, and re-signing with another key (a rotation) needs --replace.
    void indexAddsToAnEarlierRelease()
    {
        const QString root = path(QStringLiteral("earlier"));
        // No keys, so the release has an ini and its RSA signature but no index.
        QVERIFY2(release(root, 3010, {}), qPrintable(m_fixture.lastOutput()));
        const QString dir = root + QStringLiteral("/3010");
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Kelvaro3.index")));
        const TreeSnapshot before = TreeSnapshot::of(dir);

        // --pubkey names the RSA public key the existing ini must verify against before it is
        // indexed.
        Result r = publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                            privateKey(QStringLiteral("old")), QStringLiteral("--pubkey"), demoPublic, dir});
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("indexed Kelvaro3 version 3010: 4 files")),
                 describe(r));
        const TreeSnapshot after = TreeSnapshot::of(dir);
        // The tree afterwards must be the old paths plus exactly the index and its signature.
        QStringList expected = before.paths();
        expected << QStringLiteral("Kelvaro3.index") << QStringLiteral("Kelvaro3.index.sig");
        expected.sort();
        QCOMPARE(after.paths(), expected);
        // The two new files are moved out of the way so the snapshot compares every other file by
        // content, then moved back for the checks below.
        QFile::rename(dir + QStringLiteral("/Kelvaro3.index"), path(QStringLiteral("3010.index")));
        QFile::rename(dir + QStringLiteral("/Kelvaro3.index.sig"), path(QStringLiteral("3010.index.sig")));
        QVERIFY2(TreeSnapshot::of(dir) == before, qPrintable(before.differences(TreeSnapshot::of(dir))));
        QFile::rename(path(QStringLiteral("3010.index")), dir + QStringLiteral("/Kelvaro3.index"));
        QFile::rename(path(QStringLiteral("3010.index.sig")), dir + QStringLiteral("/Kelvaro3.index.sig"));

        // The same release indexed by `index` and by `release` gives the same bytes.
        const QString twin = path(QStringLiteral("twin"));
        // A separate root with the same version and key; equal bytes mean the index depends only
        // on the release's content and keys.
        QVERIFY2(release(twin, 3010, {QStringLiteral("old")}), qPrintable(m_fixture.lastOutput()));
        QCOMPARE(FileBytes::read(dir + QStringLiteral("/Kelvaro3.index")),
                 FileBytes::read(twin + QStringLiteral("/3010/Kelvaro3.index")));

        // An index is never replaced by accident; with --replace it is signed by the keys given.
        r = publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                     privateKey(QStringLiteral("new")), dir});
        // Without --replace an existing index is kept and the run exits 1.
        QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("exists already")), describe(r));
        r = publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                     privateKey(QStringLiteral("old")), QStringLiteral("--ed25519-key"),
                     privateKey(QStringLiteral("new")), QStringLiteral("--replace"), dir});
        // With --replace the new signature comes from exactly the keys given, here both old and
        // new.
        QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("signed by keys")), describe(r));
        r = publish({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"),
                     publicKey(QStringLiteral("new")), dir + QStringLiteral("/Kelvaro3.index")});
        QVERIFY2(r.exitCode == 0, describe(r));
    }

    // What `index` refuses to vouch for; nothing is written then.
    void indexRefuses_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ini changed after signing")
            << QStringLiteral("ini") << QStringLiteral("signature does not verify");
        QTest::newRow("ini signed by another RSA key")
            << QStringLiteral("rsa key") << QStringLiteral("signature does not verify");
        QTest::newRow("a file differs from its ini")
            << QStringLiteral("file") << QStringLiteral("files/kv3client has MD5");
        QTest::newRow("a file swapped for its MD5 twin, size kept")
            << QStringLiteral("twin") << QString(); // MD5 and size match: indexed, as the ini says
        QTest::newRow("a packed file that does not unpack")
            << QStringLiteral("packed")
            << QStringLiteral("files/lib/libcore.so.gz is listed as packed, but cannot be unpacked");
        QTest::newRow("a file missing") << QStringLiteral("missing") << QStringLiteral("cannot open");
        QTest::newRow("a private key that is not one")
            << QStringLiteral("bad key") << QStringLiteral("not an Ed25519 private index key");
    }

    void indexRefuses()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString root = scratch.filePath(QStringLiteral("root"));
        QVERIFY2(release(root, 3010, {}), qPrintable(m_fixture.lastOutput()));
        const QString dir = root + QStringLiteral("/3010/");
        // Defaults that each fault may swap: the Ed25519 signing key and the RSA public key for
        // the ini.
        QString key = privateKey(QStringLiteral("old"));
        QString rsaKey = demoPublic;
        if (fault == QLatin1String("ini")) {
            QVERIFY(FileBytes::write(dir + QStringLiteral("Kelvaro3.ini"),
                                     FileBytes::read(dir + QStringLiteral("Kelvaro3.ini")) + "; note\n"));
        } else if (fault == QLatin1String("rsa key")) {
            // keygen without --ed25519 writes a new RSA pair; its public key did not sign this
            // ini, so the ini check fails.
            const Result r = publish(
                {QStringLiteral("keygen"), QStringLiteral("--out"), scratch.filePath(QStringLiteral("rsa"))});
            QVERIFY2(r.exitCode == 0, describe(r));
            rsaKey = scratch.filePath(QStringLiteral("rsa/public.der"));
        } else if (fault == QLatin1String("file")) {
            // The same length as "the client", so only the MD5 tells the file from the one the ini
            // lists.
            QVERIFY(FileBytes::write(dir + QStringLiteral("files/kv3client"), "the CLIENT"));
        } else if (fault == QLatin1String("twin")) {
            // The second message has the same MD5 and size as the first, so the ini cannot tell
            // them apart.
            QVERIFY(FileBytes::write(dir + QStringLiteral("files/data/a b#c 100%.bin"), m_pair.at(1)));
        } else if (fault == QLatin1String("packed")) {
            // Cut short, and listed so in a re-signed ini: size and MD5 match, unpacking fails.
            const QString packed = dir + QStringLiteral("files/lib/libcore.so.gz");
            const QByteArray whole = FileBytes::read(packed);
            // 100 bytes are cut from the end of the gzip file, which leaves its trailer out, so
            // unpacking fails.
            const QByteArray cut = whole.left(whole.size() - 100);
            QVERIFY(FileBytes::write(packed, cut));
            const QString iniPath = dir + QStringLiteral("Kelvaro3.ini");
            QByteArray ini = FileBytes::read(iniPath);
            // The ini lists a packed file as MD5, "::", size, "::"; the whole file's entry must be
            // present before it is replaced with the cut file's.
            const QByteArray listed = QCryptographicHash::hash(whole, QCryptographicHash::Md5).toHex()
                + "::" + QByteArray::number(whole.size()) + "::";
            QVERIFY2(ini.contains(listed), ini.constData());
            const QByteArray relisted = QCryptographicHash::hash(cut, QCryptographicHash::Md5).toHex()
                + "::" + QByteArray::number(cut.size()) + "::";
            ini.replace(listed, relisted);
            QVERIFY(FileBytes::write(iniPath, ini));
            // Re-signing with the demo RSA key makes the ini verify again, so only unpacking can
            // reject the file.
            const Result r = publish({QStringLiteral("sign"), QStringLiteral("--key"), demoPrivate, iniPath});
            QVERIFY2(r.exitCode == 0, describe(r));
        } else if (fault == QLatin1String("missing")) {
            QVERIFY(QFile::remove(dir + QStringLiteral("files/kv3client")));
        } else if (fault == QLatin1String("bad key")) {
            // The RSA private key given where an Ed25519 private key belongs.
            key = demoPrivate;
        }
        // Taken after the fault, so the comparison below shows that a refused run writes nothing.
        const TreeSnapshot before = TreeSnapshot::of(dir);
        const Result r =
            publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"), key,
                     QStringLiteral("--pubkey"), rsaKey, QStringLiteral("--type"), clientType, dir});
        if (reason.isEmpty()) {
            // The ini vouches by MD5 alone, and the twin has the listed MD5: what `index` records
            // is what is on disk now. Publishing the index from the build output (release
            // --ed25519-key) is what binds the real file.
            QVERIFY2(r.exitCode == 0, describe(r));
            // The index records the twin's SHA-256, not the first message's.
            QVERIFY(
                FileBytes::read(dir + QStringLiteral("Kelvaro3.index")).contains(sha256Hex(m_pair.at(1))));
            return;
        }
        // Refusals exit 1 and report on stderr.
        QVERIFY2(r.exitCode == 1 && r.err.contains(reason), describe(r));
        QVERIFY2(TreeSnapshot::of(dir) == before, qPrintable(before.differences(TreeSnapshot::of(dir))));
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");
        // Exit 0 means help text on stdout; exit 2 marks a usage error reported on stderr.
        QTest::newRow("index --help") << QStringList {QStringLiteral("index"), QStringLiteral("--help")} << 0
                                      << QStringLiteral("Usage: kv3-publish index");
        QTest::newRow("index without a key") << QStringList {QStringLiteral("index"), QStringLiteral("dir")}
                                             << 2 << QStringLiteral("--ed25519-key FILE is required");
        QTest::newRow("index without a folder")
            << QStringList {QStringLiteral("index"), QStringLiteral("--ed25519-key"), QStringLiteral("k")}
            << 2 << QStringLiteral("give exactly one VERSIONDIR");
        QTest::newRow("verify with neither key")
            << QStringList {QStringLiteral("verify"), QStringLiteral("f")} << 2
            << QStringLiteral("--ed25519-pubkey FILE for a release index");
        QTest::newRow("overview lists index")
            << QStringList {QStringLiteral("--help")} << 0 << QStringLiteral("Add a signed release index");
    }

    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        const Result r = publish(args);
        QVERIFY2(r.exitCode == exitCode, describe(r));
        // The stream to search follows the expected exit code.
        QVERIFY2((exitCode == 0 ? r.out : r.err).contains(expected), describe(r));
    }

    // The audit against nginx: a complete mirror with its index; the same mirror with a file
    // swapped for its MD5 collision twin, which only the SHA-256 catches; a mirror without an
    // index; and a mirror whose index belongs to another version.
    void audit_data()
    {
        QTest::addColumn<QString>("fault");
        // Whether the MD5-only audit, without any index key, should call the mirror complete;
        // every row expects it to.
        QTest::addColumn<bool>("completeWithoutIndex");
        // The path whose table line must contain the expected text.
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("expected");
        // The padded status column, so only an exact "ok" status followed by spaces matches.
        QTest::newRow("complete") << QString() << true << QStringLiteral("Kelvaro3.index.sig")
                                  << QStringLiteral("ok                 ");
        QTest::newRow("MD5 collision twin")
            << QStringLiteral("twin") << true << QStringLiteral("files/data/a b#c 100%.bin")
            << QStringLiteral("wrong SHA-256");
        QTest::newRow("no index") << QStringLiteral("no index") << true << QStringLiteral("Kelvaro3.index")
                                  << QStringLiteral("missing");
        QTest::newRow("index of another version")
            << QStringLiteral("other version") << true << QStringLiteral("Kelvaro3.index")
            << QStringLiteral("is for Kelvaro3 version 3011, not Kelvaro3 version 3012");
        QTest::newRow("signed by a stranger only")
            << QStringLiteral("stranger") << true << QStringLiteral("Kelvaro3.index")
            << QStringLiteral("not signed by a trusted key");
    }

    void audit()
    {
        QFETCH(QString, fault);
        QFETCH(bool, completeWithoutIndex);
        QFETCH(QString, row);
        QFETCH(QString, expected);
        // The whole audit needs a real HTTP server, so the test is skipped without nginx.
        if (NginxMirror::executable().isEmpty())
            QSKIP("nginx is not installed");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString root = scratch.filePath(QStringLiteral("root"));
        QVERIFY2(release(root, 3011, {QStringLiteral("old")}), qPrintable(m_fixture.lastOutput()));
        QVERIFY2(release(root, 3012, {QStringLiteral("old")}), qPrintable(m_fixture.lastOutput()));
        const QString dir = root + QStringLiteral("/3012/");
        if (fault == QLatin1String("twin")) {
            QVERIFY(FileBytes::write(dir + QStringLiteral("files/data/a b#c 100%.bin"), m_pair.at(1)));
        } else if (fault == QLatin1String("no index")) {
            QVERIFY(QFile::remove(dir + QStringLiteral("Kelvaro3.index")));
            QVERIFY(QFile::remove(dir + QStringLiteral("Kelvaro3.index.sig")));
        } else if (fault == QLatin1String("other version")) {
            for (const QString& name :
                 {QStringLiteral("Kelvaro3.index"), QStringLiteral("Kelvaro3.index.sig")}) {
                QVERIFY(QFile::remove(dir + name));
                QVERIFY(QFile::copy(root + QStringLiteral("/3011/") + name, dir + name));
            }
        } else if (fault == QLatin1String("stranger")) {
            // Unlike verifyIndex, the old signature file is not removed first; --replace makes the
            // index signed by the stranger alone.
            const Result r =
                publish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                         privateKey(QStringLiteral("stranger")), QStringLiteral("--replace"), dir});
            QVERIFY2(r.exitCode == 0, describe(r));
        }
        // nginx serves the whole release root, so both version directories are on the mirror.
        NginxMirror nginx(root);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        const QString mirrorsIni = scratch.filePath(QStringLiteral("mirrors.ini"));
        // A mirrors file listing one mirror named m at nginx's base URL.
        QVERIFY(FileBytes::write(
            mirrorsIni, "[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=" + nginx.baseUrl().toUtf8() + "\n"));
        const QStringList common {QStringLiteral("audit"),
                                  QStringLiteral("--mirrors"),
                                  mirrorsIni,
                                  QStringLiteral("--type"),
                                  clientType,
                                  QStringLiteral("--pubkey"),
                                  demoPublic};

        // Without index keys the audit checks only the ini's MD5 list, so every fault of this
        // table passes it.
        const Result plain = publish(common + QStringList {QStringLiteral("3012")});
        QVERIFY2((plain.exitCode == 0) == completeWithoutIndex, describe(plain));

        // Trusting the old and the new key: the old key's signature is enough.
        const Result indexed =
            publish(common
                    + QStringList {QStringLiteral("--ed25519-pubkey"), publicKey(QStringLiteral("new")),
                                   QStringLiteral("--ed25519-pubkey"), publicKey(QStringLiteral("old")),
                                   QStringLiteral("3012")});
        // Exit 0 only for the untouched mirror; each fault makes the indexed audit exit 1.
        QVERIFY2(indexed.exitCode == (fault.isEmpty() ? 0 : 1), describe(indexed));
        QVERIFY2(rowOf(indexed.out, row).contains(expected), describe(indexed));
        if (fault.isEmpty()) {
            // The complete mirror's summary counts eight rows as ok.
            QVERIFY2(indexed.out.contains(QStringLiteral("=> complete: 8 ok")), describe(indexed));
            QVERIFY2(rowOf(indexed.out, QStringLiteral("Kelvaro3.index.sig"))
                         .contains(QStringLiteral("signature valid (key")),
                     describe(indexed));
        }
        if (fault == QLatin1String("twin")) {
            // The twin's MD5 is the listed one: only this row fails, and the audit without the
            // index called the mirror complete.
            QVERIFY2(indexed.out.contains(QStringLiteral("INCOMPLETE: 7 ok, 1 wrong SHA-256")),
                     describe(indexed));
            // The row also shows the SHA-256 that was found, the twin's.
            QVERIFY2(rowOf(indexed.out, row).contains(QString::fromLatin1(sha256Hex(m_pair.at(1)))),
                     describe(indexed));
        }
        if (fault == QLatin1String("no index") || fault == QLatin1String("other version"))
            // The files themselves are still checked, by MD5.
            QVERIFY2(
                rowOf(indexed.out, QStringLiteral("files/kv3client")).startsWith(QStringLiteral("  ok ")),
                describe(indexed));
    }
};

// Runs the tests with a QCoreApplication, which the QProcess runs need and no GUI is involved.
QTEST_GUILESS_MAIN(tst_PublishIndex)
#include "tst_publishindex.moc"
