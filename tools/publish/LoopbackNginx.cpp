/*
 * Runs a private nginx that serves one folder over http or https on 127.0.0.1. start() asks the
 * system for a free port, writes a configuration into the object's scratch folder, launches nginx
 * in the foreground under QProcess and polls the port until it accepts a connection. When nginx
 * fails because the port was taken in the meantime, start() retries on a new port, up to
 * startAttempts times. stop() terminates the process, and kills it if it does not exit; the
 * destructor calls it. hidePatches() and serveTls() must be called before start(), because they
 * only change the configuration that startAt() writes.
 */
#include "LoopbackNginx.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
// Number of ports tried when each attempt loses its port to another process.
constexpr int startAttempts = 3;
// Bounds waitForStarted, the wait for the first accepted connection and each wait in stop().
constexpr int timeoutMs = 10000;
} // namespace

LoopbackNginx::LoopbackNginx(const QString& documentRoot)
    : m_root(QDir(documentRoot).absolutePath())
{
    // Merged channels let a failed start report stdout and stderr together through one readAll().
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

LoopbackNginx::~LoopbackNginx()
{
    stop();
}

QString LoopbackNginx::executable()
{
    // The usual Debian path is tried first; otherwise PATH is searched, and an empty result means
    // no nginx.
    if (QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable())
        return QStringLiteral("/usr/sbin/nginx");
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

bool LoopbackNginx::start()
{
    // A running instance is stopped first, so calling start() again gives a fresh process on a
    // fresh port.
    stop();
    if (executable().isEmpty()) {
        m_error = QStringLiteral("nginx is not installed (apt-get install nginx-light)");
        return false;
    }
    if (!m_prefix.isValid()) {
        m_error = QStringLiteral("no scratch folder for nginx: ") + m_prefix.errorString();
        return false;
    }
    // The port is free when asked for; somebody else may take it before nginx binds it, and then
    // another one is tried.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        QTcpServer probe;
        // Port 0 lets the system pick a free port, which is read back and released for nginx to
        // bind.
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            m_error = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        const quint16 port = probe.serverPort();
        probe.close();
        bool portTaken = false;
        if (startAt(port, portTaken))
            return true;
        // Only a lost port is worth another attempt; any other failure (bad configuration, missing
        // binary, timeout) returns at once with m_error set.
        if (!portTaken)
            return false;
    }
    return false;
}

bool LoopbackNginx::startAt(quint16 port, bool& portTaken)
{
    const QString prefix = m_prefix.path();
    // Every temporary path in the configuration points at one of these subfolders of the scratch
    // folder.
    for (const char* folder : {"logs", "body", "proxy", "fastcgi", "uwsgi", "scgi"})
        QDir(prefix).mkpath(QLatin1String(folder));
    QString listen = QStringLiteral("127.0.0.1:") + QString::number(port);
    QString tls;
    if (!m_certificate.isEmpty()) {
        // Without a certificate, tls stays empty and the %5 slot below disappears, so the server
        // listens on plain http.
        listen += QStringLiteral(" ssl http2");
        tls = QStringLiteral("        ssl_certificate \"%1\";\n"
                             "        ssl_certificate_key \"%2\";\n")
                  .arg(m_certificate, m_key);
    }
    // One process, no user switch, every path the nginx build has compiled in pointed into the
    // scratch folder. Only GET and HEAD are served; directory listings stay off (the default).
    const QString config = QStringLiteral("daemon off;\n"
                                          "master_process off;\n"
                                          "worker_processes 1;\n"
                                          "pid %1/nginx.pid;\n"
                                          "error_log %1/logs/error.log warn;\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n"
                                          "    default_type application/octet-stream;\n"
                                          "    access_log off;\n"
                                          "    client_body_temp_path %1/body;\n"
                                          "    proxy_temp_path %1/proxy;\n"
                                          "    fastcgi_temp_path %1/fastcgi;\n"
                                          "    uwsgi_temp_path %1/uwsgi;\n"
                                          "    scgi_temp_path %1/scgi;\n"
                                          "    sendfile on;\n"
                                          "    server {\n"
                                          "        listen %2;\n"
                                          "%5"
                                          "        server_name localhost;\n"
                                          "        root \"%3\";\n"
                                          "        location / { limit_except GET { deny all; } }\n"
                                          "%4"
                                          "    }\n"
                                          "}\n")
                               .arg(prefix, listen, m_root,
                                    m_hidePatches ? QStringLiteral("        location ~ ^/[0-9]+/patches/ { "
                                                                   "return 404; }\n")
                                                  : QString(),
                                    tls);
    QFile file(prefix + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the nginx configuration: ") + file.errorString();
        return false;
    }
    file.close();
    // The old log is removed so that the error text gathered on failure comes only from this run.
    QFile::remove(prefix + QStringLiteral("/logs/error.log"));
    // The trailing slash on -p matters because nginx prepends the prefix to relative paths; -e
    // sends startup errors to the scratch log before the configuration is read.
    m_process.start(executable(),
                    {QStringLiteral("-p"), prefix + QLatin1Char('/'), QStringLiteral("-c"),
                     prefix + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                     prefix + QStringLiteral("/logs/error.log")});
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("nginx did not start: ") + m_process.errorString();
        return false;
    }
    // nginx in the foreground has no readiness signal; it is up once it accepts a connection.
    const QDeadlineTimer deadline(timeoutMs);
    // Each round tries to connect for up to 200 ms, then waitForFinished(50) pauses briefly and
    // also ends the loop early once nginx has exited.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200)) {
            socket.abort();
            m_port = port;
            return true;
        }
        m_process.waitForFinished(50);
    }
    QString details = QString::fromLocal8Bit(m_process.readAll());
    QFile log(prefix + QStringLiteral("/logs/error.log"));
    if (log.open(QIODevice::ReadOnly))
        details += QString::fromLocal8Bit(log.readAll());
    // A bind failure is recognised by nginx's "Address already in use" text in its output or log,
    // which tells start() to try another port.
    portTaken = details.contains(QLatin1String("Address already in use"));
    m_error = QStringLiteral("nginx did not come up on port %1: %2").arg(port).arg(details.trimmed());
    stop();
    return false;
}

void LoopbackNginx::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite terminate first; kill only if nginx has not exited within the timeout.
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(timeoutMs);
    }
    m_port = 0;
}

QString LoopbackNginx::baseUrl() const
{
    // Before a successful start() m_port is 0, so the URL ends in ":0".
    return (m_certificate.isEmpty() ? QStringLiteral("http://127.0.0.1:")
                                    : QStringLiteral("https://127.0.0.1:"))
        + QString::number(m_port);
}
