/*
 * Implements the verify command. It loads an optional RSA public key and any number of Ed25519
 * index keys, checks each positional file, and prints one OK or FAILED line per file. When index
 * keys are given, files ending in .index go through indexProblem. Other files use the RSA check,
 * or fail when no RSA key was given. indexProblem checks the signatures on the raw bytes first,
 * then parses the index, then ties it to the product ini beside it by file name, bytes, type and
 * version.
 */
#include "VerifyCommand.h"

#include "IndexBinding.h"
#include "IndexPublicKey.h"
#include "IndexSignatureFile.h"
#include "IndexVerifier.h"
#include "KeyFile.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "RsaKey.h"
#include "RsaSignatureCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
const QString pubkeyOption = QStringLiteral("pubkey");
const QString ed25519Option = QStringLiteral("ed25519-pubkey");

// A file read whole, refused when it is larger than `cap`.
bool readCapped(const QString& path, qsizetype cap, QByteArray& data, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    // Reading cap + 1 bytes tells an oversized file apart from one exactly at the cap: with a cap
    // of 100, a 101-byte read means too large, while 100 bytes pass.
    data = file.read(cap + 1);
    if (data.size() > cap) {
        *error = QStringLiteral("%1 is larger than the %2 bytes allowed").arg(path).arg(cap);
        return false;
    }
    return true;
}
} // namespace

QString VerifyCommand::name() const
{
    return QStringLiteral("verify");
}

QString VerifyCommand::summary() const
{
    return QStringLiteral(
        "Check files against their FILE.sig with the release public key, as the updater does.");
}

QString VerifyCommand::description() const
{
    return summary()
        + QStringLiteral("\n\nWith --ed25519-pubkey, a FILE named TYPE.index is checked as a release index: "
                         "one of the signatures in TYPE.index.sig must verify with one of the given keys, "
                         "and the index must name the exact bytes, type and version of TYPE.ini beside it.");
}

void VerifyCommand::setUp(QCommandLineParser& parser)
{
    parser.addOption(
        {pubkeyOption, QStringLiteral("The release public key (public.der)."), QStringLiteral("public.der")});
    parser.addOption({ed25519Option,
                      QStringLiteral("An Ed25519 public index key (ed25519-public.key); repeatable. Any one "
                                     "is enough."),
                      QStringLiteral("FILE")});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Files to check."),
                                 QStringLiteral("FILE..."));
}

int VerifyCommand::execute(const QCommandLineParser& parser)
{
    const bool haveRsa = parser.isSet(pubkeyOption);
    const QStringList indexKeyFiles = parser.values(ed25519Option);
    // Either kind of key is enough on its own; with only Ed25519 keys, a non-index file still gets
    // a FAILED line rather than a usage error.
    if (!haveRsa && indexKeyFiles.isEmpty())
        return usageError(parser,
                          QStringLiteral("--pubkey public.der is required (or --%1 FILE for a "
                                         "release index)")
                              .arg(ed25519Option));
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return usageError(parser, QStringLiteral("no file to check"));

    RsaKey rsaKey;
    QString error;
    // A bad RSA key file stops the run before any file is checked.
    if (haveRsa && !KeyFile::load(parser.value(pubkeyOption), KeyFile::Need::PublicHalf, rsaKey, &error)) {
        err() << name() << ": " << error << '\n' << Qt::flush;
        return Failure;
    }
    QList<IndexPublicKey> indexKeys;
    for (const QString& path : indexKeyFiles) {
        IndexPublicKey key;
        // Every key file must load: one bad key fails the command, even though any single key can
        // vouch for an index.
        if (!IndexPublicKey::load(path, key, &error)) {
            err() << name() << ": " << error << '\n' << Qt::flush;
            return Failure;
        }
        indexKeys.append(key);
    }

    int result = Success;
    for (const QString& path : files) {
        QString problem;
        QString detail;
        // The suffix chooses the route, so when no Ed25519 key is given a .index file is checked
        // against its .sig with the RSA key instead.
        if (!indexKeys.isEmpty() && path.endsWith(QLatin1String(".index")))
            problem = indexProblem(indexKeys, path, &detail);
        else if (haveRsa)
            problem = RsaSignatureCheck::problem(rsaKey, path);
        else
            problem = QStringLiteral("not a release index (TYPE.index); give --pubkey to check its .sig");
        if (problem.isEmpty()) {
            out() << path << ": OK" << (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + ')')
                  << '\n';
        } else {
            out() << path << ": FAILED (" << problem << ")\n";
            // One failure sets the exit code to Failure, but the loop goes on so every file still
            // gets its line.
            result = Failure;
        }
    }
    out() << Qt::flush;
    return result;
}

QString VerifyCommand::indexProblem(const QList<IndexPublicKey>& keys, const QString& path, QString* detail)
{
    QByteArray indexBytes;
    QByteArray signatures;
    QString error;
    // Both reads are capped by the parser's and the signature file's limits, so an oversized file
    // is refused before any signature work.
    if (!readCapped(path, ReleaseIndexParser::kMaxBytes, indexBytes, &error)
        || !readCapped(path + QStringLiteral(".sig"), IndexSignatureFile::kMaxBytes, signatures, &error))
        return error;
    // Signatures are checked on the raw bytes before parsing, so the parser only ever sees a
    // signed index.
    const IndexVerifier::Result verified = IndexVerifier(keys).verify(indexBytes, signatures);
    if (!verified.ok)
        return verified.reason;
    ReleaseIndex index;
    if (!ReleaseIndexParser::parse(indexBytes, index, &error))
        return error;
    const QFileInfo info(path);
    // The file name must be the one the index's own client type implies, so a signed index renamed
    // to another type fails.
    if (info.fileName() != ReleaseIndex::fileName(index.clientType()))
        return QStringLiteral("the index is for client type %1, so its name would be %2")
            .arg(index.clientType(), ReleaseIndex::fileName(index.clientType()));
    const QString iniPath = info.dir().filePath(index.clientType() + QStringLiteral(".ini"));
    QByteArray ini;
    if (!KeyFile::read(iniPath, ini, &error))
        return error;
    // IndexBinding compares the parsed index with the ini bytes read here, for the index's own
    // type and version; a non-empty result is the reason.
    error = IndexBinding::problem(index, ini, index.clientType(), index.version());
    if (!error.isEmpty())
        return error;
    // An ini that names itself (kv3-publish release writes "type" and "version" above its first
    // section) must name the same release.
    QSettings settings(iniPath, QSettings::IniFormat);
    const QString iniType = settings.value(QStringLiteral("type")).toString();
    const QString iniVersion = settings.value(QStringLiteral("version")).toString();
    // A missing type or version key in the ini is accepted and leaves the binding check as the
    // only test; a present version is compared with the decimal text of index.version().
    if ((!iniType.isEmpty() && iniType != index.clientType())
        || (!iniVersion.isEmpty() && iniVersion != QString::number(index.version())))
        return QStringLiteral("the index is for %1 version %2, its product ini for %3 version %4")
            .arg(index.clientType())
            .arg(index.version())
            .arg(iniType, iniVersion);
    *detail = QStringLiteral("signed by key %1; %2 version %3, %4 files")
                  .arg(QString::fromLatin1(verified.keyId.toHex()), index.clientType())
                  .arg(index.version())
                  .arg(index.entries().size());
    return QString();
}
