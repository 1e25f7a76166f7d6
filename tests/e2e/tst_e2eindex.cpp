// Updaters built with release index keys against nginx: an installation of version 1 updates to
// version 3, published by kv3-publish with Ed25519 index keys, while the mirror holds a fault of
// the index or of a file; key rotation; and updaters built without keys, which read an index for
// its patch list only and never ask for its signatures.
//
// Version 3 is version 2 of UpdateScenario plus data/collide.bin, the first message of a real MD5
// collision pair: a mirror can swap in the second, which has the same MD5 and size.

#include "FileBytes.h"
#include "IndexSignatureFile.h"
#include "IndexSigningKey.h"
#include "NginxMirror.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"
#include "Sodium.h"
#include "UpdateScenario.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <functional>
#include <memory>

namespace {
// Drives end-to-end updater runs against local nginx mirrors. IndexWorld prepares a version 1
// installation through UpdateScenario, writes and publishes version 3 with kv3-publish, and puts
// the chosen updater build in place of the installed one. Each test may then damage the published
// files, start one or more NginxMirror servers over the mirror roots, point mirrors.ini at them
// and run the updater toward version 3. A run is judged by its exit code, its log lines, the nginx
// access logs and a comparison of the installed tree with version 3 or version 1. The rehearsal
// test passes the same published root to kv3-publish rehearse instead of running the updater
// itself.
constexpr int runTimeoutMs = 120000;
// Used both as the --type given to kv3-publish and as the argument to ReleaseIndex's file-name
// helpers, so it must match the client type in the expected log lines.
const QString clientType = QStringLiteral("Kelvaro3");
// Every updater run in this file gets these same arguments, naming the client type and target
// version 3.
const QStringList toVersion3 = {QStringLiteral("--nouser"), clientType, QStringLiteral("3")};
// Path inside a tree; on the mirror the file sits under files/, which is why files/ is prepended
// wherever the mirrored copy or its index entry is meant.
const QString collidePath = QStringLiteral("data/collide.bin");

// Maps a variant name to an updater build whose path is fixed at compile time; any other name,
// including "none", gives the build without index keys.
QString updaterOf(const QString& variant)
{
    if (variant == QLatin1String("old"))
        return QStringLiteral(KV3_UPDATE_INDEX_OLD);
    if (variant == QLatin1String("new"))
        return QStringLiteral(KV3_UPDATE_INDEX_NEW);
    if (variant == QLatin1String("both"))
        return QStringLiteral(KV3_UPDATE_INDEX_BOTH);
    return QStringLiteral(KV3_UPDATE_INDEX_NONE);
}

// The names used here are "old", "new" and "other"; each has its own key directory under
// keys/test-index.
QString privateKeyOf(const QString& name)
{
    return QStringLiteral(KV3_SOURCE_DIR "/keys/test-index/") + name + QStringLiteral("/ed25519-private.key");
}

// The two 128-byte messages of the MD5 collision in tests/index/md5-collision-pair.txt.
QByteArrayList collisionPair()
{
    // Empty lines and lines starting with '#' are skipped and every other line is read as hex, so
    // the result holds one message per data line; initTestCase requires exactly two.
    QByteArrayList pair;
    const QByteArray text =
        FileBytes::read(QStringLiteral(KV3_SOURCE_DIR "/tests/index/md5-collision-pair.txt"));
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            pair.append(QByteArray::fromHex(line));
    }
    return pair;
}

QString explain(const UpdateScenario::Run& run)
{
    // Only the last 8000 characters of the log are kept, so a long run does not swamp the failure
    // message.
    return QStringLiteral("exit %1%2%3\n%4")
        .arg(run.exitCode)
        .arg(run.timedOut ? QStringLiteral(" (timed out)") : QString())
        .arg(run.killed ? QStringLiteral(" (killed)") : QString())
        .arg(run.log.right(8000));
}

QString runPublish(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(KV3_PUBLISH_EXE), args);
    // Returns an empty string on success, so callers only test isEmpty; a run longer than 120 s, a
    // crash or a non-zero exit returns the arguments together with both output streams.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QStringLiteral("kv3-publish %1 failed: %2%3")
            .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(process.readAllStandardOutput()),
                 QString::fromUtf8(process.readAllStandardError()));
    return QString();
}

// An installation of version 1 with the updater of one variant, and version 3 published with the
// given index keys (none: no index) beside versions 1 and 2.
class IndexWorld
{
public:
    // Sets up the whole world in order and stops at the first failure, leaving the reason in
    // *error. The scenario comes first, because it provides the mirror root with versions 1 and 2
    // and the installation of version 1. Version 3 is then written, published relative to version
    // 2, and finally the installed updater is replaced.
    bool setUp(const QString& updaterVariant, const QStringList& signers, QString* error)
    {
        if (!scenario.setUp({}, error))
            return false;
        v3 = scenario.newTree();
        // value(0) would give an empty array if the pair file had no data lines; initTestCase
        // rules that out before any test runs.
        v3.insert(collidePath, collisionPair().value(0));
        const QString source = scenario.scratch(QStringLiteral("client3"));
        if (!ReleaseFixture::writeTree(source, v3)) {
            *error = QStringLiteral("cannot write version 3");
            return false;
        }
        // The run script in the new tree gets the mode bits of the installed one, so publishing
        // version 3 does not change them.
        QFile::setPermissions(
            source + QStringLiteral("/kv3client_runscript.sh"),
            QFile::permissions(scenario.installDir() + QStringLiteral("/kv3client_runscript.sh")));
        // The release as a whole is signed with the demo DER key, separately from the Ed25519
        // index keys. Files matching *.so are packed, and --previous points at version 2 on the
        // mirror.
        QStringList args = {QStringLiteral("release"),
                            QStringLiteral("--key"),
                            QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"),
                            QStringLiteral("--type"),
                            clientType,
                            QStringLiteral("--version"),
                            QStringLiteral("3"),
                            QStringLiteral("--out"),
                            scenario.mirrorRoot(),
                            QStringLiteral("--pack"),
                            QStringLiteral("*.so"),
                            QStringLiteral("--previous"),
                            scenario.mirrorRoot() + QStringLiteral("/2")};
        // Each signer adds one --ed25519-key, so an empty list publishes no index
        // (withoutKeysOnlyThePatchListIsRead checks this), and the list old, new gives an index
        // that keyRotation expects either key to accept.
        for (const QString& signer : signers)
            args << QStringLiteral("--ed25519-key") << privateKeyOf(signer);
        *error = runPublish(args << source);
        if (!error->isEmpty())
            return false;
        const QString installed = scenario.installDir() + QStringLiteral("/update");
        const QString updater = updaterOf(updaterVariant);
        // QFile::copy does not overwrite an existing file, so the installed updater is removed
        // first. If there is none to remove, setUp fails. ExeOwner is added so that the copy can
        // be run even if the source lacks that bit.
        if (!QFile::remove(installed) || !QFile::copy(updater, installed)
            || !QFile::setPermissions(installed, QFile::permissions(updater) | QFileDevice::ExeOwner)) {
            *error = QStringLiteral("cannot install the updater %1").arg(updater);
            return false;
        }
        return true;
    }

    // With an empty name this is version 3's directory on the faulty mirror root itself; otherwise
    // it is a path inside it.
    QString version3(const QString& name = QString()) const
    {
        return scenario.mirrorRoot() + QStringLiteral("/3")
            + (name.isEmpty() ? QString() : QLatin1Char('/') + name);
    }

    // mirrors.ini naming each (name, base URL) pair in this order.
    bool writeMirrors(const QList<QPair<QString, QString>>& mirrors)
    {
        // Writes the settings-array form. For two mirrors bad1 and good it gives [mirrors],
        // size=2, 1\mirror=bad1 and 2\mirror=good, then a [bad1] and a [good] group, each with its
        // url. Names must differ, because each one gets its own group, while URLs may repeat.
        QByteArray text = "[mirrors]\nsize=" + QByteArray::number(mirrors.size()) + "\n";
        for (int i = 0; i < mirrors.size(); ++i)
            text += QByteArray::number(i + 1) + "\\mirror=" + mirrors.at(i).first.toUtf8() + "\n";
        for (const auto& [name, url] : mirrors)
            text += "[" + name.toUtf8() + "]\nurl=" + url.toUtf8() + "\n";
        return FileBytes::write(scenario.installDir() + QStringLiteral("/mirrors.ini"), text);
    }

    // Rewrites version 3's index through `change` and signs it anew with `signer` alone.
    bool resignIndex(const std::function<void(ReleaseIndex&)>& change, const QString& signer, QString* error)
    {
        // Starts from the index kv3-publish wrote, so `change` only has to touch what the fault
        // needs. A parse failure returns before anything on the mirror is rewritten.
        ReleaseIndex index;
        if (!ReleaseIndexParser::parse(FileBytes::read(version3(ReleaseIndex::fileName(clientType))), index,
                                       error))
            return false;
        // `change` edits the parsed index in place; an empty lambda re-signs the same content
        // unchanged.
        change(index);
        QByteArray text;
        if (!ReleaseIndexWriter::write(index, text, error))
            return false;
        return signIndexBytes(text, signer, error);
    }

    // Stores `text` as version 3's index, signed with `signer` alone.
    bool signIndexBytes(const QByteArray& text, const QString& signer, QString* error)
    {
        // The old signature file is replaced, not extended, so after this call only `signer` has
        // signed the index.
        IndexSigningKey key;
        if (!IndexSigningKey::load(privateKeyOf(signer), key, error))
            return false;
        IndexSignatureFile signatures;
        if (!signatures.addSignature(key, text)) {
            *error = QStringLiteral("cannot sign");
            return false;
        }
        // The index is written before the signature; if that write fails, the signature write is
        // skipped by the &&.
        return FileBytes::write(version3(ReleaseIndex::fileName(clientType)), text)
            && FileBytes::write(version3(ReleaseIndex::signatureFileName(clientType)), signatures.text());
    }

    // The scenario owns the installation, the mirror root and the scratch directories; v3 is the
    // expected tree that differencesFrom compares against after a successful run.
    UpdateScenario scenario;
    ReleaseFixture::Tree v3;
};

// Ends a run that failed: unattended, it waits in an error box nobody answers.
bool runFailed(const QString& log)
{
    // Passed as the last argument of scenario.run; the failing rows that use it expect run.killed
    // without a timeout.
    return log.contains(QLatin1String("Update cancelled"));
}
} // namespace

// Qt Test calls each slot in turn and runs it once per row that its _data slot adds.
class tst_E2eIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void faultsAtTheMirror_data();
    void faultsAtTheMirror();
    void keyRotation_data();
    void keyRotation();
    void withoutKeysOnlyThePatchListIsRead_data();
    void withoutKeysOnlyThePatchListIsRead();
    void rehearsalWithAnUpdaterThatRequiresTheIndex_data();
    void rehearsalWithAnUpdaterThatRequiresTheIndex();
};

void tst_E2eIndex::initTestCase()
{
    // Every test needs nginx, so the whole case is skipped when it is missing.
    if (NginxMirror::executable().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh)");
    // faultsAtTheMirror uses both value(0) and value(1) of the pair, so exactly two messages are
    // required.
    QCOMPARE(collisionPair().size(), 2);
}

void tst_E2eIndex::faultsAtTheMirror_data()
{
    // A row fixes the fault applied to the published version 3, whether a good mirror is added
    // beside the faulty one, whether the update must succeed, and a substring its log must
    // contain.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("goodMirror"); // a second mirror without the fault
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("logLine");

    // Only a prefix is matched, because the key that verified the index follows it in the log.
    const QString verified = QStringLiteral("Release index verified (key ");
    // The one row with no fault and no good mirror: the update must succeed and say the index was
    // verified.
    QTest::newRow("intact index") << "intact" << false << true << verified;
    const struct
    {
        const char* name;
        const char* fault;
        const char* reason;
    } atTheMirror[] = {
        {"no index (404)", "no index", "refused: Kelvaro3.index could not be fetched from it"},
        {"no index signature (404)", "no signature",
         "refused: Kelvaro3.index.sig could not be fetched from it"},
        {"signed by a key the updater does not trust", "other key", "is not signed by a trusted key"},
        {"altered after signing", "altered", "does not verify: the index or its signature was altered"},
        {"the index of another version", "other version",
         "is for Kelvaro3 version 2, not Kelvaro3 version 3"},
        {"signed, for another client type", "other type", "is for Other version 3, not Kelvaro3 version 3"},
        {"signed, for other ini bytes", "other ini", "names another product ini"},
        // The faulty mirror is listed under several names beside the good one: whichever served it.
        {"signed and malformed", "malformed", "refused: release index, line 4"},
        {"larger than any index may be", "oversized", "Kelvaro3.index is larger than expected"},
        {"a file with the listed MD5 and another SHA-256", "collision",
         "SHA-256 for data/collide.bin failed, invalidating mirror"},
    };
    // Each fault gives two rows. Alone on the mirror it must fail and leave version 1 in place.
    // Beside a good mirror it must succeed, and its refusal line is checked only when the faulty
    // mirror was actually used.
    for (const auto& row : atTheMirror) {
        QTest::newRow(qPrintable(QStringLiteral("%1, only mirror").arg(QLatin1String(row.name))))
            << row.fault << false << false << row.reason;
        QTest::newRow(qPrintable(QStringLiteral("%1, good mirror beside").arg(QLatin1String(row.name))))
            << row.fault << true << true << row.reason;
    }
    // Signed by the maker and wrong on every mirror alike.
    QTest::newRow("signed with a wrong unpacked SHA-256")
        << "wrong unpacked" << false << false << "SHA-256 of ";
    // The index is wrong in the same way on every mirror, so there is no good-mirror twin: the run
    // must fail with this whole line logged.
    QTest::newRow("signed without a file of the ini")
        << "missing entry" << false << false
        << "Release index does not match the product ini: files/data/collide.bin is not in the release index";
}

void tst_E2eIndex::faultsAtTheMirror()
{
    QFETCH(QString, fault);
    QFETCH(bool, goodMirror);
    QFETCH(bool, succeeds);
    QFETCH(QString, logLine);

    IndexWorld world;
    QString error;
    // The old-key updater and an index signed by the old key alone: every fault below is measured
    // against a publication that this updater accepts.
    QVERIFY2(world.setUp(QStringLiteral("old"), {QStringLiteral("old")}, &error), qPrintable(error));
    UpdateScenario& scenario = world.scenario;

    // The good mirror serves the release as published.
    const QString goodRoot = scenario.scratch(QStringLiteral("good-mirror"));
    // The copy is taken before any fault is applied, so the good mirror serves the intact index,
    // signature and files.
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), scenario.mirrorRoot(), goodRoot}),
             0);

    // Faults are applied under the faulty mirror's root only.
    const QString index = world.version3(ReleaseIndex::fileName(clientType));
    const QString signature = world.version3(ReleaseIndex::signatureFileName(clientType));
    // "intact" matches no branch, so that row leaves the publication as it is.
    if (fault == QLatin1String("no index")) {
        QVERIFY(QFile::remove(index));
    } else if (fault == QLatin1String("no signature")) {
        QVERIFY(QFile::remove(signature));
    } else if (fault == QLatin1String("other key")) {
        // Same content, but signed only by the key this updater does not hold.
        QVERIFY2(world.resignIndex([](ReleaseIndex&) {}, QStringLiteral("other"), &error), qPrintable(error));
    } else if (fault == QLatin1String("altered")) {
        QByteArray bytes = FileBytes::read(index);
        // One digit of a digest: the index still reads, the signature no longer holds.
        const qsizetype at = bytes.lastIndexOf(' ') + 1;
        // A '0' becomes '1' and anything else becomes '0', so the byte always changes.
        bytes[at] = bytes.at(at) == '0' ? '1' : '0';
        QVERIFY(FileBytes::write(index, bytes));
    } else if (fault == QLatin1String("other version")) {
        // Version 2's own index, genuine and signed, beside version 3's ini.
        error = runPublish({QStringLiteral("index"), QStringLiteral("--ed25519-key"),
                            privateKeyOf(QStringLiteral("old")), QStringLiteral("--type"), clientType,
                            scenario.mirrorRoot() + QStringLiteral("/2")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Both of version 3's files are removed before copying, because QFile::copy will not
        // overwrite.
        for (const QString& name :
             {ReleaseIndex::fileName(clientType), ReleaseIndex::signatureFileName(clientType)}) {
            QVERIFY(QFile::remove(world.version3(name)));
            QVERIFY(QFile::copy(scenario.mirrorRoot() + QStringLiteral("/2/") + name, world.version3(name)));
        }
    } else if (fault == QLatin1String("other type")) {
        // Signed again with the trusted key, so the client type is the only thing wrong with the
        // index.
        QVERIFY2(world.resignIndex([](ReleaseIndex& i) { i.setClientType(QStringLiteral("Other")); },
                                   QStringLiteral("old"), &error),
                 qPrintable(error));
    } else if (fault == QLatin1String("other ini")) {
        // The ini size is kept and only its digest is replaced, so the check on the digest is what
        // has to refuse it.
        QVERIFY2(world.resignIndex(
                     [](ReleaseIndex& i) { i.setIni(i.iniSize(), Sodium::sha256("another product ini")); },
                     QStringLiteral("old"), &error),
                 qPrintable(error));
    } else if (fault == QLatin1String("malformed")) {
        QVERIFY2(world.signIndexBytes("kv3-index 1\ntype Kelvaro3\nversion 3\nini 0 x\n",
                                      QStringLiteral("old"), &error),
                 qPrintable(error));
    } else if (fault == QLatin1String("oversized")) {
        // One byte over the parser's limit and not signed again: the size check has to refuse the
        // index.
        QVERIFY(FileBytes::write(index, QByteArray(ReleaseIndexParser::kMaxBytes + 1, 'x')));
    } else if (fault == QLatin1String("collision")) {
        // The mirrored copy becomes the second message, while the index still lists the first
        // message's SHA-256, which the expected log line reports.
        QVERIFY(FileBytes::write(world.version3(QStringLiteral("files/") + collidePath),
                                 collisionPair().value(1)));
    } else if (fault == QLatin1String("wrong unpacked")) {
        // Copies type, version, ini and each entry into a fresh index, replacing the unpacked
        // SHA-256 of packed entries only; assigning it back lets resignIndex write and sign the
        // result.
        QVERIFY2(world.resignIndex(
                     [](ReleaseIndex& i) {
                         ReleaseIndex changed;
                         changed.setClientType(i.clientType());
                         changed.setVersion(i.version());
                         changed.setIni(i.iniSize(), i.iniSha256());
                         for (ReleaseIndex::Entry entry : i.entries()) {
                             if (entry.packed)
                                 entry.unpackedSha256 = Sodium::sha256("not what it unpacks to");
                             changed.addEntry(entry);
                         }
                         i = changed;
                     },
                     QStringLiteral("old"), &error),
                 qPrintable(error));
    } else if (fault == QLatin1String("missing entry")) {
        // Same copy, but leaving out the entry for collide.bin, which the product ini still lists.
        QVERIFY2(world.resignIndex(
                     [](ReleaseIndex& i) {
                         ReleaseIndex changed;
                         changed.setClientType(i.clientType());
                         changed.setVersion(i.version());
                         changed.setIni(i.iniSize(), i.iniSha256());
                         for (const ReleaseIndex::Entry& entry : i.entries()) {
                             if (entry.path != QStringLiteral("files/") + collidePath)
                                 changed.addEntry(entry);
                         }
                         i = changed;
                     },
                     QStringLiteral("old"), &error),
                 qPrintable(error));
    }

    // Serves the mirror root with the fault applied.
    NginxMirror bad(scenario.mirrorRoot());
    QVERIFY2(bad.start(), qPrintable(bad.errorString()));
    // Stays null unless the row asks for a good mirror.
    std::unique_ptr<NginxMirror> good;
    QList<QPair<QString, QString>> mirrors = {{QStringLiteral("bad1"), bad.baseUrl()}};
    if (goodMirror) {
        good = std::make_unique<NginxMirror>(goodRoot);
        QVERIFY2(good->start(), qPrintable(good->errorString()));
        // Mirrors are chosen at random by their free slots: with the faulty one listed eight times
        // the first transfers meet the fault nine times in ten.
        for (int i = 2; i <= 8; ++i)
            mirrors.append({QStringLiteral("bad%1").arg(i), bad.baseUrl()});
        // The good mirror is listed last, after bad1 to bad8.
        mirrors.append({QStringLiteral("good"), good->baseUrl()});
    }
    // Overwrites the installation's mirrors.ini, so the updater sees only these mirrors.
    QVERIFY(world.writeMirrors(mirrors));

    // Stops when the 120 s timeout is reached or when runFailed matches the log.
    const UpdateScenario::Run run = scenario.run(toVersion3, runTimeoutMs, {}, runFailed);
    if (succeeds) {
        QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
        const QString differences = scenario.differencesFrom(world.v3);
        QVERIFY2(differences.isEmpty(), qPrintable(differences + QLatin1Char('\n') + explain(run)));
        // Without a good mirror, only the intact row gets here; it must log the verified line.
        if (!goodMirror) {
            QVERIFY2(run.log.contains(logLine), qPrintable(explain(run)));
            return;
        }
        // Whenever the fault was met, it was refused and its mirror dropped; the update came from
        // the good mirror.
        const bool met = fault == QLatin1String("collision")
            ? bad.accessLog().join(QLatin1Char('\n')).contains(QStringLiteral("/3/files/data/collide.bin"))
            : bad.accessLog().join(QLatin1Char('\n')).contains(QStringLiteral("/3/Kelvaro3.ini "));
        // For the collision row, the fault is met when collide.bin was requested from the faulty
        // mirror. For the others, it is met when version 3's ini was requested; the trailing space
        // matches the path exactly in the access log line.
        if (met)
            QVERIFY2(run.log.contains(logLine), qPrintable(explain(run)));
        else
            qInfo("the faulty mirror was not chosen this time");
        // However the mirrors were chosen, the good one must have served part of the update.
        QVERIFY2(!good->accessLog().isEmpty(), "nothing was fetched from the good mirror");
        return;
    }
    // Killed but not timed out: runFailed ended the run rather than the timeout.
    QVERIFY2(run.killed && !run.timedOut, qPrintable(explain(run)));
    QVERIFY2(run.log.contains(logLine), qPrintable(explain(run)));
    // For collision, wrong unpacked and missing entry, the index itself is genuine and signed and
    // is refused only after it verified. Every other fault must be refused before any verified
    // line.
    QVERIFY2(!run.log.contains(QStringLiteral("Release index verified"))
                 || fault == QLatin1String("collision") || fault == QLatin1String("wrong unpacked")
                 || fault == QLatin1String("missing entry"),
             qPrintable(explain(run)));
    // Nothing of version 3 reached the installation.
    const QString differences = scenario.differencesFrom(scenario.oldTree());
    // A failed run must leave the installation as version 1 was installed.
    QVERIFY2(differences.isEmpty(), qPrintable(differences + QLatin1Char('\n') + explain(run)));
}

void tst_E2eIndex::keyRotation_data()
{
    QTest::addColumn<QString>("updater");
    QTest::addColumn<QStringList>("signers");
    QTest::addColumn<bool>("succeeds");

    const QStringList old = {QStringLiteral("old")};
    const QStringList fresh = {QStringLiteral("new")};
    const QStringList both = {QStringLiteral("old"), QStringLiteral("new")};
    // An update should succeed whenever the updater trusts at least one of the signing keys; only
    // the two rows where the sets do not overlap expect a refusal.
    QTest::newRow("old key, release signed by old") << "old" << old << true;
    QTest::newRow("old key, release signed by new") << "old" << fresh << false;
    QTest::newRow("old key, release signed by both") << "old" << both << true;
    QTest::newRow("new key, release signed by old") << "new" << old << false;
    QTest::newRow("new key, release signed by new") << "new" << fresh << true;
    QTest::newRow("new key, release signed by both") << "new" << both << true;
    QTest::newRow("both keys, release signed by old") << "both" << old << true;
    QTest::newRow("both keys, release signed by new") << "both" << fresh << true;
    QTest::newRow("both keys, release signed by both") << "both" << both << true;
}

void tst_E2eIndex::keyRotation()
{
    QFETCH(QString, updater);
    QFETCH(QStringList, signers);
    QFETCH(bool, succeeds);

    IndexWorld world;
    QString error;
    // The updater variant and the signers vary by row.
    QVERIFY2(world.setUp(updater, signers, &error), qPrintable(error));
    NginxMirror nginx(world.scenario.mirrorRoot());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    // A single mirror named local; that name appears in the expected refusal line.
    QVERIFY(world.writeMirrors({{QStringLiteral("local"), nginx.baseUrl()}}));

    const UpdateScenario::Run run = world.scenario.run(toVersion3, runTimeoutMs, {}, runFailed);
    if (succeeds) {
        QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
        QVERIFY2(run.log.contains(QStringLiteral("Release index verified")), qPrintable(explain(run)));
        QVERIFY2(world.scenario.differencesFrom(world.v3).isEmpty(), qPrintable(explain(run)));
        return;
    }
    // Failing rows run with runFailed, so the run must have been killed.
    QVERIFY2(run.killed, qPrintable(explain(run)));
    QVERIFY2(
        run.log.contains(QStringLiteral("Release index on mirror local refused: the release index is not "
                                        "signed by a trusted key")),
        qPrintable(explain(run)));
    // The refused run must leave version 1 untouched.
    QVERIFY2(world.scenario.differencesFrom(world.scenario.oldTree()).isEmpty(), qPrintable(explain(run)));
}

void tst_E2eIndex::withoutKeysOnlyThePatchListIsRead_data()
{
    QTest::addColumn<bool>("mirrorHasIndex");
    QTest::newRow("mirror with an index") << true;
    QTest::newRow("mirror without an index") << false;
}

void tst_E2eIndex::withoutKeysOnlyThePatchListIsRead()
{
    QFETCH(bool, mirrorHasIndex);
    IndexWorld world;
    QString error;
    // The keyless updater; without signers no index is published at all.
    QVERIFY2(world.setUp(QStringLiteral("none"),
                         mirrorHasIndex ? QStringList {QStringLiteral("old")} : QStringList(), &error),
             qPrintable(error));
    // Confirms that the index exists exactly when signers were given.
    QCOMPARE(QFile::exists(world.version3(ReleaseIndex::fileName(clientType))), mirrorHasIndex);
    NginxMirror nginx(world.scenario.mirrorRoot());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QVERIFY(world.writeMirrors({{QStringLiteral("local"), nginx.baseUrl()}}));

    // No runFailed predicate, since both rows must succeed.
    const UpdateScenario::Run run = world.scenario.run(toVersion3, runTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
    QVERIFY2(world.scenario.differencesFrom(world.v3).isEmpty(), qPrintable(explain(run)));
    // Asked for once, for its patch list; its signatures and file digests mean nothing to this build.
    const QStringList requests = nginx.accessLog();
    // ".index" also matches ".index.sig", so together with the next check this means exactly one
    // request for the index and none for its signature. The request is made even when it ends in a
    // 404.
    QVERIFY2(requests.filter(QStringLiteral(".index")).size() == 1,
             qPrintable(requests.join(QLatin1Char('\n'))));
    QVERIFY2(requests.filter(QStringLiteral(".index.sig")).isEmpty(),
             qPrintable(requests.join(QLatin1Char('\n'))));
    // The keyless build must log nothing about verifying a release index.
    QVERIFY2(!run.log.contains(QStringLiteral("Release index")), qPrintable(explain(run)));
    // Version 3 changes no file of version 2, so its index lists no patches.
    QVERIFY2(run.log.contains(mirrorHasIndex ? QStringLiteral("No patch list (the release has no patches)")
                                             : QStringLiteral(".index returned 404); files come whole")),
             qPrintable(explain(run)));
}

void tst_E2eIndex::rehearsalWithAnUpdaterThatRequiresTheIndex_data()
{
    QTest::addColumn<QStringList>("signers");
    QTest::addColumn<bool>("passes");
    // The old-key updater needs a signed index, so rehearsing a release without one must fail.
    QTest::newRow("release with an index") << QStringList {QStringLiteral("old")} << true;
    QTest::newRow("release without an index") << QStringList() << false;
}

void tst_E2eIndex::rehearsalWithAnUpdaterThatRequiresTheIndex()
{
    QFETCH(QStringList, signers);
    QFETCH(bool, passes);
    IndexWorld world;
    QString error;
    // An empty signers list publishes version 3 without an index.
    QVERIFY2(world.setUp(QStringLiteral("old"), signers, &error), qPrintable(error));

    QProcess process;
    // Rehearses the update from version 1 to version 3 on the published root with the old-key
    // updater. The wait allows 180 s, longer than runPublish's 120 s.
    process.start(QStringLiteral(KV3_PUBLISH_EXE),
                  {QStringLiteral("rehearse"), QStringLiteral("--root"), world.scenario.mirrorRoot(),
                   QStringLiteral("--type"), clientType, QStringLiteral("--to"), QStringLiteral("3"),
                   QStringLiteral("--from"), QStringLiteral("1"), QStringLiteral("--updater"),
                   updaterOf(QStringLiteral("old"))});
    QVERIFY(process.waitForFinished(180000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // If the process did not finish, the earlier QVERIFY has already stopped the test; otherwise
    // the exit code must be 0 on a pass and 1 on a failure.
    QCOMPARE(process.exitCode(), passes ? 0 : 1);
    if (passes) {
        // The summary must report the single rehearsal as ok.
        QVERIFY2(out.contains(QStringLiteral("1 rehearsal: 1 ok")), qPrintable(out));
        return;
    }
    // The updater's own line says why.
    QVERIFY2(out.contains(QStringLiteral("FAILED")), qPrintable(out));
    // The updater's refusal of the mirror's index must appear in the combined output.
    QVERIFY2(out.contains(QStringLiteral("Release index on mirror")), qPrintable(out));
}

// Runs the test without a GUI application; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_E2eIndex)
#include "tst_e2eindex.moc"
