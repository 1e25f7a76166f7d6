#pragma once

#include <QString>
#include <QtGlobal>

/// One state of one file: which file it is (device and inode) and when its content or metadata
/// last changed, with its size. Two equal stamps of a path mean nothing was written to, replaced
/// or renamed over it in between (a file written in place since has a later change time).
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 changeNs = 0;

    /// The stamp of an open file; invalid when fstat() fails.
    static FileStamp ofHandle(int fd);
    /// The stamp of the regular file at `path`, not following a link; invalid for anything else.
    static FileStamp ofPath(const QString& path);

    bool isValid() const { return size >= 0; }
    bool operator==(const FileStamp& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && changeNs == other.changeNs;
    }
};
