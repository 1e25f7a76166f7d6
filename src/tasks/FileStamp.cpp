/*
 * Fills a stamp from fstat() of a descriptor or lstat() of a path through one conversion; a failed
 * call, or anything but a regular file, gives the default invalid stamp.
 */
#include "FileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace {
FileStamp fromStat(const struct stat& st)
{
    FileStamp stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    // Seconds and nanoseconds as one count: 3 s and 7 ns give 3000000007.
    stamp.changeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + qint64(st.st_ctim.tv_nsec);
    return stamp;
}
} // namespace

FileStamp FileStamp::ofHandle(int fd)
{
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fromStat(st) : FileStamp();
}

FileStamp FileStamp::ofPath(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) ? fromStat(st)
                                                                                         : FileStamp();
}
