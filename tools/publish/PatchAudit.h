#pragma once

#include "AuditMirror.h"
#include "PatchRecord.h"
#include "PatchTarget.h"

#include <QString>

class PatchBases;
class ReleaseIndex;

/// The check of one patch fetched from a mirror, off the main thread: its size, MD5 and SHA-256
/// against its record, then, with bases, that it applies to its base and yields the release's
/// file (the product ini's MD5 and size of the installed file, and with a trusted index its
/// SHA-256). Everything fetched is hostile: the patch is applied with the updater's own code,
/// which bounds what it writes by the size the ini gives.
class PatchAudit
{
public:
    /// `local` is the fetched patch; `target` null when the ini has no file at the installed path;
    /// `bases` null when the audit has none; `index` the trusted index, or null. Scratch files go
    /// next to `local` and are removed.
    static AuditMirror::Row check(const PatchRecord& record, const QString& local, const PatchTarget* target,
                                  const PatchBases* bases, const ReleaseIndex* index);
};
