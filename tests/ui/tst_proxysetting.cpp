// The proxy value of update.ini as the window's own downloads (the change log) read it: the same
// rules as the update engine's.
#include "ProxySetting.h"

#include <QtTest>

class tst_ProxySetting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
};

void tst_ProxySetting::parse_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("empty: direct, no system proxy") << "" << true << int(QNetworkProxy::NoProxy) << "" << 0;
    QTest::newRow("host:port without a scheme") << "proxy.example:8080" << true << int(QNetworkProxy::HttpProxy)
                                                << "proxy.example" << 8080;
    QTest::newRow("URL with port") << "http://10.0.0.1:3129" << true << int(QNetworkProxy::HttpProxy) << "10.0.0.1"
                                   << 3129;
    QTest::newRow("URL without port: 3128") << "http://proxy.example" << true << int(QNetworkProxy::HttpProxy)
                                            << "proxy.example" << 3128;
    QTest::newRow("host alone: 3128") << "proxy.example" << true << int(QNetworkProxy::HttpProxy) << "proxy.example"
                                      << 3128;
    QTest::newRow("user and password are not used") << "http://user:secret@proxy.example:1" << true
                                                    << int(QNetworkProxy::HttpProxy) << "proxy.example" << 1;
    QTest::newRow("no host") << ":8080" << false << 0 << "" << 0;
    QTest::newRow("scheme only") << "http://" << false << 0 << "" << 0;
}

void tst_ProxySetting::parse()
{
    QFETCH(QString, setting);
    QFETCH(bool, valid);
    const std::optional<QNetworkProxy> proxy = ProxySetting::parse(setting);
    QCOMPARE(proxy.has_value(), valid);
    if (!valid)
        return;
    QTEST(int(proxy->type()), "type");
    QTEST(proxy->hostName(), "host");
    QTEST(int(proxy->port()), "port");
    QVERIFY(proxy->user().isEmpty());
    QVERIFY(proxy->password().isEmpty());
}

QTEST_MAIN(tst_ProxySetting)
#include "tst_proxysetting.moc"
