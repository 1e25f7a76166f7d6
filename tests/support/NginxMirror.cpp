/*
 * Runs a private nginx for tests. start() picks a free loopback port, writeConfig() writes a
 * configuration into the scratch prefix, and startOnce() launches nginx under QProcess and polls
 * the port until it accepts a connection. Every failure leaves a message in m_error. Only a port
 * clash reported by nginx makes start() try again with a new port. stop() runs at the start of
 * every start() and in the destructor, so one instance holds at most one nginx process. TLS
 * settings and extra directives reach nginx only through the configuration written at the next
 * start().
 */
#include "NginxMirror.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
// At most three ports are tried, and only a failure that reads "Address already in use" moves on
// to the next one.
constexpr int startAttempts = 3;
// Used both for waitForStarted() and for the connection-poll deadline, so a single attempt can
// wait up to twice this long.
constexpr int startTimeoutMs = 10000;
// Applied once after SIGTERM and again after kill, so stop() can block for up to ten seconds.
constexpr int stopTimeoutMs = 5000;

// A port nobody listens on right now. Another process may take it before nginx binds it; start()
// then tries again with a new one.
quint16 freePort()
{
    // Binding to port 0 lets the system choose a port. The probe closes when it goes out of scope,
    // which releases the port for nginx.
    QTcpServer probe;
    // 0 means even an ephemeral bind failed, and start() treats that as final.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
} // namespace

// Made absolute so the root directive written into the configuration does not depend on the
// working directory.
NginxMirror::NginxMirror(const QString& documentRoot, QObject* parent)
    : QObject(parent)
    , m_root(QDir(documentRoot).absolutePath())
{
    // Merged so that the single readAll() in startOnce() collects nginx's stderr messages along
    // with stdout.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

NginxMirror::~NginxMirror()
{
    // Ends nginx so that no process outlives the mirror object.
    stop();
}

QString NginxMirror::executable()
{
    if (QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable())
        return QStringLiteral("/usr/sbin/nginx");
    // Returns an empty string when nginx is not on PATH; start() reads that as "not installed".
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

void NginxMirror::addServerDirectives(const QString& directives)
{
    // Each call appends its text, so directives pile up in call order and cannot be removed. They
    // are pasted verbatim after the root line of the server block.
    m_directives += directives + QLatin1Char('\n');
}

void NginxMirror::serveTls(const QString& certificate, const QString& key, bool http2)
{
    // A non-empty m_certificate is what switches writeConfig() and baseUrl() to TLS. The paths are
    // made absolute so the configuration does not depend on the directory nginx runs from.
    m_certificate = QFileInfo(certificate).absoluteFilePath();
    m_key = QFileInfo(key).absoluteFilePath();
    m_http2 = http2;
}

bool NginxMirror::start()
{
    // Stopping first means a second start() replaces a running nginx instead of leaving two.
    stop();
    m_error.clear();
    if (executable().isEmpty()) {
        m_error = QStringLiteral("nginx is not installed (apt-get install nginx-light)");
        return false;
    }
    // The scratch folder is created with the object; without it no configuration or log can be
    // written.
    if (!m_prefix.isValid()) {
        m_error = QStringLiteral("no scratch folder for nginx: ") + m_prefix.errorString();
        return false;
    }
    // If the port turns out to be taken, startOnce() sets portTaken and the loop draws a new port.
    // Any other failure returns at once, keeping the message startOnce() set.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        bool portTaken = false;
        const quint16 port = freePort();
        if (port == 0) {
            m_error = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        if (startOnce(port, portTaken))
            return true;
        if (!portTaken)
            return false;
    }
    // Reached only after three port clashes; m_error holds the last attempt's message.
    return false;
}

bool NginxMirror::writeConfig(quint16 port)
{
    const QString prefix = m_prefix.path();
    // Creates the log and temporary folders the configuration points to. mkpath also succeeds when
    // they already exist from an earlier attempt.
    for (const char* folder : {"logs", "body", "proxy", "fastcgi", "uwsgi", "scgi"})
        QDir(prefix).mkpath(QLatin1String(folder));
    // The same address freePort() probed, so the port check matches the bind.
    QString listen = QStringLiteral("127.0.0.1:") + QString::number(port);
    QString tls;
    if (!m_certificate.isEmpty()) {
        listen += m_http2 ? QStringLiteral(" ssl http2") : QStringLiteral(" ssl");
        // nginx 1.22 (Debian 12) offers TLS 1.3 only when told, which later versions do by default:
        // a mirror of today answers the first request a round trip sooner than with TLS 1.2.
        tls = QStringLiteral("        ssl_protocols TLSv1.2 TLSv1.3;\n"
                             "        ssl_certificate \"%1\";\n"
                             "        ssl_certificate_key \"%2\";\n")
                  .arg(m_certificate, m_key);
    }
    // One process, in the foreground, no user switch: it runs as whoever runs the test, and the
    // test keeps it under QProcess. Every path the build has compiled in is pointed into the
    // scratch folder, so that nothing of the system's nginx is read or written.
    const QString config = QStringLiteral("daemon off;\n"
                                          "master_process off;\n"
                                          "worker_processes 1;\n"
                                          "pid %1/nginx.pid;\n"
                                          "error_log %1/logs/error.log warn;\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n"
                                          "    default_type application/octet-stream;\n"
                                          "    access_log %1/logs/access.log;\n"
                                          "    client_body_temp_path %1/body;\n"
                                          "    proxy_temp_path %1/proxy;\n"
                                          "    fastcgi_temp_path %1/fastcgi;\n"
                                          "    uwsgi_temp_path %1/uwsgi;\n"
                                          "    scgi_temp_path %1/scgi;\n"
                                          "    sendfile on;\n"
                                          "    tcp_nopush on;\n"
                                          "    keepalive_timeout 30;\n"
                                          "    server {\n"
                                          "        listen %2;\n"
                                          "        server_name localhost;\n"
                                          "        root \"%3\";\n"
                                          "%4"
                                          "%5"
                                          "    }\n"
                                          "}\n")
                               .arg(prefix, listen, m_root, tls, m_directives);
    // Rewritten on every attempt so the new port takes effect; Truncate drops any longer earlier
    // file.
    QFile file(prefix + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the nginx configuration: ") + file.errorString();
        return false;
    }
    return true;
}

bool NginxMirror::startOnce(quint16 port, bool& portTaken)
{
    // Reset first, so an early return (the configuration or the launch failing) reports no clash
    // and start() gives up.
    portTaken = false;
    if (!writeConfig(port))
        return false;
    const QString prefix = m_prefix.path();
    // Removes the previous attempt's log, so the clash check below sees only this attempt's
    // messages.
    QFile::remove(prefix + QStringLiteral("/logs/error.log"));
    // -p with a trailing slash sets the prefix, -c the configuration, and -e the error log, so
    // even messages printed before the configuration is read stay in the scratch folder.
    m_process.start(executable(),
                    {QStringLiteral("-p"), prefix + QLatin1Char('/'), QStringLiteral("-c"),
                     prefix + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                     prefix + QStringLiteral("/logs/error.log")});
    // This only confirms the process was launched; whether it is listening is checked below.
    if (!m_process.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("nginx did not start: ") + m_process.errorString();
        return false;
    }
    // nginx has no readiness signal of its own in the foreground; it is up once it accepts a
    // connection.
    QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        // nginx exiting (for example, on a bad configuration) ends the poll at once instead of
        // waiting out the deadline.
        if (m_process.state() != QProcess::Running)
            break;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        // Each pass tries to connect for up to 200 ms.
        if (probe.waitForConnected(200)) {
            probe.abort();
            // m_port is set only on success, so port() stays 0 until nginx accepts a connection.
            m_port = port;
            return true;
        }
        // A short pause between probes that also notices nginx exiting.
        m_process.waitForFinished(50);
    }
    QFile log(prefix + QStringLiteral("/logs/error.log"));
    // The process output and the error log are joined, so the message carries whatever nginx
    // printed.
    QString details = QString::fromLocal8Bit(m_process.readAll());
    if (log.open(QIODevice::ReadOnly))
        details += QString::fromLocal8Bit(log.readAll());
    // This text marks a clash that is worth retrying, such as another process binding the port
    // between freePort() and nginx's own bind.
    portTaken = details.contains(QLatin1String("Address already in use"));
    m_error = QStringLiteral("nginx did not come up on port %1: %2").arg(port).arg(details.trimmed());
    // Also ends an nginx that is still alive but never accepted a connection before the deadline.
    stop();
    return false;
}

void NginxMirror::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM makes nginx shut down at once; a kill is the fallback for a wedged process.
    m_process.terminate();
    if (!m_process.waitForFinished(stopTimeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
    // Cleared so port() and baseUrl() no longer name the stopped server.
    m_port = 0;
}

bool NginxMirror::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString NginxMirror::errorString() const
{
    return m_error;
}

quint16 NginxMirror::port() const
{
    return m_port;
}

QString NginxMirror::baseUrl() const
{
    return (m_certificate.isEmpty() ? QStringLiteral("http://127.0.0.1:")
                                    : QStringLiteral("https://127.0.0.1:"))
        + QString::number(m_port);
}

QStringList NginxMirror::accessLog() const
{
    // The file is read afresh on every call.
    QFile log(m_prefix.path() + QStringLiteral("/logs/access.log"));
    // Returns an empty list when the log does not exist yet, for example before the first start().
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
