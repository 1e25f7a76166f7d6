/*
 * Makes and applies zstd patch-from patches. create() compresses the target in memory with the
 * base as a prefix; apply() maps base and patch read-only, checks the frame's declared size and
 * extent, reserves and maps the output, decodes into it, hashes it from the mapping and removes it
 * on every failure after it was created.
 */
#include "ZstdPatch.h"

#include "Md5Sha256Hash.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

namespace {
// The smallest window log that covers `bytes` (at least zstd's minimum).
int windowLogFor(qint64 bytes)
{
    // Example: 1000 bytes gives 10, 1025 gives 11, 2^27 + 1 gives 28; never above 31.
    int log = 10; // zstd's smallest window
    while (log < 31 && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

QString systemError(const QString& what)
{
    // Reads errno, so it must be called before anything else can change errno.
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// A read-only mapping of a whole regular file of an expected size, closed with the object.
class MappedInput
{
public:
    // Also runs after a failed open(): a descriptor already open is closed, and nothing is
    // unmapped that was not mapped.
    ~MappedInput()
    {
        if (m_data && m_size > 0)
            ::munmap(m_data, size_t(m_size));
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const QString& path, qint64 expectedSize, const QString& role, QString* error)
    {
        // O_NONBLOCK keeps opening a FIFO from waiting for a writer; fstat() then refuses it.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            *error = systemError(QStringLiteral("cannot open the %1 %2").arg(role, path));
            return false;
        }
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = QStringLiteral("the %1 %2 is not a regular file").arg(role, path);
            return false;
        }
        if (st.st_size != expectedSize) {
            *error = QStringLiteral("the %1 %2 has %3 bytes, not %4")
                         .arg(role, path)
                         .arg(st.st_size)
                         .arg(expectedSize);
            return false;
        }
        m_size = expectedSize;
        // A zero-length mapping is not possible, so an empty file keeps data() null.
        if (m_size == 0)
            return true;
        void* data = ::mmap(nullptr, size_t(m_size), PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (data == MAP_FAILED) {
            *error = systemError(QStringLiteral("cannot map the %1 %2").arg(role, path));
            return false;
        }
        m_data = data;
        ::madvise(m_data, size_t(m_size), MADV_SEQUENTIAL);
        return true;
    }

    const void* data() const { return m_data; }
    qint64 size() const { return m_size; }

private:
    int m_fd = -1;
    void* m_data = nullptr;
    qint64 m_size = 0;
};

// Reserves the blocks of a file of `size` bytes, so that writing through a mapping of it cannot
// meet a full disk (which a mapping reports with SIGBUS, not an error).
bool reserve(int fd, qint64 size)
{
    // posix_fallocate() returns its error instead of setting errno, hence the copy into errno
    // below for systemError().
    const int rc = ::posix_fallocate(fd, 0, size);
    if (rc == 0)
        return true;
    // Only a file system without support falls back; other errors, such as a full disk, fail here.
    if (rc != EOPNOTSUPP && rc != EINVAL) {
        errno = rc;
        return false;
    }
    // A file system without fallocate: zeros written the plain way are allocated blocks too.
    static const char zeros[64 * 1024] = {};
    for (qint64 done = 0; done < size;) {
        // Writes up to 64 KiB per call at offset `done`; a short write just moves on by what was
        // written.
        const ssize_t n = ::pwrite(fd, zeros, size_t(std::min<qint64>(size - done, sizeof zeros)), done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
} // namespace

bool ZstdPatch::create(QByteArrayView base, QByteArrayView target, int level, QByteArray& patch,
                       QString* error)
{
    if (base.size() > kMaxFileBytes || target.size() > kMaxFileBytes) {
        *error = QStringLiteral("a file over %1 bytes gets no patch").arg(kMaxFileBytes);
        return false;
    }
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    // Matches reach back over the whole base from anywhere in the new file.
    const int windowLog = windowLogFor(qint64(base.size()) + qint64(target.size()) + 1);
    // Each step runs only if the ones before succeeded; the first error stays in rc for the check
    // below.
    size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setPledgedSrcSize(cctx, quint64(target.size()));
    // An empty base takes no prefix; the patch is then plain compression of the target.
    if (!ZSTD_isError(rc) && !base.isEmpty())
        rc = ZSTD_CCtx_refPrefix(cctx, base.data(), size_t(base.size()));
    QByteArray out;
    if (!ZSTD_isError(rc)) {
        // Sized for the worst case so one compress2() call always has room.
        out.resize(qsizetype(ZSTD_compressBound(size_t(target.size()))));
        rc = ZSTD_compress2(cctx, out.data(), size_t(out.size()), target.data(), size_t(target.size()));
    }
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(rc)) {
        *error = QStringLiteral("zstd: %1").arg(QString::fromLatin1(ZSTD_getErrorName(rc)));
        return false;
    }
    // Trimmed to the bytes compress2() reported.
    out.resize(qsizetype(rc));
    patch = std::move(out);
    return true;
}

bool ZstdPatch::apply(const QString& basePath, qint64 baseSize, const QString& patchPath,
                      const QString& outPath, qint64 targetSize, bool withSha256, Result& result,
                      QString* error)
{
    // Negative sizes are refused along with oversized ones.
    if (baseSize < 0 || targetSize < 0 || baseSize > kMaxFileBytes || targetSize > kMaxFileBytes) {
        *error = QStringLiteral("a file over %1 bytes is not patched").arg(kMaxFileBytes);
        return false;
    }
    MappedInput base;
    if (!base.open(basePath, baseSize, QStringLiteral("base"), error))
        return false;
    QFile patchFile(patchPath);
    const qint64 patchSize = patchFile.size();
    MappedInput patch;
    if (!patch.open(patchPath, patchSize, QStringLiteral("patch"), error))
        return false;

    // The frame must say, before anything is decoded, that it makes exactly the release's file,
    // and be the whole patch: nothing hides behind it.
    const unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), size_t(patch.size()));
    // An empty patch is refused here as well.
    if (declared == ZSTD_CONTENTSIZE_ERROR || patch.size() == 0) {
        *error = QStringLiteral("%1 is not a zstd frame").arg(patchPath);
        return false;
    }
    // Refusing an unknown or different size before decoding bounds the output to `targetSize`.
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != quint64(targetSize)) {
        *error = QStringLiteral("the patch makes %1 bytes, the release's file has %2")
                     .arg(declared == ZSTD_CONTENTSIZE_UNKNOWN ? QStringLiteral("an unknown number of")
                                                               : QString::number(declared))
                     .arg(targetSize);
        return false;
    }
    const size_t frameSize = ZSTD_findFrameCompressedSize(patch.data(), size_t(patch.size()));
    // Trailing bytes or a second frame make the sizes differ.
    if (ZSTD_isError(frameSize) || qint64(frameSize) != patch.size()) {
        *error = QStringLiteral("%1 is not exactly one zstd frame").arg(patchPath);
        return false;
    }

    const QByteArray outName = QFile::encodeName(outPath);
    // O_NOFOLLOW makes a symlink at `outPath` fail the open; O_TRUNC empties an earlier output.
    const int out =
        ::open(outName.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (out < 0) {
        *error = systemError(QStringLiteral("cannot create %1").arg(outPath));
        return false;
    }
    // Every failure from here on closes and deletes the output.
    auto fail = [&](const QString& why) {
        ::close(out);
        ::unlink(outName.constData());
        *error = why;
        return false;
    };
    void* outData = nullptr;
    // An empty target gets no reservation and no mapping; the file stays empty.
    if (targetSize > 0) {
        if (!reserve(out, targetSize))
            return fail(systemError(QStringLiteral("cannot write %1").arg(outPath)));
        // MAP_SHARED, so the decoded bytes reach the file.
        outData = ::mmap(nullptr, size_t(targetSize), PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        if (outData == MAP_FAILED)
            return fail(systemError(QStringLiteral("cannot map %1").arg(outPath)));
    }
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // 2 × 64 MiB + 1 gives log 28, the largest window create() can use.
    size_t rc = dctx ? ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLogFor(2 * kMaxFileBytes + 1))
                     : size_t(-1);
    if (dctx && !ZSTD_isError(rc) && base.size() > 0)
        rc = ZSTD_DCtx_refPrefix(dctx, base.data(), size_t(base.size()));
    // A non-null destination for a zero-byte decode, when there is no mapping.
    char empty = 0;
    if (dctx && !ZSTD_isError(rc))
        rc = ZSTD_decompressDCtx(dctx, outData ? outData : &empty, size_t(targetSize), patch.data(),
                                 size_t(patch.size()));
    if (dctx)
        ZSTD_freeDCtx(dctx);
    // Exactly `targetSize` bytes must come out; a missing context never counts as decoded.
    const bool decoded = dctx && !ZSTD_isError(rc) && qint64(rc) == targetSize;
    if (decoded) {
        // Hashed in 1 MiB slices: 2.5 MiB goes as 1, 1 and 0.5 MiB.
        Md5Sha256Hash hash(withSha256);
        const char* bytes = static_cast<const char*>(outData);
        for (qint64 done = 0; done < targetSize;) {
            const qint64 n = std::min<qint64>(targetSize - done, 1 << 20);
            hash.addData(QByteArrayView(bytes + done, n));
            done += n;
        }
        result.md5Hex = hash.md5().toHex();
        result.sha256 = withSha256 ? hash.sha256() : QByteArray();
    }
    // A failed munmap matters only after a good decode; otherwise the decode error below is
    // reported.
    if (outData && ::munmap(outData, size_t(targetSize)) != 0 && decoded)
        return fail(systemError(QStringLiteral("cannot write %1").arg(outPath)));
    if (!decoded)
        return fail(!dctx ? QStringLiteral("out of memory")
                          : QStringLiteral("the patch does not apply: %1")
                                .arg(ZSTD_isError(rc) ? QString::fromLatin1(ZSTD_getErrorName(rc))
                                                      : QStringLiteral("it made %1 bytes").arg(rc)));
    // `fail` is not used here since the descriptor is already closed.
    if (::close(out) != 0) {
        ::unlink(outName.constData());
        *error = systemError(QStringLiteral("cannot write %1").arg(outPath));
        return false;
    }
    return true;
}
