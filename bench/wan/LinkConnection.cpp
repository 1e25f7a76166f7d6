#include "LinkConnection.h"

#include "LinkDirection.h"
#include "LinkLane.h"

#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocks go out as soon as the link delivers them: Nagle's wait would add a delay of the
// loopback's own on top of the emulated one.
void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
} // namespace

LinkConnection::LinkConnection(int clientFd, LinkDirection* up, LinkDirection* down, const Settings& settings,
                               const QElapsedTimer& clock, QObject* parent)
    : QObject(parent)
    , m_clientFd(clientFd)
    , m_up(up)
    , m_down(down)
    , m_settings(settings)
    , m_clock(clock)
    , m_acceptedNs(clock.nsecsElapsed())
{
}

LinkConnection::~LinkConnection()
{
    // The lanes (children) go first: they must not read or write a closed descriptor.
    delete m_upLane;
    delete m_downLane;
    if (m_upstreamFd >= 0)
        ::close(m_upstreamFd);
    if (m_clientFd >= 0)
        ::close(m_clientFd);
}

bool LinkConnection::start(quint16 upstreamPort)
{
    m_upstreamFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_upstreamFd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(upstreamPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect on loopback completes (or is refused) at once; blocking keeps it simple. The
    // emulated handshake is paid below, by holding both lanes back for a round trip.
    if (::connect(m_upstreamFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || !setNonBlocking(m_upstreamFd) || !setNonBlocking(m_clientFd))
        return false;
    setNoDelay(m_upstreamFd);
    setNoDelay(m_clientFd);

    m_upLane = new LinkLane(m_clientFd, m_upstreamFd, m_up, m_settings.readCap, m_settings.window, this);
    m_downLane = new LinkLane(m_upstreamFd, m_clientFd, m_down, m_settings.readCap, m_settings.window, this);
    for (LinkLane* lane : {m_upLane, m_downLane}) {
        lane->setCallbacks([this] { laneFinished(); }, [this] { close(); });
        lane->setNotBefore(m_acceptedNs + m_settings.roundTripNs);
        lane->start();
    }
    wakeAfterHandshake();
    return true;
}

void LinkConnection::wakeAfterHandshake()
{
    // What the lanes read meanwhile waits for the handshake; then they get their turns. A lane
    // asked too early would leave the queue until it reads again, so the clock is looked at.
    const qint64 left = m_acceptedNs + m_settings.roundTripNs - m_clock.nsecsElapsed();
    if (left > 0) {
        QTimer::singleShot(int((left + 999'999) / 1'000'000), Qt::PreciseTimer, this,
                           &LinkConnection::wakeAfterHandshake);
        return;
    }
    if (m_closed)
        return;
    m_up->wake(m_upLane);
    m_down->wake(m_downLane);
}

void LinkConnection::laneFinished()
{
    if (++m_finishedLanes == 2)
        close();
}

void LinkConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Both lanes stop at once: one failed, or both ended. Their turns and blocks are dropped.
    m_up->forget(m_upLane);
    m_down->forget(m_downLane);
    Q_EMIT closed();
}
