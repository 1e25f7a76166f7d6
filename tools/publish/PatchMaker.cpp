/*
 * For each new file, makes zstd patches against the file at the same installed path in each
 * earlier release, writes them under the version directory's patches folder, and returns one
 * record per patch. make walks the targets in order and, for each target, the earlier releases in
 * the order given. A base MD5 is handled at most once per target. The target is read into memory
 * only when the first base within the size limit needs it. Oversized pairs are judged only by an
 * MD5 taken in chunks. Patch files are keyed by the MD5s of base and target, so the same pair met
 * at another installed path reuses the record already written instead of writing the file again.
 */
#include "PatchMaker.h"

#include "EarlierRelease.h"
#include "ZstdPatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>

namespace {
// Raw 32-byte digest, not hex; recorded beside the MD5 for every base and patch.
QByteArray sha256(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Raw 16-byte digest; its hex form names patch files and is compared with
// EarlierRelease::File::md5.
QByteArray md5(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// Flushed at once, so each note reaches stderr as it is made.
void note(const QString& text)
{
    QTextStream(stderr) << "release: note: " << text << '\n' << Qt::flush;
}

// addData reads the open file in chunks, so a file over the size limit is never held whole. On
// failure *error gets the path and QFile's reason, so error must not be null.
bool streamMd5(const QString& path, QByteArray& digest, QString* error)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    digest = hash.result();
    return true;
}

bool readTarget(const QString& path, QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // Capped at one byte over kMaxFileBytes, so memory stays bounded even if the file grew after
    // its size was taken.
    content = file.read(ZstdPatch::kMaxFileBytes + 1);
    // read returns whatever it got; only the device's error state tells a failed read from a short
    // file.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
} // namespace

bool PatchMaker::make(const QString& versionDir, const QList<Target>& targets,
                      const QList<const EarlierRelease*>& earlier, QList<PatchRecord>& records,
                      Summary& summary, QString* error)
{
    // Outputs start empty; on a false return they hold whatever was done before the failure.
    records.clear();
    summary = Summary();
    // Patch files written by this call, keyed by their path relative to versionDir, so a base and
    // target pair met again is not patched twice.
    QHash<QString, PatchRecord> written; // by patch path
    for (const Target& target : targets) {
        const qint64 targetSize = QFile(target.sourcePath).size();
        QByteArray content; // read once a base calls for it
        bool loaded = false;
        QByteArray targetMd5;
        // Per target: a second release holding the same base content is skipped, so only the first
        // release in `earlier` with that content is tried.
        QSet<QByteArray> bases; // base MD5s patched already (or found wanting)
        bool patched = false;
        for (const EarlierRelease* release : earlier) {
            const EarlierRelease::File* base = release->file(target.installedPath);
            if (!base || bases.contains(base->md5))
                continue;
            bases.insert(base->md5);
            // Either side over the limit: no content is read. With equal MD5 and size the file is
            // unchanged and passes silently; otherwise tooLarge is counted and a note names the
            // release.
            if (base->size > ZstdPatch::kMaxFileBytes || targetSize > ZstdPatch::kMaxFileBytes) {
                // An unchanged file needs no patch; only a changed one is worth the note. The
                // large file's MD5 is taken in chunks, never with the file in memory.
                if (targetMd5.isEmpty() && !streamMd5(target.sourcePath, targetMd5, error))
                    return false;
                if (base->md5 != targetMd5 || base->size != targetSize) {
                    ++summary.tooLarge;
                    note(QStringLiteral("%1 gets no patch against version %2: a file over %3 bytes")
                             .arg(target.installedPath)
                             .arg(release->version())
                             .arg(ZstdPatch::kMaxFileBytes));
                }
                continue;
            }
            // The target is read at most once and reused for every later base; its MD5 then
            // replaces any streamed one with the same value.
            if (!loaded) {
                if (!readTarget(target.sourcePath, content, error))
                    return false;
                targetMd5 = md5(content);
                loaded = true;
            }
            if (base->md5 == targetMd5 && base->size == content.size())
                continue; // unchanged since that release
            // For example, patches/<base MD5 hex>-<target MD5 hex>.zst, relative to versionDir;
            // the names hold only hex, a dash and the suffix.
            const QString patchPath = kFolder + QLatin1Char('/') + QString::fromLatin1(base->md5.toHex())
                + QLatin1Char('-') + QString::fromLatin1(targetMd5.toHex()) + QStringLiteral(".zst");
            // The same pair of contents at another installed path (a program under two names):
            // its patch file serves this one too, under a record of its own.
            const auto same = written.constFind(patchPath);
            // A shared record counts in patches but adds nothing to patchBytes, since no new file
            // is written.
            if (same != written.constEnd()) {
                PatchRecord shared = *same;
                shared.installedPath = target.installedPath;
                records.append(shared);
                ++summary.patches;
                patched = true;
                continue;
            }
            // An earlier release may be an ini alone, or its files may have been pruned: the
            // file then gets no patch against it.
            QByteArray baseContent;
            QString unreadable;
            // Base content is read with the same cap. Failure is only a note, and the target may
            // still get patches from other releases.
            if (!release->installedContent(*base, ZstdPatch::kMaxFileBytes, baseContent, &unreadable)) {
                note(QStringLiteral("%1 gets no patch against version %2: %3")
                         .arg(target.installedPath)
                         .arg(release->version())
                         .arg(unreadable));
                continue;
            }
            QByteArray patch;
            if (!ZstdPatch::create(baseContent, content, kFastLevel, patch, error)) {
                *error = QStringLiteral("%1: %2").arg(target.installedPath, *error);
                return false;
            }
            // With a stored size of 1000: a fast patch of 850 is below 900 and at least 10, so it
            // is made again at the default level; 950 is not retried and is then dropped at 800 or
            // more; 5 is kept as it is.
            const double stored = double(target.storedSize);
            if (double(patch.size()) < kTryBestShare * stored
                && double(patch.size()) >= kGoodEnoughShare * stored) {
                QByteArray best;
                if (!ZstdPatch::create(baseContent, content, ZstdPatch::kDefaultLevel, best, error)) {
                    *error = QStringLiteral("%1: %2").arg(target.installedPath, *error);
                    return false;
                }
                // The slower patch replaces the fast one only when strictly smaller.
                if (best.size() < patch.size())
                    patch = std::move(best);
            }
            // With a stored size of 1000, 799 is kept and 800 is not; a stored size of 0 drops
            // every patch.
            if (double(patch.size()) >= kMaxShare * stored) {
                ++summary.notSmaller;
                continue;
            }
            PatchRecord record;
            record.installedPath = target.installedPath;
            record.baseSize = baseContent.size();
            record.baseMd5 = base->md5;
            // Hashed from the content actually read, so the record describes the bytes the patch
            // was made from.
            record.baseSha256 = sha256(baseContent);
            record.patchPath = patchPath;
            record.patchSize = patch.size();
            record.patchMd5 = md5(patch);
            record.patchSha256 = sha256(patch);
            // QSaveFile writes to a temporary file that commit renames into place, so a failed
            // write leaves no partial patch at that path. mkpath also succeeds when the folder
            // already exists.
            const QString path = QDir(versionDir).filePath(record.patchPath);
            QSaveFile file(path);
            if (!QDir().mkpath(QDir(versionDir).filePath(kFolder)) || !file.open(QIODevice::WriteOnly)
                || file.write(patch) != patch.size() || !file.commit()) {
                *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
                return false;
            }
            // Registered before the next target, so a later target with the same pair takes the
            // shared branch.
            written.insert(record.patchPath, record);
            records.append(record);
            ++summary.patches;
            summary.patchBytes += patch.size();
            patched = true;
        }
        // A target counts once, and its stored size is added once, however many releases it got
        // patches against.
        if (patched) {
            ++summary.changedFiles;
            summary.changedFilesBytes += target.storedSize;
        }
    }
    return true;
}
