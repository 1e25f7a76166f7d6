// Compiled only into the test builds of the updater and of kv3-publish that tests/e2e makes (never
// into a program that is installed or shipped): they trust the certificate authority whose PEM
// certificate stands at KV3_TEST_CA_FILE, a path in the build tree fixed when the program is built,
// and no other. They only ever reach the tests' own mirrors; and the system's authorities, loaded
// all at once as a list beside it, cost them 0.09 s at every start, where a shipped updater looks
// up the one it needs during the handshake. The end-to-end tests make that authority with openssl at run
// time and issue their nginx mirrors' certificates from it.
//
// The trust comes from the build, not from the command line, a configuration file or the
// environment: a shipped updater has no switch that a user, an installation's files or a hostile
// mirror list could turn to make it accept another certificate.

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {
void trustTestCa()
{
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(
        QStringLiteral(KV3_TEST_CA_FILE), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (authority.isEmpty())
        return;
    // Set in the default configuration before any request exists, so that every request of the
    // process (each one copies the default) is checked against this authority.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
} // namespace

// Runs inside the construction of the application object, before main() makes any request.
Q_COREAPP_STARTUP_FUNCTION(trustTestCa)
