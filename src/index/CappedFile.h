#pragma once

#include <QByteArray>
#include <QString>

/// Reads a whole small file that the updater fetched or an earlier run left (an ini, an index, a
/// signature file), refusing one larger than a cap before it is read whole: a file that grew on
/// disk since its transfer capped it must not be taken into memory unbounded.
class CappedFile
{
public:
    /// At most `limit` bytes of `path` into `bytes`; false, with one sentence in *reason, for a
    /// missing or unreadable file or one larger than `limit`.
    static bool read(const QString& path, qint64 limit, QByteArray& bytes, QString* reason);
};
