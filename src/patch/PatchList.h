#pragma once

#include "PatchRecord.h"

#include <QHash>
#include <QList>
#include <QString>

class ReleaseIndex;

/// The patches of one release, by installed path: what the plan looks up for a file whose
/// installed version differs from the release's. Built from a release index's patch records; the
/// records are hostile input (an index without index keys is not even signed), so a record that is
/// malformed refuses the whole list, and the caps below bound what a list may ask for. A patch's
/// result is checked against the product ini like any download: a list can cost a wasted transfer,
/// never a wrong file.
class PatchList
{
public:
    /// Patches offered per installed file (one per earlier release a maker patches against).
    static constexpr int kMaxPatchesPerFile = 16;
    /// A patch larger than this is never fetched: one of that size saves nothing over the file.
    static constexpr qint64 kMaxPatchBytes = qint64(1) << 31;

    /// Fills `list` from the index's records and returns true; false, with the reason in *error and
    /// `list` empty, when a record is malformed, a patch path is listed twice with other sizes or
    /// digests (one patch file may serve several installed files of the same contents) or a file
    /// has more than kMaxPatchesPerFile patches.
    static bool fromIndex(const ReleaseIndex& index, PatchList& list, QString* error);

    bool isEmpty() const { return m_byInstalled.isEmpty(); }
    int size() const { return m_count; }
    /// The patches whose result is the installed file at `installedPath`, in the index's order.
    QList<PatchRecord> forFile(const QString& installedPath) const
    {
        return m_byInstalled.value(installedPath);
    }

private:
    QHash<QString, QList<PatchRecord>> m_byInstalled;
    int m_count = 0;
};
