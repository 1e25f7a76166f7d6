#include "FileCopyFunc.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& destPath)
    : SlowFileOpFunc(sourcePath, destPath)
{
}

bool FileCopyFunc::run()
{
    const LinkResult linked = link(sourcePath, destPath);
    if (linked != LinkResult::NotHere)
        return linked == LinkResult::Linked;
    // QFile::copy writes through a temporary file and renames it into place, so a failed copy
    // leaves nothing at destPath, and it refuses to replace an existing file.
    return QFile::copy(sourcePath, destPath);
}

FileCopyFunc::LinkResult FileCopyFunc::link(const QString& sourcePath, const QString& destPath)
{
    const QByteArray source = QFile::encodeName(sourcePath);
    const QByteArray dest = QFile::encodeName(destPath);
    struct stat before;
    // linkat() without AT_SYMLINK_FOLLOW would install a link itself; only a regular file is linked.
    if (::lstat(source.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return LinkResult::NotHere;
    if (::linkat(AT_FDCWD, source.constData(), AT_FDCWD, dest.constData(), 0) != 0)
        return errno == EEXIST ? LinkResult::Failed : LinkResult::NotHere;
    // The source may have been swapped between the look and the link: what now stands at destPath
    // must be the very file that was looked at.
    struct stat after;
    if (::lstat(dest.constData(), &after) == 0 && S_ISREG(after.st_mode) && after.st_dev == before.st_dev
        && after.st_ino == before.st_ino)
        return LinkResult::Linked;
    ::unlink(dest.constData());
    return LinkResult::NotHere;
}
