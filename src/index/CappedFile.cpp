/*
 * Reads a whole file into memory only when it is no larger than the given cap, and returns a
 * one-sentence reason on any failure.
 */
#include "CappedFile.h"

#include <QFile>
#include <QFileInfo>

bool CappedFile::read(const QString& path, qint64 limit, QByteArray& bytes, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString());
        return false;
    }
    // Asking for one byte past the cap tells the cases apart without reading more: with limit
    // 1024, a 1024-byte file passes and a 1025-byte file is refused.
    bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        *reason = QStringLiteral("%1 is larger than %2 bytes").arg(QFileInfo(path).fileName()).arg(limit);
        return false;
    }
    // A read that stopped short of the end also fails, so `bytes` always holds the whole file on
    // success.
    if (file.error() != QFileDevice::NoError || !file.atEnd()) {
        *reason = QStringLiteral("cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString());
        return false;
    }
    return true;
}
