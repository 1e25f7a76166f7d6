/*
 * Runs the link emulator as a child QProcess, passing the link's round trip and rates and then the
 * upstream ports as arguments. start() collects its standard output until it ends with "ready",
 * maps each upstream port to the listening port the child announced, and fails if any upstream
 * port is left without one. portFor() reads that map. stop() ends the child, empties the map and
 * returns its standard error, and the destructor calls it.
 */
#include "LinkEmulatorProcess.h"

#include <QDeadlineTimer>

LinkEmulatorProcess::LinkEmulatorProcess(const QString& program, const Link& link)
    : m_program(program)
    , m_link(link)
{
}

LinkEmulatorProcess::~LinkEmulatorProcess()
{
    stop();
}

bool LinkEmulatorProcess::start(const QList<quint16>& upstreamPorts, QString* error)
{
    QStringList args = {QStringLiteral("--rtt-ms"),    QString::number(m_link.roundTripMs),
                        QStringLiteral("--down-mbit"), QString::number(m_link.downMbit),
                        QStringLiteral("--up-mbit"),   QString::number(m_link.upMbit)};
    for (quint16 port : upstreamPorts)
        args << QString::number(port);
    m_process.start(m_program, args);
    // Its lines "forward LISTEN UPSTREAM", then "ready"; anything else is a failure.
    QDeadlineTimer deadline(10000);
    QByteArray output;
    // Output may come in several chunks, so it is collected until it ends in "ready\n"; the loop
    // also ends when the deadline passes or a wait returns without data.
    while (!deadline.hasExpired() && m_process.waitForReadyRead(int(deadline.remainingTime()))) {
        output += m_process.readAllStandardOutput();
        if (output.endsWith("ready\n"))
            break;
    }
    // Checked again because the loop can also end by timeout or by the child closing its output.
    if (!output.endsWith("ready\n")) {
        *error = QStringLiteral("%1 did not come up: %2%3")
                     .arg(m_program, QString::fromLocal8Bit(output),
                          QString::fromLocal8Bit(m_process.readAllStandardError()));
        stop();
        return false;
    }
    // A line "forward 40001 8080" stores 8080 -> 40001: the third field is the key, the second the
    // value, and lines of any other shape are skipped.
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields.at(0) == "forward")
            m_ports.insert(quint16(fields.at(2).toUInt()), quint16(fields.at(1).toUInt()));
    }
    for (quint16 port : upstreamPorts) {
        // value() gives 0 for an absent key, so an upstream port the child never named fails here.
        if (m_ports.value(port) == 0) {
            *error = QStringLiteral("%1 named no port for %2").arg(m_program).arg(port);
            stop();
            return false;
        }
    }
    return true;
}

QString LinkEmulatorProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return {};
    m_process.terminate();
    // SIGTERM first; the child gets 5 s before it is killed.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Cleared so that portFor() returns 0 once the child has gone.
    m_ports.clear();
    return QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed();
}
