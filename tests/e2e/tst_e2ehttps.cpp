// HTTPS mirrors end to end: the real updater, in its test build that trusts the tests' certificate
// authority (TestCaTrust.cpp; the authority is made here with openssl), against nginx serving TLS,
// with HTTP/2 and with HTTP/1.1. A mirror whose certificate fails (an unknown authority, another
// host name, expired) fails like one that refuses the connection: charged and dropped, its bytes
// never used; the redirect and size rules of plain http hold on https too; and https goes through
// the proxy of update.ini by CONNECT, where a certificate failure stays the mirror's.

#include "FileBytes.h"
#include "NginxMirror.h"
#include "TestCertificateAuthority.h"
#include "TinyProxyProcess.h"
#include "TreeSnapshot.h"
#include "UpdateScenario.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {
constexpr int runTimeoutMs = 120000;
const QStringList toVersion2 = {QStringLiteral("--nouser"), QStringLiteral("Kelvaro3"), QStringLiteral("2")};
const QString testCaFile = QStringLiteral(KV3_TEST_CA_FILE);

struct MirrorEntry
{
    QString name;
    QString url;
};

QString explain(const UpdateScenario::Run& run)
{
    return QStringLiteral("exit %1%2%3\n%4")
        .arg(run.exitCode)
        .arg(run.timedOut ? QStringLiteral(" (timed out)") : QString())
        .arg(run.killed ? QStringLiteral(" (killed)") : QString())
        .arg(run.log.right(6000));
}

// Ends a run that failed: unattended, it waits in an error box nobody answers.
bool runFailed(const QString& log)
{
    return log.contains(QLatin1String("Update cancelled"));
}

// The protocol of every request in nginx's access log ("HTTP/2.0", "HTTP/1.1").
QStringList protocols(const QStringList& log)
{
    QStringList result;
    for (const QString& line : log) {
        const qsizetype open = line.indexOf(QLatin1Char('"'));
        const qsizetype close = line.indexOf(QLatin1Char('"'), open + 1);
        result << line.mid(open + 1, close - open - 1).section(QLatin1Char(' '), 2, 2);
    }
    result.removeDuplicates();
    return result;
}

// mirrors.ini with these entries in this order; a faulty mirror gets one retry, so that it is
// dropped at its second failure.
bool writeMirrors(const UpdateScenario& scenario, const QList<MirrorEntry>& mirrors)
{
    QByteArray text = "[mirrors]\nsize=" + QByteArray::number(mirrors.size()) + "\n";
    for (int i = 0; i < mirrors.size(); ++i)
        text += QByteArray::number(i + 1) + "\\mirror=" + mirrors.at(i).name.toUtf8() + "\n";
    for (const MirrorEntry& mirror : mirrors)
        text += "[" + mirror.name.toUtf8() + "]\nurl=" + mirror.url.toUtf8() + "\nretries=1\n";
    return FileBytes::write(scenario.installDir() + QStringLiteral("/mirrors.ini"), text);
}
} // namespace

class tst_E2eHttps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void updateOverHttps_data();
    void updateOverHttps();
    void shippedUpdaterDoesNotTrustTheTestAuthority();
    void faultyHttpsMirror_data();
    void faultyHttpsMirror();
    void throughAProxy_data();
    void throughAProxy();
    void auditOverHttps_data();
    void auditOverHttps();
    void rehearsalOverHttps_data();
    void rehearsalOverHttps();

private:
    // A scenario of versions 1 and 2 whose installation runs the updater that trusts the test
    // authority.
    bool setUp(UpdateScenario& scenario, QString* error);
    // Starts `nginx` over TLS with the certificate of that name (see initTestCase()).
    bool startTls(NginxMirror& nginx, const QString& certificate, bool http2 = true);

    std::unique_ptr<QTemporaryDir> m_pki;
    QMap<QString, TestCertificateAuthority::Issued> m_certificates;
};

void tst_E2eHttps::initTestCase()
{
    if (NginxMirror::executable().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh)");
    if (!OpenSslTool::available())
        QSKIP("openssl is not installed");
    m_pki = std::make_unique<QTemporaryDir>();
    QVERIFY(m_pki->isValid());
    QVERIFY(QDir(m_pki->path()).mkpath(QStringLiteral("trusted")));
    QVERIFY(QDir(m_pki->path()).mkpath(QStringLiteral("other")));
    TestCertificateAuthority trusted(m_pki->filePath(QStringLiteral("trusted")),
                                     QStringLiteral("Kelvaro test CA"));
    TestCertificateAuthority other(m_pki->filePath(QStringLiteral("other")),
                                   QStringLiteral("Unknown test CA"));
    QVERIFY2(trusted.create(), qPrintable(trusted.lastError()));
    QVERIFY2(other.create(), qPrintable(other.lastError()));
    // The path the test build of the updater reads its extra authority from.
    QVERIFY(QDir().mkpath(QFileInfo(testCaFile).absolutePath()));
    QFile::remove(testCaFile);
    QVERIFY(QFile::copy(trusted.certificatePath(), testCaFile));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_certificates.insert(QStringLiteral("trusted"),
                          trusted.issue(QStringLiteral("trusted"), QStringLiteral("IP:127.0.0.1")));
    m_certificates.insert(QStringLiteral("unknown authority"),
                          other.issue(QStringLiteral("unknown"), QStringLiteral("IP:127.0.0.1")));
    m_certificates.insert(QStringLiteral("wrong host name"),
                          trusted.issue(QStringLiteral("wronghost"), QStringLiteral("DNS:mirror.invalid")));
    m_certificates.insert(QStringLiteral("expired"),
                          trusted.issue(QStringLiteral("expired"), QStringLiteral("IP:127.0.0.1"),
                                        now.addDays(-60), now.addDays(-30)));
    for (auto it = m_certificates.cbegin(); it != m_certificates.cend(); ++it)
        QVERIFY2(QFile::exists(it->certificate),
                 qPrintable(it.key() + QStringLiteral(": ") + trusted.lastError() + other.lastError()));
}

void tst_E2eHttps::cleanupTestCase()
{
    QFile::remove(testCaFile);
}

bool tst_E2eHttps::setUp(UpdateScenario& scenario, QString* error)
{
    if (!scenario.setUp({}, error))
        return false;
    const QString installed = scenario.installDir() + QStringLiteral("/update");
    const QString updater = QStringLiteral(KV3_UPDATE_TESTCA);
    if (!QFile::remove(installed) || !QFile::copy(updater, installed)
        || !QFile::setPermissions(installed, QFile::permissions(updater) | QFileDevice::ExeOwner)) {
        *error = QStringLiteral("cannot install the updater %1").arg(updater);
        return false;
    }
    return true;
}

bool tst_E2eHttps::startTls(NginxMirror& nginx, const QString& certificate, bool http2)
{
    const TestCertificateAuthority::Issued issued = m_certificates.value(certificate);
    nginx.serveTls(issued.certificate, issued.key, http2);
    return nginx.start();
}

void tst_E2eHttps::updateOverHttps_data()
{
    QTest::addColumn<bool>("http2");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("requestsPerConnection");
    QTest::newRow("HTTP/2") << true << QStringLiteral("HTTP/2.0") << 0;
    QTest::newRow("HTTP/1.1") << false << QStringLiteral("HTTP/1.1") << 0;
    // nginx ends a connection after keepalive_requests (1000 by default); over HTTP/2 it refuses
    // the streams it has not begun. That is no fault of the mirror: they are asked again.
    QTest::newRow("HTTP/2, 2 requests a connection") << true << QStringLiteral("HTTP/2.0") << 2;
    QTest::newRow("HTTP/1.1, 2 requests a connection") << false << QStringLiteral("HTTP/1.1") << 2;
}

void tst_E2eHttps::updateOverHttps()
{
    QFETCH(bool, http2);
    QFETCH(QString, protocol);
    QFETCH(int, requestsPerConnection);
    UpdateScenario scenario;
    QString error;
    QVERIFY2(setUp(scenario, &error), qPrintable(error));
    // The mirror would compress whatever a client accepts compressed; it refuses every request
    // that does not ask for the bytes as they are stored.
    NginxMirror nginx(scenario.mirrorRoot());
    nginx.addServerDirectives(QStringLiteral("gzip on; gzip_types *; gzip_min_length 1;\n"
                                             "if ($http_accept_encoding != \"identity\") { return 403; }"));
    if (requestsPerConnection > 0)
        nginx.addServerDirectives(QStringLiteral("keepalive_requests %1;").arg(requestsPerConnection));
    QVERIFY2(startTls(nginx, QStringLiteral("trusted"), http2), qPrintable(nginx.errorString()));
    // One retry: a second charged failure would drop the only mirror and fail the run.
    QVERIFY(writeMirrors(scenario, {{QStringLiteral("tls"), nginx.baseUrl()}}));

    const UpdateScenario::Run run = scenario.run(toVersion2, runTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(explain(run)));
    QVERIFY2(run.log.contains(QStringLiteral("Update successfully finished")), qPrintable(explain(run)));
    const QString differences = scenario.differencesFrom(scenario.newTree());
    QVERIFY2(differences.isEmpty(), qPrintable(differences + QLatin1Char('\n') + explain(run)));
    QVERIFY2(scenario.leftovers().isEmpty(), qPrintable(scenario.leftovers().join(QLatin1Char('\n'))));
    QCOMPARE(protocols(nginx.accessLog()), QStringList {protocol});
    // A connection that ends may cut an answer it had begun: that file is fetched again.
    if (requestsPerConnection == 0)
        QVERIFY2(nginx.accessLog().filter(QStringLiteral("GET /2/files/bin/kv3client ")).size() == 1,
                 qPrintable(nginx.accessLog().join(QLatin1Char('\n'))));
}

void tst_E2eHttps::shippedUpdaterDoesNotTrustTheTestAuthority()
{
    // The scenario installs the program `update` as it is built for users: the authority that the
    // test build trusts is unknown to it, and the run fails as for any unknown authority.
    UpdateScenario scenario;
    QString error;
    QVERIFY2(scenario.setUp({}, &error), qPrintable(error));
    NginxMirror nginx(scenario.mirrorRoot());
    QVERIFY2(startTls(nginx, QStringLiteral("trusted")), qPrintable(nginx.errorString()));
    QVERIFY(scenario.writeMirrorsIni(nginx.baseUrl()));
    const UpdateScenario::Run run = scenario.run(toVersion2, runTimeoutMs, {}, runFailed);
    QVERIFY2(runFailed(run.log), qPrintable(explain(run)));
    QVERIFY2(run.log.contains(QStringLiteral(
                 "The issuer certificate of a locally looked up certificate could not be found")),
             qPrintable(explain(run)));
    QVERIFY2(nginx.accessLog().isEmpty(), qPrintable(nginx.accessLog().join(QLatin1Char('\n'))));
    const QString differences = scenario.differencesFrom(scenario.oldTree());
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_E2eHttps::faultyHttpsMirror_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("directives"); // of the faulty mirror's nginx
    QTest::addColumn<bool>("goodMirror"); // a trusted mirror beside the faulty one
    QTest::addColumn<QString>("reason"); // in the log
    QTest::addColumn<bool>("dropped"); // "failed too many times" in the log

    const struct
    {
        const char* certificate;
        const char* reason;
    } certificateFailures[] = {
        {"unknown authority", "The issuer certificate of a locally looked up certificate could not be found"},
        {"wrong host name", "The host name did not match any of the valid hosts for this certificate"},
        {"expired", "The certificate has expired"},
    };
    for (const auto& failure : certificateFailures) {
        for (const bool goodMirror : {true, false}) {
            QTest::addRow("%s, %s", failure.certificate,
                          goodMirror ? "beside a good mirror" : "the only mirror")
                << QString::fromLatin1(failure.certificate) << QString() << goodMirror
                << QString::fromLatin1(failure.reason) << true;
        }
    }
    // The time-out of a transfer (15 ticks without a byte) covers a handshake that never ends.
    QTest::newRow("silent at the handshake, the only mirror")
        << QStringLiteral("silent") << QString() << false << QStringLiteral("timed out on mirror faulty1")
        << true;
    QTest::newRow("redirect, beside a good mirror")
        << QStringLiteral("trusted")
        << QStringLiteral("location /2/ { return 302 https://127.0.0.1:1$request_uri; }") << true
        << QStringLiteral(" returned 302") << false;
    // The signature is one request, which a good mirror beside would answer one time in nine before
    // the faulty one is asked: alone, the faulty one is met every time.
    QTest::newRow("a signature larger than any, the only mirror")
        << QStringLiteral("trusted")
        << QStringLiteral("location = /2/Kelvaro3.ini.sig { try_files /large.sig =404; }") << false
        << QStringLiteral("Kelvaro3.ini.sig is larger than expected") << true;
}

void tst_E2eHttps::faultyHttpsMirror()
{
    QFETCH(QString, certificate);
    QFETCH(QString, directives);
    QFETCH(bool, goodMirror);
    QFETCH(QString, reason);
    QFETCH(bool, dropped);
    UpdateScenario scenario;
    QString error;
    QVERIFY2(setUp(scenario, &error), qPrintable(error));
    QVERIFY(
        FileBytes::write(scenario.mirrorRoot() + QStringLiteral("/large.sig"), QByteArray(256 * 1024, 's')));
    NginxMirror faulty(scenario.mirrorRoot());
    // Accepts connections (the system completes them from its backlog) and never says a word.
    QTcpServer silent;
    QString faultyUrl;
    if (certificate == QLatin1String("silent")) {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        faultyUrl = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
    } else {
        if (!directives.isEmpty())
            faulty.addServerDirectives(directives);
        QVERIFY2(startTls(faulty, certificate), qPrintable(faulty.errorString()));
        faultyUrl = faulty.baseUrl();
    }
    NginxMirror good(scenario.mirrorRoot());
    QVERIFY2(startTls(good, QStringLiteral("trusted")), qPrintable(good.errorString()));
    // The faulty mirror under several names: a pick meets one of them eight times in nine, so that
    // the good mirror cannot serve the whole run before the faulty one has failed. A silent one
    // costs a time-out per attempt and is named once.
    QList<MirrorEntry> mirrors;
    const int names = certificate == QLatin1String("silent") ? 1 : 8;
    for (int i = 1; i <= names; ++i)
        mirrors.append({QStringLiteral("faulty%1").arg(i), faultyUrl});
    if (goodMirror)
        mirrors.append({QStringLiteral("good"), good.baseUrl()});
    QVERIFY(writeMirrors(scenario, mirrors));
    // update.ini exists before the run, so that the snapshots agree on the file set; a failed run
    // adds its session record to it, which is compared apart.
    const QByteArray updateIni = "[update]\nstreams=6\n";
    QVERIFY(scenario.writeUpdateIni(updateIni));
    const TreeSnapshot before = TreeSnapshot::of(scenario.installDir());

    const UpdateScenario::Run run = scenario.run(toVersion2, runTimeoutMs, {}, runFailed);
    QVERIFY2(!run.timedOut, qPrintable(explain(run)));
    QVERIFY2(run.log.contains(reason), qPrintable(explain(run)));
    if (dropped)
        QVERIFY2(
            run.log.contains(QRegularExpression(QStringLiteral("Mirror faulty\\d failed too many times"))),
            qPrintable(explain(run)));
    if (certificate != QLatin1String("trusted")) {
        // A failed handshake sends no request: nothing of the mirror was read.
        QVERIFY2(faulty.accessLog().isEmpty(), qPrintable(faulty.accessLog().join(QLatin1Char('\n'))));
    }
    if (goodMirror) {
        QVERIFY2(run.exitCode == 0 && !run.killed, qPrintable(explain(run)));
        const QString differences = scenario.differencesFrom(scenario.newTree());
        QVERIFY2(differences.isEmpty(), qPrintable(differences + QLatin1Char('\n') + explain(run)));
        QVERIFY2(scenario.leftovers().isEmpty(), qPrintable(scenario.leftovers().join(QLatin1Char('\n'))));
    } else {
        QVERIFY2(runFailed(run.log), qPrintable(explain(run)));
        QVERIFY2(run.log.contains(QStringLiteral("There are no (more) known working mirrors available")),
                 qPrintable(explain(run)));
        const QString updateIniPath = scenario.installDir() + QStringLiteral("/update.ini");
        QVERIFY2(FileBytes::read(updateIniPath).startsWith(updateIni),
                 FileBytes::read(updateIniPath).constData());
        QVERIFY(scenario.writeUpdateIni(updateIni));
        const TreeSnapshot after = TreeSnapshot::of(scenario.installDir());
        QVERIFY2(after == before, qPrintable(before.differences(after)));
    }
}

void tst_E2eHttps::throughAProxy_data()
{
    QTest::addColumn<QString>("faulty"); // a faulty mirror beside the trusted one; empty for none
    QTest::newRow("trusted mirror") << QString();
    QTest::newRow("a mirror of an unknown authority beside a trusted one")
        << QStringLiteral("unknown authority");
    QTest::newRow("an unreachable mirror beside a trusted one") << QStringLiteral("unreachable");
}

void tst_E2eHttps::throughAProxy()
{
    QFETCH(QString, faulty);
    if (TinyProxyProcess::executable().isEmpty())
        QSKIP("tinyproxy is not installed (scripts/install-deps.sh)");
    UpdateScenario scenario;
    QString error;
    QVERIFY2(setUp(scenario, &error), qPrintable(error));
    NginxMirror good(scenario.mirrorRoot());
    QVERIFY2(startTls(good, QStringLiteral("trusted")), qPrintable(good.errorString()));
    NginxMirror untrusted(scenario.mirrorRoot());
    QString faultyUrl;
    if (faulty == QLatin1String("unknown authority")) {
        QVERIFY2(startTls(untrusted, faulty), qPrintable(untrusted.errorString()));
        faultyUrl = untrusted.baseUrl();
    } else if (faulty == QLatin1String("unreachable")) {
        // A port that was free a moment ago: the proxy's connection to it is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        faultyUrl = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
    }
    QList<MirrorEntry> mirrors = {{QStringLiteral("good"), good.baseUrl()}};
    if (!faultyUrl.isEmpty()) {
        for (int i = 1; i <= 8; ++i)
            mirrors.append({QStringLiteral("faulty%1").arg(i), faultyUrl});
    }
    QVERIFY(writeMirrors(scenario, mirrors));
    TinyProxyProcess proxy(scenario.scratch(QString()));
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    QVERIFY(scenario.writeUpdateIni(
        QStringLiteral("[update]\nproxy=http://127.0.0.1:%1\n").arg(proxy.port()).toUtf8()));

    const UpdateScenario::Run run = scenario.run(toVersion2, runTimeoutMs, {}, runFailed);
    QVERIFY2(run.exitCode == 0 && !run.killed, qPrintable(explain(run) + proxy.log()));
    const QString differences = scenario.differencesFrom(scenario.newTree());
    QVERIFY2(differences.isEmpty(), qPrintable(differences + QLatin1Char('\n') + explain(run)));
    QVERIFY2(scenario.leftovers().isEmpty(), qPrintable(scenario.leftovers().join(QLatin1Char('\n'))));
    // The tunnel to the mirror went through the proxy.
    QVERIFY2(proxy.log().contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(good.port())),
             qPrintable(proxy.log()));
    if (!faultyUrl.isEmpty()) {
        // What went wrong behind the tunnel is the mirror's fault, not the proxy's: the mirror was
        // dropped and the run went on.
        QVERIFY2(proxy.log().contains(QStringLiteral("CONNECT ") + QUrl(faultyUrl).authority()),
                 qPrintable(proxy.log()));
        QVERIFY2(
            run.log.contains(QRegularExpression(QStringLiteral("Mirror faulty\\d failed too many times"))),
            qPrintable(explain(run)));
        QVERIFY2(!run.log.contains(QStringLiteral("Proxy 127.0.0.1")), qPrintable(explain(run)));
    }
}

void tst_E2eHttps::auditOverHttps_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // in the audit's output

    QTest::addColumn<QString>("directives"); // of the mirror's nginx

    QTest::newRow("trusted") << QStringLiteral("trusted") << 0 << QStringLiteral("=> complete: ")
                             << QString();
    QTest::newRow("unknown authority")
        << QStringLiteral("unknown authority") << 1
        << QStringLiteral("The issuer certificate of a locally looked up certificate could not be found")
        << QString();
    QTest::newRow("expired") << QStringLiteral("expired") << 1
                             << QStringLiteral("The certificate has expired") << QString();
    // Reported as on plain http, never followed.
    QTest::newRow("trusted, redirecting its files")
        << QStringLiteral("trusted") << 1
        << QStringLiteral("HTTP 302 to https://elsewhere.example/2/files/bin/kv3client")
        << QStringLiteral("location /2/files/ { return 302 https://elsewhere.example$uri; }");
}

void tst_E2eHttps::auditOverHttps()
{
    QFETCH(QString, certificate);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    QFETCH(QString, directives);
    // kv3-publish's test build trusts the test authority the way the updater's does; it checks
    // an https mirror with the updater's own transfers, so a certificate failure is an error row.
    UpdateScenario scenario;
    QString error;
    QVERIFY2(scenario.setUp({}, &error), qPrintable(error));
    NginxMirror nginx(scenario.mirrorRoot());
    if (!directives.isEmpty())
        nginx.addServerDirectives(directives);
    QVERIFY2(startTls(nginx, certificate), qPrintable(nginx.errorString()));
    const QString mirrorsIni = scenario.scratch(QStringLiteral("audit-mirrors.ini"));
    QVERIFY(FileBytes::write(
        mirrorsIni, "[mirrors]\nsize=1\n1\\mirror=tls\n[tls]\nurl=" + nginx.baseUrl().toUtf8() + "\n"));
    QProcess audit;
    audit.start(QStringLiteral(KV3_PUBLISH_TESTCA),
                {QStringLiteral("audit"), QStringLiteral("--mirrors"), mirrorsIni, QStringLiteral("--type"),
                 QStringLiteral("Kelvaro3"), QStringLiteral("2")});
    QVERIFY(audit.waitForFinished(120000));
    const QString output = QString::fromUtf8(audit.readAllStandardOutput() + audit.readAllStandardError());
    QVERIFY2(audit.exitStatus() == QProcess::NormalExit && audit.exitCode() == exitCode, qPrintable(output));
    QVERIFY2(output.contains(expected), qPrintable(output));
    if (certificate != QLatin1String("trusted"))
        QVERIFY2(nginx.accessLog().isEmpty(), qPrintable(nginx.accessLog().join(QLatin1Char('\n'))));
}

void tst_E2eHttps::rehearsalOverHttps_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // in the rehearsal's output

    QTest::newRow("trusted") << QStringLiteral("trusted") << 0 << QStringLiteral("  1         ok");
    QTest::newRow("unknown authority")
        << QStringLiteral("unknown authority") << 1
        << QStringLiteral("The issuer certificate of a locally looked up certificate could not be found");
}

void tst_E2eHttps::rehearsalOverHttps()
{
    QFETCH(QString, certificate);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    // kv3-publish as it is shipped serves the release over https with the certificate it is given;
    // the updater under rehearsal (the test build) checks it as it checks a mirror's.
    UpdateScenario scenario;
    QString error;
    QVERIFY2(scenario.setUp({}, &error), qPrintable(error));
    const TestCertificateAuthority::Issued issued = m_certificates.value(certificate);
    QProcess rehearse;
    rehearse.start(QStringLiteral(KV3_PUBLISH_EXE),
                   {QStringLiteral("rehearse"), QStringLiteral("--root"), scenario.mirrorRoot(),
                    QStringLiteral("--type"), QStringLiteral("Kelvaro3"), QStringLiteral("--to"),
                    QStringLiteral("2"), QStringLiteral("--updater"), QStringLiteral(KV3_UPDATE_TESTCA),
                    QStringLiteral("--tls-certificate"), issued.certificate, QStringLiteral("--tls-key"),
                    issued.key, QStringLiteral("--timeout"), QStringLiteral("60")});
    QVERIFY(rehearse.waitForFinished(300000));
    const QString output =
        QString::fromUtf8(rehearse.readAllStandardOutput() + rehearse.readAllStandardError());
    QVERIFY2(rehearse.exitStatus() == QProcess::NormalExit && rehearse.exitCode() == exitCode,
             qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral(" served at https://127.0.0.1:")), qPrintable(output));
    QVERIFY2(output.contains(expected), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_E2eHttps)
#include "tst_e2ehttps.moc"
