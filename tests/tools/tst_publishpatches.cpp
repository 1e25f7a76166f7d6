// Delta updates from the makers' side: `release --previous` makes zstd patch-from patches of real
// binaries against earlier releases, and `audit` checks them on nginx mirrors, applied to their
// bases. The program content is this test's own executable and rebuilds of it (runs of bytes
// inserted and changed, as a rebuild shifts code and addresses).

#include "FileBytes.h"
#include "NginxMirror.h"
#include "PatchList.h"
#include "ProgramRebuild.h"
#include "ReleaseFixture.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"
#include "ZstdPatch.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

namespace {
// Runs the publishing tool as a child process against a mirror that initTestCase builds once in a
// temporary directory: three versions of a client tree, the second published with the first as its
// previous version and the third against both. The trees stay in m_trees and the third run's
// result stays in m_third, so the other tests compare the tool's index, patch files and summary
// with the bytes that went in. Tests that alter a release or publish again work on a copy or a
// scratch root of their own, so the main mirror stays the shared base for every row. The audit
// rows serve such a copy through nginx and are skipped when nginx is absent.
const QString publishExe = QStringLiteral(KV3_PUBLISH_EXE);
const QString demoPrivate = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
const QString demoPublic = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/public.der");
const QString clientType = QStringLiteral("Kelvaro3");

// Outcome of one tool run. exitCode stays -1 when the process times out or does not exit normally,
// so any check against 0 or 1 fails in that case.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts the tool and waits up to 300000 ms (five minutes), because patch-from over a real binary
// can take a while. The exit code is recorded only for a normal exit. Both streams are read after
// the wait, so they hold everything the process wrote.
Result run(const QStringList& args)
{
    QProcess process;
    process.start(publishExe, args);
    Result result;
    if (process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString describe(const Result& r)
{
    // The two-argument arg() fills %2 and %3 in a single pass, so a '%' sequence inside the tool's
    // stdout is not substituted again into stderr's slot.
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3").arg(r.exitCode).arg(r.out, r.err);
}

// Bytes without structure: no patch makes them smaller.
QByteArray noise(int size, quint32 seed)
{
    // A fixed seed makes the bytes the same on every run. Seeds 1 and 2 give the two unrelated
    // contents of data/noise.bin in versions 1–2 and 3.
    QRandomGenerator random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data)
        c = char(random.bounded(256));
    return data;
}

QByteArray md5(const QByteArray& bytes)
{
    // Raw 16-byte digest, not hex. Callers call toHex() where a patch file name is built from it.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray sha256(const QByteArray& bytes)
{
    // Raw 32-byte digest, compared directly with the index's SHA-256 fields.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool readIndex(const QString& path, ReleaseIndex& index, PatchList& patches, QString* error)
{
    // The && short-circuits, so the patch list is built only from an index that parsed. error
    // holds the message of whichever step failed.
    return ReleaseIndexParser::parse(FileBytes::read(path), index, error)
        && PatchList::fromIndex(index, patches, error);
}

// The audit's table line of `path`; empty when there is none.
QString rowOf(const QString& out, const QString& path)
{
    // Only the first matching line is returned. When no line matches, the returned string is
    // empty, so a later contains() check on it fails.
    const QStringList lines = out.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The path must sit between two-space gaps, which keeps it from matching inside a longer
        // path. The two spaces appended to the line let a path in the last column match as well.
        if (QString(line + QStringLiteral("  ")).contains(QStringLiteral("  ") + path + QStringLiteral("  ")))
            return line;
    }
    return QString();
}
} // namespace

// Each slot is a Qt test function. initTestCase runs before all of them, and the others read the
// mirror and trees it leaves behind.
class tst_PublishPatches : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void patchesOfTheRelease_data();
    void patchesOfTheRelease();
    void summaryCountsWhatWasMade();
    void releaseVariants_data();
    void releaseVariants();
    void refusesEarlierVersionsItCannotOrder_data();
    void refusesEarlierVersionsItCannotOrder();
    void signingLaterKeepsThePatches_data();
    void signingLaterKeepsThePatches();
    void audit_data();
    void audit();

private:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString mirror() const { return path(QStringLiteral("mirror")); }
    // For example, versionDir(3) is <temp>/mirror/3, the directory that release --out mirror
    // writes for version 3.
    QString versionDir(int v) const { return mirror() + QLatin1Char('/') + QString::number(v); }
    // The previous versions 1 and 2 of the main mirror, as --previous arguments.
    QStringList previous() const
    {
        // Older first, the same order initTestCase uses for version 3, so rows built on this match
        // m_third's inputs.
        return {QStringLiteral("--previous"), versionDir(1), QStringLiteral("--previous"), versionDir(2)};
    }

    // Lives for the whole test run and holds the mirror, src1..src3, and the ed25519 keys made by
    // releaseVariants.
    QTemporaryDir m_dir;
    // Publishes with the demo RSA private key. lastOutput() serves as the failure message for its
    // publish calls.
    ReleaseFixture m_fixture {publishExe, demoPrivate};
    QList<ReleaseFixture::Tree> m_trees; // version n is m_trees[n - 1]
    Result m_third; // the publication of version 3
};

void tst_PublishPatches::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The test's own executable serves as a real program binary. The size check makes sure there
    // is enough code for the patch-size checks to be meaningful.
    const QByteArray program = FileBytes::read(QCoreApplication::applicationFilePath());
    QVERIFY(program.size() > 100000);
    // The library is derived from the program bytes, so it is binary-like too. It is left
    // unchanged in version 2.
    const QByteArray library = ProgramRebuild::of(program, 11);

    ReleaseFixture::Tree v1 = {{QStringLiteral("kv3client_linux_amd64"), program},
                               {QStringLiteral("lib/libcore.so"), library},
                               {QStringLiteral("data/noise.bin"), noise(300000, 1)},
                               {QStringLiteral("data/big.bin"), "small for now\n"},
                               {QStringLiteral("data/same.txt"), "the same in every version\n"}};
    // Version 2 changes only the program. The library, noise, big.bin and same.txt are the same
    // bytes as in version 1, so a version 3 file has one distinct base for those.
    ReleaseFixture::Tree v2 = v1;
    v2.insert(QStringLiteral("kv3client_linux_amd64"), ProgramRebuild::of(program, 1));
    // Version 3's program is rebuilt from version 2's, so it differs from both earlier programs
    // and gets a patch against each.
    ReleaseFixture::Tree v3 = v2;
    v3.insert(QStringLiteral("kv3client_linux_amd64"),
              ProgramRebuild::of(v2.value(QStringLiteral("kv3client_linux_amd64")), 2));
    v3.insert(QStringLiteral("lib/libcore.so"), ProgramRebuild::of(library, 12));
    // Unrelated random bytes, which a patch cannot shrink below the 80% bar.
    v3.insert(QStringLiteral("data/noise.bin"), noise(300000, 2));
    // A small text change, where a patch would cost more than the file itself.
    v3.insert(QStringLiteral("data/big.bin"), "small, and changed\n");
    v3.insert(QStringLiteral("data/new.txt"), "new in version 3\n");
    m_trees = {v1, v2, v3};

    // Files matching *.so are stored gzipped, as files/lib/libcore.so.gz. That compressed size is
    // what the library's patch is measured against.
    const QStringList pack = {QStringLiteral("--pack"), QStringLiteral("*.so")};
    for (int v = 1; v <= 3; ++v)
        QVERIFY(ReleaseFixture::writeTree(path(QStringLiteral("src%1").arg(v)), m_trees.at(v - 1)));
    // Version 1 has no --previous, so it gets no patches.
    QVERIFY2(m_fixture.publish(path(QStringLiteral("src1")), 1, clientType, mirror(), pack),
             qPrintable(m_fixture.lastOutput()));
    // Version 2 is patched against version 1 only. Versions 1 and 2 must exist on the mirror
    // before version 3 can name them.
    QVERIFY2(m_fixture.publish(path(QStringLiteral("src2")), 2, clientType, mirror(),
                               pack + QStringList {QStringLiteral("--previous"), versionDir(1)}),
             qPrintable(m_fixture.lastOutput()));
    // Version 3 against both, the older one given first.
    m_third = run(QStringList {QStringLiteral("release"), QStringLiteral("--key"), demoPrivate,
                               QStringLiteral("--version"), QStringLiteral("3"), QStringLiteral("--type"),
                               clientType, QStringLiteral("--out"), mirror()}
                  + pack + previous() + QStringList {path(QStringLiteral("src3"))});
    QVERIFY2(m_third.exitCode == 0, qPrintable(describe(m_third)));
}

// What each file of version 3 gets: a patch against every distinct earlier content (the same
// content in two earlier releases gives one), or none.
void tst_PublishPatches::patchesOfTheRelease_data()
{
    // Path of the file as installed, relative to the release root.
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QList<int>>("bases"); // earlier versions whose content a patch starts from

    QTest::newRow("rebuilt program, plain, against both earlier versions")
        << QStringLiteral("kv3client_linux_amd64") << QList<int> {1, 2};
    QTest::newRow("rebuilt library, packed in every version, the same base in both: one patch")
        << QStringLiteral("lib/libcore.so") << QList<int> {1};
    QTest::newRow("new bytes without structure: the patch is not smaller than 80%")
        << QStringLiteral("data/noise.bin") << QList<int>();
    QTest::newRow("a few changed bytes: the patch costs more than the file")
        << QStringLiteral("data/big.bin") << QList<int>();
    QTest::newRow("unchanged") << QStringLiteral("data/same.txt") << QList<int>();
    QTest::newRow("new in this version") << QStringLiteral("data/new.txt") << QList<int>();
}

// Checks that every index record for one file names an expected base, points at a patch file with
// the listed size and digests, stays under 80% of the stored file, and rebuilds version 3's bytes
// from its base.
void tst_PublishPatches::patchesOfTheRelease()
{
    QFETCH(QString, installed);
    QFETCH(QList<int>, bases);

    ReleaseIndex index;
    PatchList patches;
    QString error;
    QVERIFY2(readIndex(versionDir(3) + QStringLiteral("/Kelvaro3.index"), index, patches, &error),
             qPrintable(error));
    const QList<PatchRecord> records = patches.forFile(installed);
    // Checking the count first, together with the take() below, makes the records and the expected
    // bases match one for one.
    QCOMPARE(records.size(), bases.size());

    const QByteArray target = m_trees.at(2).value(installed);
    // Mirrors the --pack *.so pattern, choosing between the plain stored file and its .gz.
    const bool packed = installed.endsWith(QLatin1String(".so"));
    const qint64 stored =
        QFileInfo(versionDir(3) + QStringLiteral("/files/") + installed + (packed ? ".gz" : "")).size();
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    // The index lists them newest base first; each base is one of the expected ones, once.
    QHash<QByteArray, QByteArray> expectedBases;
    // Keyed by MD5: for the library, versions 1 and 2 have the same bytes, so both collapse into
    // one entry, in line with the single patch expected.
    for (int v : std::as_const(bases)) {
        const QByteArray content = m_trees.at(v - 1).value(installed);
        expectedBases.insert(md5(content), content);
    }
    for (const PatchRecord& record : records) {
        QVERIFY2(expectedBases.contains(record.baseMd5), qPrintable(record.patchPath));
        // take() removes the base, so a second record against the same base fails the contains()
        // check above.
        const QByteArray base = expectedBases.take(record.baseMd5);
        QCOMPARE(record.installedPath, installed);
        QCOMPARE(record.baseSize, qint64(base.size()));
        QCOMPARE(record.baseMd5, md5(base));
        QCOMPARE(record.baseSha256, sha256(base));
        // The name is patches/<base MD5 hex>-<target MD5 hex>.zst. Identical base and target pairs
        // therefore share one file name.
        QCOMPARE(record.patchPath,
                 QStringLiteral("patches/%1-%2.zst")
                     .arg(QString::fromLatin1(md5(base).toHex()), QString::fromLatin1(md5(target).toHex())));
        const QString patchPath = versionDir(3) + QLatin1Char('/') + record.patchPath;
        const QByteArray patch = FileBytes::read(patchPath);
        QCOMPARE(record.patchSize, qint64(patch.size()));
        QCOMPARE(record.patchMd5, md5(patch));
        QCOMPARE(record.patchSha256, sha256(patch));
        // The 80% bar is measured against the stored size, so for the library a patch must beat
        // the gzip copy, not the raw file.
        QVERIFY2(
            double(patch.size()) < 0.8 * double(stored),
            qPrintable(QStringLiteral("%1 bytes for a file stored in %2").arg(patch.size()).arg(stored)));
        // The updater's own code turns the earlier installed file into this one.
        const QString basePath = scratch.filePath(QStringLiteral("base"));
        const QString outPath = scratch.filePath(QStringLiteral("out"));
        // apply() works on files on disk, so the base is written to scratch first, with the
        // expected sizes of both base and output given.
        QVERIFY(FileBytes::write(basePath, base));
        ZstdPatch::Result result;
        QVERIFY2(
            ZstdPatch::apply(basePath, base.size(), patchPath, outPath, target.size(), true, result, &error),
            qPrintable(error));
        QVERIFY(FileBytes::read(outPath) == target);
        // The digest apply() reports must be that of the bytes it wrote.
        QCOMPARE(result.sha256, sha256(target));
    }
}

// The summary on stdout: what was made, its bytes, against what the changed files cost whole.
void tst_PublishPatches::summaryCountsWhatWasMade()
{
    // Rebuilds the summary line from the index and the files on disk, then looks for it verbatim
    // in m_third's stdout.
    ReleaseIndex index;
    PatchList patches;
    QString error;
    QVERIFY2(readIndex(versionDir(3) + QStringLiteral("/Kelvaro3.index"), index, patches, &error),
             qPrintable(error));
    qint64 patchBytes = 0;
    // Sums the on-disk size of each listed patch file.
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        PatchRecord record;
        QVERIFY(PatchRecord::fromFields(fields, record, &error));
        patchBytes += QFileInfo(versionDir(3) + QLatin1Char('/') + record.patchPath).size();
    }
    // The two files that got patches, at their stored sizes: the program plain and the library
    // gzipped.
    const qint64 wholeBytes = QFileInfo(versionDir(3) + QStringLiteral("/files/kv3client_linux_amd64")).size()
        + QFileInfo(versionDir(3) + QStringLiteral("/files/lib/libcore.so.gz")).size();
    const QString expected =
        QStringLiteral("patches: %1 made, %2 bytes, for 2 changed files that cost %3 bytes whole")
            .arg(patches.size())
            .arg(patchBytes)
            .arg(wholeBytes);
    QVERIFY2(m_third.out.contains(expected), qPrintable(expected + QStringLiteral("\n") + describe(m_third)));
    // The noise and the small text, each against the one content both earlier versions share.
    QVERIFY2(
        m_third.out.contains(QStringLiteral("; 2 not smaller than 80% of their file, 0 over the size limit")),
        qPrintable(describe(m_third)));
    // No --ed25519-key was given for version 3, so the summary reports the index as unsigned.
    QVERIFY2(m_third.out.contains(QStringLiteral("release index Kelvaro3.index unsigned")),
             qPrintable(describe(m_third)));
}

// Version 3 published again, each row into a mirror root of its own, against the main mirror's
// versions 1 and 2.
void tst_PublishPatches::releaseVariants_data()
{
    QTest::addColumn<QStringList>("extra");
    // When true, data/big.bin is grown past the size limit before publishing.
    QTest::addColumn<bool>("bigFile"); // data/big.bin one byte over ZstdPatch::kMaxFileBytes
    QTest::addColumn<bool>("indexExpected");
    QTest::addColumn<bool>("signatureExpected");
    QTest::addColumn<QList<int>>("baseVersions"); // the versions the patches start from
    // Text expected on stderr. When empty, stderr is not checked.
    QTest::addColumn<QString>("note"); // on stderr

    const QString key = QStringLiteral("--ed25519-key");
    // With no earlier versions nothing gets a patch, and no index is written at all.
    QTest::newRow("without --previous: no patches, no index")
        << QStringList() << false << false << false << QList<int>() << QString();
    QTest::newRow("no index key: the index is written unsigned")
        << previous() << false << true << false << QList<int> {1, 2} << QString();
    QTest::newRow("an index key: the index is signed")
        << previous() + QStringList {key, path(QStringLiteral("keys/ed25519-private.key"))} << false << true
        << true << QList<int> {1, 2} << QString();
    QTest::newRow("--patch-versions 1: against the newest alone")
        << previous() + QStringList {QStringLiteral("--patch-versions"), QStringLiteral("1")} << false << true
        << false << QList<int> {2} << QString();
    // Zero earlier versions are used, so the outcome matches the row without --previous.
    QTest::newRow("--patch-versions 0: none")
        << previous() + QStringList {QStringLiteral("--patch-versions"), QStringLiteral("0")} << false
        << false << false << QList<int>() << QString();
    // The note names version 2, the newest base, in the tool's wording with the limit in bytes.
    QTest::newRow("a file over the size limit gets none, with a note")
        << previous() << true << true << false << QList<int> {1, 2}
        << QStringLiteral("release: note: data/big.bin gets no patch against version 2: a file over %1 bytes")
               .arg(ZstdPatch::kMaxFileBytes);
}

// Publishes version 3's tree into a fresh root with each row's extra arguments. It then checks
// which of index, signature and patches directory appear, and that the index's patch bases are
// exactly those of the listed versions.
void tst_PublishPatches::releaseVariants()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, bigFile);
    QFETCH(bool, indexExpected);
    QFETCH(bool, signatureExpected);
    QFETCH(QList<int>, baseVersions);
    QFETCH(QString, note);

    // The ed25519 pair is made once under m_dir/keys and reused by later rows, since m_dir
    // outlives every row.
    if (!QFileInfo::exists(path(QStringLiteral("keys/ed25519-private.key")))) {
        const Result keygen = run({QStringLiteral("keygen"), QStringLiteral("--ed25519"),
                                   QStringLiteral("--out"), path(QStringLiteral("keys"))});
        QVERIFY2(keygen.exitCode == 0, qPrintable(describe(keygen)));
    }
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString source = scratch.filePath(QStringLiteral("src"));
    QVERIFY(ReleaseFixture::writeTree(source, m_trees.at(2)));
    if (bigFile) {
        // A real file of that size on disk (sparse where the file system allows).
        QFile big(source + QStringLiteral("/data/big.bin"));
        // resize() extends the file to one byte over kMaxFileBytes, and the 13 bytes written at
        // offset 1000 keep its contents from being only the short text and zeros.
        QVERIFY(big.open(QIODevice::ReadWrite) && big.resize(ZstdPatch::kMaxFileBytes + 1));
        QVERIFY(big.seek(1000) && big.write("a real change") == 13);
    }
    const QString root = scratch.filePath(QStringLiteral("root"));
    const Result r = run(QStringList {QStringLiteral("release"), QStringLiteral("--key"), demoPrivate,
                                      QStringLiteral("--version"), QStringLiteral("3"),
                                      QStringLiteral("--type"), clientType, QStringLiteral("--out"), root,
                                      QStringLiteral("--pack"), QStringLiteral("*.so")}
                         + extra + QStringList {source});
    QVERIFY2(r.exitCode == 0, qPrintable(describe(r)));
    const QString dir = root + QStringLiteral("/3/");
    QCOMPARE(QFileInfo::exists(dir + QStringLiteral("Kelvaro3.index")), indexExpected);
    QCOMPARE(QFileInfo::exists(dir + QStringLiteral("Kelvaro3.index.sig")), signatureExpected);
    // A patches directory must exist exactly when some base version is expected.
    QCOMPARE(QFileInfo::exists(dir + QStringLiteral("patches")), !baseVersions.isEmpty());
    if (!note.isEmpty())
        QVERIFY2(r.err.contains(note), qPrintable(describe(r)));
    if (!indexExpected)
        return;

    ReleaseIndex index;
    PatchList patches;
    QString error;
    QVERIFY2(readIndex(dir + QStringLiteral("Kelvaro3.index"), index, patches, &error), qPrintable(error));
    // The index is bound to the RSA-signed product ini: what an updater without index keys checks.
    const QByteArray ini = FileBytes::read(dir + QStringLiteral("Kelvaro3.ini"));
    QCOMPARE(index.iniSize(), qint64(ini.size()));
    QCOMPARE(index.iniSha256(), sha256(ini));
    // Unsigned, the file digests would vouch for nothing: such an index lists the patches alone.
    QCOMPARE(index.entries().isEmpty(), !signatureExpected);
    // big.bin never gets a patch: below the limit a patch costs more than the file, and above it
    // the limit applies.
    QVERIFY(patches.forFile(QStringLiteral("data/big.bin")).isEmpty());
    QSet<QByteArray> expectedBases;
    // Only the program and the library ever get patches. For versions 1 and 2 the library's MD5 is
    // the same, so the set holds three values when both versions are listed.
    for (int v : baseVersions) {
        for (const QString& installed :
             {QStringLiteral("kv3client_linux_amd64"), QStringLiteral("lib/libcore.so")})
            expectedBases.insert(md5(m_trees.at(v - 1).value(installed)));
    }
    QSet<QByteArray> bases;
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        PatchRecord record;
        QVERIFY(PatchRecord::fromFields(fields, record, &error));
        bases.insert(record.baseMd5);
    }
    QCOMPARE(bases, expectedBases);
    // A signed index must pass the tool's own verify with the matching public key.
    if (signatureExpected) {
        const Result verify =
            run({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"),
                 path(QStringLiteral("keys/ed25519-public.key")), dir + QStringLiteral("Kelvaro3.index")});
        QVERIFY2(verify.exitCode == 0, qPrintable(describe(verify)));
    }
}

void tst_PublishPatches::refusesEarlierVersionsItCannotOrder_data()
{
    QTest::addColumn<QStringList>("previousDirs");
    QTest::addColumn<QString>("expected");

    // The second entry points at version 2's ini file rather than its directory, yet it still
    // names version 2, so the version is given twice.
    QTest::newRow("the same version twice")
        << QStringList {versionDir(2), versionDir(2) + QStringLiteral("/Kelvaro3.ini")}
        << QStringLiteral("version 2 is given twice with --previous");
    QTest::newRow("not earlier than the release")
        << QStringList {versionDir(1), versionDir(3)} << QStringLiteral("is version 3, not earlier than 3");
}

// Each row must be refused with exit code 1 and the expected message. The output directory stays
// empty, so a refused release writes nothing.
void tst_PublishPatches::refusesEarlierVersionsItCannotOrder()
{
    QFETCH(QStringList, previousDirs);
    QFETCH(QString, expected);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QStringList args = {QStringLiteral("release"),
                        QStringLiteral("--key"),
                        demoPrivate,
                        QStringLiteral("--version"),
                        QStringLiteral("3"),
                        QStringLiteral("--type"),
                        clientType,
                        QStringLiteral("--out"),
                        scratch.path()};
    for (const QString& dir : previousDirs)
        args << QStringLiteral("--previous") << dir;
    // Both rows use the real src3 tree, so only the --previous arguments cause the refusal.
    const Result r = run(args + QStringList {path(QStringLiteral("src3"))});
    QVERIFY2(r.exitCode == 1 && r.err.contains(expected), qPrintable(describe(r)));
    QVERIFY(QDir(scratch.path()).isEmpty());
}

// `index --replace` signs a release published without index keys: its patches, listed nowhere
// else, are carried over while their files are the ones listed.
void tst_PublishPatches::signingLaterKeepsThePatches_data()
{
    QTest::addColumn<bool>("patchChanged");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("patches as listed") << false << 0;
    QTest::newRow("a patch changed since") << true << 1;
}

// Copies version 3 with cp -a, optionally flips one bit of a listed patch, then re-indexes with
// new ed25519 keys. Either the records carry over unchanged and the signature verifies, or the
// command fails and leaves the old index byte for byte.
void tst_PublishPatches::signingLaterKeepsThePatches()
{
    QFETCH(bool, patchChanged);
    QFETCH(int, exitCode);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString dir = scratch.filePath(QStringLiteral("3"));
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), versionDir(3), dir});
    QVERIFY(copy.waitForFinished() && copy.exitCode() == 0);
    const QString indexPath = dir + QStringLiteral("/Kelvaro3.index");
    const QByteArray before = FileBytes::read(indexPath);
    ReleaseIndex unsigned_;
    QString error;
    QVERIFY2(ReleaseIndexParser::parse(before, unsigned_, &error), qPrintable(error));
    // The copy must list patches, or there would be nothing for --replace to carry over.
    QVERIFY(!unsigned_.patchRecords().isEmpty());
    if (patchChanged) {
        PatchRecord record;
        QVERIFY(PatchRecord::fromFields(unsigned_.patchRecords().first(), record, &error));
        QByteArray patch = FileBytes::read(dir + QLatin1Char('/') + record.patchPath);
        // Flips the lowest bit of the first byte of the first listed patch, so its digests no
        // longer match the unsigned index.
        patch[0] = char(patch.at(0) ^ 1);
        QVERIFY(FileBytes::write(dir + QLatin1Char('/') + record.patchPath, patch));
    }
    const QString keys = scratch.filePath(QStringLiteral("keys"));
    Result r = run({QStringLiteral("keygen"), QStringLiteral("--ed25519"), QStringLiteral("--out"), keys});
    QVERIFY2(r.exitCode == 0, qPrintable(describe(r)));
    // --pubkey is the demo RSA public key, the one the release ini was signed with.
    r = run({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
             keys + QStringLiteral("/ed25519-private.key"), QStringLiteral("--pubkey"), demoPublic,
             QStringLiteral("--replace"), dir});
    QVERIFY2(r.exitCode == exitCode, qPrintable(describe(r)));
    if (patchChanged) {
        QVERIFY2(r.err.contains(QStringLiteral("is not the one the index it replaces lists")),
                 qPrintable(describe(r)));
        // After the refusal, the index on disk is still the unsigned one read at the start.
        QCOMPARE(FileBytes::read(indexPath), before);
        return;
    }
    ReleaseIndex signed_;
    QVERIFY2(ReleaseIndexParser::parse(FileBytes::read(indexPath), signed_, &error), qPrintable(error));
    // The records carried over are compared field for field with those of the unsigned index.
    QCOMPARE(signed_.patchRecords(), unsigned_.patchRecords());
    r = run({QStringLiteral("verify"), QStringLiteral("--ed25519-pubkey"),
             keys + QStringLiteral("/ed25519-public.key"), indexPath});
    QVERIFY2(r.exitCode == 0, qPrintable(describe(r)));
}

// The audit of version 3 on an nginx mirror serving a copy of the main mirror, with one fault
// each; the row of the program's patch against version 1 says what is wrong with it.
void tst_PublishPatches::audit_data()
{
    // Which change is made to the copied release before the audit. Empty means the copy is left
    // intact.
    QTest::addColumn<QString>("fault");
    // When true, --bases points at the untouched main mirror so the audit can apply each patch to
    // its base.
    QTest::addColumn<bool>("withBases");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // in the row of the patch

    QTest::newRow("intact, applied to the bases") << QString() << true << 0 << QStringLiteral("  ok ");
    QTest::newRow("intact, without --bases")
        << QString() << false << 0 << QStringLiteral("not applied (no --bases)");
    QTest::newRow("patch missing") << QStringLiteral("missing") << true << 1 << QStringLiteral("  missing ");
    QTest::newRow("patch corrupt") << QStringLiteral("corrupt") << true << 1
                                   << QStringLiteral("  wrong MD5 ");
    QTest::newRow("patch listed against the wrong base")
        << QStringLiteral("wrong base") << true << 1 << QStringLiteral("does not apply to version 2's");
    QTest::newRow("patch that yields another file")
        << QStringLiteral("wrong target") << true << 1 << QStringLiteral("yields MD5");
    QTest::newRow("wrong target unseen without --bases")
        << QStringLiteral("wrong target") << false << 0 << QStringLiteral("not applied (no --bases)");
}

// Copies the main mirror, damages the record or file of the program's patch from version 1 to
// version 3 according to the row, and rewrites the index. It then serves the copy through nginx,
// runs audit on version 3, and checks that patch's row and that every other patch row is ok.
void tst_PublishPatches::audit()
{
    QFETCH(QString, fault);
    QFETCH(bool, withBases);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    if (NginxMirror::executable().isEmpty())
        QSKIP("nginx is not installed");

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString root = scratch.filePath(QStringLiteral("root"));
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), mirror(), root});
    QVERIFY(copy.waitForFinished() && copy.exitCode() == 0);

    const QString installed = QStringLiteral("kv3client_linux_amd64");
    const QByteArray v1 = m_trees.at(0).value(installed);
    const QByteArray v2 = m_trees.at(1).value(installed);
    const QByteArray v3 = m_trees.at(2).value(installed);
    // Built the same way as the tool's patch names: patches/<base MD5 hex>-<target MD5 hex>.zst.
    const QString patchPath =
        QStringLiteral("patches/%1-%2.zst")
            .arg(QString::fromLatin1(md5(v1).toHex()), QString::fromLatin1(md5(v3).toHex()));
    const QString dir = root + QStringLiteral("/3/");
    const QString indexPath = dir + QStringLiteral("Kelvaro3.index");
    QVERIFY(QFileInfo::exists(dir + patchPath));

    // The index is unsigned: a faulty one is written as a careless maker or a mirror would.
    ReleaseIndex index;
    QString error;
    QVERIFY2(ReleaseIndexParser::parse(FileBytes::read(indexPath), index, &error), qPrintable(error));
    QList<PatchRecord> records;
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        PatchRecord record;
        QVERIFY(PatchRecord::fromFields(fields, record, &error));
        records.append(record);
    }
    // Returns a reference so the fault branches below edit the record that is written back.
    // Falling back to the first record keeps the reference valid, and the QCOMPARE below then
    // fails if the name was not found.
    const auto recordOf = [&](const QString& patch) -> PatchRecord& {
        for (PatchRecord& record : records) {
            if (record.patchPath == patch)
                return record;
        }
        return records.first();
    };
    PatchRecord& record = recordOf(patchPath);
    QCOMPARE(record.patchPath, patchPath);
    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::remove(dir + patchPath));
    } else if (fault == QLatin1String("corrupt")) {
        QByteArray patch = FileBytes::read(dir + patchPath);
        // Flips one bit in the middle byte while the record is unchanged, so the file's MD5 no
        // longer matches the listing.
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x20);
        QVERIFY(FileBytes::write(dir + patchPath, patch));
    } else if (fault == QLatin1String("wrong base")) {
        // The record names version 2's program as its base; the patch starts from version 1's.
        record.baseSize = v2.size();
        record.baseMd5 = md5(v2);
        record.baseSha256 = sha256(v2);
    } else if (fault == QLatin1String("wrong target")) {
        // A sound patch from the right base to a file of the right size but one other byte, with
        // its own digests listed: only applying it shows what it yields.
        QByteArray other = v3;
        // The size stays the same and one bit of the middle byte differs, so size checks alone
        // cannot tell it from version 3's program.
        other[other.size() / 2] = char(other.at(other.size() / 2) ^ 1);
        QByteArray patch;
        QVERIFY2(ZstdPatch::create(v1, other, ZstdPatch::kDefaultLevel, patch, &error), qPrintable(error));
        QVERIFY(FileBytes::write(dir + patchPath, patch));
        record.patchSize = patch.size();
        record.patchMd5 = md5(patch);
        record.patchSha256 = sha256(patch);
    }
    // Copies the header, the ini binding and the entries unchanged, then writes every record back,
    // including the one edited through the reference above.
    ReleaseIndex rewritten;
    rewritten.setClientType(index.clientType());
    rewritten.setVersion(index.version());
    rewritten.setIni(index.iniSize(), index.iniSha256());
    for (const ReleaseIndex::Entry& entry : index.entries())
        QVERIFY(rewritten.addEntry(entry));
    for (const PatchRecord& each : std::as_const(records))
        rewritten.addPatchRecord(each.toFields());
    QByteArray text;
    QVERIFY2(ReleaseIndexWriter::write(rewritten, text, &error), qPrintable(error));
    QVERIFY(FileBytes::write(indexPath, text));

    NginxMirror nginx(root);
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    const QString mirrorsIni = scratch.filePath(QStringLiteral("mirrors.ini"));
    // One mirror named local, pointing at nginx's base URL. The audit output names it in its
    // "mirror local: " line.
    QVERIFY(FileBytes::write(
        mirrorsIni, "[mirrors]\nsize=1\n1\\mirror=local\n[local]\nurl=" + nginx.baseUrl().toUtf8() + "\n"));
    QStringList args = {QStringLiteral("audit"),
                        QStringLiteral("--mirrors"),
                        mirrorsIni,
                        QStringLiteral("--type"),
                        clientType,
                        QStringLiteral("--pubkey"),
                        demoPublic};
    if (withBases)
        args << QStringLiteral("--bases") << mirror();
    const Result audit = run(args + QStringList {QStringLiteral("3")});
    QVERIFY2(audit.exitCode == exitCode, qPrintable(describe(audit)));
    // rowOf finds the patch's table line, and the row's text tells which fault was found.
    const QString row = rowOf(audit.out, patchPath);
    QVERIFY2(row.contains(expected), qPrintable(describe(audit)));
    QVERIFY2(audit.out.contains(QStringLiteral("mirror local: ")), qPrintable(describe(audit)));
    // Every other patch is checked all the same.
    for (const PatchRecord& each : std::as_const(records)) {
        if (each.patchPath == patchPath)
            continue;
        const QString other = rowOf(audit.out, each.patchPath);
        // With --bases each other patch must report the version it applies to; without it, that it
        // was not applied.
        QVERIFY2(other.startsWith(QStringLiteral("  ok ")), qPrintable(describe(audit)));
        QVERIFY2(
            other.contains(withBases ? QStringLiteral("applies to version") : QStringLiteral("not applied")),
            qPrintable(describe(audit)));
    }
}

// Runs the test functions without a GUI application object. The moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_PublishPatches)
#include "tst_publishpatches.moc"
