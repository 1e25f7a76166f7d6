#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// A private nginx that serves one folder read-only on 127.0.0.1, at a port the system reports
/// free, for as long as the object lives. It runs in the foreground under QProcess with its
/// configuration, pid file, logs and temporary folders in a scratch folder of its own, so the
/// system's nginx (its configuration and service) is never read or touched.
///
/// start() blocks until nginx accepts connections or fails; the destructor stops it.
class LoopbackNginx
{
public:
    explicit LoopbackNginx(const QString& documentRoot);
    ~LoopbackNginx();
    LoopbackNginx(const LoopbackNginx&) = delete;
    LoopbackNginx& operator=(const LoopbackNginx&) = delete;

    /// Answers 404 for every VERSION/patches/ path, as a mirror that holds the files of a release
    /// but not its patches; before start().
    void hidePatches() { m_hidePatches = true; }
    /// Serves https (HTTP/2 offered beside HTTP/1.1) with this PEM certificate chain and key instead
    /// of plain http; before start(). The certificate is the maker's: whatever checks it (the
    /// updater under rehearsal) must trust its issuer, as it would a mirror's.
    void serveTls(const QString& certificate, const QString& key)
    {
        m_certificate = certificate;
        m_key = key;
    }

    /// /usr/sbin/nginx, else "nginx" on PATH; empty when there is none.
    static QString executable();

    /// False, with errorString(), when nginx is missing, refuses its configuration or does not come
    /// up in time.
    bool start();
    void stop();

    QString errorString() const { return m_error; }
    /// "http://127.0.0.1:<port>" ("https://" with serveTls()); meaningful after a successful start().
    QString baseUrl() const;

private:
    bool startAt(quint16 port, bool& portTaken);

    QString m_root;
    QTemporaryDir m_prefix;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
    bool m_hidePatches = false;
    QString m_certificate;
    QString m_key;
};
