/*
 * Serves a mirror's files through TestHttpServer and turns a drawn share of GET requests into
 * faults. respond() seeds a generator from the mirror seed, the path and how many times that path
 * has been asked for, so a given request of a seed gets the same answer whatever order the
 * requests arrive in. Each fault is logged in m_injected, and blamable faults, stalls and
 * slow-start delays are counted; takeInjected() and takeBlamable() hand these over after a run and
 * reset them.
 */
#include "FaultMirror.h"

#include "CampaignRandom.h"
#include "FileBytes.h"

#include <QDir>
#include <QFileInfo>

namespace {

enum class Fault {
    NotFound,
    Redirect,
    Unauthorized,
    Corrupt,
    Truncate,
    Reset,
    Endless,
    Stall,
    Trickle,
    SlowStart,
    IdleClose
};

// One row of the fault table: weight sets how often the fault is picked among faulty responses,
// and name appears in the injected line.
struct FaultWeight
{
    Fault fault;
    const char* name;
    int weight;
    // Counted against the mirror by an honest client (as against slowness it must wait out).
    bool blamable;
};

// The weights sum to 32, or to 31 when the mirror's settings leave stalls out.
const FaultWeight faults[] = {
    {Fault::NotFound, "404", 3, true},
    {Fault::Redirect, "302", 2, true},
    {Fault::Unauthorized, "401", 2, true},
    {Fault::Corrupt, "corrupt byte", 4, true},
    {Fault::Truncate, "truncated", 4, true},
    {Fault::Reset, "reset", 4, true},
    {Fault::Endless, "endless body", 2, true},
    {Fault::Stall, "stall", 1, true},
    {Fault::Trickle, "trickle", 3, false},
    {Fault::SlowStart, "slow start", 3, false},
    {Fault::IdleClose, "kept-alive connection closed after the response", 4, false},
};

} // namespace

FaultMirror::FaultMirror(const QString& name, const QString& root, quint64 seed, const Settings& settings)
    : m_name(name)
    , m_root(QDir(root).absolutePath())
    , m_seed(seed)
    , m_settings(settings)
{
    // Every request is answered by respond().
    m_server.setFallback([this](const TestHttpServer::Request& request) { return respond(request); });
}

bool FaultMirror::listen(QString* error)
{
    if (m_server.listen())
        return true;
    *error = m_server.errorString();
    return false;
}

QStringList FaultMirror::takeInjected()
{
    // Also zeroes the stall count and the slow-start delay, so the time bound of the next run
    // starts from nothing; takeBlamable() is drained separately.
    const QStringList injected = m_injected;
    m_injected.clear();
    m_stalls = 0;
    m_delayMs = 0;
    return injected;
}

int FaultMirror::takeBlamable()
{
    const int blamable = m_blamable;
    m_blamable = 0;
    return blamable;
}

QString FaultMirror::describe() const
{
    return QStringLiteral("%1 (fault mirror %2, %3% of requests faulty%4)")
        .arg(m_name, m_server.baseUrl())
        .arg(int(m_settings.faultRate * 100))
        .arg(m_settings.stalls ? QStringLiteral(", stalls too") : QString());
}

TestHttpServer::Response FaultMirror::respond(const TestHttpServer::Request& request)
{
    // Counts requests per path from 1: the second GET of a path gets number 2 and a seed of its
    // own.
    const int number = ++m_requests[request.path];
    CampaignRandom random(CampaignRandom::mix(CampaignRandom::mix(m_seed, CampaignRandom::hash(request.path)),
                                              quint64(number)));
    const QString relative = QDir::cleanPath(QStringLiteral("./") + request.path);
    const QFileInfo info(m_root + QLatin1Char('/') + relative);
    // Non-GET requests, paths that climb above the root after cleaning, and anything but a regular
    // file get a plain 404 that is not recorded as injected.
    if (request.method != "GET" || relative.startsWith(QLatin1String("..")) || !info.isFile())
        return TestHttpServer::Response::error(404);
    const QByteArray body = FileBytes::read(info.filePath());

    // Drawn before the fault decision, so it takes the same place in the draw order whether or not
    // the response is faulty; half of the healthy responses get idleClosedAfter(5000).
    const bool kept = random.chance(0.5);
    if (!random.chance(m_settings.faultRate)) {
        TestHttpServer::Response response = TestHttpServer::Response::ok(body);
        if (kept)
            response.idleClosedAfter(5000);
        return response;
    }
    int total = 0;
    for (const FaultWeight& entry : faults) {
        if (entry.fault != Fault::Stall || m_settings.stalls)
            total += entry.weight;
    }
    // Walks the table subtracting weights. With stalls off, pick 8 passes 404 (3), 302 (2) and 401
    // (2), leaving 1, which falls within Corrupt's weight of 4.
    int pick = int(random.below(quint64(total)));
    const FaultWeight* chosen = nullptr;
    for (const FaultWeight& entry : faults) {
        if (entry.fault == Fault::Stall && !m_settings.stalls)
            continue;
        if (pick < entry.weight) {
            chosen = &entry;
            break;
        }
        pick -= entry.weight;
    }
    // A byte offset inside the body, or 0 for an empty one, at which several faults break off.
    const qint64 cut = body.isEmpty() ? 0 : qint64(random.below(quint64(body.size())));
    TestHttpServer::Response response;
    QString detail;
    switch (chosen->fault) {
    case Fault::NotFound:
        response = TestHttpServer::Response::error(404);
        break;
    case Fault::Redirect:
        response = TestHttpServer::Response::redirect(302, "/moved" + request.target);
        break;
    case Fault::Unauthorized:
        response = TestHttpServer::Response::authenticationChallenge();
        break;
    case Fault::Corrupt: {
        QByteArray corrupt = body;
        if (corrupt.isEmpty()) {
            corrupt = "x";
        } else {
            // XOR with a value from 1 to 255 always changes the byte.
            corrupt[cut] = char(corrupt.at(cut) ^ char(1 + random.below(255)));
        }
        response = TestHttpServer::Response::ok(corrupt);
        detail = QStringLiteral(" at byte %1").arg(cut);
        break;
    }
    case Fault::Truncate:
        // The declared length exceeds the body by one, so the client cannot take the early close
        // for a complete response.
        response = TestHttpServer::Response::ok(body).withDeclaredLength(body.size() + 1).closeAfter(cut);
        detail = QStringLiteral(" after %1 of %2 bytes").arg(cut).arg(body.size());
        break;
    case Fault::Reset:
        response = TestHttpServer::Response::ok(body).withDeclaredLength(body.size() + 1).resetAfter(cut);
        detail = QStringLiteral(" after %1 of %2 bytes").arg(cut).arg(body.size());
        break;
    case Fault::Endless:
        response = TestHttpServer::Response::endless(body.isEmpty() ? QByteArray("x") : body);
        break;
    case Fault::Stall:
        response = TestHttpServer::Response::ok(body).withDeclaredLength(body.size() + 1).stallAfter(cut);
        detail = QStringLiteral(" after %1 of %2 bytes").arg(cut).arg(body.size());
        ++m_stalls;
        break;
    case Fault::Trickle: {
        const int interval = int(random.between(10, 100));
        // At most about 3 s for the whole body.
        const qint64 piece = qMax<qint64>(random.between(1, 2048), body.size() * interval / 3000 + 1);
        response = TestHttpServer::Response::ok(body).trickled(piece, interval);
        detail = QStringLiteral(" %1 bytes every %2 ms").arg(piece).arg(interval);
        break;
    }
    case Fault::SlowStart: {
        const int delay = int(random.between(200, 4000));
        response = TestHttpServer::Response::ok(body).delayedBy(delay);
        // Summed so that runUpdater()'s time bound grows by this run's delays.
        m_delayMs += delay;
        detail = QStringLiteral(" by %1 ms").arg(delay);
        break;
    }
    case Fault::IdleClose: {
        const int after = int(random.between(0, 30));
        response = TestHttpServer::Response::ok(body).idleClosedAfter(after);
        detail = QStringLiteral(" after %1 ms").arg(after);
        break;
    }
    }
    // Only blamable faults count towards checkBlame(); slow but valid responses do not.
    if (chosen->blamable)
        ++m_blamable;
    m_injected << QStringLiteral("%1: GET %2 #%3 -> %4%5")
                      .arg(m_name, request.path)
                      .arg(number)
                      .arg(QLatin1String(chosen->name), detail);
    return response;
}
