/*
 * Builds two client versions as in-memory trees, writes and publishes both into a mirror folder,
 * and installs version 1 beside a copy of the updater, all inside one scratch folder. setUp() must
 * succeed before the other calls, since writeMirrorsIni(), writeUpdateIni() and run() all work on
 * its installation. run() starts the installed updater with its own environment and, when asked, a
 * file size limit, and gathers its standard error as the log. differencesFrom() and leftovers()
 * then check what the run left in the installation and in the temporary root.
 */
#include "UpdateScenario.h"

#include <sys/resource.h>

#include "FileBytes.h"
#include "ProgramRebuild.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {
// The plain updater: copied into every installation and, padded, shipped as version 2's own
// "update".
const QString updaterExe = QStringLiteral(KV3_UPDATE_EXE);
// Files the installation keeps for itself rather than receiving from a release; differencesFrom()
// skips them.
const QStringList installationOwnFiles = {QStringLiteral("update.ini"), QStringLiteral("mirrors.ini")};

// Deterministic filler: the same size and seed always give the same bytes. That is why
// data/common.dat (50000, seed 3) is equal in both versions and is kept, while any other seed
// makes a file differ.
QByteArray bytes(qint64 size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    // The seed is spread over 32 bits and then stepped as a linear congruence, wrapping at 2^32
    // through quint32 overflow; each byte is the top 8 bits of the state.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = char(x >> 24);
    }
    return data;
}

// The mark is written only when KV3_E2E_CLIENT_MARK is set, which run() does with
// clientStartedMark().
QByteArray startScript()
{
    return "#!/bin/sh\n"
           "# Started by the updater after an update: leaves a mark for the test.\n"
           "[ -n \"$KV3_E2E_CLIENT_MARK\" ] && echo started > \"$KV3_E2E_CLIENT_MARK\"\n"
           "exit 0\n";
}
} // namespace

const QString UpdateScenario::rebuiltProgram = QStringLiteral("bin/kv3voice");
const QString UpdateScenario::rebuiltLibrary = QStringLiteral("lib/libkv3net.so");

// Releases are signed with the demo private key from the source tree.
UpdateScenario::UpdateScenario()
    : m_fixture(QStringLiteral(KV3_PUBLISH_EXE), QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"))
{
}

bool UpdateScenario::setUp(const Options& options, QString* error)
{
    if (!m_dir.isValid()) {
        *error = m_dir.errorString();
        return false;
    }
    // Version 1 is the baseline; the run script is identical in both versions, so only the file
    // updates differ.
    m_v1 = {{QStringLiteral("kv3client_runscript.sh"), startScript()},
            {QStringLiteral("bin/kv3client"), bytes(200000, 1)},
            {QStringLiteral("lib/libcore.so"), bytes(300000, 2)},
            {QStringLiteral("data/common.dat"), bytes(50000, 3)},
            {QStringLiteral("data/old-only.txt"), "only in version 1\n"},
            {QStringLiteral("data/odd name #1.txt"), "version 1\n"}};
    // Compared with version 1: kv3client grows to 210000 bytes, libcore.so grows by one byte,
    // libnew.so is new, common.dat is unchanged, the odd-named file changes text, old-only.txt is
    // gone and new-only.txt is added.
    m_v2 = {{QStringLiteral("kv3client_runscript.sh"), startScript()},
            {QStringLiteral("bin/kv3client"), bytes(210000, 11)},
            {QStringLiteral("lib/libcore.so"), bytes(300001, 12)},
            {QStringLiteral("lib/libnew.so"), bytes(90000, 13)},
            {QStringLiteral("data/common.dat"), bytes(50000, 3)},
            {QStringLiteral("data/odd name #1.txt"), "version 2\n"},
            {QStringLiteral("data/new-only.txt"), "only in version 2\n"}};
    // Each large file is 48 << 20 = 50331648 bytes; the seeds 100..102 and 200..202 make all three
    // differ between the versions.
    if (options.largeFiles) {
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("assets/large%1.pak").arg(i);
            m_v1.insert(name, bytes(48 << 20, 100 + i));
            m_v2.insert(name, bytes(48 << 20, 200 + i));
        }
    }
    // 3000 files in version 1 only, spread over cache/0 to cache/19 by i % 20, so that version 2
    // must delete them all.
    if (options.manyDeletions) {
        for (int i = 0; i < 3000; ++i)
            m_v1.insert(QStringLiteral("cache/%1/old%2.txt").arg(i % 20).arg(i), QByteArray::number(i));
    }
    // 5000 files in version 2 only, spread over extra/0 to extra/49.
    if (options.manyDownloads) {
        for (int i = 0; i < 5000; ++i)
            m_v2.insert(QStringLiteral("extra/%1/new%2.txt").arg(i % 50).arg(i), QByteArray::number(i));
    }
    if (options.rebuiltPrograms) {
        const QByteArray program = FileBytes::read(QStringLiteral("/usr/bin/rsync"));
        const QByteArray library = FileBytes::read(QStringLiteral(KV3_QT_NETWORK_LIBRARY));
        // An empty read counts as failure, so an unreadable program never enters a tree as an
        // empty file.
        if (program.isEmpty() || library.isEmpty()) {
            *error = QStringLiteral("cannot read /usr/bin/rsync or %1")
                         .arg(QStringLiteral(KV3_QT_NETWORK_LIBRARY));
            return false;
        }
        m_v1.insert(rebuiltProgram, program);
        m_v2.insert(rebuiltProgram, ProgramRebuild::of(program, 1));
        m_v1.insert(rebuiltLibrary, library);
        m_v2.insert(rebuiltLibrary, ProgramRebuild::of(library, 2));
    }
    if (options.newUpdater) {
        // Bytes after the end of an ELF file are never loaded: the padded copy runs as it is.
        m_v2.insert(QStringLiteral("update"), FileBytes::read(updaterExe) + QByteArray(160 << 20, '\0'));
    }

    const QString source1 = m_dir.filePath(QStringLiteral("client1"));
    const QString source2 = m_dir.filePath(QStringLiteral("client2"));
    // The trees are written to disk because kv3-publish publishes from folders.
    if (!ReleaseFixture::writeTree(source1, m_v1) || !ReleaseFixture::writeTree(source2, m_v2)) {
        *error = QStringLiteral("cannot write the client trees");
        return false;
    }
    // Read and execute for everyone, write for the owner only.
    const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::ExeOther;
    if (options.newUpdater)
        QFile::setPermissions(source2 + QStringLiteral("/update"), executable);
    for (const QString& source : {source1, source2})
        QFile::setPermissions(source + QStringLiteral("/kv3client_runscript.sh"), executable);
    // Version 1 is published first: version 2 names its published folder with --previous.
    const QStringList pack = {QStringLiteral("--pack"), QStringLiteral("*.so")};
    if (!m_fixture.publish(source1, 1, options.clientType, mirrorRoot(), pack)
        || !m_fixture.publish(
            source2, 2, options.clientType, mirrorRoot(),
            pack + QStringList {QStringLiteral("--previous"), mirrorRoot() + QStringLiteral("/1")}
                + (options.largeFiles
                       // Random bytes have nothing to share: patching them would cost minutes for nothing.
                       ? QStringList {QStringLiteral("--patch-versions"), QStringLiteral("0")}
                       : QStringList()))) {
        *error = m_fixture.lastOutput();
        return false;
    }

    // The installation: version 1 as its maker shipped it, and the updater beside it.
    if (QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), source1 + QStringLiteral("/."), installDir()})
            != 0
        || !QFile::copy(updaterExe, installDir() + QStringLiteral("/update"))) {
        *error = QStringLiteral("cannot set up the installation in %1").arg(installDir());
        return false;
    }
    // The copy keeps the build's permissions with owner execute added, so the installed updater
    // can always be started.
    QFile::setPermissions(installDir() + QStringLiteral("/update"),
                          QFile::permissions(updaterExe) | QFileDevice::ExeOwner);
    // Must come before tempRoot() is used: once m_otherFileSystem is set, tempRoot() points into
    // it, and the mkpath below then creates tmp under /dev/shm.
    if (options.tempElsewhere) {
        m_otherFileSystem = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kv3-e2e-XXXXXX"));
        if (!m_otherFileSystem->isValid()) {
            *error =
                QStringLiteral("no scratch folder under /dev/shm: %1").arg(m_otherFileSystem->errorString());
            return false;
        }
    }
    if (!QDir().mkpath(tempRoot())) {
        *error = QStringLiteral("cannot create %1").arg(tempRoot());
        return false;
    }
    return true;
}

// One mirror, named local, at baseUrl; any earlier mirrors.ini is overwritten.
bool UpdateScenario::writeMirrorsIni(const QString& baseUrl)
{
    return FileBytes::write(installDir() + QStringLiteral("/mirrors.ini"),
                            "[mirrors]\nsize=1\n1\\mirror=local\n[local]\nurl=" + baseUrl.toUtf8() + "\n");
}

bool UpdateScenario::writeUpdateIni(const QByteArray& content)
{
    const QString path = installDir() + QStringLiteral("/update.ini");
    // Empty content means no update.ini: a file that is already absent counts as success.
    if (content.isEmpty())
        return !QFile::exists(path) || QFile::remove(path);
    return FileBytes::write(path, content);
}

UpdateScenario::Run UpdateScenario::run(const QStringList& args, int timeoutMs,
                                        const std::function<bool(const QString&)>& killWhen,
                                        const std::function<bool(const QString&)>& stopWhen)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Temporary folders of the run land under tempRoot(), where leftovers() looks for them.
    environment.insert(QStringLiteral("TMPDIR"), tempRoot());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KV3_E2E_CLIENT_MARK"), clientStartedMark());
    // Log lines only: the window's own debug output would drown them.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(installDir());
    // Standard output is discarded: only standard error makes up the log.
    process.setStandardOutputFile(QProcess::nullDevice());
    if (m_fileSizeLimit > 0) {
        const rlim_t limit = rlim_t(m_fileSizeLimit);
        // Runs in the child between fork and exec: only async-signal-safe calls.
        process.setChildProcessModifier([limit] {
            // Soft and hard limits are both set, so the child cannot raise the soft limit again.
            rlimit fileSize {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        });
    }
    Run result;
    // The installed copy is started, not the build's, so that a self-update replaces the file the
    // run uses.
    process.start(installDir() + QStringLiteral("/update"), args);
    if (!process.waitForStarted(10000)) {
        result.log = QStringLiteral("cannot start the updater: ") + process.errorString();
        return result;
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            result.timedOut = true;
            process.kill();
            break;
        }
        // With killWhen the loop polls every 5 ms, so the kill lands soon after its condition
        // holds; otherwise it polls every 50 ms.
        process.waitForReadyRead(killWhen ? 5 : 50);
        const QByteArray more = process.readAllStandardError();
        result.log += QString::fromUtf8(more);
        // killWhen is asked on every pass, even without new output, because its answer may depend
        // on files appearing; stopWhen is asked only after new log bytes arrive.
        if (killWhen && killWhen(result.log)) {
            process.kill();
            result.killed = true;
            break;
        }
        if (!more.isEmpty() && stopWhen && stopWhen(result.log)) {
            process.terminate();
            result.killed = true;
            break;
        }
    }
    // Reaps the process after a kill, terminate or exit, then collects the log written after the
    // last read.
    process.waitForFinished(10000);
    result.log += QString::fromUtf8(process.readAllStandardError());
    // exitCode stays -1 after a kill, a time-out or a crash, so a test checking for 0 fails in
    // each of these cases.
    if (!result.killed && !result.timedOut && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

QString UpdateScenario::differencesFrom(const ReleaseFixture::Tree& tree) const
{
    QStringList differences;
    QStringList seen;
    QDirIterator it(installDir(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir root(installDir());
    while (it.hasNext()) {
        // Paths are relative to the installation, the form the tree's keys use.
        const QString path = root.relativeFilePath(it.next());
        // Also skipped: every "_old_" file, which leftovers() reports, and the updater when the
        // tree does not ship one.
        if (installationOwnFiles.contains(path) || it.fileName().startsWith(QLatin1String("_old_"))
            || (path == QLatin1String("update") && !tree.contains(path)))
            continue;
        seen << path;
        if (!tree.contains(path))
            differences << QStringLiteral("extra file %1").arg(path);
        else if (FileBytes::read(it.filePath()) != tree.value(path))
            differences << QStringLiteral("%1 differs").arg(path);
    }
    // Files of the tree that the walk never met are missing.
    for (auto entry = tree.cbegin(); entry != tree.cend(); ++entry) {
        if (!seen.contains(entry.key()))
            differences << QStringLiteral("missing %1").arg(entry.key());
    }
    // At most 20 lines plus "...": 3000 missing deletions would otherwise flood the test output.
    if (differences.size() > 20)
        differences = differences.mid(0, 20) << QStringLiteral("...");
    return differences.join(QLatin1Char('\n'));
}

QStringList UpdateScenario::leftovers() const
{
    QStringList found;
    QDirIterator old(installDir(), {QStringLiteral("_old_*")},
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
    while (old.hasNext())
        found << QStringLiteral("old copy ") + QDir(installDir()).relativeFilePath(old.next());
    // Only folders directly under tempRoot() are checked; each is listed with its contents.
    const QStringList temps = QDir(tempRoot())
                                  .entryList({QStringLiteral("kelvaro_temp_*")},
                                             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& temp : temps) {
        const QStringList inside =
            QDir(tempRoot() + QLatin1Char('/') + temp)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        found << QStringLiteral("temporary folder %1 holding [%2]")
                     .arg(temp, inside.join(QStringLiteral(", ")));
    }
    // Read as text: QSettings would keep a cached copy of a file that another process rewrites.
    if (FileBytes::read(installDir() + QStringLiteral("/update.ini")).contains("[current]"))
        found << QStringLiteral("session record [current]");
    return found;
}
