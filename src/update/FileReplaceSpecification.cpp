#include "FileReplaceSpecification.h"

#include "Configuration.h"
#include "FileSpecifications.h"

#include <QFileInfo>

bool FileReplaceSpecification::hasUnzip() const
{
    return !unzipFileName.isEmpty();
}

QString FileReplaceSpecification::pureDestFilePath() const
{
    return hasUnzip() ? unzipFileName : fileName;
}

QString FileReplaceSpecification::destFileName(const QString& prefix) const
{
    const QString path = pureDestFilePath();
    if (prefix.isEmpty())
        return path;
    // A clean relative path splits at its last "/" exactly as QFileInfo splits it, without the
    // file-info object that costs more than the rest of planning a small file.
    if (FileSpecifications::cleanRelativePath(path) == path && !path.isEmpty()) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return prefix + path;
        return path.left(slash + 1) + prefix + path.mid(slash + 1);
    }
    const QFileInfo info(path);
    const QString renamed = prefix + info.fileName();
    const QString dir = info.path();
    return dir == QLatin1String(".") ? renamed : dir + QLatin1Char('/') + renamed;
}

QString FileReplaceSpecification::oldDestFileName() const
{
    return destFileName(Configuration::getSpecialFileRenamePrefix());
}
