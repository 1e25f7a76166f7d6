#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// Patches in zstd's patch-from form: a zstd frame of the new file compressed with the old file
/// (the base) as a referenced prefix, long-distance matching on, and a window that covers the
/// base, so that whatever the new file shares with the old one, wherever it moved, costs a few
/// bytes. Patches are made over installed (unpacked) files: compressed bytes hide the similarity.
///
/// create() is the maker's side; apply() the updater's, for which every patch is hostile: the
/// output is written into a file of exactly the size the product ini gives, never more, and a
/// patch whose frame does not declare that size is refused before anything is decoded.
class ZstdPatch
{
public:
    /// Files (base or new) larger than this get no patch: the window covering them bounds the
    /// memory of making a patch (a multiple of the window at level 19), and applying one maps
    /// both files.
    static constexpr qint64 kMaxFileBytes = qint64(64) * 1024 * 1024;
    static constexpr int kDefaultLevel = 19;

    /// The patch that turns `base` into `target`; false, with the reason in *error, when a file is
    /// over kMaxFileBytes or libzstd fails.
    static bool create(QByteArrayView base, QByteArrayView target, int level, QByteArray& patch,
                       QString* error);

    /// What apply() measured of the file it wrote.
    struct Result
    {
        QByteArray md5Hex; ///< lower-case hex
        QByteArray sha256; ///< 32 bytes; empty unless asked for
    };

    /// Writes the file `patchPath` makes of the base `basePath` to `outPath` (created or
    /// truncated; removed again on failure). The base must be a regular file of `baseSize` bytes;
    /// the output must come to exactly `targetSize` bytes. Both inputs are mapped, not read into
    /// memory; the output is a mapping of `outPath`, whose blocks are reserved before a byte is
    /// decoded (a full disk fails cleanly instead of killing the process). The digests of the
    /// output are taken from the mapping. False, with one sentence in *error, when a file cannot be
    /// opened or made, the patch is not a single zstd frame of `targetSize` bytes, or decoding
    /// fails (a corrupt patch, another base: the frame's checksum).
    static bool apply(const QString& basePath, qint64 baseSize, const QString& patchPath,
                      const QString& outPath, qint64 targetSize, bool withSha256, Result& result,
                      QString* error);
};
