/*
 * Builds a PatchList in one pass over the index's patch records, numbered from 1 in each message;
 * the first bad record ends the pass.
 */
#include "PatchList.h"

#include "ReleaseIndex.h"

#include <QHash>

bool PatchList::fromIndex(const ReleaseIndex& index, PatchList& list, QString* error)
{
    // Cleared first and filled only by the final move, so every early return leaves `list` empty.
    list = PatchList();
    PatchList result;
    // Holds the latest record of each patch path; since a later one must match it on patch size,
    // both patch digests and base MD5, which one is kept does not matter.
    QHash<QString, PatchRecord> patchPaths;
    int n = 0;
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        ++n;
        PatchRecord record;
        QString problem;
        if (!PatchRecord::fromFields(fields, record, &problem)) {
            *error = QStringLiteral("patch record %1: %2").arg(n).arg(problem);
            return false;
        }
        // Zero and negative sizes fail; exactly 2^31 bytes still passes.
        if (record.patchSize <= 0 || record.patchSize > kMaxPatchBytes) {
            *error = QStringLiteral("patch record %1: a patch of %2 bytes").arg(n).arg(record.patchSize);
            return false;
        }
        // One patch file may serve several installed files of the same contents, but it is one file:
        // every record of it must say the same of it.
        const auto listed = patchPaths.constFind(record.patchPath);
        if (listed != patchPaths.constEnd()
            && (listed->patchSize != record.patchSize || listed->patchMd5 != record.patchMd5
                || listed->patchSha256 != record.patchSha256 || listed->baseMd5 != record.baseMd5)) {
            *error = QStringLiteral("patch record %1: %2 is listed with other sizes or digests")
                         .arg(n)
                         .arg(record.patchPath);
            return false;
        }
        patchPaths.insert(record.patchPath, record);
        QList<PatchRecord>& patches = result.m_byInstalled[record.installedPath];
        // Tested before the append, so the 17th record for one installed path fails.
        if (patches.size() >= kMaxPatchesPerFile) {
            *error = QStringLiteral("patch record %1: more than %2 patches for %3")
                         .arg(n)
                         .arg(kMaxPatchesPerFile)
                         .arg(record.installedPath);
            return false;
        }
        patches.append(record);
        // Counts records, not files: one patch path serving two installed files counts twice.
        ++result.m_count;
    }
    list = std::move(result);
    return true;
}
