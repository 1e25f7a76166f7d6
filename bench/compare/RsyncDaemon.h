#pragma once

#include <QString>

#include <sys/types.h>

// An rsync daemon on 127.0.0.1 serving one folder read-only as the module "release", with a
// configuration, pid file and log of its own in `workDir`, in the foreground as a child of this
// process.
class RsyncDaemon
{
public:
    RsyncDaemon(const QString& moduleRoot, const QString& workDir);
    ~RsyncDaemon();

    // Starts the daemon at a free port and waits until it accepts connections.
    bool start(QString* error);
    // Ends the daemon and waits for it. Safe to call when it is not running.
    void stop();

    quint16 port() const { return m_port; }
    // "rsync://127.0.0.1:PORT/release/", at `viaPort` instead of the daemon's own (a forward to it).
    QString moduleUrl(quint16 viaPort = 0) const;

private:
    QString m_root;
    QString m_workDir;
    quint16 m_port = 0;
    pid_t m_pid = -1;
};
