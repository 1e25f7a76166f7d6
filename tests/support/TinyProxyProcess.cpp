/*
 * Runs tinyproxy as a child process for tests. start() finds a free loopback port with a throwaway
 * listening socket, writes a configuration that sends the log into the caller's folder, launches
 * tinyproxy with it, and then polls that log until the readiness line appears. The same log file
 * is what log() returns and what goes into the failure message. The destructor ends a running
 * proxy: terminate first, kill only if it has not exited within five seconds.
 */
#include "TinyProxyProcess.h"

#include "FileBytes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>

namespace {
constexpr int startTimeoutMs = 10000;
} // namespace

TinyProxyProcess::TinyProxyProcess(const QString& folder)
    : m_folder(QDir(folder).absolutePath())
{
    // Merged channels let the single readAll() in the failure message pick up everything tinyproxy
    // printed, on stdout or stderr.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

TinyProxyProcess::~TinyProxyProcess()
{
    // Nothing to stop when start() never launched the process or it has already exited.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString TinyProxyProcess::executable()
{
    return QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
}

QString TinyProxyProcess::log() const
{
    return QString::fromUtf8(FileBytes::read(m_folder + QStringLiteral("/tinyproxy.log")));
}

bool TinyProxyProcess::start()
{
    if (executable().isEmpty()) {
        m_error = QStringLiteral("tinyproxy is not installed (scripts/install-deps.sh)");
        return false;
    }
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        m_error = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    // The probe only picks a port number. It is closed again so that tinyproxy can bind that same
    // port itself.
    m_port = probe.serverPort();
    probe.close();
    const QString config = m_folder + QStringLiteral("/tinyproxy.conf");
    if (!FileBytes::write(config,
                          QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                         "LogFile \"%2/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\n")
                              .arg(m_port)
                              .arg(m_folder)
                              .toUtf8())) {
        m_error = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    // "-d" keeps tinyproxy in the foreground, so m_process is the server itself and terminate() in
    // the destructor reaches it.
    m_process.start(executable(), {QStringLiteral("-d"), QStringLiteral("-c"), config});
    if (!m_process.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("tinyproxy did not start: ") + m_process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    // waitForFinished(50) acts as a 50 ms sleep that also returns early if tinyproxy exits. The
    // loop ends on the log line, on the process ending, or after 10 s.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (log().contains(QLatin1String("Accepting connections")))
            return true;
        m_process.waitForFinished(50);
    }
    // The log and whatever the process printed usually explain why it exited or never became
    // ready.
    m_error = QStringLiteral("tinyproxy did not come up on port %1: %2")
                  .arg(m_port)
                  .arg(log() + QString::fromLocal8Bit(m_process.readAll()));
    return false;
}
