#pragma once

#include "OpenSslTool.h"

#include <QDateTime>
#include <QString>

// A certificate authority of the tests' own, made with the openssl command-line tool in a folder of
// the caller's: a self-signed CA certificate (ca.pem, EC P-256) and server certificates issued by it
// with `openssl ca`, which alone lets a test give a certificate any validity, a past one included.
// Nothing is installed into the system's trust store; whoever should trust the authority reads
// certificatePath().
class TestCertificateAuthority
{
public:
    // A server certificate and its key, both PEM.
    struct Issued
    {
        QString certificate;
        QString key;
    };

    // `folder` must exist and be the authority's alone; `name` is its common name.
    TestCertificateAuthority(const QString& folder, const QString& name);

    // Makes the key and the self-signed certificate. False, with lastError(), when openssl is
    // missing or fails.
    bool create();
    QString certificatePath() const;

    // Issues a certificate for a server under `fileName` (.pem and .key) in the folder, naming
    // `subjectAltName` (e.g. "IP:127.0.0.1", "DNS:mirror.invalid") and valid from `notBefore` to
    // `notAfter`. Empty paths, with lastError(), when it fails.
    Issued issue(const QString& fileName, const QString& subjectAltName, const QDateTime& notBefore,
                 const QDateTime& notAfter);
    // Valid from a day ago for thirty days.
    Issued issue(const QString& fileName, const QString& subjectAltName);

    QString lastError() const { return m_error.isEmpty() ? m_openssl.lastError() : m_error; }

private:
    QString path(const QString& name) const;
    bool writeText(const QString& name, const QByteArray& text);

    QString m_folder;
    QString m_name;
    OpenSslTool m_openssl;
    // A failure of the authority's own files; openssl's are in m_openssl.
    QString m_error;
};
