/*
 * Checks one patch fetched from a mirror and returns its audit row. The cheap checks come first:
 * file size, then MD5, then SHA-256 against the patch record. With bases given, it finds an
 * earlier release's file whose MD5 matches the record's base MD5 and confirms its size and
 * SHA-256. It then writes that file to a scratch file, applies the patch with ZstdPatch and
 * compares the result with the product ini and, when given, the trusted index. The first failing
 * check decides the returned row's status and detail.
 */
#include "PatchAudit.h"

#include "PatchBases.h"
#include "ReleaseIndex.h"
#include "Sha256Stream.h"
#include "ZstdPatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
// Takes the row by value and returns a copy with the status and detail filled in, so each early
// return is one expression.
AuditMirror::Row failed(AuditMirror::Row row, AuditMirror::Status status, const QString& detail)
{
    row.status = status;
    row.detail = detail;
    return row;
}
} // namespace

AuditMirror::Row PatchAudit::check(const PatchRecord& record, const QString& local, const PatchTarget* target,
                                   const PatchBases* bases, const ReleaseIndex* index)
{
    using Status = AuditMirror::Status;
    AuditMirror::Row row;
    row.path = record.patchPath;
    row.size = record.patchSize;
    const qint64 size = QFileInfo(local).size();
    // A size mismatch is caught from the file's metadata alone, before anything is read.
    if (size != record.patchSize)
        return failed(row, Status::WrongSize,
                      QStringLiteral("%1 bytes, listed %2").arg(size).arg(record.patchSize));
    QFile file(local);
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !md5.addData(&file))
        return failed(row, Status::Error, QStringLiteral("cannot read the fetched patch"));
    file.close();
    if (md5.result() != record.patchMd5)
        return failed(row, Status::WrongMd5,
                      QStringLiteral("MD5 %1, listed %2")
                          .arg(QString::fromLatin1(md5.result().toHex()),
                               QString::fromLatin1(record.patchMd5.toHex())));
    QByteArray sha256;
    QString error;
    if (!Sha256Stream::ofFile(local, sha256, &error))
        return failed(row, Status::Error, error);
    if (sha256 != record.patchSha256)
        return failed(
            row, Status::WrongSha256,
            QStringLiteral("SHA-256 %1, listed %2")
                .arg(QString::fromLatin1(sha256.toHex()), QString::fromLatin1(record.patchSha256.toHex())));
    // A patch whose hashes match its record still fails when its installed path names no file in
    // the ini.
    if (!target)
        return failed(
            row, Status::Error,
            QStringLiteral("patches %1, which the product ini does not list").arg(record.installedPath));
    // Without --bases the row keeps its status and only notes that the patch was not applied.
    if (!bases) {
        row.detail = QStringLiteral("for %1; not applied (no --bases)").arg(record.installedPath);
        return row;
    }

    const PatchBases::Base base = bases->find(record.baseMd5, record.installedPath);
    if (!base.release)
        return failed(row, Status::Error,
                      QStringLiteral("no earlier version under --bases has its base (%1, MD5 %2)")
                          .arg(record.installedPath, QString::fromLatin1(record.baseMd5.toHex())));
    QByteArray baseContent;
    if (!base.release->installedContent(base.file, ZstdPatch::kMaxFileBytes, baseContent, &error))
        return failed(row, Status::Error, QStringLiteral("its base: %1").arg(error));
    const QString baseName =
        QStringLiteral("version %1's %2").arg(base.release->version()).arg(base.file.installedPath);
    // The base was found by MD5 alone; its size and SHA-256 must also match the record before the
    // patch is applied to it.
    if (baseContent.size() != record.baseSize
        || QCryptographicHash::hash(baseContent, QCryptographicHash::Sha256) != record.baseSha256)
        return failed(row, Status::Error,
                      QStringLiteral("its base %1 has the listed MD5 but not the listed size or SHA-256")
                          .arg(baseName));
    const QString basePath = local + QStringLiteral(".base");
    const QString outPath = local + QStringLiteral(".out");
    {
        // ZstdPatch works on files, so the base content is written next to the patch as a .base
        // file, through QSaveFile so that only a complete file is committed.
        QSaveFile baseFile(basePath);
        if (!baseFile.open(QIODevice::WriteOnly) || baseFile.write(baseContent) != baseContent.size()
            || !baseFile.commit())
            return failed(row, Status::Error, QStringLiteral("cannot write %1").arg(basePath));
    }
    // Freed before applying, so the base content and the patch output are not held in memory at
    // once.
    baseContent.clear();
    ZstdPatch::Result result;
    const bool applied = ZstdPatch::apply(basePath, record.baseSize, local, outPath, target->size,
                                          index != nullptr, result, &error);
    // The scratch files are removed whether or not the patch applied.
    QFile::remove(basePath);
    QFile::remove(outPath);
    if (!applied)
        return failed(row, Status::Error, QStringLiteral("does not apply to %1: %2").arg(baseName, error));
    // Hex case is ignored because the ini's MD5 text may use either case.
    if (QString::fromLatin1(result.md5Hex).compare(target->md5Hex, Qt::CaseInsensitive) != 0)
        return failed(
            row, Status::WrongMd5,
            QStringLiteral("applied to %1 it yields MD5 %2; the product ini lists %3 for %4")
                .arg(baseName, QString::fromLatin1(result.md5Hex), target->md5Hex, record.installedPath));
    if (index) {
        // For a packed target the patch yields the unpacked file, so it is checked against the
        // index's unpacked size and SHA-256; otherwise against the stored ones.
        const QString problem = target->packed
            ? index->unpackedProblem(target->storedPath, target->size, result.sha256)
            : index->storedProblem(target->storedPath, target->size, result.sha256);
        if (!problem.isEmpty())
            return failed(row, Status::WrongSha256,
                          QStringLiteral("applied to %1: %2").arg(baseName, problem));
    }
    row.detail = QStringLiteral("applies to %1 and yields %2").arg(baseName, record.installedPath);
    return row;
}
