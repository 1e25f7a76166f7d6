/*
 * Runs the audit subcommand. It checks the command line and loads any RSA public key, Ed25519
 * index keys and local patch bases before any network traffic, so a bad input file fails at once.
 * It then reads the mirror list with the updater's Mirrors class and audits the mirrors one after
 * another, each with its own AuditMirror. A local event loop blocks until that audit emits
 * finished, and printTable then prints the audit's rows. All mirrors share one
 * AuditNetworkAccessManager and one temporary scratch folder, in which each mirror gets a numbered
 * subfolder. The exit code is Success only when every listed mirror came out complete.
 */
#include "AuditCommand.h"

#include "AuditMirror.h"
#include "AuditNetworkAccessManager.h"
#include "IndexPublicKey.h"
#include "KeyFile.h"
#include "Mirrors.h"
#include "PatchBases.h"
#include "RsaKey.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

namespace {
// Option names shared by setUp and execute, so a registered option and the option it is read back
// by cannot drift apart.
const QString mirrorsOption = QStringLiteral("mirrors");
const QString typeOption = QStringLiteral("type");
const QString pubkeyOption = QStringLiteral("pubkey");
const QString problemsOption = QStringLiteral("problems-only");
const QString indexKeyOption = QStringLiteral("ed25519-pubkey");
const QString basesOption = QStringLiteral("bases");

// Mirror replies and headers end up in the table: control characters would let them rewrite it.
QString printable(const QString& text)
{
    QString result;
    result.reserve(text.size());
    // Only C0 control characters and DEL are replaced, each by exactly one '?', so the result has
    // the input's length and the column widths computed from the raw path still line up.
    for (const QChar c : text)
        result += (c.unicode() < 0x20 || c.unicode() == 0x7F) ? QChar(QLatin1Char('?')) : c;
    return result;
}

// The order in which printTable lists its per-status totals; a status with no rows is left out of
// that line.
const QList<AuditMirror::Status> allStatuses = {
    AuditMirror::Status::Ok,       AuditMirror::Status::Missing,     AuditMirror::Status::WrongSize,
    AuditMirror::Status::WrongMd5, AuditMirror::Status::WrongSha256, AuditMirror::Status::Redirect,
    AuditMirror::Status::Error};
} // namespace

QString AuditCommand::name() const
{
    return QStringLiteral("audit");
}

QString AuditCommand::summary() const
{
    return QStringLiteral(
        "Check that every mirror serves a release completely, as the updater will fetch it.");
}

QString AuditCommand::description() const
{
    // Built on summary() so the help's first paragraph always matches the one-line summary.
    return summary()
        + QStringLiteral(
               "\n\nFor each mirror of the mirrors.ini, in its order, fetches VERSION/TYPE.ini and its .sig "
               "exactly "
               "as the updater does (plain GET, no redirect followed, the mirror's retries), verifies the "
               "signature "
               "with the compiled-in key or --pubkey, reads the ini with the updater's own plan compiler, "
               "then "
               "fetches every listed file and checks its size and MD5; a packed file is unpacked and its "
               "unpacked "
               "size and MD5 are checked as well. With --ed25519-pubkey, VERSION/TYPE.index and its .sig are "
               "fetched and checked as well (a signature by one of the keys, the form, the binding to the "
               "ini), "
               "and every file's SHA-256 (and unpacked SHA-256) against the index: status wrong SHA-256. "
               "Files "
               "are checked in a scratch folder and deleted.\n\n"
               "When TYPE.index lists patches (an index without --ed25519-pubkey is read unsigned, once its "
               "ini line matches the verified product ini), every patch is fetched and its size, MD5 and "
               "SHA-256 checked against its record. With --bases ROOT, a local copy of the mirror root "
               "holding the earlier version directories (the --out of release), each patch is also applied "
               "to its base, found by its MD5 among the files of the versions below VERSION there (packed "
               "ones unpacked), and what it yields is checked against the product ini's MD5 and size for "
               "its installed path (and SHA-256, with a trusted index). Without --bases the patches are not "
               "applied. The bases are read from the local folder, not fetched from the mirrors: an "
               "installation patches its own files, whatever old versions a mirror still serves.\n\n"
               "Each mirror gets a table with one row per file: ok, missing (HTTP 404/410), wrong size, "
               "wrong MD5, redirect (any 3xx), error (other statuses, connection failures, a bad signature "
               "or an ini the updater refuses).\n\n"
               "Exit codes: 0 every mirror is complete, 1 a mirror is incomplete or the audit could not run, "
               "2 wrong command line.");
}

void AuditCommand::setUp(QCommandLineParser& parser)
{
    parser.addOption({mirrorsOption, QStringLiteral("The mirror list, as the updater reads it."),
                      QStringLiteral("mirrors.ini")});
    parser.addOption({typeOption, QStringLiteral("The client type: the product ini is TYPE.ini."),
                      QStringLiteral("TYPE")});
    parser.addOption({pubkeyOption,
                      QStringLiteral("Check the signature with this public key instead of the "
                                     "compiled-in one."),
                      QStringLiteral("public.der")});
    parser.addOption({problemsOption, QStringLiteral("List only the files that are not ok.")});
    // Registered once but read with values() in execute, so the option may be given several times
    // and each file is loaded as a key.
    parser.addOption(
        {indexKeyOption,
         QStringLiteral("Also fetch and check the release index TYPE.index with this Ed25519 public "
                        "key (ed25519-public.key; repeatable, any one is enough), and every file's "
                        "SHA-256 against it."),
         QStringLiteral("FILE")});
    parser.addOption({basesOption,
                      QStringLiteral("Apply every patch to its base from the earlier version directories "
                                     "under this local mirror root."),
                      QStringLiteral("ROOT")});
    parser.addPositionalArgument(QStringLiteral("VERSION"), QStringLiteral("The version number to check."));
}

int AuditCommand::execute(const QCommandLineParser& parser)
{
    // Command-line mistakes go through usageError, while unusable input files and failed audits
    // return Failure, which keeps the documented exit codes 2 and 1 apart.
    if (!parser.isSet(mirrorsOption))
        return usageError(parser, QStringLiteral("--mirrors is required"));
    if (!parser.isSet(typeOption) || parser.value(typeOption).isEmpty())
        return usageError(parser, QStringLiteral("--type is required"));
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(parser, QStringLiteral("give exactly one VERSION"));
    bool ok = false;
    // toInt with an ok flag rejects anything that is not a whole decimal number: "12" gives 12,
    // while "1.5" or "abc" fail and "0" or "-3" are refused by the range test.
    const int version = positional.first().toInt(&ok);
    if (!ok || version <= 0)
        return usageError(parser, QStringLiteral("VERSION must be a positive decimal number"));

    const QString mirrorsIni = parser.value(mirrorsOption);
    if (!QFileInfo(mirrorsIni).isFile()) {
        err() << "kv3-publish audit: " << mirrorsIni << " is not a file\n" << Qt::flush;
        return Failure;
    }
    const QString publicKey = parser.value(pubkeyOption);
    // The key is loaded here only so a broken file fails before any fetch; each AuditMirror
    // receives the path and loads the key again in verifySignature.
    if (!publicKey.isEmpty()) {
        RsaKey key;
        QString problem;
        if (!KeyFile::load(publicKey, KeyFile::Need::PublicHalf, key, &problem)) {
            err() << "kv3-publish audit: " << problem << '\n' << Qt::flush;
            return Failure;
        }
    }
    QList<IndexPublicKey> indexKeys;
    // Every Ed25519 key must load, since one bad file aborts the whole audit before any mirror is
    // contacted.
    for (const QString& path : parser.values(indexKeyOption)) {
        IndexPublicKey key;
        QString problem;
        if (!IndexPublicKey::load(path, key, &problem)) {
            err() << "kv3-publish audit: " << problem << '\n' << Qt::flush;
            return Failure;
        }
        indexKeys.append(key);
    }
    // Stays empty and unused without --bases, because setPatchCheck then receives nullptr instead
    // of its address.
    PatchBases bases;
    if (parser.isSet(basesOption)) {
        QString problem;
        if (!bases.load(parser.value(basesOption), parser.value(typeOption), version, &problem)) {
            err() << "kv3-publish audit: --bases: " << problem << '\n' << Qt::flush;
            return Failure;
        }
    }
    // QTemporaryDir removes the folder and everything in it when it goes out of scope, on every
    // return path below.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        err() << "kv3-publish audit: no scratch folder: " << scratch.errorString() << '\n' << Qt::flush;
        return Failure;
    }

    // The updater's own reading of the list: same order, same URLs, same retries and use slots.
    Mirrors pool(nullptr);
    pool.initDefault(mirrorsIni, version);
    // An empty list would otherwise count as "0 mirrors checked: 0 complete" and return Success.
    if (pool.mirrors.isEmpty()) {
        err() << "kv3-publish audit: " << mirrorsIni << " lists no mirror\n" << Qt::flush;
        return Failure;
    }

    // Shared by all mirrors; AuditMirror::classifyFailure asks it for the last HTTP response to a
    // URL to tell missing files from redirects and errors.
    AuditNetworkAccessManager manager;
    int complete = 0;
    int index = 0;
    for (const FTPSiteAccessData& mirror : std::as_const(pool.mirrors)) {
        // index++ gives each mirror its own scratch subfolder "0", "1", … in list order, so files
        // from different mirrors never collide.
        AuditMirror audit(mirror, parser.value(typeOption), publicKey,
                          scratch.filePath(QString::number(index++)), &manager);
        // Without index keys the mirror reads TYPE.index unsigned, and only for its patch list.
        if (!indexKeys.isEmpty())
            audit.setIndexKeys(indexKeys, version);
        // Called for every mirror, so the version is always passed in even when setIndexKeys was
        // skipped.
        audit.setPatchCheck(parser.isSet(basesOption) ? &bases : nullptr, version);
        QEventLoop loop;
        QObject::connect(&audit, &AuditMirror::finished, &loop, &QEventLoop::quit);
        audit.start();
        // Runs until the mirror's finished signal, so mirrors are audited strictly one at a time.
        loop.exec();
        printTable(audit, parser.isSet(problemsOption));
        if (audit.isComplete())
            ++complete;
    }
    // For example 3 mirrors with 2 complete print "3 mirrors checked: 2 complete, 1 incomplete"
    // and return Failure.
    const int mirrors = int(pool.mirrors.size());
    out() << mirrors << (mirrors == 1 ? " mirror" : " mirrors") << " checked: " << complete << " complete, "
          << (mirrors - complete) << " incomplete\n"
          << Qt::flush;
    return complete == mirrors ? Success : Failure;
}

void AuditCommand::printTable(const AuditMirror& audit, bool problemsOnly)
{
    const QVector<AuditMirror::Row>& rows = audit.rows();
    // The path column is at least as wide as the "file" header (4) and at most 60; leftJustified
    // does not truncate, so a longer path simply pushes its detail further right.
    int pathWidth = 4;
    for (const AuditMirror::Row& row : rows)
        pathWidth = qMax(pathWidth, int(qMin<qsizetype>(row.path.size(), 60)));
    out() << "mirror " << printable(audit.mirror().name) << ": " << printable(audit.mirror().url) << '\n';
    out() << "  " << QStringLiteral("status").leftJustified(11) << ' '
          << QStringLiteral("size").rightJustified(11) << "  "
          << QStringLiteral("file").leftJustified(pathWidth) << "  detail\n";
    // Counted before the problems-only filter, so the totals line covers every row, including the
    // ok rows that are not printed.
    QMap<int, int> counts;
    for (const AuditMirror::Row& row : rows) {
        ++counts[int(row.status)];
        if (problemsOnly && row.status == AuditMirror::Status::Ok)
            continue;
        out() << "  " << AuditMirror::statusText(row.status).leftJustified(11) << ' '
              << (row.size < 0 ? QString() : QString::number(row.size)).rightJustified(11) << "  "
              << printable(row.path).leftJustified(pathWidth) << "  " << printable(row.detail) << '\n';
    }
    QStringList totals;
    for (const AuditMirror::Status status : allStatuses) {
        if (counts.value(int(status)) > 0)
            totals << QStringLiteral("%1 %2")
                          .arg(counts.value(int(status)))
                          .arg(AuditMirror::statusText(status));
    }
    // Uses the same isComplete test as execute, so the table's verdict and the exit code agree.
    out() << "  => " << (audit.isComplete() ? "complete" : "INCOMPLETE") << ": "
          << totals.join(QStringLiteral(", ")) << "\n\n"
          << Qt::flush;
}
