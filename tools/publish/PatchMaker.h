#pragma once

#include "PatchRecord.h"

#include <QList>
#include <QString>

class EarlierRelease;

/// Makes the patches of a new release against earlier ones, in the staging folder of its version
/// directory: for every file of the release whose installed content differs from an earlier
/// release's file at the same installed path, the zstd patch-from of the unpacked files
/// (ZstdPatch), kept when it costs less than kMaxShare of what the file costs today (its stored
/// size: the .gz of a packed entry). Patches are named after the contents they join,
/// patches/<baseMd5>-<targetMd5>.zst, so two earlier releases with the same base share one.
///
/// One file is in memory at a time (with its base); files over ZstdPatch::kMaxFileBytes get no
/// patch and a note on stderr.
///
/// Every pair is first patched at kFastLevel, which takes a second or less even for the largest
/// files, and only a fast patch that shows the base helps (under kTryBestShare of the stored size)
/// is made again at ZstdPatch::kDefaultLevel, which can take a minute for a large file: a file
/// that does not patch at all (new random-looking data, a recompressed archive) costs seconds, not
/// minutes, to turn down.
class PatchMaker
{
public:
    /// A patch is kept when it is smaller than this share of the file's stored size.
    static constexpr double kMaxShare = 0.8;
    /// Long matching at a low level finds moved blocks but few short matches: on our own builds
    /// (debug information, whose addresses all shift) it comes to 75 to 85% of the stored size where
    /// level 19 comes to 37 to 45%, while a file the base does not help comes to 93% and more. So the
    /// fast patch decides against the best one only above this share.
    static constexpr double kTryBestShare = 0.9;
    /// A fast patch this small is kept as it is: the best one could save no more than this share of
    /// the file, and would index the whole base again to do it.
    static constexpr double kGoodEnoughShare = 0.01;
    static constexpr int kFastLevel = 3;
    static inline const QString kFolder = QStringLiteral("patches");

    struct Target
    {
        QString installedPath;
        QString sourcePath; ///< the new content, as installed
        qint64 storedSize = 0; ///< what fetching the whole file costs
    };

    struct Summary
    {
        int patches = 0; ///< files written
        qint64 patchBytes = 0;
        int changedFiles = 0; ///< files with at least one patch
        qint64 changedFilesBytes = 0; ///< their stored sizes
        int notSmaller = 0; ///< patches not kept: not smaller than kMaxShare of the file
        int tooLarge = 0; ///< pairs over ZstdPatch::kMaxFileBytes
    };

    /// `earlier` are the releases to patch against, newest first. Writes the patches below
    /// `versionDir` and returns their records; false, with the reason in *error, when a file
    /// cannot be read or written. An earlier file that is missing or differs from its product ini
    /// serves no patch, with a note on stderr.
    static bool make(const QString& versionDir, const QList<Target>& targets,
                     const QList<const EarlierRelease*>& earlier, QList<PatchRecord>& records,
                     Summary& summary, QString* error);
};
