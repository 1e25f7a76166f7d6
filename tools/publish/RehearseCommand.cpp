/*
 * Runs the rehearse command. execute validates the options, picks the starting versions and
 * rebuilds the target's tree once in a scratch folder as the expected result. It then starts one
 * loopback nginx, or two when the release has a patches folder, and calls rehearse for every
 * starting version on every mirror, printing one row per run. rehearse rebuilds the starting
 * version in its own temporary folder, installs the updater there with a mirrors.ini naming one
 * base URL, runs it, and turns the outcome, the tree comparison and any leftovers into a Row. The
 * members are set by execute before startingVersions and rehearse read them. The exit code is
 * Success only when every run passes.
 */
#include "RehearseCommand.h"

#include "Configuration.h"
#include "InstallationComparison.h"
#include "LoopbackNginx.h"
#include "PatchMaker.h"
#include "UpdaterRun.h"
#include "VersionInstallation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>

namespace {
// Per update; converted to milliseconds before each run.
constexpr int defaultTimeoutSeconds = 300;
// How many of the log's last lines are printed under a failed row.
constexpr int logLinesShown = 6;
const QString startScriptName = QStringLiteral("kv3client_runscript.sh");

// Mode 0755: rwx for the owner, r-x for group and others.
QFileDevice::Permissions executableMode()
{
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
}

// Truncates any existing file. True only when every byte was written and flushed; the file closes
// when QFile goes out of scope.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.flush();
}

// The line of the log that says best why a run failed: the first that reports a failure.
QString firstFailureLine(const QStringList& lines)
{
    // Static, so the pattern is compiled once. It matches case-insensitive substrings, so "Errors"
    // or "failed" count, and the first matching line wins. Returns empty when no line matches.
    static const QRegularExpression failure(QStringLiteral("fail|could not|cannot|unable|error|invalid"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (const QString& line : lines) {
        if (failure.match(line).hasMatch())
            return line.trimmed();
    }
    return {};
}
} // namespace

QString RehearseCommand::name() const
{
    return QStringLiteral("rehearse");
}

QString RehearseCommand::summary() const
{
    return QStringLiteral("Update every earlier version to a release with the real updater, and compare.");
}

QString RehearseCommand::description() const
{
    return summary()
        + QStringLiteral(
               "\n\nFor each earlier version directory under ROOT (or each --from), rebuilds that version's\n"
               "installation in a scratch folder from its own files (checking every MD5), serves ROOT from "
               "a\n"
               "private nginx on 127.0.0.1, runs `update --nouser TYPE VERSION` there unattended and checks "
               "that\n"
               "the result is VERSION's tree byte for byte, modes included, with no old copies, temporary "
               "folder\n"
               "or session record left. A release with patches (VERSION/patches) is rehearsed twice from "
               "each\n"
               "version: with its patches served, and from a second nginx that answers 404 for "
               "VERSION/patches/.\n"
               "Prints one row per run; exit code 0 only when all pass.\n"
               "The updater must be built with the key that signed the release; it asks the banner service "
               "on\n"
               "its compiled-in host (UDP 2009) as every run does.");
}

void RehearseCommand::setUp(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("root"),
                      QStringLiteral("The mirror root holding the version directories."),
                      QStringLiteral("root")});
    parser.addOption({QStringLiteral("type"), QStringLiteral("The client type; names the product ini."),
                      QStringLiteral("type")});
    parser.addOption(
        {QStringLiteral("to"), QStringLiteral("The version to update to."), QStringLiteral("version")});
    parser.addOption({QStringLiteral("from"),
                      QStringLiteral("A version to start from; repeatable. Default: every earlier version."),
                      QStringLiteral("version")});
    parser.addOption({QStringLiteral("updater"),
                      QStringLiteral("The update binary to run. Default: the one built beside kv3-publish."),
                      QStringLiteral("path")});
    parser.addOption(
        {QStringLiteral("tls-certificate"),
         QStringLiteral("Serve the release over https (HTTP/2 offered) with this PEM certificate "
                        "chain, which must name IP 127.0.0.1 and be trusted by the updater. "
                        "Needs --tls-key. Default: plain http."),
         QStringLiteral("pem")});
    parser.addOption({QStringLiteral("tls-key"), QStringLiteral("The PEM private key of --tls-certificate."),
                      QStringLiteral("pem")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Seconds one update may take (default %1).").arg(defaultTimeoutSeconds),
                      QStringLiteral("seconds")});
}

int RehearseCommand::execute(const QCommandLineParser& parser)
{
    // All three options are needed before anything else is checked.
    for (const char* required : {"root", "type", "to"}) {
        if (!parser.isSet(QLatin1String(required)))
            return usageError(parser, QStringLiteral("--%1 is required").arg(QLatin1String(required)));
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(parser,
                          QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    bool numeric = false;
    // "0", "-3" and "abc" are all rejected: the first two are not positive, and the last is not
    // numeric.
    m_target = parser.value(QStringLiteral("to")).toInt(&numeric);
    if (!numeric || m_target <= 0)
        return usageError(parser, QStringLiteral("--to must be a positive whole number"));
    int timeoutSeconds = defaultTimeoutSeconds;
    if (parser.isSet(QStringLiteral("timeout"))) {
        timeoutSeconds = parser.value(QStringLiteral("timeout")).toInt(&numeric);
        if (!numeric || timeoutSeconds <= 0)
            return usageError(parser, QStringLiteral("--timeout must be a positive number of seconds"));
    }
    m_clientType = parser.value(QStringLiteral("type"));
    // The type becomes part of file names such as <type>.ini and of paths; without a slash it
    // stays one path component.
    if (!VersionInstallation::isSafeRelativePath(m_clientType) || m_clientType.contains(QLatin1Char('/')))
        return usageError(parser, QStringLiteral("--type must be a plain name"));
    // Made absolute; every version path below is built by appending /<number> to it.
    m_root = QDir(parser.value(QStringLiteral("root"))).absolutePath();
    m_updater =
        parser.isSet(QStringLiteral("updater")) ? parser.value(QStringLiteral("updater")) : defaultUpdater();
    const QFileInfo updater(m_updater);
    // An empty path means defaultUpdater found nothing; this is not a usage error, so only the
    // reason is printed.
    if (m_updater.isEmpty() || !updater.isFile() || !updater.isExecutable()) {
        err() << "rehearse: no updater at "
              << (m_updater.isEmpty() ? QStringLiteral("(none built)") : m_updater)
              << "; name one with --updater\n"
              << Qt::flush;
        return Failure;
    }
    // Stored absolute because it is copied into each run's scratch installation.
    m_updater = updater.absoluteFilePath();
    // The certificate is served as given; the updater checks it as it checks a mirror's, so a
    // rehearsal over https can only pass with a certificate the updater trusts.
    const QString certificate = parser.value(QStringLiteral("tls-certificate"));
    const QString key = parser.value(QStringLiteral("tls-key"));
    // Both are given, or neither; one alone would leave TLS half set up.
    if (certificate.isEmpty() != key.isEmpty())
        return usageError(parser, QStringLiteral("--tls-certificate and --tls-key go together"));
    for (const QString& file : {certificate, key}) {
        if (!file.isEmpty() && !QFileInfo(file).isFile()) {
            err() << "rehearse: " << file << " is not a file\n" << Qt::flush;
            return Failure;
        }
    }

    QList<int> versions;
    // startingVersions prints its own reason.
    if (!startingVersions(parser, versions))
        return Failure;

    // The scratch folder lives until execute returns; the expected tree is rebuilt once and shared
    // by every run.
    QTemporaryDir scratch;
    const QString expectedTree = scratch.filePath(QStringLiteral("expected"));
    QString error;
    if (!scratch.isValid() || !QDir().mkpath(expectedTree)) {
        err() << "rehearse: no scratch folder: " << scratch.errorString() << '\n' << Qt::flush;
        return Failure;
    }
    if (!VersionInstallation::rebuild(m_root + QLatin1Char('/') + QString::number(m_target), m_clientType,
                                      expectedTree, &error)) {
        err() << "rehearse: version " << m_target << ": " << error << '\n' << Qt::flush;
        return Failure;
    }
    // Both servers serve the same root. The second is configured in any case but started only when
    // the target has a patches folder.
    LoopbackNginx nginx(m_root);
    LoopbackNginx withoutPatches(m_root);
    if (!certificate.isEmpty()) {
        const QString certificatePath = QFileInfo(certificate).absoluteFilePath();
        const QString keyPath = QFileInfo(key).absoluteFilePath();
        nginx.serveTls(certificatePath, keyPath);
        withoutPatches.serveTls(certificatePath, keyPath);
    }
    if (!nginx.start()) {
        err() << "rehearse: " << nginx.errorString() << '\n' << Qt::flush;
        return Failure;
    }
    // A release with patches is rehearsed twice from every version: with its patches served, and
    // from a mirror that has its files alone, as one where the patches were not copied or are
    // gone; both must end in the same tree.
    const bool withPatches = QFileInfo(m_root + QLatin1Char('/') + QString::number(m_target)
                                       + QLatin1Char('/') + PatchMaker::kFolder)
                                 .isDir();
    withoutPatches.hidePatches();
    if (withPatches && !withoutPatches.start()) {
        err() << "rehearse: " << withoutPatches.errorString() << '\n' << Qt::flush;
        return Failure;
    }
    struct Mirror
    {
        QString baseUrl;
        QString label;
    };
    // The label stays empty for a release without patches, so its rows carry no mirror label.
    QList<Mirror> mirrors = {{nginx.baseUrl(), withPatches ? QStringLiteral("patches served") : QString()}};
    if (withPatches)
        mirrors.append({withoutPatches.baseUrl(), QStringLiteral("patches answer 404")});

    QStringList fromList;
    for (int from : std::as_const(versions))
        fromList << QString::number(from);
    out() << "rehearsal of " << m_clientType << ' ' << m_target << " from "
          << fromList.join(QStringLiteral(", ")) << "\n  mirror root " << m_root << " served at "
          << nginx.baseUrl();
    if (withPatches)
        out() << ", and at " << withoutPatches.baseUrl() << " without its patches";
    out() << "\n  updater " << m_updater << "\n\n  from      result  detail\n" << Qt::flush;
    int passed = 0;
    int runs = 0;
    // For each starting version, runs go in mirror order: patches served, then patches answering
    // 404.
    for (int from : std::as_const(versions)) {
        for (const Mirror& mirror : std::as_const(mirrors)) {
            const Row row = rehearse(from, expectedTree, mirror.baseUrl, timeoutSeconds * 1000);
            ++runs;
            passed += row.ok ? 1 : 0;
            const QString result = row.ok ? QStringLiteral("ok") : QStringLiteral("FAILED");
            QString detail = row.detail;
            // The label goes before the run's detail, or stands alone when the run passed.
            if (!mirror.label.isEmpty())
                detail =
                    row.detail.isEmpty() ? mirror.label : mirror.label + QStringLiteral(": ") + row.detail;
            const QString line = QStringLiteral("  ") + QString::number(row.from).leftJustified(8)
                + QStringLiteral("  ") + result.leftJustified(6) + QStringLiteral("  ") + detail;
            // Trimming drops the trailing padding of a row without detail and the leading spaces,
            // which are then put back. For example, version 7 passing prints "  7         ok".
            out() << line.trimmed().prepend(QStringLiteral("  ")) << '\n';
            // Only a run that reached the updater and failed carries log lines; setup failures
            // print none.
            for (const QString& line : row.logLines)
                out() << "            | " << line << '\n';
            out() << Qt::flush;
        }
    }
    out() << '\n'
          << runs << (runs == 1 ? " rehearsal: " : " rehearsals: ") << passed << " ok, " << runs - passed
          << " failed\n"
          << Qt::flush;
    // Success only when every run over every mirror passed.
    return passed == runs ? Success : Failure;
}

bool RehearseCommand::startingVersions(const QCommandLineParser& parser, QList<int>& versions)
{
    const QString ini = m_clientType + QStringLiteral(".ini");
    // Given versions are kept in the order given, each once, and are not sorted.
    if (parser.isSet(QStringLiteral("from"))) {
        const QStringList values = parser.values(QStringLiteral("from"));
        for (const QString& value : values) {
            bool numeric = false;
            const int from = value.toInt(&numeric);
            // Values that are not positive, or equal to the target, are rejected.
            if (!numeric || from <= 0 || from == m_target) {
                err() << "rehearse: --from " << value << " is not an earlier version number\n" << Qt::flush;
                return false;
            }
            // The ini is looked for under the text as typed, not under the parsed number.
            if (!QFileInfo(m_root + QLatin1Char('/') + value + QLatin1Char('/') + ini).isFile()) {
                err() << "rehearse: " << m_root << '/' << value << " holds no " << ini << '\n' << Qt::flush;
                return false;
            }
            if (!versions.contains(from))
                versions << from;
        }
    } else {
        // Only names made of digits pass, and of those only positive numbers below the target
        // whose folder holds the ini. Sorting is numeric, because entryList sorts by name (10
        // before 9).
        static const QRegularExpression number(QStringLiteral("\\A[0-9]+\\z"));
        const QStringList entries = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool numeric = false;
            const int version = entry.toInt(&numeric);
            if (number.match(entry).hasMatch() && numeric && version > 0 && version < m_target
                && QFileInfo(m_root + QLatin1Char('/') + entry + QLatin1Char('/') + ini).isFile())
                versions << version;
        }
        std::sort(versions.begin(), versions.end());
    }
    // An empty list fails, whether it comes from --from or from the scan.
    if (versions.isEmpty()) {
        err() << "rehearse: no earlier version of " << m_clientType << " under " << m_root
              << " to start from\n"
              << Qt::flush;
        return false;
    }
    return true;
}

QString RehearseCommand::defaultUpdater() const
{
    // The updater beside the running binary comes first, then the build-tree path when one is
    // compiled in; empty when neither exists.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/update");
    if (QFileInfo(beside).isFile())
        return beside;
#ifdef KV3_BUILD_UPDATER
    // In a build tree the updater is built in its own folder.
    if (QFileInfo(QStringLiteral(KV3_BUILD_UPDATER)).isFile())
        return QStringLiteral(KV3_BUILD_UPDATER);
#endif
    return {};
}

RehearseCommand::Row RehearseCommand::rehearse(int from, const QString& expectedTree, const QString& baseUrl,
                                               int timeoutMs) const
{
    Row row;
    row.from = from;
    // Each run gets its own scratch folder, removed when rehearse returns, so no run sees
    // another's files.
    QTemporaryDir scratch;
    const QString install = scratch.filePath(QStringLiteral("install"));
    const QString tempRoot = scratch.filePath(QStringLiteral("tmp"));
    const QString runtimeDir = scratch.filePath(QStringLiteral("runtime"));
    // The runtime folder is limited to its owner (0700).
    if (!scratch.isValid() || !QDir().mkpath(install) || !QDir().mkpath(tempRoot)
        || !QDir().mkpath(runtimeDir)
        || !QFile::setPermissions(runtimeDir,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        row.detail = QStringLiteral("no scratch folder: ") + scratch.errorString();
        return row;
    }
    QString error;
    if (!VersionInstallation::rebuild(m_root + QLatin1Char('/') + QString::number(from), m_clientType,
                                      install, &error)) {
        row.detail = QStringLiteral("cannot rebuild version %1: %2").arg(from).arg(error);
        return row;
    }

    // What the run and its comparison leave aside: the updater, its settings, the set-aside copies
    // of its special files (the next start removes them), and a start script the release lacks.
    QSet<QString> ignored = {QStringLiteral("mirrors.ini"), QStringLiteral("update.ini")};
    const QStringList specialFiles = Configuration::getSpecialFileNames();
    // The set-aside copies are looked for at the top and in imageformats/ and accessible/.
    for (const QString& folder :
         {QString(), QStringLiteral("imageformats/"), QStringLiteral("accessible/")}) {
        for (const QString& special : specialFiles)
            ignored.insert(folder + Configuration::getSpecialFileRenamePrefix() + special);
    }
    // The updater's binary is compared only when the target release ships one.
    if (!QFileInfo::exists(expectedTree + QStringLiteral("/update")))
        ignored.insert(QStringLiteral("update"));
    if (!QFileInfo::exists(expectedTree + QLatin1Char('/') + startScriptName)) {
        // The updater starts the client when it is done; a harmless stand-in takes the part the
        // release leaves empty.
        ignored.insert(startScriptName);
        const QString script = install + QLatin1Char('/') + startScriptName;
        // Written only when the rebuilt installation has no start script of its own.
        if (!QFileInfo::exists(script)
            && (!writeFile(script, "#!/bin/sh\n# kv3-publish rehearse: stands in for the client.\nexit 0\n")
                || !QFile::setPermissions(script, executableMode()))) {
            row.detail = QStringLiteral("cannot write %1").arg(script);
            return row;
        }
    }
    const QString updater = install + QStringLiteral("/update");
    // Removed first, since QFile::copy does not overwrite an existing file.
    QFile::remove(updater);
    if (!QFile::copy(m_updater, updater) || !QFile::setPermissions(updater, executableMode())
        || !writeFile(install + QStringLiteral("/mirrors.ini"),
                      "[mirrors]\nsize=1\n1\\mirror=rehearsal\n[rehearsal]\nurl=" + baseUrl.toUtf8()
                          + "\n")) {
        row.detail = QStringLiteral("cannot set up the updater in %1").arg(install);
        return row;
    }

    UpdaterRun run(install, tempRoot, runtimeDir);
    const UpdaterRun::Outcome outcome = run.run(m_clientType, m_target, timeoutMs);
    // The comparison runs whatever the outcome, so a failed run still reports how the tree
    // differs.
    QStringList problems =
        InstallationComparison::differences(expectedTree, install, QString::number(m_target), ignored);
    const QStringList temps =
        QDir(tempRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& temp : temps)
        problems << QStringLiteral("temporary folder %1 left over").arg(temp);
    QFile updateIni(install + QStringLiteral("/update.ini"));
    // A plain text check: the session section must be gone from the installation's update.ini.
    if (updateIni.open(QIODevice::ReadOnly) && updateIni.readAll().contains("[current]"))
        problems << QStringLiteral("update.ini: the session record [current] is left over");

    QString failure;
    // A clean exit with code 0 is no failure. When the updater never started, its log holds the
    // reason.
    switch (outcome) {
    case UpdaterRun::Outcome::Exited:
        if (run.exitCode() != 0)
            failure = QStringLiteral("the updater ended with exit code %1").arg(run.exitCode());
        break;
    case UpdaterRun::Outcome::Failed:
        failure = QStringLiteral("the update failed");
        break;
    case UpdaterRun::Outcome::TimedOut:
        failure = QStringLiteral("the updater did not end within %1 s").arg(timeoutMs / 1000);
        break;
    case UpdaterRun::Outcome::NotStarted:
        failure = run.log();
        break;
    }
    if (failure.isEmpty() && problems.isEmpty()) {
        row.ok = true;
        return row;
    }
    QStringList parts;
    if (!failure.isEmpty()) {
        // The outcome is followed by the first failure-like line of the log, when there is one.
        const QString why = firstFailureLine(run.logLines());
        parts << (why.isEmpty() ? failure : failure + QStringLiteral(": ") + why);
    }
    if (!problems.isEmpty()) {
        // Only the first difference is named. For example, three problems read "<first> (and 2
        // more)".
        parts << problems.first()
                + (problems.size() > 1 ? QStringLiteral(" (and %1 more)").arg(problems.size() - 1)
                                       : QString());
    }
    row.detail = parts.join(QStringLiteral("; "));
    // The last six log lines go under the row.
    row.logLines = run.lastLines(logLinesShown);
    return row;
}
