/*
 * Audits one mirror as a chain of asynchronous steps, each started from the previous step's
 * download callback. The chain runs: product ini, its signature, then the signed release index or
 * an unsigned reading of it, then the updater's plan compiler, then every planned file, then every
 * listed patch, and finally finish. Each step appends rows to m_rows; a step that cannot go on
 * calls finish, which sorts the rows and emits finished at most once. Transfers use the updater's
 * DownloadTaskSpecification with a pool holding only this mirror, and a one-second timer drives
 * their timeTick. Downloaded files and patches are checked on the global thread pool, and each
 * result is posted back to this object's thread, where the rows and the counters m_busy and
 * m_nextPatch are updated.
 */
#include "AuditMirror.h"

#include "AuditNetworkAccessManager.h"
#include "CheckSigFunc.h"
#include "Configuration.h"
#include "CryptoHelper.h"
#include "CryptoSigning.h"
#include "DownloadTaskSpecification.h"
#include "FileHash.h"
#include "FileSpecifications.h"
#include "FileUnzipFunc.h"
#include "IndexVerifier.h"
#include "KeyFile.h"
#include "MakeDownloadReplaceListFunc.h"
#include "Mirrors.h"
#include "PatchAudit.h"
#include "PatchList.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "RsaKey.h"
#include "Sha256Stream.h"
#include "TrustedIndex.h"
#include "crypt_exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {
// The updater's engine ticks once a second; its transfers count stalls in ticks.
constexpr int tickMs = 1000;

QString hexDigest(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    // Used only for detail text, so an unreadable file yields a placeholder instead of failing the
    // row a second way.
    QByteArray digest;
    if (fileHash(path, algorithm, digest) != FileReadStatus::Ok)
        return QStringLiteral("(unreadable)");
    return QString::fromLatin1(digest.toHex());
}

// The check of one downloaded file, off the main thread: size, MD5, and for a packed file the
// unpacked size and MD5, each with the updater's own code.
// The file's SHA-256 against the index: empty when it matches (or there is no index).
QString sha256Problem(const ReleaseIndex* index, const QString& path, const QString& local, bool unpacked)
{
    // Without a verified index there is nothing to compare, and an empty string means no problem.
    if (!index)
        return QString();
    QByteArray digest;
    QString error;
    if (!Sha256Stream::ofFile(local, digest, &error))
        return error;
    const qint64 size = QFileInfo(local).size();
    // The index checks the size as well as the digest, against the stored or the unpacked record
    // depending on which file this is.
    return unpacked ? index->unpackedProblem(path, size, digest) : index->storedProblem(path, size, digest);
}

AuditMirror::Row checkDownloaded(const FileDownloadSpecification& download,
                                 const FileReplaceSpecification* packed, const QString& local,
                                 const ReleaseIndex* index)
{
    AuditMirror::Row row;
    // The section/fileName form has a slash, which finish uses to sort listed files after the
    // product ini, its signature and the index.
    row.path = download.section + QLatin1Char('/') + download.fileName;
    row.size = qint64(download.size);
    const qint64 size = QFileInfo(local).size();
    // The checks run in order and the first failure ends the row: listed 1000 bytes, fetched 998,
    // gives wrong size with "998 bytes, listed 1000".
    if (size != qint64(download.size)) {
        row.status = AuditMirror::Status::WrongSize;
        row.detail = QStringLiteral("%1 bytes, listed %2").arg(size).arg(download.size);
        return row;
    }
    // The updater's own MD5 check against the listed digest.
    if (!CheckSigFunc(local, download.md5).run()) {
        row.status = AuditMirror::Status::WrongMd5;
        row.detail =
            QStringLiteral("MD5 %1, listed %2").arg(hexDigest(local, QCryptographicHash::Md5), download.md5);
        return row;
    }
    // The MD5 matched: only the SHA-256 tells a file from one made to collide with it.
    const QString storedProblem = sha256Problem(index, row.path, local, false);
    if (!storedProblem.isEmpty()) {
        row.status = AuditMirror::Status::WrongSha256;
        row.detail = storedProblem;
        return row;
    }
    if (!packed)
        return row;
    // The unpacked copy sits next to the download and is removed after the checks, whichever
    // branch was taken.
    const QString unpacked = local + QStringLiteral(".unpacked");
    FileUnzipFunc unzip(local, unpacked);
    const bool unpackedOk = unzip.run();
    const qint64 unpackedSize = QFileInfo(unpacked).size();
    // A file that cannot be unpacked is reported under wrong MD5, since it is not the file the ini
    // describes.
    if (!unpackedOk) {
        row.status = AuditMirror::Status::WrongMd5;
        row.detail = QStringLiteral("listed as packed, but cannot be unpacked");
    } else if (!CheckSigFunc(unpacked, packed->unzipMd5).run()) {
        row.status = AuditMirror::Status::WrongMd5;
        row.detail = QStringLiteral("unpacked MD5 %1, listed %2")
                         .arg(hexDigest(unpacked, QCryptographicHash::Md5), packed->unzipMd5);
    } else if (unpackedSize != qint64(packed->unzipSize)) {
        row.status = AuditMirror::Status::WrongSize;
        row.detail = QStringLiteral("unpacked %1 bytes, listed %2").arg(unpackedSize).arg(packed->unzipSize);
    } else if (const QString problem = sha256Problem(index, row.path, unpacked, true); !problem.isEmpty()) {
        row.status = AuditMirror::Status::WrongSha256;
        row.detail = problem;
    } else {
        row.detail = QStringLiteral("unpacks to %1").arg(packed->unzipFileName);
    }
    QFile::remove(unpacked);
    return row;
}
} // namespace

// The ticker is set up here but only started by start, so no ticks run before the first transfer
// exists.
AuditMirror::AuditMirror(const FTPSiteAccessData& mirror, const QString& clientType, const QString& publicKey,
                         const QString& workDir, AuditNetworkAccessManager* manager, QObject* parent)
    : QObject(parent)
    , m_mirror(mirror)
    , m_clientType(clientType)
    , m_publicKey(publicKey)
    , m_workDir(workDir)
    , m_manager(manager)
{
    m_ticker.setInterval(tickMs);
    connect(&m_ticker, &QTimer::timeout, this, &AuditMirror::tick);
}

AuditMirror::~AuditMirror() = default;

bool AuditMirror::isComplete() const
{
    // A mirror that produced no rows at all is never counted complete.
    if (m_rows.isEmpty())
        return false;
    for (const Row& row : m_rows) {
        // A single row that is not ok makes the whole mirror incomplete. A missing unsigned index
        // adds no row, so it does not.
        if (row.status != Status::Ok)
            return false;
    }
    return true;
}

QString AuditMirror::statusText(Status status)
{
    // Error, and any value not listed here, fall through to "error".
    switch (status) {
    case Status::Ok:
        return QStringLiteral("ok");
    case Status::Missing:
        return QStringLiteral("missing");
    case Status::WrongSize:
        return QStringLiteral("wrong size");
    case Status::WrongMd5:
        return QStringLiteral("wrong MD5");
    case Status::WrongSha256:
        return QStringLiteral("wrong SHA-256");
    case Status::Redirect:
        return QStringLiteral("redirect");
    case Status::Error:
        break;
    }
    return QStringLiteral("error");
}

void AuditMirror::start()
{
    // temp receives the product ini and every planned file, as the updater's temporary folder
    // would; install stays empty and serves as the application root during compilePlan.
    QDir().mkpath(m_workDir + QStringLiteral("/temp"));
    QDir().mkpath(m_workDir + QStringLiteral("/install"));
    m_ticker.start();
    const QString ini = m_clientType + QStringLiteral(".ini");
    // An expected size of -1 means no size is known, so classifyFailure never reports wrong size
    // for the product ini.
    fetch(ini, m_workDir + QStringLiteral("/temp/") + ini, -1, [this, ini](bool ok, const Row& failure) {
        if (!ok) {
            m_rows.append(failure);
            finish();
            return;
        }
        m_rows.append(
            {Status::Ok, ini, QFileInfo(m_workDir + QStringLiteral("/temp/") + ini).size(), QString()});
        // The signature is fetched only after the ini arrived, because verifySignature reads both
        // from temp.
        fetchSignature();
    });
}

void AuditMirror::fetchSignature()
{
    const QString sig = m_clientType + QStringLiteral(".ini.sig");
    fetch(sig, m_workDir + QStringLiteral("/temp/") + sig, -1, [this, sig](bool ok, const Row& failure) {
        if (!ok) {
            m_rows.append(failure);
            finish();
            return;
        }
        Row row {Status::Ok, sig, QFileInfo(m_workDir + QStringLiteral("/temp/") + sig).size(), QString()};
        QString problem;
        if (verifySignature(&problem)) {
            // Only a verified signature leads on to the index. A bad one ends the audit, because
            // the updater would use nothing this mirror lists.
            row.detail = m_publicKey.isEmpty() ? QStringLiteral("signature valid (compiled-in key)")
                                               : QStringLiteral("signature valid (%1)").arg(m_publicKey);
            m_rows.append(row);
            if (m_indexKeys.isEmpty())
                fetchUnsignedIndex();
            else
                fetchIndex();
        } else {
            row.status = Status::Error;
            row.detail = problem;
            m_rows.append(row);
            finish();
        }
    });
}

void AuditMirror::setIndexKeys(const QList<IndexPublicKey>& keys, int version)
{
    m_indexKeys = keys;
    m_version = version;
}

void AuditMirror::setPatchCheck(const PatchBases* bases, int version)
{
    // A null bases pointer makes PatchAudit::check skip applying patches; the version is set here
    // as well because setIndexKeys is not always called.
    m_bases = bases;
    m_version = version;
}

void AuditMirror::fetchUnsignedIndex()
{
    // Without index keys an updater reads the index for its patch list alone, once its "ini" line
    // names the product ini it verified; the audit reads it the same way.
    const QString name = ReleaseIndex::fileName(m_clientType);
    const QString local = m_workDir + QStringLiteral("/") + name;
    fetch(name, local, -1, [this, name, local](bool ok, const Row& failure) {
        if (!ok) {
            // No index: a release without patches. Anything else is the mirror's fault.
            if (failure.status != Status::Missing)
                m_rows.append(failure);
            compilePlan();
            return;
        }
        Row row {Status::Ok, name, QFileInfo(local).size(), QString()};
        QByteArray bytes;
        QByteArray ini;
        QString problem;
        ReleaseIndex index;
        bool parsed = false;
        // The size limit is tested on the downloaded file before it is read into memory.
        if (row.size > ReleaseIndexParser::kMaxBytes)
            problem = QStringLiteral("over %1 bytes").arg(ReleaseIndexParser::kMaxBytes);
        else if (KeyFile::read(local, bytes, &problem)
                 && KeyFile::read(m_workDir + QStringLiteral("/temp/") + m_clientType
                                      + QStringLiteral(".ini"),
                                  ini, &problem)
                 && (parsed = ReleaseIndexParser::parse(bytes, index, &problem))) {
            // The binding checks run in order: client type and version first, then the byte size
            // and SHA-256 of the product ini read from temp.
            if (index.clientType() != m_clientType || index.version() != m_version)
                problem = QStringLiteral("names %1 version %2").arg(index.clientType()).arg(index.version());
            else if (index.iniSize() != ini.size()
                     || index.iniSha256() != QCryptographicHash::hash(ini, QCryptographicHash::Sha256))
                problem = QStringLiteral("its \"ini\" line does not name the product ini this mirror serves");
            else
                takePatches(index, &problem);
        }
        QFile::remove(local);
        // An index without patches is not this reading's business (an audit with index keys checks
        // it): an updater without keys would not read it at all.
        const bool listsPatches = !index.patchRecords().isEmpty();
        // A problem is reported only when the index lists patches or could not be parsed; a parsed
        // index without patches that fails the binding adds no row.
        if (!problem.isEmpty() && (listsPatches || !parsed)) {
            row.status = Status::Error;
            row.detail = QStringLiteral("unsigned, its patches cannot be used: %1").arg(problem);
            m_rows.append(row);
        } else if (problem.isEmpty() && !m_patches.isEmpty()) {
            row.detail =
                QStringLiteral("unsigned, %1 patches listed, bound to the product ini").arg(m_patches.size());
            m_rows.append(row);
        }
        compilePlan();
    });
}

bool AuditMirror::takePatches(const ReleaseIndex& index, QString* problem)
{
    // PatchList::fromIndex validates every patch record; when it fails, m_patches is left as it
    // was and the caller receives the problem.
    PatchList list;
    if (!PatchList::fromIndex(index, list, problem))
        return false;
    // The records again, in the index's order; the list has checked every one.
    m_patches.clear();
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        PatchRecord record;
        PatchRecord::fromFields(fields, record, problem);
        m_patches.append(record);
    }
    return true;
}

void AuditMirror::fetchIndex()
{
    const QString name = ReleaseIndex::fileName(m_clientType);
    // On success the index stays on disk, outside temp, until checkIndex has read it.
    fetch(name, m_workDir + QStringLiteral("/") + name, -1, [this, name](bool ok, const Row& failure) {
        if (!ok) {
            // Without its index the mirror is incomplete; its files are still checked by MD5.
            m_rows.append(failure);
            compilePlan();
            return;
        }
        fetchIndexSignature();
    });
}

void AuditMirror::fetchIndexSignature()
{
    const QString name = ReleaseIndex::signatureFileName(m_clientType);
    fetch(name, m_workDir + QStringLiteral("/") + name, -1, [this, name](bool ok, const Row& failure) {
        const QString indexName = ReleaseIndex::fileName(m_clientType);
        // The index row is built here because the signature fetch is the first point at which the
        // index's fate is known.
        Row indexRow {Status::Ok, indexName, QFileInfo(m_workDir + QStringLiteral("/") + indexName).size(),
                      QString()};
        if (!ok) {
            indexRow.status = Status::Error;
            indexRow.detail = QStringLiteral("not checked: its signature file cannot be fetched");
            m_rows.append(indexRow);
            // Both rows are recorded: the index as not checked and the signature fetch failure
            // itself.
            m_rows.append(failure);
            compilePlan();
            return;
        }
        checkIndex(indexRow,
                   {Status::Ok, name, QFileInfo(m_workDir + QStringLiteral("/") + name).size(), QString()});
    });
}

void AuditMirror::checkIndex(Row indexRow, Row signatureRow)
{
    // The index and its signatures lie outside the plan's temporary folder, so the plan
    // compiler never sees them.
    QByteArray indexBytes;
    QByteArray signatures;
    QByteArray ini;
    QString problem;
    if (!KeyFile::read(m_workDir + QStringLiteral("/") + indexRow.path, indexBytes, &problem)
        || !KeyFile::read(m_workDir + QStringLiteral("/") + signatureRow.path, signatures, &problem)
        || !KeyFile::read(m_workDir + QStringLiteral("/temp/") + m_clientType + QStringLiteral(".ini"), ini,
                          &problem)) {
        indexRow.status = Status::Error;
        indexRow.detail = problem;
    } else {
        // Held in a shared_ptr so worker jobs in checkFile and startNextPatch can keep it alive
        // while they use it.
        auto index = std::make_shared<ReleaseIndex>();
        const IndexVerifier::Result result = TrustedIndex::load(
            IndexVerifier(m_indexKeys), indexBytes, signatures, ini, m_clientType, m_version, *index);
        // A verified index whose patches are invalid is reported as an error, and m_index is not
        // set, so the files are then checked without SHA-256.
        if (result.ok && !takePatches(*index, &problem)) {
            indexRow.status = Status::Error;
            indexRow.detail = problem;
        } else if (result.ok) {
            m_index = index;
            indexRow.detail =
                QStringLiteral("%1 files listed, bound to the product ini").arg(index->entries().size());
            if (!m_patches.isEmpty())
                indexRow.detail += QStringLiteral(", %1 patches").arg(m_patches.size());
            // The key id tells which of the several --ed25519-pubkey keys signed the index.
            signatureRow.detail =
                QStringLiteral("signature valid (key %1)").arg(QString::fromLatin1(result.keyId.toHex()));
        } else {
            indexRow.status = Status::Error;
            indexRow.detail = result.reason;
        }
    }
    // Both files are removed on every path, and the rows are appended index first, then signature.
    QFile::remove(m_workDir + QStringLiteral("/") + indexRow.path);
    QFile::remove(m_workDir + QStringLiteral("/") + signatureRow.path);
    m_rows.append(indexRow);
    m_rows.append(signatureRow);
    compilePlan();
}

bool AuditMirror::verifySignature(QString* problem)
{
    const QString ini = m_workDir + QStringLiteral("/temp/") + m_clientType + QStringLiteral(".ini");
    const qint64 sigSize = QFileInfo(ini + QStringLiteral(".sig")).size();
    // A file of the wrong length is refused before any crypto is run.
    if (sigSize != qint64(kSignatureSize)) {
        *problem = QStringLiteral("%1 bytes; a signature is %2").arg(sigSize).arg(kSignatureSize);
        return false;
    }
    if (m_publicKey.isEmpty()) {
        // The failure text below names the compiled-in key; this is the updater's own signature
        // check.
        if (CheckSigFunc(ini, QString()).run())
            return true;
        *problem = QStringLiteral("the product ini's signature does not verify with the compiled-in key");
        return false;
    }
    try {
        RsaKey key;
        if (!KeyFile::load(m_publicKey, KeyFile::Need::PublicHalf, key, problem))
            return false;
        QByteArray hash;
        QByteArray signature;
        // The SHA-1 digest of the ini is what verify_hash checks against the signature. Any read
        // failure replaces the problem with this one message.
        if (fileHash(ini, QCryptographicHash::Sha1, hash) != FileReadStatus::Ok
            || !KeyFile::read(ini + QStringLiteral(".sig"), signature, problem)) {
            *problem = QStringLiteral("cannot read the downloaded product ini or signature");
            return false;
        }
        if (verify_hash(key.get(), reinterpret_cast<const unsigned char*>(hash.constData()),
                        static_cast<unsigned long>(hash.size()),
                        reinterpret_cast<unsigned char*>(signature.data()),
                        static_cast<unsigned long>(signature.size())))
            return true;
    } catch (const crypt_exception& e) {
        // A signature made with another key often fails as malformed rather than as a mismatch.
        *problem = QStringLiteral("the product ini's signature does not verify with %1 (%2)")
                       .arg(m_publicKey, QString::fromUtf8(e.what()));
        return false;
    }
    *problem = QStringLiteral("the product ini's signature does not verify with %1").arg(m_publicKey);
    return false;
}

void AuditMirror::compilePlan()
{
    // The updater's own plan compiler, against an empty installation and an empty temporary
    // folder (the product ini aside): it validates the ini as the updater does and plans the
    // download of every file the ini lists.
    Configuration configuration;
    // The global app-root override is set only around the compiler run and cleared right after, so
    // code elsewhere does not see the scratch install folder.
    configuration.clientType = m_clientType;
    configuration.tempDir = m_workDir + QStringLiteral("/temp");
    FileSpecifications plan;
    QString problem;
    Configuration::setAppRootPathOverride(m_workDir + QStringLiteral("/install"));
    bool ok = false;
    {
        MakeDownloadReplaceListFunc compiler(&configuration, plan);
        // Only the last message the compiler emits is kept, and it becomes the reason shown when
        // the compiler refuses the ini.
        connect(&compiler, &ASyncFunc::message, this, [&problem](const QString& text) { problem = text; });
        ok = compiler.run();
    }
    Configuration::setAppRootPathOverride(QString());
    if (!ok) {
        m_rows.append({Status::Error, m_clientType + QStringLiteral(".ini"), -1,
                       QStringLiteral("the updater refuses it: %1").arg(problem)});
        finish();
        return;
    }
    for (const FileReplaceSpecification& replace : std::as_const(plan.replaces)) {
        // Packed files are keyed by their stored section/fileName, which is how checkFile and the
        // downloads find them.
        if (replace.hasUnzip())
            m_packed.insert(replace.section + QLatin1Char('/') + replace.fileName, replace);
    }
    for (const FileDownloadSpecification& download : std::as_const(plan.downloads)) {
        const QString stored = download.section + QLatin1Char('/') + download.fileName;
        const auto packed = m_packed.constFind(stored);
        if (packed == m_packed.constEnd())
            m_targets.insert(download.fileName, {stored, false, download.md5, qint64(download.size)});
        else
            m_targets.insert(packed->unzipFileName,
                             {stored, true, packed->unzipMd5, qint64(packed->unzipSize)});
    }
    m_queue = plan.downloads;
    // With no downloads planned, startNextFiles goes straight on to the patches.
    startNextFiles();
}

void AuditMirror::startNextFiles()
{
    // The mirror's use slots set how many files download at once: a maxUse of 0 still gives 1, and
    // 3 gives three at a time.
    const int parallel = qMax(1, m_mirror.maxUse);
    while (m_busy < parallel && !m_queue.isEmpty()) {
        const FileDownloadSpecification download = m_queue.takeFirst();
        const QString remote = download.section + QLatin1Char('/') + download.fileName;
        const QString local = m_workDir + QStringLiteral("/temp/") + download.fileName;
        QDir().mkpath(QFileInfo(local).absolutePath());
        ++m_busy;
        // Each fetch ends in exactly one fileDone, directly on failure or after checkFile, which
        // keeps m_busy balanced.
        fetch(remote, local, qint64(download.size), [this, download, local](bool ok, const Row& failure) {
            if (!ok) {
                QFile::remove(local);
                fileDone(failure);
                return;
            }
            checkFile(download, local);
        });
    }
    // The patches start only once every file has finished, and the later call with the same state
    // reaches this line only after m_busy is back to zero.
    if (m_busy == 0 && m_queue.isEmpty())
        startNextPatch();
}

void AuditMirror::startNextPatch()
{
    // One patch at a time, after the files: patches are small, and applying one holds its base
    // and its result.
    if (m_nextPatch >= m_patches.size()) {
        finish();
        return;
    }
    const PatchRecord record = m_patches.at(m_nextPatch);
    // Patches are saved as patch-0.zst, patch-1.zst, … in index order, and the counter moves on
    // before the fetch.
    const QString local = m_workDir + QStringLiteral("/patch-%1.zst").arg(m_nextPatch++);
    fetch(record.patchPath, local, record.patchSize, [this, record, local](bool ok, const Row& failure) {
        if (!ok) {
            QFile::remove(local);
            m_rows.append(failure);
            startNextPatch();
            return;
        }
        // When no planned file has the patch's installed path, PatchAudit::check receives a null
        // target.
        const auto found = m_targets.constFind(record.installedPath);
        std::shared_ptr<PatchTarget> target;
        if (found != m_targets.constEnd())
            target = std::make_shared<PatchTarget>(*found);
        // The audit waits for the check before it goes on, so `this` and the bases outlive it.
        QThreadPool::globalInstance()->start([this, record, local, target, index = m_index] {
            const Row row = PatchAudit::check(record, local, target.get(), m_bases, index.get());
            QFile::remove(local);
            QMetaObject::invokeMethod(
                this,
                [this, row] {
                    m_rows.append(row);
                    startNextPatch();
                },
                Qt::QueuedConnection);
        });
    });
}

void AuditMirror::checkFile(const FileDownloadSpecification& download, const QString& local)
{
    const auto packed = m_packed.constFind(download.section + QLatin1Char('/') + download.fileName);
    // A copy of the packed spec goes to the job, so the worker never reads m_packed.
    std::shared_ptr<FileReplaceSpecification> unzip;
    if (packed != m_packed.constEnd())
        unzip = std::make_shared<FileReplaceSpecification>(*packed);
    // The audit waits for every check before it finishes, so `this` outlives the job.
    QThreadPool::globalInstance()->start([this, download, unzip, local, index = m_index] {
        const Row row = checkDownloaded(download, unzip.get(), local, index.get());
        QFile::remove(local);
        QMetaObject::invokeMethod(
            this, [this, row] { fileDone(row); }, Qt::QueuedConnection);
    });
}

void AuditMirror::fileDone(const Row& row)
{
    m_rows.append(row);
    // Frees the slot before refilling, so the next queued download can start inside
    // startNextFiles.
    --m_busy;
    startNextFiles();
}

void AuditMirror::fetch(const QString& remote, const QString& local, qint64 expectedSize, Fetched done)
{
    // A pool of this mirror alone: the transfer's retries and its giving up are the updater's, and
    // a file that fails removes the mirror from this pool only.
    auto* pool = new Mirrors(this);
    FTPSiteAccessData entry = m_mirror;
    // Errors and use counts from the shared mirror list are reset, so every fetch starts with the
    // mirror's full retry allowance.
    entry.errors = 0;
    entry.inUse = 0;
    pool->mirrors.append(entry);
    auto* task = new DownloadTaskSpecification(m_manager, pool, remote, local, expectedSize, this, 1.0);
    // Listed so tick can drive the task's timeTick while it runs.
    m_transfers.append(task);
    // Shared by both handlers, so whichever message or error came last is handed to
    // classifyFailure.
    auto lastMessage = std::make_shared<QString>();
    connect(task, &TaskSpecification::message, this,
            [lastMessage](const QString& text) { *lastMessage = text; });
    connect(task, &TaskSpecification::error, this,
            [lastMessage](const QString& text) { *lastMessage = text; });
    // Task and pool are deleted later, not at once, because this runs inside the task's own
    // signal.
    const auto release = [this, task, pool] {
        m_transfers.removeAll(task);
        task->deleteLater();
        pool->deleteLater();
    };
    connect(task, &TaskSpecification::finished, this, [release, done] {
        release();
        done(true, Row());
    });
    connect(task, &TaskSpecification::canceled, this,
            [this, release, done, remote, expectedSize, lastMessage] {
                release();
                done(false, classifyFailure(remote, expectedSize, *lastMessage));
            });
    task->execute();
}

AuditMirror::Row AuditMirror::classifyFailure(const QString& remote, qint64 expectedSize,
                                              const QString& lastMessage) const
{
    // The same URL the transfer task requested.
    QUrl url(m_mirror.url);
    url.setPath(url.path(QUrl::FullyDecoded) + QLatin1Char('/') + remote, QUrl::DecodedMode);
    const AuditNetworkAccessManager::Response response = m_manager->lastResponse(url);
    Row row;
    row.path = remote;
    row.size = expectedSize;
    // The cases are tried in order: any 3xx, then 404 or 410, then any other status except 0 and
    // 200, then an oversized 200 reply, then the transfer's own message. With an expected size of
    // -1 neither wrong-size case can apply.
    if (response.status >= 300 && response.status < 400) {
        row.status = Status::Redirect;
        row.detail = QStringLiteral("HTTP %1 to %2 (the updater follows no redirect)")
                         .arg(response.status)
                         .arg(response.location.isEmpty() ? QStringLiteral("nowhere") : response.location);
    } else if (response.status == 404 || response.status == 410) {
        row.status = Status::Missing;
        row.detail = QStringLiteral("HTTP %1").arg(response.status);
    } else if (response.status != 0 && response.status != 200) {
        row.status = Status::Error;
        row.detail = QStringLiteral("HTTP %1").arg(response.status);
    } else if (response.status == 200 && expectedSize > 0 && response.length > expectedSize) {
        row.status = Status::WrongSize;
        row.detail = QStringLiteral("%1 bytes, listed %2").arg(response.length).arg(expectedSize);
    } else if (expectedSize > 0 && lastMessage.contains(QLatin1String("larger than expected"))) {
        row.status = Status::WrongSize;
        row.detail = QStringLiteral("more than the listed %1 bytes").arg(expectedSize);
    } else {
        row.status = Status::Error;
        row.detail = lastMessage.isEmpty() ? QStringLiteral("transfer failed") : lastMessage;
    }
    return row;
}

void AuditMirror::tick()
{
    // A copy: a tick may end a transfer, which takes it off the list.
    const QList<QPointer<DownloadTaskSpecification>> transfers = m_transfers;
    for (const QPointer<DownloadTaskSpecification>& task : transfers) {
        if (!task)
            continue;
        // The figures timeTick reports are ignored; the call is there so stall counting and
        // retries happen as in the updater.
        quint64 done = 0;
        quint64 total = 0;
        quint64 speed = 0;
        bool downloading = false;
        task->timeTick(done, total, speed, downloading);
    }
}

void AuditMirror::finish()
{
    // The step chain can call finish more than once, but only the first call sorts the rows and
    // emits finished.
    if (m_finished)
        return;
    m_finished = true;
    m_ticker.stop();
    // Files finish in any order; the table lists the product ini and its signature first, then the
    // files by path.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) {
        const bool aListed = a.path.contains(QLatin1Char('/'));
        const bool bListed = b.path.contains(QLatin1Char('/'));
        if (aListed != bListed)
            return !aListed;
        return aListed && a.path < b.path;
    });
    Q_EMIT finished();
}
