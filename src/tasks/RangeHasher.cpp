/*
 * Both overloads share one template that reads the stretch with pread() in buffer-sized pieces,
 * hashing each as it arrives.
 */
#include "RangeHasher.h"

#include <cerrno>
#include <unistd.h>

namespace {
template<typename Hash>
bool addRange(Hash& hash, int fd, qint64 offset, qint64 length, std::vector<char>& buffer)
{
    const qint64 chunk = qint64(buffer.size());
    for (qint64 done = 0; done < length;) {
        const ssize_t got = ::pread(fd, buffer.data(), size_t(qMin(chunk, length - done)), offset + done);
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR)
            continue;
        // A read error, or 0 bytes at the end of the file, ends with false; pieces already added
        // stay hashed.
        if (got <= 0)
            return false;
        hash.addData(QByteArrayView(buffer.data(), got));
        done += got;
    }
    return true;
}
} // namespace

bool RangeHasher::add(QCryptographicHash& hash, int fd, qint64 offset, qint64 length,
                      std::vector<char>& buffer)
{
    return addRange(hash, fd, offset, length, buffer);
}

bool RangeHasher::add(Md5Sha256Hash& hash, int fd, qint64 offset, qint64 length, std::vector<char>& buffer)
{
    return addRange(hash, fd, offset, length, buffer);
}
