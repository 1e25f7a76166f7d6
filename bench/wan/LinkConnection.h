#pragma once

#include <QElapsedTimer>
#include <QObject>

class LinkDirection;
class LinkLane;

// One TCP connection through the emulated link: the accepted client socket, a connection of its
// own to the upstream port on 127.0.0.1, and two lanes between them (client to upstream over the
// link's up direction, upstream to client over its down direction). Owns both descriptors.
//
// The handshake pays the link too: nothing is sent either way before one round trip after the
// accept, as no data crosses a real link before the SYN and SYN-ACK have.
//
// closed() is emitted once, when both lanes have ended or either failed (then both sockets are
// closed at once, and the peers see a reset or an early end); the owner deletes the object then.
class LinkConnection : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        qint64 roundTripNs = 0;
        qint64 readCap = 0;
        qint64 window = 0;
    };

    // `clientFd` is taken over (non-blocking or not); it was accepted now, by `clock`.
    LinkConnection(int clientFd, LinkDirection* up, LinkDirection* down, const Settings& settings,
                   const QElapsedTimer& clock, QObject* parent = nullptr);
    ~LinkConnection() override;

    // Connects to 127.0.0.1:`upstreamPort` and starts both lanes. False when the upstream refuses.
    bool start(quint16 upstreamPort);

Q_SIGNALS:
    void closed();

private:
    void wakeAfterHandshake();
    void laneFinished();
    void close();

    int m_clientFd;
    int m_upstreamFd = -1;
    LinkDirection* m_up;
    LinkDirection* m_down;
    Settings m_settings;
    const QElapsedTimer& m_clock;
    qint64 m_acceptedNs;
    LinkLane* m_upLane = nullptr;
    LinkLane* m_downLane = nullptr;
    int m_finishedLanes = 0;
    bool m_closed = false;
};
