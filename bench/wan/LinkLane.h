#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <functional>

class LinkDirection;
class QSocketNotifier;

// One direction of one connection through the emulated link: bytes read from `sourceFd`, sent by
// the shared LinkDirection, and written to `sinkFd` once the link's delay has passed. Neither
// descriptor is owned (the connection holds both); they must be non-blocking.
//
// Memory is bounded per lane, as a TCP connection's buffers are: at most `readCap` bytes read
// and not yet sent (reading stops at that point, so that the sender's own socket fills up and it
// is slowed down), and at most `window` bytes sent and not yet written to the sink (sending stops,
// as a receive window closes when the receiver does not read).
//
// The source's end crosses the link after its last bytes (as a FIN does); once it has arrived and
// everything before it is written, the lane shuts down the writing side of the sink (a half close,
// passed on as such) and calls `finished`. A failed read or write calls
// `failed`; the lane is then unusable. Both callbacks may delete the lane.
class LinkLane : public QObject
{
    Q_OBJECT

public:
    LinkLane(int sourceFd, int sinkFd, LinkDirection* direction, qint64 readCap, qint64 window,
             QObject* parent = nullptr);
    ~LinkLane() override;

    void setCallbacks(std::function<void()> finished, std::function<void()> failed);
    // Nothing may be sent before `ns` on the emulator's clock (the connection's handshake).
    void setNotBefore(qint64 ns) { m_notBeforeNs = ns; }
    // Starts reading the source.
    void start();

    // For LinkDirection: whether the lane may send a block now, the block, and its arrival.
    bool canSend(qint64 now) const;
    QByteArray takeBlock();
    void deliver(const QByteArray& block);
    bool hasTurn() const { return m_hasTurn; }
    void setHasTurn(bool hasTurn) { m_hasTurn = hasTurn; }

private:
    void readSource();
    void writeSink();
    void resumeReading();
    void checkFinished();
    void fail();

    int m_sourceFd;
    int m_sinkFd;
    LinkDirection* m_direction;
    qint64 m_readCap;
    qint64 m_window;
    QSocketNotifier* m_readNotifier;
    QSocketNotifier* m_writeNotifier;
    std::function<void()> m_finished;
    std::function<void()> m_failed;

    std::deque<QByteArray> m_waiting; // read, not yet sent
    qint64 m_waitingBytes = 0;
    qint64 m_inFlightBytes = 0; // sent, not yet arrived
    std::deque<QByteArray> m_arrived; // arrived, not yet written to the sink
    qint64 m_arrivedBytes = 0;
    qint64 m_writtenOfFront = 0;
    qint64 m_notBeforeNs = 0;
    bool m_sourceEnded = false;
    bool m_endArrived = false; // the source's end, sent as an empty block after its bytes
    bool m_done = false;
    bool m_hasTurn = false;
};
