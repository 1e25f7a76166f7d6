/*
 * Builds a throwaway certificate authority with the openssl command-line tool. create() writes two
 * configuration files, an empty index and a starting serial, then makes the self-signed CA.
 * issue() writes a request and an extensions file for each server, makes a key and a signing
 * request, and signs it with `openssl ca` using ca.cnf, ca.key and ca.pem, so create() must come
 * first. Failures writing files go into m_error and openssl failures into m_openssl; lastError()
 * reports m_error first.
 */
#include "TestCertificateAuthority.h"

#include <QDir>
#include <QFile>

namespace {
// openssl ca reads its dates as UTCTime (two-digit year), good until 2049.
QString asn1Time(const QDateTime& time)
{
    // The time is converted to UTC, written as two-digit year, month, day, hour, minute and
    // second, and "Z" is appended.
    return time.toUTC().toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('Z');
}

QStringList newEcKey()
{
    // -nodes leaves the new key unencrypted, so later openssl calls and nginx need no pass phrase.
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
}
} // namespace

TestCertificateAuthority::TestCertificateAuthority(const QString& folder, const QString& name)
    : m_folder(QDir(folder).absolutePath())
    , m_name(name)
{
}

QString TestCertificateAuthority::path(const QString& name) const
{
    return m_folder + QLatin1Char('/') + name;
}

QString TestCertificateAuthority::certificatePath() const
{
    return path(QStringLiteral("ca.pem"));
}

bool TestCertificateAuthority::writeText(const QString& name, const QByteArray& text)
{
    QFile file(path(name));
    // A short write counts as a failure, the same as a failed open; the message names the file and
    // Qt's reason.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size())
        return true;
    m_error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    return false;
}

bool TestCertificateAuthority::create()
{
    // Configurations of its own, so that nothing of the system's openssl.cnf shapes the certificates.
    const QByteArray request = "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = authority\n"
                               "[dn]\nCN = "
        + m_name.toUtf8()
        + "\n[authority]\nbasicConstraints = critical,CA:TRUE\n"
          "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n";
    // Uses absolute paths so openssl ca works from any working directory. The policy asks only for
    // a commonName, and unique_subject = no allows the same fileName to be issued twice.
    const QByteArray ca = "[ca]\ndefault_ca = testca\n[testca]\ndatabase = "
        + path(QStringLiteral("index.txt")).toUtf8() + "\nnew_certs_dir = "
        + path(QStringLiteral("issued")).toUtf8() + "\nserial = " + path(QStringLiteral("serial")).toUtf8()
        + "\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n[anything]\ncommonName = "
          "supplied\n";
    // openssl ca needs its database, serial file and new_certs_dir to exist before signing; the
    // serial is read as hex, starting at 1000.
    if (!QDir(m_folder).mkpath(QStringLiteral("issued")) || !writeText(QStringLiteral("req.cnf"), request)
        || !writeText(QStringLiteral("ca.cnf"), ca) || !writeText(QStringLiteral("index.txt"), QByteArray())
        || !writeText(QStringLiteral("serial"), "1000\n"))
        return false;
    // The CA certificate itself is valid for 3650 days from now.
    return m_openssl.run(QStringList {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"),
                                      QStringLiteral("-config"), path(QStringLiteral("req.cnf"))}
                         + newEcKey()
                         + QStringList {QStringLiteral("-keyout"), path(QStringLiteral("ca.key")),
                                        QStringLiteral("-out"), certificatePath(), QStringLiteral("-days"),
                                        QStringLiteral("3650")});
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const QString& fileName,
                                                                 const QString& subjectAltName,
                                                                 const QDateTime& notBefore,
                                                                 const QDateTime& notAfter)
{
    const QString request = path(fileName + QStringLiteral(".req.cnf"));
    const QString extensions = path(fileName + QStringLiteral(".ext.cnf"));
    const QString csr = path(fileName + QStringLiteral(".csr"));
    // For fileName "mirror", the files are mirror.req.cnf, mirror.ext.cnf, mirror.csr, mirror.pem
    // and mirror.key, all in the authority's folder.
    const Issued issued {path(fileName + QStringLiteral(".pem")), path(fileName + QStringLiteral(".key"))};
    // The common name is just fileName; the names a client checks come from subjectAltName in the
    // extensions file.
    if (!writeText(fileName + QStringLiteral(".req.cnf"),
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + fileName.toUtf8() + "\n")
        || !writeText(fileName + QStringLiteral(".ext.cnf"),
                      "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                      "extendedKeyUsage = serverAuth\nsubjectAltName = "
                          + subjectAltName.toUtf8() + "\n"))
        return {};
    // The first call makes the server key and the signing request.
    if (!m_openssl.run(
            QStringList {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"), request}
            + newEcKey() + QStringList {QStringLiteral("-keyout"), issued.key, QStringLiteral("-out"), csr}))
        return {};
    // -batch signs without asking, -notext writes PEM only, and the explicit dates override any
    // default validity.
    if (!m_openssl.run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                        QStringLiteral("-config"), path(QStringLiteral("ca.cnf")), QStringLiteral("-cert"),
                        certificatePath(), QStringLiteral("-keyfile"), path(QStringLiteral("ca.key")),
                        QStringLiteral("-in"), csr, QStringLiteral("-out"), issued.certificate,
                        QStringLiteral("-startdate"), asn1Time(notBefore), QStringLiteral("-enddate"),
                        asn1Time(notAfter), QStringLiteral("-extfile"), extensions}))
        return {};
    return issued;
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const QString& fileName,
                                                                 const QString& subjectAltName)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Starting a day back keeps the certificate valid even against a clock that runs slightly
    // behind.
    return issue(fileName, subjectAltName, now.addDays(-1), now.addDays(30));
}
