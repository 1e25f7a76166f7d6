#include "FileHash.h"

#include <QFile>

#include <memory>

namespace {
template<typename Hash> FileReadStatus hashInto(const QString& path, Hash& hash)
{
    QFile file(path);
    // Unbuffered: QFile's own buffer would only add a copy of every byte.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return FileReadStatus::OpenFailed;

    const qint64 size = file.size();
    // No larger than the file and not zero-filled: a check of many small files would otherwise
    // spend most of its time clearing a 64 KiB buffer per file.
    const qint64 bufferSize = qBound<qint64>(1, size, kFileHashChunkSize);
    const std::unique_ptr<char[]> buffer(new char[size_t(bufferSize)]);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = file.read(buffer.get(), qMin(bufferSize, size - done));
        // A read error, or the file ended early (it shrank, or it reports more than it holds).
        if (got <= 0)
            return FileReadStatus::ReadFailed;
        hash.addData(QByteArrayView(buffer.get(), got));
        done += got;
    }
    return FileReadStatus::Ok;
}
} // namespace

FileReadStatus fileHash(const QString& path, QCryptographicHash::Algorithm algorithm, QByteArray& digest)
{
    QCryptographicHash hash(algorithm);
    const FileReadStatus status = hashInto(path, hash);
    if (status == FileReadStatus::Ok)
        digest = hash.result();
    return status;
}

FileReadStatus fileHash(const QString& path, Md5Sha256Hash& hash)
{
    return hashInto(path, hash);
}
