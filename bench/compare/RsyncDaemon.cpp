/*
 * Runs rsync --daemon --no-detach as a direct child, using a configuration written into workDir
 * that serves moduleRoot read-only as the module "release" on a port taken from a probe socket.
 * start() retries a TCP connect until the daemon accepts and fails early if the child exits. It
 * gives up after 10 s. stop() sends SIGTERM and reaps the child; the destructor calls it.
 * moduleUrl() builds the module URL at the daemon's port or at a forwarding port.
 */
#include "RsyncDaemon.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

RsyncDaemon::RsyncDaemon(const QString& moduleRoot, const QString& workDir)
    : m_root(moduleRoot)
    , m_workDir(workDir)
{
}

RsyncDaemon::~RsyncDaemon()
{
    stop();
}

bool RsyncDaemon::start(QString* error)
{
    // Listening on port 0 lets the system choose a free port, which is then released so rsync can
    // bind it.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("no free port");
        return false;
    }
    m_port = probe.serverPort();
    probe.close();

    // A daemon started by root would serve as "nobody"; the ids of this process read the trees.
    const QByteArray config = QStringLiteral("address = 127.0.0.1\nport = %1\nuse chroot = no\n"
                                             "uid = %2\ngid = %3\npid file = %4/rsyncd.pid\n"
                                             "log file = %4/rsyncd.log\n[release]\n    path = %5\n"
                                             "    read only = yes\n")
                                  .arg(m_port)
                                  .arg(::getuid())
                                  .arg(::getgid())
                                  .arg(m_workDir, m_root)
                                  .toUtf8();
    const QString configPath = m_workDir + QStringLiteral("/rsyncd.conf");
    QFile::remove(m_workDir + QStringLiteral("/rsyncd.pid"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        *error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    file.close();

    const QByteArray configArg = "--config=" + QFile::encodeName(configPath);
    // posix_spawnp takes non-const char pointers, so every argument lives in writable storage that
    // outlasts the call.
    char rsync[] = "rsync";
    char daemon[] = "--daemon";
    char noDetach[] = "--no-detach";
    QByteArray configCopy = configArg;
    char* argv[] = {rsync, daemon, noDetach, configCopy.data(), nullptr};
    // posix_spawnp searches PATH for "rsync", and environ passes this process's environment on
    // unchanged.
    const int spawned = ::posix_spawnp(&m_pid, "rsync", nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        m_pid = -1;
        *error = QStringLiteral("cannot start rsync: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        // Each try waits up to 200 ms, followed by a 50 ms pause, within the 10 s bound.
        if (socket.waitForConnected(200))
            return true;
        int status = 0;
        // WNOHANG reaps a child that has already died, for instance on a bad configuration, so
        // start() does not wait out the full 10 s.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *error = QStringLiteral("rsync --daemon ended at once; see %1/rsyncd.log").arg(m_workDir);
            return false;
        }
        QThread::msleep(50);
    }
    *error = QStringLiteral("rsync --daemon does not accept connections on port %1").arg(m_port);
    stop();
    return false;
}

void RsyncDaemon::stop()
{
    if (m_pid < 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // Retried on EINTR so that the child is always reaped before m_pid is reset.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
}

QString RsyncDaemon::moduleUrl(quint16 viaPort) const
{
    // A viaPort of 0 selects the daemon's own port.
    return QStringLiteral("rsync://127.0.0.1:%1/release/").arg(viaPort != 0 ? viaPort : m_port);
}
