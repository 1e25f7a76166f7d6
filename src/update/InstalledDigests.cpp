#include "InstalledDigests.h"

#include "FileHash.h"
#include "Md5Sha256Hash.h"
#include "RangeHasher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include <vector>

InstalledDigests::InstalledDigests(const QString& appRoot, const QString& skipDir)
    : m_appRoot(QDir::cleanPath(appRoot))
    , m_skipDir(skipDir.isEmpty() ? QString() : QDir::cleanPath(QDir(appRoot).absoluteFilePath(skipDir)))
{
}

InstalledDigests::~InstalledDigests()
{
    stop();
}

void InstalledDigests::start()
{
    if (!m_thread.joinable() && !m_stop)
        m_thread = std::thread([this] { walk(); });
}

void InstalledDigests::stop()
{
    m_stop = true;
    if (!m_thread.joinable())
        return;
    m_thread.join();
    std::sort(m_digests.begin(), m_digests.end(), [](const Digest& a, const Digest& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    });
}

QByteArray InstalledDigests::digestOf(const struct stat& seen) const
{
    const auto found =
        std::lower_bound(m_digests.cbegin(), m_digests.cend(), std::tie(seen.st_dev, seen.st_ino),
                         [](const Digest& digest, const auto& identity) {
                             return std::tie(digest.device, digest.inode) < identity;
                         });
    if (found == m_digests.cend() || found->device != seen.st_dev || found->inode != seen.st_ino)
        return QByteArray();
    const Digest& digest = *found;
    if (digest.size != seen.st_size || !sameTime(digest.modified, seen.st_mtim)
        || !sameTime(digest.changed, seen.st_ctim))
        return QByteArray();
    return QByteArray(digest.md5.data(), int(digest.md5.size()));
}

bool InstalledDigests::digest(const QByteArray& path, const struct stat& seen, bool withSha256,
                              QByteArray& md5, QByteArray& sha256, struct stat* after)
{
    // Comparing a file is no use of it: without O_NOATIME, the first look after the files were
    // copied writes a new access time into every inode. Only the files' owner may ask for that.
    // O_NONBLOCK: a FIFO put in a regular file's place meanwhile must not wait for a writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.constData(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.constData(), flags);
    if (fd < 0)
        return false;
    // What was opened must still be what was looked at: a regular file of that size.
    struct stat opened;
    bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == seen.st_ino
        && opened.st_dev == seen.st_dev && opened.st_size == seen.st_size;
    thread_local std::vector<char> buffer = std::vector<char>(size_t(kFileHashChunkSize));
    Md5Sha256Hash hash(withSha256);
    // A read error, or the file ended early (it shrank since it was looked at).
    ok = ok && RangeHasher::add(hash, fd, 0, qint64(seen.st_size), buffer);
    if (ok && after)
        ok = ::fstat(fd, after) == 0;
    ::close(fd);
    if (!ok)
        return false;
    md5 = hash.md5();
    sha256 = withSha256 ? hash.sha256() : QByteArray();
    return true;
}

void InstalledDigests::walk()
{
    const QString skipPrefix = m_skipDir + QLatin1Char('/');
    QDirIterator files(m_appRoot, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    qint64 bytes = 0;
    while (!m_stop && files.hasNext() && m_digests.size() < size_t(kMaxFiles) && bytes < kMaxBytes) {
        const QString path = files.next();
        if (!m_skipDir.isEmpty() && (path == m_skipDir || path.startsWith(skipPrefix)))
            continue;
        const QByteArray native = QFile::encodeName(path);
        // Read before the file is looked at: any write from then on gets a later time stamp
        // (the kernel stamps files from this clock).
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        struct stat before;
        if (::lstat(native.constData(), &before) != 0 || !S_ISREG(before.st_mode)
            || before.st_size > kMaxFileBytes || !settled(before, now))
            continue;
        QByteArray md5;
        QByteArray unused;
        struct stat after;
        if (!digest(native, before, false, md5, unused, &after) || !sameIdentity(before, after))
            continue;
        bytes += before.st_size;
        Digest taken {before.st_dev, before.st_ino, before.st_size, before.st_mtim, before.st_ctim, {}};
        if (md5.size() != int(taken.md5.size()))
            continue;
        memcpy(taken.md5.data(), md5.constData(), taken.md5.size());
        m_digests.push_back(taken);
    }
    m_walkDone = !m_stop;
}

bool InstalledDigests::sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool InstalledDigests::settled(const struct stat& st, const struct timespec& now)
{
    const auto before = [&now](const struct timespec& stamp) {
        const time_t limit = now.tv_sec - kSettledSeconds;
        return stamp.tv_sec < limit || (stamp.tv_sec == limit && stamp.tv_nsec < now.tv_nsec);
    };
    return before(st.st_mtim) && before(st.st_ctim);
}

bool InstalledDigests::sameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}
