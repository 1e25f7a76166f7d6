#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

class LinkDirection;
class LinkConnection;
class QSocketNotifier;

// A distant, limited access link on loopback, in user space (this kernel has no netem): TCP ports
// on 127.0.0.1, each forwarding to an upstream port on 127.0.0.1, all of them through ONE emulated
// link. Each direction of the link adds half the round trip as a delay and has a rate of its own,
// shared by every connection (up: client to upstream, down: upstream to client). See
// LinkDirection for the link and LinkLane for a connection's bounded buffers.
//
// What it does not emulate: loss, jitter, reordering, the MTU, the TCP/IP headers' share of the
// rate (the rate is of payload), and the slow start and congestion control of a TCP connection
// over the distant link (each side talks TCP on loopback; the link is a bounded queue between
// them, so a new connection sends at the link's rate after its handshake).
//
// Single-threaded, on the thread's event loop.
class LinkEmulator : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        double roundTripMs = 50;
        double downMbit = 100;
        double upMbit = 20;
        qint64 readCap = 256 * 1024; // per lane: read and not yet sent
        qint64 window = 4 * 1024 * 1024; // per lane: sent and not yet written to the receiver
    };
    struct Forward
    {
        quint16 listenPort = 0; // 0: a free port, chosen by the system
        quint16 upstreamPort = 0;
    };

    explicit LinkEmulator(const Settings& settings, QObject* parent = nullptr);
    ~LinkEmulator() override;

    // Listens for every forward; false with errorString() when a port cannot be bound. The ports
    // chosen are in forwards() afterwards.
    bool listen(const QList<Forward>& forwards);
    QList<Forward> forwards() const { return m_forwards; }
    QString errorString() const { return m_error; }

    // Figures for a report at the end: connections, bytes each way, the link's deepest queue.
    QString statistics() const;

private:
    void accept(int index);

    Settings m_settings;
    QElapsedTimer m_clock;
    LinkDirection* m_up;
    LinkDirection* m_down;
    QList<Forward> m_forwards;
    QList<int> m_listenFds;
    QList<QSocketNotifier*> m_notifiers;
    qint64 m_connections = 0;
    qint64 m_refused = 0;
    int m_open = 0;
    int m_mostOpen = 0;
    QString m_error;
};
