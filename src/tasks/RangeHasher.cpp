#include "RangeHasher.h"

#include <cerrno>
#include <unistd.h>

bool RangeHasher::add(QCryptographicHash& hash, int fd, qint64 offset, qint64 length,
                      std::vector<char>& buffer)
{
    const qint64 chunk = qint64(buffer.size());
    for (qint64 done = 0; done < length;) {
        const ssize_t got = ::pread(fd, buffer.data(), size_t(qMin(chunk, length - done)), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        hash.addData(QByteArrayView(buffer.data(), got));
        done += got;
    }
    return true;
}
