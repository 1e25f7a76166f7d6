/*
 * Builds, signs and writes a release index. build() runs the updater's plan compiler on a copy of
 * the product ini inside a scratch installation to learn the downloads and which of them are
 * packed. It then digests every stored file, and every packed one again after unpacking, checks
 * size and MD5 against the plan, and records size and SHA-256 in the index. buildPatchListOnly()
 * records only the ini's size and SHA-256. write() serialises the index, signs those exact bytes
 * with each key, and saves the index, plus the signature file when there are keys, through
 * QSaveFile.
 */
#include "IndexPublisher.h"

#include "ASyncFunc.h"
#include "Configuration.h"
#include "FileSpecifications.h"
#include "FileUnzipFunc.h"
#include "IndexSignatureFile.h"
#include "IndexSigningKey.h"
#include "MakeDownloadReplaceListFunc.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexWriter.h"
#include "Sha256Stream.h"
#include "Sodium.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>

namespace {
constexpr qint64 kChunkBytes = 256 * 1024;

// Size and SHA-256 go into the index; the MD5, as lowercase hex, is only compared with what the
// ini lists.
struct Digests
{
    qint64 size = 0;
    QString md5;
    QByteArray sha256;
};

// Size, MD5 and SHA-256 of a file in one pass over its bytes.
bool digestFile(const QString& path, Digests& digests, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    Sha256Stream sha256;
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    qint64 size = 0;
    // Reads until read() returns 0; a negative result fails, and only the bytes actually read are
    // hashed and counted.
    for (;;) {
        const qint64 n = file.read(buffer.data(), kChunkBytes);
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (n == 0)
            break;
        const QByteArrayView chunk(buffer.constData(), n);
        md5.addData(chunk);
        sha256.addData(chunk);
        size += n;
    }
    digests = {size, QString::fromLatin1(md5.result().toHex()), sha256.result()};
    return true;
}

// Empty when the digests are those the ini lists, else how they differ.
QString mismatch(const QString& what, const Digests& digests, qint64 size, const QString& md5)
{
    // The size is compared before the MD5, so a truncated file reports its size. The MD5 is
    // compared without regard to case, so an ini listing upper-case hex still matches.
    if (digests.size != size)
        return QStringLiteral("%1 has %2 bytes, its product ini lists %3")
            .arg(what)
            .arg(digests.size)
            .arg(size);
    if (digests.md5.compare(md5, Qt::CaseInsensitive) != 0)
        return QStringLiteral("%1 has MD5 %2, its product ini lists %3").arg(what, digests.md5, md5);
    return QString();
}
} // namespace

bool IndexPublisher::loadKeys(const QStringList& paths, QList<IndexSigningKey>& keys, QString* error)
{
    // Keys load in the order given; the first load failure or duplicate stops the loop, and keys
    // then holds only the keys before it.
    keys.clear();
    for (const QString& path : paths) {
        IndexSigningKey key;
        if (!IndexSigningKey::load(path, key, error))
            return false;
        // Duplicates are found by key id, so the same key read from two different files is refused
        // as well.
        for (const IndexSigningKey& earlier : std::as_const(keys)) {
            if (earlier.publicKey().keyId() == key.publicKey().keyId()) {
                *error =
                    QStringLiteral("%1 is a key given twice (key %2)").arg(path, key.publicKey().keyIdText());
                return false;
            }
        }
        keys.append(key);
    }
    return true;
}

bool IndexPublisher::readIni(const QString& versionDir, const QString& clientType, QByteArray& ini,
                             QString* error)
{
    const QString iniPath = QDir(versionDir).filePath(clientType + QStringLiteral(".ini"));
    QFile iniFile(iniPath);
    if (!iniFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(iniPath, iniFile.errorString());
        return false;
    }
    // The bytes read here are the ones the index's ini size and SHA-256 are computed from.
    ini = iniFile.readAll();
    return true;
}

bool IndexPublisher::build(const QString& versionDir, const QString& clientType, int version,
                           ReleaseIndex& index, QString* error)
{
    const QString iniPath = QDir(versionDir).filePath(clientType + QStringLiteral(".ini"));
    QByteArray ini;
    if (!readIni(versionDir, clientType, ini, error))
        return false;

    // The updater's plan compiler against an empty installation, with the ini alone in its
    // temporary folder: every file entry becomes a download, validated as the updater will.
    QTemporaryDir scratch;
    // The scratch layout is temp/TYPE.ini plus an empty install folder; configuration.tempDir
    // below points at temp.
    if (!scratch.isValid() || !QDir().mkpath(scratch.filePath(QStringLiteral("temp")))
        || !QDir().mkpath(scratch.filePath(QStringLiteral("install")))
        || !QFile::copy(iniPath,
                        scratch.filePath(QStringLiteral("temp/")) + clientType + QStringLiteral(".ini"))) {
        *error = QStringLiteral("no scratch folder for reading %1").arg(iniPath);
        return false;
    }
    Configuration configuration;
    configuration.clientType = clientType;
    configuration.tempDir = scratch.filePath(QStringLiteral("temp"));
    FileSpecifications plan;
    QString refusal;
    // The static root override is set only while the compiler exists and is cleared whatever run()
    // returns.
    Configuration::setAppRootPathOverride(scratch.filePath(QStringLiteral("install")));
    bool planned = false;
    {
        MakeDownloadReplaceListFunc compiler(&configuration, plan);
        QObject::connect(&compiler, &ASyncFunc::message, &compiler,
                         [&refusal](const QString& text) { refusal = text; });
        planned = compiler.run();
    }
    Configuration::setAppRootPathOverride(QString());
    if (!planned) {
        *error = QStringLiteral("the updater refuses %1: %2").arg(iniPath, refusal);
        return false;
    }
    // A download counts as packed when a replace with an unzip step has the same section/name key;
    // every other download is indexed as plain.
    QHash<QString, FileReplaceSpecification> packed;
    for (const FileReplaceSpecification& replace : std::as_const(plan.replaces)) {
        if (replace.hasUnzip())
            packed.insert(replace.section + QLatin1Char('/') + replace.fileName, replace);
    }

    ReleaseIndex result;
    result.setClientType(clientType);
    result.setVersion(version);
    result.setIni(ini.size(), Sodium::sha256(ini));
    const QString unpackedPath = scratch.filePath(QStringLiteral("unpacked"));
    for (const FileDownloadSpecification& download : std::as_const(plan.downloads)) {
        const QString path = download.section + QLatin1Char('/') + download.fileName;
        Digests stored;
        // Every stored file must match the size and MD5 that the plan lists before it enters the
        // index.
        if (!digestFile(QDir(versionDir).filePath(path), stored, error))
            return false;
        *error = mismatch(path, stored, qint64(download.size), download.md5);
        if (!error->isEmpty())
            return false;
        const auto unzip = packed.constFind(path);
        if (unzip == packed.constEnd()) {
            // addEntry refuses a path that is already there, which is reported as listed twice.
            if (!result.addEntry(ReleaseIndex::Entry::plain(path, stored.size, stored.sha256))) {
                *error = QStringLiteral("%1 is listed twice").arg(path);
                return false;
            }
            continue;
        }
        Digests unpacked;
        // Every packed file is unpacked to the same scratch path, digested, and removed before the
        // next one.
        if (!FileUnzipFunc(QDir(versionDir).filePath(path), unpackedPath).run()) {
            *error = QStringLiteral("%1 is listed as packed, but cannot be unpacked").arg(path);
            return false;
        }
        const bool read = digestFile(unpackedPath, unpacked, error);
        QFile::remove(unpackedPath);
        if (!read)
            return false;
        *error =
            mismatch(path + QStringLiteral(" unpacked"), unpacked, qint64(unzip->unzipSize), unzip->unzipMd5);
        if (!error->isEmpty())
            return false;
        if (!result.addEntry(ReleaseIndex::Entry::packedFile(path, stored.size, stored.sha256, unpacked.size,
                                                             unpacked.sha256))) {
            *error = QStringLiteral("%1 is listed twice").arg(path);
            return false;
        }
    }
    // The caller's index changes only when every file has passed.
    index = std::move(result);
    return true;
}

bool IndexPublisher::buildPatchListOnly(const QString& versionDir, const QString& clientType, int version,
                                        ReleaseIndex& index, QString* error)
{
    QByteArray ini;
    if (!readIni(versionDir, clientType, ini, error))
        return false;
    // The ini is still read and bound by its size and SHA-256, but there is no plan compilation,
    // no file check and no file entry.
    ReleaseIndex result;
    result.setClientType(clientType);
    result.setVersion(version);
    result.setIni(ini.size(), Sodium::sha256(ini));
    index = std::move(result);
    return true;
}

bool IndexPublisher::write(const QString& versionDir, const ReleaseIndex& index,
                           const QList<IndexSigningKey>& keys, bool replace, QString* error)
{
    QByteArray text;
    // The signatures cover the exact serialised bytes that are then written as the index file.
    if (!ReleaseIndexWriter::write(index, text, error))
        return false;
    IndexSignatureFile signatures;
    for (const IndexSigningKey& key : keys) {
        if (!signatures.addSignature(key, text)) {
            *error = QStringLiteral("cannot sign the index with key %1").arg(key.publicKey().keyIdText());
            return false;
        }
    }
    const QString indexPath = QDir(versionDir).filePath(ReleaseIndex::fileName(index.clientType()));
    const QString sigPath = QDir(versionDir).filePath(ReleaseIndex::signatureFileName(index.clientType()));
    // Without replace, an existing index or signature file stops the write before either is
    // touched; the signature path is checked even when no keys are given.
    if (!replace) {
        for (const QString& path : {indexPath, sigPath}) {
            if (QFileInfo::exists(path)) {
                *error = QStringLiteral("%1 exists already").arg(path);
                return false;
            }
        }
    }
    // Each file appears whole or not at all. Between the two renames a reader may meet a new
    // index with the old signatures and refuse it; a mirror is synced after the maker is done.
    // Without keys the index is unsigned, and there is no signature file at all: an updater with
    // index keys refuses such a release, one without them reads the patch list alone.
    QList<std::pair<QString, QByteArray>> files = {{indexPath, text}};
    if (!keys.isEmpty())
        files.append({sigPath, signatures.text()});
    // The index is committed before the signatures, and each file counts as written only when
    // every byte was written and the commit succeeded.
    for (const auto& [path, bytes] : std::as_const(files)) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
    }
    return true;
}
