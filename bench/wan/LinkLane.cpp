/*
 * Carries one direction of a connection across the emulated link, keeping three byte counts: read
 * but not yet sent (waiting), handed to the LinkDirection (in flight), and delivered but not yet
 * written (arrived). readSource() fills the waiting blocks up to readCap, the direction takes them
 * through canSend() and takeBlock(), and deliver() returns them after the delay for writeSink() to
 * write to the sink socket. The sum of in-flight and arrived bytes is limited by the window. An
 * end of input travels as an empty block; once it arrives and everything before it is written, the
 * sink's write side is shut down and the finished callback runs. An error runs the failed callback
 * instead.
 */
#include "LinkLane.h"

#include "LinkDirection.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The most the transmitter takes from one lane at a time: small enough that lanes interleave
// finely (16 KiB is 1.3 ms at 100 Mbit/s), large enough that a read or write per block costs little.
constexpr qint64 blockBytes = 16 * 1024;
} // namespace

LinkLane::LinkLane(int sourceFd, int sinkFd, LinkDirection* direction, qint64 readCap, qint64 window,
                   QObject* parent)
    : QObject(parent)
    , m_sourceFd(sourceFd)
    , m_sinkFd(sinkFd)
    , m_direction(direction)
    , m_readCap(readCap)
    , m_window(window)
    , m_readNotifier(new QSocketNotifier(sourceFd, QSocketNotifier::Read, this))
    , m_writeNotifier(new QSocketNotifier(sinkFd, QSocketNotifier::Write, this))
{
    // Both notifiers start disabled: reading begins only with start(), and writing is enabled only
    // while arrived bytes wait.
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LinkLane::readSource);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LinkLane::writeSink);
}

LinkLane::~LinkLane()
{
    // The direction drops this lane's turn and marks its in-flight blocks unowned, so no pointer
    // to a deleted lane is used later.
    m_direction->forget(this);
}

void LinkLane::setCallbacks(std::function<void()> finished, std::function<void()> failed)
{
    m_finished = std::move(finished);
    m_failed = std::move(failed);
}

void LinkLane::start()
{
    m_readNotifier->setEnabled(true);
}

bool LinkLane::canSend(qint64 now) const
{
    // The window is checked before a block is added, so a lane can go over it by at most one
    // block: with a 4 MiB window and 4 MiB minus 1 byte outstanding, a 16 KiB block is still
    // taken.
    return !m_waiting.empty() && now >= m_notBeforeNs && m_inFlightBytes + m_arrivedBytes < m_window;
}

QByteArray LinkLane::takeBlock()
{
    // Requires a waiting block, which the caller has just confirmed with canSend(). Taking one may
    // bring the lane under readCap again, so reading resumes.
    QByteArray block = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_waitingBytes -= block.size();
    m_inFlightBytes += block.size();
    resumeReading();
    return block;
}

void LinkLane::deliver(const QByteArray& block)
{
    // The empty block marks the end and carries no bytes, so the counters are left alone. The
    // direction keeps blocks in order, so every data block of this lane has already been
    // delivered.
    if (block.isEmpty()) {
        m_endArrived = true;
        checkFinished();
        return;
    }
    m_inFlightBytes -= block.size();
    m_arrived.push_back(block);
    m_arrivedBytes += block.size();
    // The data is written at once; whatever the socket will not take now waits for the write
    // notifier.
    writeSink();
}

void LinkLane::readSource()
{
    // Read until the socket is empty or this lane holds its share; the sender's socket buffer
    // keeps the rest, and the sender is held back by its own flow control, as on a real link.
    bool gotAny = false;
    // The cap is checked before each recv, so a lane can overshoot by one block: with 250 KiB
    // waiting under a 256 KiB cap, one more 16 KiB read brings it to 266 KiB.
    while (m_waitingBytes < m_readCap) {
        QByteArray block(int(blockBytes), Qt::Uninitialized);
        const ssize_t got = ::recv(m_sourceFd, block.data(), size_t(block.size()), 0);
        if (got > 0) {
            block.truncate(int(got));
            m_waitingBytes += got;
            m_waiting.push_back(std::move(block));
            gotAny = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0) {
            fail();
            return;
        }
        // The end crosses the link like the bytes before it: an empty block, after them.
        m_sourceEnded = true;
        m_readNotifier->setEnabled(false);
        m_waiting.emplace_back();
        gotAny = true;
        break;
    }
    // Reading pauses at the cap; takeBlock() turns it back on.
    if (!m_sourceEnded && m_waitingBytes >= m_readCap)
        m_readNotifier->setEnabled(false);
    // Only new data asks for a turn; wake() ignores a lane that already has one.
    if (gotAny)
        m_direction->wake(this);
    checkFinished();
}

void LinkLane::resumeReading()
{
    if (!m_sourceEnded && !m_done && m_waitingBytes < m_readCap)
        m_readNotifier->setEnabled(true);
}

void LinkLane::writeSink()
{
    // Recorded before writing: a lane whose window was full left the turn queue, so it must be
    // woken once room appears, and only then.
    const bool windowWasFull = m_inFlightBytes + m_arrivedBytes >= m_window;
    while (!m_arrived.empty()) {
        const QByteArray& front = m_arrived.front();
        const ssize_t wrote = ::send(m_sinkFd, front.constData() + m_writtenOfFront,
                                     size_t(front.size() - m_writtenOfFront), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (wrote < 0) {
            fail();
            return;
        }
        m_writtenOfFront += wrote;
        m_arrivedBytes -= wrote;
        // m_writtenOfFront keeps the offset into the front block across partial writes, so the
        // next send resumes from that offset.
        if (m_writtenOfFront == front.size()) {
            m_arrived.pop_front();
            m_writtenOfFront = 0;
        }
    }
    m_writeNotifier->setEnabled(!m_arrived.empty());
    if (windowWasFull && m_inFlightBytes + m_arrivedBytes < m_window && !m_waiting.empty())
        m_direction->wake(this);
    checkFinished();
}

void LinkLane::checkFinished()
{
    if (m_done || !m_endArrived || !m_arrived.empty())
        return;
    m_done = true;
    ::shutdown(m_sinkFd, SHUT_WR);
    if (m_finished)
        m_finished();
}

void LinkLane::fail()
{
    // m_done stops resumeReading() and checkFinished() from acting on this lane again.
    m_done = true;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    if (m_failed)
        m_failed();
}
