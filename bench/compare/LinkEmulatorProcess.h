#pragma once

#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>

// kv3-linkemu (bench/wan) as a child of the benchmark: one emulated access link in front of the
// given upstream ports on 127.0.0.1. A process of its own, because MeasuredProcess blocks this
// one's event loop while a tool runs.
class LinkEmulatorProcess
{
public:
    struct Link
    {
        double roundTripMs = 0;
        double downMbit = 0;
        double upMbit = 0;
    };

    LinkEmulatorProcess(const QString& program, const Link& link);
    ~LinkEmulatorProcess();

    // Starts it in front of `upstreamPorts` and waits until it listens. False with *error set.
    bool start(const QList<quint16>& upstreamPorts, QString* error);
    // The port through the link to `upstreamPort`; 0 when there is none.
    quint16 portFor(quint16 upstreamPort) const { return m_ports.value(upstreamPort); }
    // Ends it and returns what it reports of its work (connections, bytes, its deepest queue).
    QString stop();

private:
    QString m_program;
    Link m_link;
    QProcess m_process;
    QMap<quint16, quint16> m_ports;
};
