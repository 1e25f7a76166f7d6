#pragma once

#include <QString>

/// What a patch must yield: the product ini's entry for its installed path.
struct PatchTarget
{
    QString storedPath; ///< below the version directory, as the release index names it
    bool packed = false;
    QString md5Hex; ///< of the installed (unpacked) file
    qint64 size = 0; ///< of the installed file
};
