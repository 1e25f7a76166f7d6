#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>

class LinkLane;

// One direction of the emulated access link, shared by every connection through it: a transmitter
// that sends one lane's block at a time at `bytesPerSecond` (of payload), taking turns among the
// lanes that have something to send, followed by a delay line that hands each block to its lane
// `delayNs` after the transmitter sent its last byte. Because every block pays the same delay after
// a transmitter that sends one block after another, blocks leave the delay line in the order they
// were sent: one queue holds them all.
//
// Lanes ask for turns with wake(); the direction asks each one whether it may send (canSend()),
// takes one block (takeBlock()) and later hands it back (deliver()). A lane that goes away calls
// forget() first, so that neither its turn nor its blocks in flight reach it afterwards.
//
// Single-threaded: everything runs on the thread that owns the object.
class LinkDirection : public QObject
{
    Q_OBJECT

public:
    LinkDirection(double bytesPerSecond, qint64 delayNs, const QElapsedTimer& clock,
                  QObject* parent = nullptr);

    // `lane` has something to send again (or is allowed to again): it gets a turn.
    void wake(LinkLane* lane);
    // `lane` is going away: its turn and its blocks in flight are dropped.
    void forget(LinkLane* lane);

    qint64 bytesSent() const { return m_bytesSent; }
    // The longest the transmitter was booked ahead of the clock, in ns: the link's own queue.
    qint64 maxBacklogNs() const { return m_maxBacklogNs; }

private:
    struct Block
    {
        qint64 arrivalNs;
        LinkLane* lane;
        QByteArray bytes;
    };

    void run();
    void transmit(qint64 now);
    void deliverDue(qint64 now);
    void arm(qint64 now);

    double m_nsPerByte;
    qint64 m_delayNs;
    const QElapsedTimer& m_clock;
    QTimer m_timer;
    // When the transmitter is free again; may lie in the past while it is idle.
    qint64 m_freeAtNs = 0;
    std::deque<LinkLane*> m_turns;
    std::deque<Block> m_inFlight;
    qint64 m_bytesSent = 0;
    qint64 m_maxBacklogNs = 0;
    bool m_running = false;
};
