#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

/// One patch of a release: a file in the version directory that turns one earlier version of an
/// installed file (its base) into this release's version of it. Patches live in the release
/// index's patch list, one record each:
///
///     patch INSTALLED BASESIZE BASEMD5 BASESHA256 PATCHPATH PATCHSIZE PATCHMD5 PATCHSHA256
///
/// INSTALLED is the installed path below the installation, PATCHPATH the patch's path below the
/// version directory (both escaped names, IndexText); sizes are decimal; MD5s 32 and SHA-256s 64
/// lower-case hex digits. What a patch yields is not in the record: it is the product ini's entry
/// for INSTALLED, which is checked like any download.
struct PatchRecord
{
    QString installedPath;
    qint64 baseSize = 0;
    QByteArray baseMd5; ///< 16 bytes
    QByteArray baseSha256; ///< 32 bytes
    QString patchPath; ///< below the version directory, e.g. "patches/<base>-<target>.zst"
    qint64 patchSize = 0;
    QByteArray patchMd5; ///< 16 bytes
    QByteArray patchSha256; ///< 32 bytes

    static constexpr int kFieldCount = 9; ///< "patch" and eight fields
    static constexpr int kMaxPathBytes = 4096;

    /// Reads the fields of one index record (the first is "patch"); false, with the reason in
    /// *error, for a record that is not exactly as toFields() writes it or whose paths would leave
    /// their folders.
    static bool fromFields(const QByteArrayList& fields, PatchRecord& record, QString* error);
    QByteArrayList toFields() const;

    friend bool operator==(const PatchRecord& a, const PatchRecord& b);
};
