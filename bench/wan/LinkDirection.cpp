#include "LinkDirection.h"

#include "LinkLane.h"

#include <algorithm>
#include <ctime>

namespace {
// How far ahead of the clock the transmitter is booked. A timer fires a little late; booking
// this far ahead keeps the link busy across that lateness, so that the rate is the one asked
// for, while a block waits at most this long in a queue of the link's own.
constexpr qint64 bookAheadNs = 2'000'000;
} // namespace

LinkDirection::LinkDirection(double bytesPerSecond, qint64 delayNs, const QElapsedTimer& clock,
                             QObject* parent)
    : QObject(parent)
    , m_nsPerByte(1e9 / bytesPerSecond)
    , m_delayNs(delayNs)
    , m_clock(clock)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &LinkDirection::run);
}

void LinkDirection::wake(LinkLane* lane)
{
    if (lane->hasTurn())
        return;
    lane->setHasTurn(true);
    m_turns.push_back(lane);
    // Sent at once when the transmitter is free, as a packet meets an idle link. A lane woken
    // while blocks are handed out (a write made room in its window) gets its turn in the same run.
    if (!m_running)
        run();
}

void LinkDirection::forget(LinkLane* lane)
{
    m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), lane), m_turns.end());
    for (Block& block : m_inFlight) {
        if (block.lane == lane)
            block.lane = nullptr;
    }
    lane->setHasTurn(false);
}

void LinkDirection::run()
{
    m_running = true;
    for (;;) {
        const qint64 now = m_clock.nsecsElapsed();
        deliverDue(now);
        transmit(now);
        // Qt's timers count whole milliseconds: a block due within the next one is waited for
        // here, so that a round trip costs what was asked and not up to a millisecond more per
        // direction. The loop stands still at most that long.
        const qint64 due = m_inFlight.empty() ? -1 : m_inFlight.front().arrivalNs;
        if (due > now && due - now < 1'000'000) {
            const timespec pause {0, long(due - now)};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        arm(now);
        break;
    }
    m_running = false;
}

void LinkDirection::transmit(qint64 now)
{
    // Round robin: each lane that may send sends one block and goes to the back of the queue. A
    // lane that may not (nothing left, its window full, its handshake not yet done) leaves the
    // queue; it wakes itself again when that changes.
    // Every pass either books the transmitter or takes a lane out of the queue, so it ends.
    while (!m_turns.empty() && m_freeAtNs < now + bookAheadNs) {
        LinkLane* lane = m_turns.front();
        m_turns.pop_front();
        if (!lane->canSend(now)) {
            lane->setHasTurn(false);
            continue;
        }
        QByteArray block = lane->takeBlock();
        const qint64 start = std::max(m_freeAtNs, now);
        m_freeAtNs = start + qint64(double(block.size()) * m_nsPerByte);
        m_maxBacklogNs = std::max(m_maxBacklogNs, m_freeAtNs - now);
        m_bytesSent += block.size();
        m_inFlight.push_back({m_freeAtNs + m_delayNs, lane, std::move(block)});
        if (lane->canSend(now))
            m_turns.push_back(lane);
        else
            lane->setHasTurn(false);
    }
}

void LinkDirection::deliverDue(qint64 now)
{
    while (!m_inFlight.empty() && m_inFlight.front().arrivalNs <= now) {
        Block block = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        // deliver() may end the lane's connection; its other blocks are then forgotten.
        if (block.lane)
            block.lane->deliver(block.bytes);
    }
}

void LinkDirection::arm(qint64 now)
{
    qint64 next = -1;
    if (!m_inFlight.empty())
        next = m_inFlight.front().arrivalNs;
    if (!m_turns.empty()) {
        const qint64 sendAt = std::max(now, m_freeAtNs - bookAheadNs);
        next = next < 0 ? sendAt : std::min(next, sendAt);
    }
    if (next < 0) {
        m_timer.stop();
        return;
    }
    // Rounded down: run() waits out the rest of the last millisecond itself.
    const qint64 waitMs = std::max<qint64>(0, (next - now) / 1'000'000);
    if (!m_timer.isActive() || m_timer.remainingTime() > waitMs)
        m_timer.start(int(waitMs));
}
