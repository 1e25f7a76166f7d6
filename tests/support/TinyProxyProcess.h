#pragma once

#include <QProcess>
#include <QString>

// A real HTTP proxy (tinyproxy) on 127.0.0.1 for tests, run in the foreground under QProcess as
// whoever runs the test, with a configuration and log of its own in a folder of the caller's. It
// relays plain GETs and CONNECT tunnels (to any port: the configuration names no ConnectPort).
//
// start() blocks until tinyproxy accepts connections (or fails); the destructor ends it.
class TinyProxyProcess
{
public:
    explicit TinyProxyProcess(const QString& folder);
    ~TinyProxyProcess();
    TinyProxyProcess(const TinyProxyProcess&) = delete;
    TinyProxyProcess& operator=(const TinyProxyProcess&) = delete;

    // The tinyproxy binary on PATH; empty when there is none.
    static QString executable();

    // False, with errorString(), when tinyproxy is missing or does not come up in time.
    bool start();
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    // Everything tinyproxy logged so far (one line per request it relayed, among others).
    QString log() const;

private:
    QString m_folder;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
