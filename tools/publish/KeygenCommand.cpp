/*
 * Implements the `keygen` command, which makes a release key pair and writes it as two new files
 * in the folder given by --out: an RSA pair as DER by default, or an Ed25519 index key pair with
 * --ed25519. execute() checks the arguments, creates the folder and then either hands off to
 * makeEd25519Pair() or builds the RSA pair itself. Both paths refuse to start when either target
 * file exists, write the private file first and then the public one, and remove the private file
 * again when the public one cannot be written, so a failed run leaves no half pair.
 */
#include "KeygenCommand.h"

#include "CryptoSigning.h"
#include "IndexSigningKey.h"
#include "KeyFile.h"
#include "RsaKey.h"
#include "crypt_exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// Copies the exported key bytes into a QByteArray for KeyFile; an empty vector gives an empty
// array.
QByteArray toByteArray(const std::vector<unsigned char>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}
} // namespace

QString KeygenCommand::name() const
{
    return QStringLiteral("keygen");
}

QString KeygenCommand::summary() const
{
    return QStringLiteral("Make a new 1024-bit RSA release key pair.");
}

QString KeygenCommand::description() const
{
    return QStringLiteral("Make a new 1024-bit RSA release key pair (exponent 65537) and write\n"
                          "  DIR/private.der  the key pair, mode 0600: keep it secret, sign with it\n"
                          "  DIR/public.der   the public key: build the updater with\n"
                          "                   -DKV3_PUBLIC_KEY_DER=DIR/public.der\n"
                          "With --ed25519, make an Ed25519 key pair that signs release indexes instead:\n"
                          "  DIR/ed25519-private.key  the key pair, mode 0600: keep it secret, give it to\n"
                          "                           release --ed25519-key and index --ed25519-key\n"
                          "  DIR/ed25519-public.key   the public key: for verify and audit\n"
                          "                           --ed25519-pubkey, and for the updaters you ship\n"
                          "Existing key files are never overwritten.");
}

void KeygenCommand::setUp(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("out"), QStringLiteral("Folder that receives the key files."),
                      QStringLiteral("DIR")});
    parser.addOption(
        {QStringLiteral("ed25519"),
         QStringLiteral("Make an Ed25519 key pair for release indexes instead of an RSA pair.")});
}

int KeygenCommand::execute(const QCommandLineParser& parser)
{
    // Arguments are checked before anything touches the disk, so a bad command line creates no
    // folder.
    if (!parser.isSet(QStringLiteral("out")))
        return usageError(parser, QStringLiteral("--out DIR is required"));
    if (!parser.positionalArguments().isEmpty())
        return usageError(parser,
                          QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    const QString dir = parser.value(QStringLiteral("out"));
    // mkpath also succeeds when the folder already exists, so a folder holding other keys can be
    // reused.
    if (!QDir().mkpath(dir)) {
        err() << "keygen: cannot create folder " << dir << '\n' << Qt::flush;
        return Failure;
    }
    // Dispatches before the RSA file names are built, so each mode checks only its own two files
    // and an RSA pair and an Ed25519 pair can share one folder.
    if (parser.isSet(QStringLiteral("ed25519")))
        return makeEd25519Pair(dir);
    const QString privatePath = QDir(dir).filePath(QStringLiteral("private.der"));
    const QString publicPath = QDir(dir).filePath(QStringLiteral("public.der"));
    // Replacing a release key by accident would orphan every release signed with it.
    for (const QString& path : {privatePath, publicPath}) {
        if (QFileInfo::exists(path)) {
            err() << "keygen: " << path << " exists; refusing to overwrite a key\n" << Qt::flush;
            return Failure;
        }
    }

    QByteArray privateDer;
    QByteArray publicDer;
    // make_key and export_key report failure by throwing crypt_exception; nothing has been written
    // yet when that happens.
    try {
        RsaKey key;
        make_key(key.get());
        key.setLoaded();
        privateDer = toByteArray(export_key(key.get(), PK_PRIVATE));
        publicDer = toByteArray(export_key(key.get(), PK_PUBLIC));
    } catch (const crypt_exception& e) {
        err() << "keygen: " << e.what() << '\n' << Qt::flush;
        return Failure;
    }

    QString error;
    // The third argument is true only for the private file, the one described as written with mode
    // 0600.
    if (!KeyFile::writeNew(privatePath, privateDer, true, &error)) {
        err() << "keygen: " << error << '\n' << Qt::flush;
        return Failure;
    }
    if (!KeyFile::writeNew(publicPath, publicDer, false, &error)) {
        // Half a pair is no use; leave the folder as it was.
        QFile::remove(privatePath);
        err() << "keygen: " << error << '\n' << Qt::flush;
        return Failure;
    }
    // The printed size of public.der lets the user compare it with what KV3_PUBLIC_KEY_DER
    // expects.
    out() << "wrote " << privatePath << " (key pair, keep it secret)\n"
          << "wrote " << publicPath << " (" << publicDer.size() << " bytes, for KV3_PUBLIC_KEY_DER)\n"
          << Qt::flush;
    return Success;
}

int KeygenCommand::makeEd25519Pair(const QString& dir)
{
    const QString privatePath = QDir(dir).filePath(QStringLiteral("ed25519-private.key"));
    const QString publicPath = QDir(dir).filePath(QStringLiteral("ed25519-public.key"));
    // Checked before generating, so no key is made and then thrown away.
    for (const QString& path : {privatePath, publicPath}) {
        if (QFileInfo::exists(path)) {
            err() << "keygen: " << path << " exists; refusing to overwrite a key\n" << Qt::flush;
            return Failure;
        }
    }
    const IndexSigningKey key = IndexSigningKey::generate();
    // generate() returns an invalid key when libsodium cannot produce one, which is reported
    // instead of writing empty files.
    if (!key.isValid()) {
        err() << "keygen: libsodium cannot make a key here (no random source?)\n" << Qt::flush;
        return Failure;
    }
    QString error;
    if (!KeyFile::writeNew(privatePath, key.fileText(), true, &error)) {
        err() << "keygen: " << error << '\n' << Qt::flush;
        return Failure;
    }
    if (!KeyFile::writeNew(publicPath, key.publicKey().fileText(), false, &error)) {
        // Same rollback as the RSA path: a private key without its public file is removed.
        QFile::remove(privatePath);
        err() << "keygen: " << error << '\n' << Qt::flush;
        return Failure;
    }
    out() << "wrote " << privatePath << " (Ed25519 index key pair, keep it secret)\n"
          << "wrote " << publicPath << " (key id " << key.publicKey().keyIdText() << ")\n"
          << Qt::flush;
    return Success;
}
