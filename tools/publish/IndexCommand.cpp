/*
 * Runs the index command. It finds the client type, verifies the product ini's RSA signature,
 * works out the version, has IndexPublisher build the index from the ini and its files, adds the
 * patch records of the index being replaced when --replace is given, and writes the index with one
 * signature per Ed25519 key. Every check runs before IndexPublisher::write. Each failure is
 * printed after the command's name and returns Failure.
 */
#include "IndexCommand.h"

#include "IndexPublisher.h"
#include "IndexSigningKey.h"
#include "PatchRecord.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "RsaSignatureCheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
const QString keyOption = QStringLiteral("ed25519-key");
const QString pubkeyOption = QStringLiteral("pubkey");
const QString typeOption = QStringLiteral("type");
const QString replaceOption = QStringLiteral("replace");

// The client type of a version directory: the one TYPE.ini that has a TYPE.ini.sig beside it.
QString soleSignedIni(const QDir& dir, QString* error)
{
    // Only a TYPE.ini with a TYPE.ini.sig beside it counts. A.ini, A.ini.sig and B.ini give "A";
    // no signed ini, or two, is an error and yields an empty type.
    const QStringList inis = dir.entryList({QStringLiteral("*.ini")}, QDir::Files);
    QStringList types;
    for (const QString& ini : inis) {
        if (QFileInfo::exists(dir.filePath(ini + QStringLiteral(".sig"))))
            types << ini.chopped(4);
    }
    if (types.size() != 1) {
        *error = types.isEmpty() ? QStringLiteral("%1 holds no signed product ini").arg(dir.path())
                                 : QStringLiteral("%1 holds several signed product inis (%2); give --type")
                                       .arg(dir.path(), types.join(QStringLiteral(", ")));
        return QString();
    }
    return types.first();
}
// The patch records of the index in `versionDir` that is about to be replaced: they are listed
// nowhere else, and a maker who signs a release later must not lose them. Each is carried over
// only if its file beside them is still the one it lists. False, with the reason, when one is not.
bool carryPatches(const QDir& versionDir, const QString& clientType, ReleaseIndex& index, int& carried,
                  QString* error)
{
    // Reset first, so the caller's count is zero whenever nothing is carried over.
    carried = 0;
    QFile existing(versionDir.filePath(ReleaseIndex::fileName(clientType)));
    // With no existing index there is nothing to carry over, and that is not an error.
    if (!existing.exists())
        return true;
    // An index over the parser's size limit is refused before any of it is read.
    if (existing.size() > ReleaseIndexParser::kMaxBytes || !existing.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the index it replaces, %1, for its patches").arg(existing.fileName());
        return false;
    }
    ReleaseIndex old;
    QString problem;
    if (!ReleaseIndexParser::parse(existing.readAll(), old, &problem)) {
        *error = QStringLiteral("the index it replaces, %1, cannot be read for its patches: %2")
                     .arg(existing.fileName(), problem);
        return false;
    }
    // A record that does not convert, or whose file differs, fails the whole carry-over, so no
    // patch is dropped silently.
    for (const ReleaseIndex::PatchRecord& fields : old.patchRecords()) {
        PatchRecord record;
        if (!PatchRecord::fromFields(fields, record, &problem)) {
            *error = QStringLiteral("%1: %2").arg(existing.fileName(), problem);
            return false;
        }
        QFile patch(versionDir.filePath(record.patchPath));
        QCryptographicHash md5(QCryptographicHash::Md5);
        QCryptographicHash sha256(QCryptographicHash::Sha256);
        // The size is compared first, so a file of the wrong size is never opened. Both digests
        // come from one pass, and an empty chunk before atEnd counts as a read failure.
        bool read = patch.size() == record.patchSize && patch.open(QIODevice::ReadOnly);
        while (read && !patch.atEnd()) {
            const QByteArray chunk = patch.read(256 * 1024);
            read = !chunk.isEmpty();
            md5.addData(chunk);
            sha256.addData(chunk);
        }
        if (!read || md5.result() != record.patchMd5 || sha256.result() != record.patchSha256) {
            *error = QStringLiteral("the patch %1 is not the one the index it replaces lists")
                         .arg(patch.fileName());
            return false;
        }
        // The old index's fields are added to the new index as they were parsed.
        index.addPatchRecord(fields);
        ++carried;
    }
    return true;
}
} // namespace

QString IndexCommand::name() const
{
    return QStringLiteral("index");
}

QString IndexCommand::summary() const
{
    return QStringLiteral("Add a signed release index to a version directory published earlier.");
}

QString IndexCommand::description() const
{
    return summary()
        + QStringLiteral(
               "\n\nChecks VERSIONDIR/TYPE.ini against its .sig (--pubkey, else the compiled-in key), reads "
               "it "
               "as the updater does, checks every file it lists (size and MD5, packed files unpacked too), "
               "and writes TYPE.index with the SHA-256 of the ini and of every file, and TYPE.index.sig with "
               "one Ed25519 signature per --ed25519-key. With --replace, the patches the replaced index "
               "lists are carried over, each checked against its file in VERSIONDIR/patches. The ini and "
               "the files are never changed. The "
               "version "
               "is the ini's own \"version\" key, else the directory's name.");
}

void IndexCommand::setUp(QCommandLineParser& parser)
{
    parser.addOption(
        {keyOption,
         QStringLiteral("An Ed25519 private index key (ed25519-private.key); repeatable: the index "
                        "gets one signature per key."),
         QStringLiteral("FILE")});
    parser.addOption({pubkeyOption,
                      QStringLiteral("Check the product ini's signature with this RSA public key instead of "
                                     "the compiled-in one."),
                      QStringLiteral("public.der")});
    parser.addOption(
        {typeOption,
         QStringLiteral("The client type; by default the one TYPE.ini with a .sig in VERSIONDIR."),
         QStringLiteral("TYPE")});
    parser.addOption({replaceOption, QStringLiteral("Replace an existing index and its signatures.")});
    parser.addPositionalArgument(QStringLiteral("VERSIONDIR"),
                                 QStringLiteral("The version directory (ROOT/VERSION) of the release."));
}

int IndexCommand::execute(const QCommandLineParser& parser)
{
    // At least one key is required, so every index this command writes is signed.
    if (!parser.isSet(keyOption))
        return usageError(parser, QStringLiteral("--%1 FILE is required").arg(keyOption));
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(parser, QStringLiteral("give exactly one VERSIONDIR"));
    const QDir versionDir(positional.first());
    // Prints the problem after the command's name and yields Failure, so each check can return it
    // directly.
    const auto fail = [this](const QString& problem) {
        err() << name() << ": " << problem << '\n' << Qt::flush;
        return Failure;
    };
    if (!QFileInfo(versionDir.path()).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(versionDir.path()));

    QList<IndexSigningKey> keys;
    QString error;
    if (!IndexPublisher::loadKeys(parser.values(keyOption), keys, &error))
        return fail(error);

    // An explicit --type wins. Otherwise soleSignedIni chooses the type and leaves its reason in
    // error, so an empty type with an empty error means --type was given empty.
    const QString clientType =
        parser.isSet(typeOption) ? parser.value(typeOption) : soleSignedIni(versionDir, &error);
    if (clientType.isEmpty())
        return fail(error.isEmpty() ? QStringLiteral("--type must not be empty") : error);
    const QString iniPath = versionDir.filePath(clientType + QStringLiteral(".ini"));
    // The index vouches for the ini; it must be the maker's own, signed ini first.
    const QString signatureProblem = RsaSignatureCheck::problem(parser.value(pubkeyOption), iniPath);
    if (!signatureProblem.isEmpty())
        return fail(QStringLiteral("the product ini's signature does not verify, no index is written: %1")
                        .arg(signatureProblem));

    // The version: the ini's own key when it names itself, else the directory's name.
    bool numeric = false;
    // The directory's name as a number, such as 42 for ROOT/42; cleanPath first removes any "."
    // and ".." components of the absolute path.
    const int fromDir = QFileInfo(QDir::cleanPath(versionDir.absolutePath())).fileName().toInt(&numeric);
    const QString iniVersion =
        QSettings(iniPath, QSettings::IniFormat).value(QStringLiteral("version")).toString();
    // A type key that names another client is refused; an ini with no type key passes.
    const QString iniType = QSettings(iniPath, QSettings::IniFormat).value(QStringLiteral("type")).toString();
    if (!iniType.isEmpty() && iniType != clientType)
        return fail(QStringLiteral("%1 names client type %2, not %3").arg(iniPath, iniType, clientType));
    // With no version key, directory 42 gives 42. Key 42 in directory 42 gives 42, key 43 in
    // directory 42 fails, and key 43 in a directory whose name is not a number gives 43. A key
    // that is not a positive number fails even when the directory's name would do.
    int version = numeric ? fromDir : 0;
    if (!iniVersion.isEmpty()) {
        bool ok = false;
        version = iniVersion.toInt(&ok);
        if (!ok || version <= 0)
            return fail(QStringLiteral("%1 names the version \"%2\"").arg(iniPath, iniVersion));
        if (numeric && fromDir != version)
            return fail(QStringLiteral("%1 names version %2, but lies in the directory of version %3")
                            .arg(iniPath)
                            .arg(version)
                            .arg(fromDir));
    }
    // Reached with 0 or less only when the ini has no version key and the directory's name is not
    // a positive number.
    if (version <= 0)
        return fail(QStringLiteral("neither %1 nor the directory's name gives the version").arg(iniPath));

    ReleaseIndex index;
    // The patch records are added only after build(), so only --replace brings any over.
    if (!IndexPublisher::build(versionDir.path(), clientType, version, index, &error))
        return fail(error);
    int patches = 0;
    if (parser.isSet(replaceOption) && !carryPatches(versionDir, clientType, index, patches, &error))
        return fail(error);
    // Without --replace, write refuses an existing index or signature file. The hint about
    // --replace is appended to any write error whenever that option was not given.
    if (!IndexPublisher::write(versionDir.path(), index, keys, parser.isSet(replaceOption), &error))
        return fail(error
                    + (parser.isSet(replaceOption) ? QString() : QStringLiteral(" (--replace replaces it)")));
    // The summary names every signing key by its key id text.
    QStringList ids;
    for (const IndexSigningKey& key : std::as_const(keys))
        ids << key.publicKey().keyIdText();
    out() << "indexed " << clientType << " version " << version << ": " << index.entries().size()
          << " files, " << (patches > 0 ? QStringLiteral("%1 patches, ").arg(patches) : QString())
          << versionDir.filePath(ReleaseIndex::fileName(clientType)) << " signed by key"
          << (ids.size() == 1 ? " " : "s ") << ids.join(QStringLiteral(", ")) << '\n'
          << Qt::flush;
    return Success;
}
