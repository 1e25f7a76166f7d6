#pragma once

#include "Md5Sha256Hash.h"

#include <QCryptographicHash>

#include <vector>

// Adds a stretch of an open file to a hash, read with pread() through the caller's buffer, so
// that several readers can share one descriptor's file without moving its offset.
class RangeHasher
{
public:
    // Adds the `length` bytes at `offset` of the file open at `fd`; false when they could not all
    // be read (a read error, or the file ends before them). `buffer` must not be empty.
    static bool add(QCryptographicHash& hash, int fd, qint64 offset, qint64 length,
                    std::vector<char>& buffer);
    // The same into both digests of `hash`, in one pass.
    static bool add(Md5Sha256Hash& hash, int fd, qint64 offset, qint64 length, std::vector<char>& buffer);
};
