/*
 * Forwards TCP connections on loopback through one emulated link whose two directions, up and
 * down, are shared by every connection. The constructor starts the shared clock and builds both
 * LinkDirection objects; listen() opens a non-blocking listener per forward and watches it with a
 * socket notifier. Each accepted client becomes a LinkConnection child, which opens its own
 * upstream connection and moves bytes through the two directions. Accepting on a listener pauses
 * when the open count reaches the cap, and any closing connection re-enables every listener. The
 * counters kept along the way feed statistics().
 */
#include "LinkEmulator.h"

#include "LinkConnection.h"
#include "LinkDirection.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr double bitsPerMbit = 1e6;
// Beyond this, a client's connections wait in the listen queue (about 1.5 s of accepting here).
constexpr int maxOpenConnections = 4096;
} // namespace

LinkEmulator::LinkEmulator(const Settings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_clock.start();
    // Each direction delays by half the round trip: 50 ms gives 25,000,000 ns.
    const qint64 oneWayNs = qint64(settings.roundTripMs * 1e6 / 2);
    m_up = new LinkDirection(settings.upMbit * bitsPerMbit / 8, oneWayNs, m_clock, this);
    m_down = new LinkDirection(settings.downMbit * bitsPerMbit / 8, oneWayNs, m_clock, this);
}

LinkEmulator::~LinkEmulator()
{
    // The connections (children) close their sockets before the directions they use go.
    const QList<LinkConnection*> connections = findChildren<LinkConnection*>(Qt::FindDirectChildrenOnly);
    // Only connections are deleted here; the directions are children too and go later, when
    // QObject deletes its remaining children.
    qDeleteAll(connections);
    for (int fd : std::as_const(m_listenFds))
        ::close(fd);
}

bool LinkEmulator::listen(const QList<Forward>& forwards)
{
    for (const Forward& forward : forwards) {
        // Non-blocking, so that the accept loop ends on EAGAIN instead of stalling the event loop.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(forward.listenPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname reads back the bound address, giving the port the system chose when
        // listenPort is 0.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
            || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd, SOMAXCONN) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            m_error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                          .arg(forward.listenPort)
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // The index captured below addresses m_listenFds, m_forwards and m_notifiers, which are
        // appended in step and so stay aligned.
        const int index = int(m_listenFds.size());
        m_listenFds.append(fd);
        m_forwards.append({ntohs(address.sin_port), forward.upstreamPort});
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, index] { accept(index); });
        m_notifiers.append(notifier);
    }
    return true;
}

void LinkEmulator::accept(int index)
{
    while (m_open < maxOpenConnections) {
        const int fd = ::accept4(m_listenFds.at(index), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // EAGAIN: all taken; anything else: the client gave up meanwhile
        LinkConnection::Settings settings;
        // The connection gets the full round trip, not half: it holds both lanes back that long
        // after the accept, as a handshake would.
        settings.roundTripNs = qint64(m_settings.roundTripMs * 1e6);
        settings.readCap = m_settings.readCap;
        settings.window = m_settings.window;
        auto* connection = new LinkConnection(fd, m_up, m_down, settings, m_clock, this);
        ++m_connections;
        // A refused upstream counts as a connection and as refused; deleting the connection closes
        // the client socket.
        if (!connection->start(m_forwards.at(index).upstreamPort)) {
            // The client sees its connection end, as it would see a refusal behind the link.
            ++m_refused;
            delete connection;
            continue;
        }
        m_mostOpen = qMax(m_mostOpen, ++m_open);
        // deleteLater, because closed() is emitted from inside the connection's own code. Every
        // notifier is re-enabled, since any listener may have paused while the cap was reached.
        connect(connection, &LinkConnection::closed, this, [this, connection] {
            --m_open;
            connection->deleteLater();
            for (QSocketNotifier* notifier : std::as_const(m_notifiers))
                notifier->setEnabled(true);
        });
    }
    // Full: stop accepting until a connection closes (the listen queue holds the rest).
    m_notifiers.at(index)->setEnabled(false);
}

QString LinkEmulator::statistics() const
{
    // Backlogs are converted from ns to ms with one decimal: 2,500,000 ns prints as 2.5.
    return QStringLiteral(
               "connections %1 (%2 refused upstream, at most %3 open), down %4 bytes, up %5 bytes, "
               "deepest queue of the link: down %6 ms, up %7 ms")
        .arg(m_connections)
        .arg(m_refused)
        .arg(m_mostOpen)
        .arg(m_down->bytesSent())
        .arg(m_up->bytesSent())
        .arg(m_down->maxBacklogNs() / 1e6, 0, 'f', 1)
        .arg(m_up->maxBacklogNs() / 1e6, 0, 'f', 1);
}
