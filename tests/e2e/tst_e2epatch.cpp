// Updates that come as patches, end to end: the real `update` binary, built without index keys,
// updates an installation of version 1 to version 2 from nginx. Version 2 was published by
// kv3-publish with patches against version 1 for two real programs that changed as a rebuild
// changes them (UpdateScenario::rebuiltPrograms): a plain one and a packed library. Each run
// breaks one thing about a patch, on the mirror or in the installation, and must still end with
// version 2 exactly, fetching the whole file where the patch could not serve.

#include "FileBytes.h"
#include "NginxMirror.h"
#include "PatchList.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"
#include "UpdateScenario.h"
#include "ZstdPatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {
constexpr int runTimeoutMs = 120000;
const QStringList toVersion2 = {QStringLiteral("--nouser"), QStringLiteral("Kelvaro3"), QStringLiteral("2")};
// A reference: the string itself is made when the support library's statics are.
const QString& program = UpdateScenario::rebuiltProgram;

QString explain(const UpdateScenario::Run& run)
{
    return QStringLiteral("exit %1%2%3\n%4")
        .arg(run.exitCode)
        .arg(run.timedOut ? QStringLiteral(" (timed out)") : QString())
        .arg(run.killed ? QStringLiteral(" (killed)") : QString())
        .arg(run.log.right(8000));
}

// How often nginx was asked for `path` (below its root) and answered.
int requestsFor(const QStringList& accessLog, const QString& path)
{
    return int(accessLog.filter(QStringLiteral("\"GET /") + path + QLatin1Char(' ')).size());
}

// One version 1 / version 2 world with the release's patch list at hand.
struct PatchWorld
{
    UpdateScenario scenario;
    QString indexPath;
    ReleaseIndex index;
    PatchRecord programPatch;

    bool setUp(QString* error)
    {
        UpdateScenario::Options options;
        options.rebuiltPrograms = true;
        if (!scenario.setUp(options, error))
            return false;
        indexPath = scenario.mirrorRoot() + QStringLiteral("/2/")
            + ReleaseIndex::fileName(QStringLiteral("Kelvaro3"));
        PatchList list;
        if (!ReleaseIndexParser::parse(FileBytes::read(indexPath), index, error)
            || !PatchList::fromIndex(index, list, error))
            return false;
        if (list.forFile(program).size() != 1 || list.forFile(UpdateScenario::rebuiltLibrary).size() != 1) {
            *error = QStringLiteral("version 2 has %1 patches for %2 and %3 for %4, not one each")
                         .arg(list.forFile(program).size())
                         .arg(program)
                         .arg(list.forFile(UpdateScenario::rebuiltLibrary).size())
                         .arg(UpdateScenario::rebuiltLibrary);
            return false;
        }
        programPatch = list.forFile(program).constFirst();
        return true;
    }

    QString onMirror(const QString& relative) const
    {
        return scenario.mirrorRoot() + QStringLiteral("/2/") + relative;
    }

    // Puts `patch` on the mirror in place of the program's and lists it in the (unsigned) index,
    // as a maker who published a wrong one would.
    bool replaceProgramPatch(const QByteArray& patch, QString* error)
    {
        if (!FileBytes::write(onMirror(programPatch.patchPath), patch)) {
            *error = QStringLiteral("cannot write the patch");
            return false;
        }
        ReleaseIndex changed = index;
        PatchRecord record = programPatch;
        record.patchSize = patch.size();
        record.patchMd5 = QCryptographicHash::hash(patch, QCryptographicHash::Md5);
        record.patchSha256 = QCryptographicHash::hash(patch, QCryptographicHash::Sha256);
        ReleaseIndex rewritten;
        rewritten.setClientType(changed.clientType());
        rewritten.setVersion(changed.version());
        rewritten.setIni(changed.iniSize(), changed.iniSha256());
        for (const ReleaseIndex::Entry& entry : changed.entries())
            rewritten.addEntry(entry);
        for (const ReleaseIndex::PatchRecord& fields : changed.patchRecords())
            rewritten.addPatchRecord(fields == programPatch.toFields() ? record.toFields() : fields);
        QByteArray text;
        return ReleaseIndexWriter::write(rewritten, text, error) && FileBytes::write(indexPath, text);
    }

    bool writeMirrors(const QStringList& urls)
    {
        QByteArray ini = "[mirrors]\nsize=" + QByteArray::number(urls.size()) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            ini += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            ini += "[m" + QByteArray::number(i) + "]\nurl=" + urls.at(i).toUtf8() + "\n";
        return FileBytes::write(scenario.installDir() + QStringLiteral("/mirrors.ini"), ini);
    }
};

QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes.at(at) ^ 0x40);
    return bytes;
}
} // namespace

class tst_E2ePatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (NginxMirror::executable().isEmpty())
            QSKIP("nginx is not installed");
    }

    void outcomes_data();
    void outcomes();
    void killedWhilePatchingConverges_data();
    void killedWhilePatchingConverges();
    void withIndexKeysTheSha256sAreCheckedToo();
    void unsignedIndexOfAnotherIniGivesNoPatches();
};

void tst_E2ePatch::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("mirrors");
    // What the log must say of the program; empty: that it came as a patch.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("patchAsked");

    QTest::newRow("applies") << "" << 1 << "" << true;
    // With a single mirror, a 404 charged to it would empty the pool and fail the run.
    QTest::newRow("missing on the mirror (an older copy)")
        << "missing" << 1 << ".zst returned 404); fetching the whole file" << true;
    // The mirror that served it is dropped: the whole file comes from the other.
    QTest::newRow("corrupt") << "corrupt" << 2 << "its md5 sum failed; mirror " << true;
    QTest::newRow("truncated") << "truncated" << 2 << "Patch for bin/kv3voice not used (" << true;
    QTest::newRow("made against another base")
        << "another base" << 1 << "not used (it does not apply: " << true;
    QTest::newRow("makes more than the release's file")
        << "too long" << 1 << "not used (it does not apply: the patch makes " << true;
    QTest::newRow("installed file is not the patch's base") << "installed differs" << 1 << "" << false;
    QTest::newRow("installed file changes after the plan")
        << "installed changes" << 1 << "not used (it does not apply: " << true;
}

void tst_E2ePatch::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(int, mirrors);
    QFETCH(QString, expected);
    QFETCH(bool, patchAsked);

    PatchWorld world;
    QString error;
    QVERIFY2(world.setUp(&error), qPrintable(error));
    const QString patchFile = world.onMirror(world.programPatch.patchPath);
    const QByteArray patch = FileBytes::read(patchFile);
    const QByteArray base = world.scenario.oldTree().value(program);
    const QByteArray target = world.scenario.newTree().value(program);
    const QString installed = world.scenario.installDir() + QLatin1Char('/') + program;
    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::remove(patchFile));
    } else if (fault == QLatin1String("corrupt")) {
        QVERIFY(FileBytes::write(patchFile, flipped(patch, patch.size() / 2)));
    } else if (fault == QLatin1String("truncated")) {
        QVERIFY(FileBytes::write(patchFile, patch.left(patch.size() - 100)));
    } else if (fault == QLatin1String("another base") || fault == QLatin1String("too long")) {
        QByteArray wrong;
        const bool made = fault == QLatin1String("too long")
            ? ZstdPatch::create(base, QByteArray(target + "and more"), 3, wrong, &error)
            // Matches reach back from the end of the base: every one is a byte off in the real one.
            : ZstdPatch::create(QByteArray(base + "X"), target, 3, wrong, &error);
        QVERIFY2(made, qPrintable(error));
        QVERIFY2(world.replaceProgramPatch(wrong, &error), qPrintable(error));
    } else if (fault == QLatin1String("installed differs")) {
        QVERIFY(FileBytes::write(installed, flipped(base, 1000)));
    }

    std::vector<std::unique_ptr<NginxMirror>> nginx;
    QStringList urls;
    for (int i = 0; i < mirrors; ++i) {
        nginx.push_back(std::make_unique<NginxMirror>(world.scenario.mirrorRoot()));
        // Slow enough that the installed file can be changed while its patch comes in.
        if (fault == QLatin1String("installed changes"))
            nginx.back()->addServerDirectives(QStringLiteral("location /2/patches/ { limit_rate 1k; }"));
        QVERIFY2(nginx.back()->start(), qPrintable(nginx.back()->errorString()));
        urls << nginx.back()->baseUrl();
    }
    QVERIFY(world.writeMirrors(urls));

    bool changedInstalled = false;
    const UpdateScenario::Run run = world.scenario.run(toVersion2, runTimeoutMs, [&](const QString& log) {
        if (fault == QLatin1String("installed changes") && !changedInstalled
            && log.contains(QStringLiteral("Downloading ") + world.programPatch.patchPath)) {
            changedInstalled = FileBytes::write(installed, flipped(base, 1000));
        }
        return false;
    });
    QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
    QVERIFY2(world.scenario.differencesFrom(world.scenario.newTree()).isEmpty(),
             qPrintable(world.scenario.differencesFrom(world.scenario.newTree()) + explain(run)));
    QVERIFY2(world.scenario.leftovers().isEmpty(),
             qPrintable(world.scenario.leftovers().join(QLatin1Char('\n'))));

    QStringList accessLog;
    for (const auto& mirror : nginx)
        accessLog += mirror->accessLog();
    const int patchRequests = requestsFor(accessLog, QStringLiteral("2/") + world.programPatch.patchPath);
    const int wholeRequests = requestsFor(accessLog, QStringLiteral("2/files/") + program);
    const QString requests = accessLog.join(QLatin1Char('\n'));
    // Asked for once at most: a patch that failed is not tried on another mirror.
    QVERIFY2(patchRequests == (patchAsked ? 1 : 0), qPrintable(requests));
    if (expected.isEmpty() && patchAsked) {
        QVERIFY2(run.log.contains(program + QStringLiteral(" came as a patch (")), qPrintable(explain(run)));
        QVERIFY2(wholeRequests == 0, qPrintable(requests));
    } else {
        QVERIFY2(expected.isEmpty() || run.log.contains(expected), qPrintable(explain(run)));
        QVERIFY2(!run.log.contains(program + QStringLiteral(" came as a patch")), qPrintable(explain(run)));
        QVERIFY2(wholeRequests == 1, qPrintable(requests));
    }
    // The packed library's patch is never disturbed: it always serves.
    QVERIFY2(run.log.contains(UpdateScenario::rebuiltLibrary + QStringLiteral(".gz came as a patch (")),
             qPrintable(explain(run)));
    QCOMPARE(requestsFor(accessLog,
                         QStringLiteral("2/files/") + UpdateScenario::rebuiltLibrary + QStringLiteral(".gz")),
             0);
}

void tst_E2ePatch::killedWhilePatchingConverges_data()
{
    QTest::addColumn<QString>("killAt");
    // Whether the rerun must do without fetching the program's patch again.
    QTest::addColumn<bool>("patchKept");

    QTest::newRow("patch fetched, being applied") << QStringLiteral("finished") << false;
    QTest::newRow("patch applied, not yet installed") << QStringLiteral("came as a patch") << true;
}

void tst_E2ePatch::killedWhilePatchingConverges()
{
    QFETCH(QString, killAt);
    QFETCH(bool, patchKept);

    PatchWorld world;
    QString error;
    QVERIFY2(world.setUp(&error), qPrintable(error));
    NginxMirror nginx(world.scenario.mirrorRoot());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QVERIFY(world.scenario.writeMirrorsIni(nginx.baseUrl()));

    const QString killLine = killAt == QLatin1String("finished")
        ? QString(QStringLiteral("Downloading ") + world.programPatch.patchPath + QStringLiteral(" finished"))
        : QString(program + QStringLiteral(" came as a patch"));
    const UpdateScenario::Run first = world.scenario.run(
        toVersion2, runTimeoutMs, [&](const QString& log) { return log.contains(killLine); });
    QVERIFY2(first.killed, qPrintable(explain(first)));
    // The kill may land after the replacement has begun; the next start mends what it left.

    const qsizetype before = nginx.accessLog().size();
    const UpdateScenario::Run second = world.scenario.run(toVersion2, runTimeoutMs);
    QVERIFY2(second.exitCode == 0, qPrintable(explain(second)));
    QVERIFY2(world.scenario.differencesFrom(world.scenario.newTree()).isEmpty(),
             qPrintable(world.scenario.differencesFrom(world.scenario.newTree()) + explain(second)));
    QVERIFY2(world.scenario.leftovers().isEmpty(),
             qPrintable(world.scenario.leftovers().join(QLatin1Char('\n'))));
    const QStringList rerun = nginx.accessLog().mid(before);
    const QString requests = rerun.join(QLatin1Char('\n'));
    // The session goes on: neither program is fetched whole, and what the first run finished is kept.
    QVERIFY2(requestsFor(rerun, QStringLiteral("2/files/") + program) == 0, qPrintable(requests));
    QVERIFY2(requestsFor(rerun,
                         QStringLiteral("2/files/") + UpdateScenario::rebuiltLibrary + QStringLiteral(".gz"))
                 == 0,
             qPrintable(requests));
    if (patchKept)
        QVERIFY2(requestsFor(rerun, QStringLiteral("2/") + world.programPatch.patchPath) == 0,
                 qPrintable(requests));
}

void tst_E2ePatch::withIndexKeysTheSha256sAreCheckedToo()
{
    PatchWorld world;
    QString error;
    QVERIFY2(world.setUp(&error), qPrintable(error));
    // The maker signs the release later; the signed index keeps the patch list.
    QProcess publish;
    publish.start(QStringLiteral(KV3_PUBLISH_EXE),
                  {QStringLiteral("index"), QStringLiteral("--replace"), QStringLiteral("--ed25519-key"),
                   QStringLiteral(KV3_SOURCE_DIR "/keys/test-index/old/ed25519-private.key"),
                   world.scenario.mirrorRoot() + QStringLiteral("/2")});
    QVERIFY(publish.waitForFinished(60000));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());
    // An updater that trusts only indexes signed with that key.
    const QString updater = world.scenario.installDir() + QStringLiteral("/update");
    QVERIFY(QFile::remove(updater) && QFile::copy(QStringLiteral(KV3_UPDATE_INDEX_OLD), updater));
    QVERIFY(QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOwner));
    NginxMirror nginx(world.scenario.mirrorRoot());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QVERIFY(world.scenario.writeMirrorsIni(nginx.baseUrl()));

    const UpdateScenario::Run run = world.scenario.run(toVersion2, runTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
    QVERIFY2(world.scenario.differencesFrom(world.scenario.newTree()).isEmpty(),
             qPrintable(world.scenario.differencesFrom(world.scenario.newTree()) + explain(run)));
    QVERIFY2(run.log.contains(QStringLiteral("Release index verified (key ")), qPrintable(explain(run)));
    QVERIFY2(run.log.contains(program + QStringLiteral(" came as a patch (")), qPrintable(explain(run)));
    QVERIFY2(run.log.contains(UpdateScenario::rebuiltLibrary + QStringLiteral(".gz came as a patch (")),
             qPrintable(explain(run)));
}

void tst_E2ePatch::unsignedIndexOfAnotherIniGivesNoPatches()
{
    // Without index keys nothing vouches for the index but its tie to the verified ini: an index
    // that names other ini bytes (another build of the release, a mirror's mix-up) lists patches
    // of something else, and none of them is asked for.
    PatchWorld world;
    QString error;
    QVERIFY2(world.setUp(&error), qPrintable(error));
    QByteArray otherIni = FileBytes::read(world.onMirror(QStringLiteral("Kelvaro3.ini")));
    otherIni.append("\n");
    ReleaseIndex changed = world.index;
    changed.setIni(otherIni.size(), QCryptographicHash::hash(otherIni, QCryptographicHash::Sha256));
    QByteArray text;
    QVERIFY2(ReleaseIndexWriter::write(changed, text, &error), qPrintable(error));
    QVERIFY(FileBytes::write(world.indexPath, text));
    NginxMirror nginx(world.scenario.mirrorRoot());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QVERIFY(world.scenario.writeMirrorsIni(nginx.baseUrl()));

    const UpdateScenario::Run run = world.scenario.run(toVersion2, runTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
    QVERIFY2(world.scenario.differencesFrom(world.scenario.newTree()).isEmpty(),
             qPrintable(world.scenario.differencesFrom(world.scenario.newTree()) + explain(run)));
    QVERIFY2(run.log.contains(QStringLiteral("No patch list ("))
                 && run.log.contains(QStringLiteral("files come whole")),
             qPrintable(explain(run)));
    const QStringList accessLog = nginx.accessLog();
    QVERIFY2(accessLog.filter(QStringLiteral("/2/patches/")).isEmpty(),
             qPrintable(accessLog.join(QLatin1Char('\n'))));
    QCOMPARE(requestsFor(accessLog, QStringLiteral("2/files/") + program), 1);
}

QTEST_GUILESS_MAIN(tst_E2ePatch)
#include "tst_e2epatch.moc"
