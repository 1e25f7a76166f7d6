#include "FileDigestFollower.h"

#include "Md5Sha256Hash.h"
#include "RangeHasher.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {
constexpr qint64 readChunk = 1024 * 1024;
// Wakes the hashing thread only when this much more has been written: one wake-up per write of a
// large file would cost the writer more than the hashing saves it.
constexpr qint64 wakeStep = 4 * 1024 * 1024;

// The followers' own threads: each holds a thread for as long as its file is written, which must
// not keep the short jobs of the global pool waiting.
QThreadPool& followerThreads()
{
    struct FollowerThreads : QThreadPool
    {
        FollowerThreads() { setMaxThreadCount(64); }
    };
    static FollowerThreads pool;
    return pool;
}
} // namespace

struct FileDigestFollower::State
{
    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    std::mutex mutex;
    std::condition_variable more;
    qint64 written = 0;
    qint64 size = -1; // set by finish()
    bool stopped = false;
    int fd = -1;
};

FileDigestFollower::FileDigestFollower(int fd, QObject* parent, bool withSha256)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    // A descriptor of its own, for reading: the writer's is write-only.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    m_state->fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (m_state->fd < 0)
        m_state->fd = ::open(path, O_RDONLY | O_CLOEXEC);

    const std::shared_ptr<State> state = m_state;
    const QPointer<FileDigestFollower> self(this);
    followerThreads().start([state, self, withSha256] {
        Md5Sha256Hash hash(withSha256);
        std::vector<char> buffer(static_cast<size_t>(readChunk));
        qint64 hashed = 0;
        bool ok = state->fd >= 0;
        for (;;) {
            qint64 available = 0;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->more.wait(lock, [&] {
                    return state->stopped || state->written > hashed
                        || (state->size >= 0 && state->size <= hashed);
                });
                if (state->stopped)
                    break;
                available = state->written - hashed;
                if (available <= 0 && state->size >= 0)
                    break; // complete
            }
            ok = ok && RangeHasher::add(hash, state->fd, hashed, available, buffer);
            if (ok)
                hashed += available;
            if (!ok) {
                // The rest is not hashed; the result is empty. Wait to be told the end or to stop.
                std::unique_lock<std::mutex> lock(state->mutex);
                state->more.wait(lock, [&] { return state->stopped || state->size >= 0; });
                break;
            }
        }
        const QByteArray hex = ok ? hash.md5().toHex() : QByteArray();
        const QByteArray sha256 = ok ? hash.sha256() : QByteArray();
        // Posted under the lock: the owner's destructor takes it too, so the object is alive here,
        // and an event posted before it is destroyed is dropped with it.
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopped)
            return;
        FileDigestFollower* target = self.data();
        QMetaObject::invokeMethod(
            target,
            [target, hex, sha256, complete = ok && hashed == state->size] {
                Q_EMIT target->digestReady(complete ? hex : QByteArray(), complete ? sha256 : QByteArray());
            },
            Qt::QueuedConnection);
    });
}

FileDigestFollower::~FileDigestFollower()
{
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopped = true;
    }
    m_state->more.notify_all();
    // The thread may still be reading: the descriptor closes with the last owner of the state.
}

void FileDigestFollower::written(qint64 bytes)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        wake = bytes - m_state->written >= wakeStep || m_state->written == 0;
        if (wake)
            m_state->written = bytes;
    }
    if (wake)
        m_state->more.notify_one();
}

void FileDigestFollower::finish(qint64 size)
{
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->written = size;
        m_state->size = size;
    }
    m_state->more.notify_one();
}
