#pragma once

#include "TestHttpServer.h"

#include <QHash>
#include <QString>
#include <QStringList>

// A mirror of the campaign that answers from the release folder through the tests' scripted
// TestHttpServer and, for a share of the requests, with a fault instead: 404, 302, 401, a corrupt
// body, a body cut short or reset, a stall, a trickle, an endless body, a slow start, a kept-alive
// connection the server then closes. Which request gets which fault is a function of the campaign
// seed, the mirror, the path and the request's number for that path on this mirror, so a seed
// replays the same faults whatever order the requests arrive in.
class FaultMirror
{
public:
    struct Settings
    {
        // Share of requests that get a fault, 0 to 1.
        double faultRate = 0.2;
        // Whether stalls (which cost the updater's 16 s stall time-out) may be drawn.
        bool stalls = false;
    };

    FaultMirror(const QString& name, const QString& root, quint64 seed, const Settings& settings);

    bool listen(QString* error);
    QString baseUrl() const { return m_server.baseUrl(); }
    QString name() const { return m_name; }

    // Injected since the last call, one line each; and how many of those a client may rightly
    // count against the mirror (errors, not slowness).
    QStringList takeInjected();
    int takeBlamable();
    int stallsSinceTaken() const { return m_stalls; }
    // Milliseconds of slow starts injected since the last takeInjected().
    int delaysSinceTaken() const { return m_delayMs; }

    QString describe() const;

private:
    TestHttpServer::Response respond(const TestHttpServer::Request& request);

    QString m_name;
    QString m_root;
    quint64 m_seed;
    Settings m_settings;
    TestHttpServer m_server;
    QHash<QString, int> m_requests;
    QStringList m_injected;
    int m_blamable = 0;
    int m_stalls = 0;
    int m_delayMs = 0;
};
