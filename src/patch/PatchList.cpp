#include "PatchList.h"

#include "ReleaseIndex.h"

#include <QSet>

bool PatchList::fromIndex(const ReleaseIndex& index, PatchList& list, QString* error)
{
    list = PatchList();
    PatchList result;
    QSet<QString> patchPaths;
    int n = 0;
    for (const ReleaseIndex::PatchRecord& fields : index.patchRecords()) {
        ++n;
        PatchRecord record;
        QString problem;
        if (!PatchRecord::fromFields(fields, record, &problem)) {
            *error = QStringLiteral("patch record %1: %2").arg(n).arg(problem);
            return false;
        }
        if (record.patchSize <= 0 || record.patchSize > kMaxPatchBytes) {
            *error = QStringLiteral("patch record %1: a patch of %2 bytes").arg(n).arg(record.patchSize);
            return false;
        }
        if (patchPaths.contains(record.patchPath)) {
            *error = QStringLiteral("patch record %1: %2 is listed twice").arg(n).arg(record.patchPath);
            return false;
        }
        patchPaths.insert(record.patchPath);
        QList<PatchRecord>& patches = result.m_byInstalled[record.installedPath];
        if (patches.size() >= kMaxPatchesPerFile) {
            *error = QStringLiteral("patch record %1: more than %2 patches for %3")
                         .arg(n)
                         .arg(kMaxPatchesPerFile)
                         .arg(record.installedPath);
            return false;
        }
        patches.append(record);
        ++result.m_count;
    }
    list = std::move(result);
    return true;
}
