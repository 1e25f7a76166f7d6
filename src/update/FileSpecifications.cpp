#include "FileSpecifications.h"

#include <QDir>

void FileSpecifications::clear()
{
    downloads.clear();
    replaces.clear();
    deletes.clear();
}

namespace {
// How the "/"-separated parts of a relative path look, without building them.
struct PathParts
{
    bool dotDot = false; // a part ".."
    bool real = false; // a part that is neither empty nor "."
    bool needsCleaning = false; // an empty part, a part "." or "..", or a "/" at either end
};

PathParts partsOf(const QString& path)
{
    PathParts parts;
    const QChar* data = path.constData();
    const qsizetype size = path.size();
    qsizetype begin = 0;
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && data[i] != QLatin1Char('/'))
            continue;
        const qsizetype length = i - begin;
        const bool dot = length == 1 && data[begin] == QLatin1Char('.');
        const bool dotDot =
            length == 2 && data[begin] == QLatin1Char('.') && data[begin + 1] == QLatin1Char('.');
        parts.dotDot = parts.dotDot || dotDot;
        parts.real = parts.real || (length > 0 && !dot && !dotDot);
        parts.needsCleaning = parts.needsCleaning || length == 0 || dot || dotDot;
        begin = i + 1;
    }
    return parts;
}
} // namespace

bool FileSpecifications::isContainedRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    // The file system ends a name at the first NUL: the rest of the path would be ignored and the
    // entry would work on the shorter name, whatever that names.
    if (path.contains(QChar(0)))
        return false;
    // Any ".." is refused, even one that would climb back down: a release has no use for it.
    // What is left to rule out is a path that reduces to the directory itself (".", "./.").
    const PathParts parts = partsOf(path);
    return !parts.dotDot && parts.real;
}

QString FileSpecifications::cleanRelativePath(const QString& path)
{
    // Nearly every path of a product ini is clean already; QDir::cleanPath() costs an allocation
    // and a scan of its own for each of tens of thousands.
    return partsOf(path).needsCleaning ? QDir::cleanPath(path) : path;
}
