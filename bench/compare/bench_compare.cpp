// The updater side by side with the tools a user would pick instead, on three corpora.
//
//   bench_compare [--dir DIR] [--rounds N] [--markdown] [--wan RTT_MS,DOWN_MBIT,UP_MBIT] [--mirrors N]
//                 [--tls] [small|many|big]...
//
// For each corpus (made by bench/corpus in DIR/NAME when missing; DIR: $KV3_BENCH_DIR, else
// ./bench-work) it serves both versions from nginx on 127.0.0.1 and the new client folder from an
// rsync daemon, then updates a fresh copy of the old installation N times (default 5) with each
// of: the real `update` binary, unattended; a hand-rolled md5sum + curl + md5sum -c + gunzip/cp +
// rm script; `rsync --checksum`. It checks that every run leaves the new version's tree and prints
// times (median, min, max), peak memory, the stages of the updater and of the script, and the
// ratios the targets are about. --markdown adds the README's tables. Exit code 1 when a tool fails
// or leaves another tree; the targets themselves do not change it.
//
// --wan puts one emulated access link (bench/wan's kv3-linkemu: the round trip and the rates
// given) in front of every server, so that every tool goes through the same link; the report then
// gives the tools' times beside the changed files' bytes at the link's down rate. --mirrors N
// serves the release from N nginx instances, all in the updater's mirrors.ini (curl and rsync use
// the first one). --tls serves https with HTTP/2 from a certificate authority made for the run,
// and measures the test build update-testca, which trusts it.
#include "CorpusComparison.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cstdio>

namespace {
// Makes the corpus if needed and writes the release index of its new version (the same bytes
// every time).
bool addIndex(const Corpus& corpus, const QString& dir, const CorpusComparison::Options& options,
              const QString& key, QString* error)
{
    if (!corpus.generate(dir, options.publishExe, options.privateKey, error))
        return false;
    QProcess process;
    process.start(options.publishExe,
                  {QStringLiteral("index"), QStringLiteral("--replace"), QStringLiteral("--ed25519-key"), key,
                   Corpus::mirrorRoot(dir) + QLatin1Char('/') + QString::number(Corpus::newVersion)});
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("kv3-publish index failed: %1")
                     .arg(QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The updater side by side with a hand-rolled pipeline and rsync."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("dir"), QStringLiteral("Folder of the corpora."), QStringLiteral("DIR"),
                      qEnvironmentVariable("KV3_BENCH_DIR", QStringLiteral("bench-work"))});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Runs of each tool per corpus."),
                      QStringLiteral("N"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("markdown"), QStringLiteral("Also print the README's tables.")});
    parser.addOption(
        {QStringLiteral("updater"),
         QStringLiteral("The update binary to measure (default: the one built with this program)."),
         QStringLiteral("PATH"), QStringLiteral(KV3_UPDATE_EXE)});
    parser.addOption({QStringLiteral("index-key"),
                      QStringLiteral("Give the new version of every corpus a release index signed with this "
                                     "Ed25519 private key (kv3-publish index), for an updater built with "
                                     "index keys; an updater without keys reads only its patch list (none here)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("wan"),
                      QStringLiteral("Every tool through one emulated link: round trip in ms, down and up "
                                     "rates in Mbit/s, e.g. 50,100,20."),
                      QStringLiteral("RTT_MS,DOWN_MBIT,UP_MBIT")});
    parser.addOption({QStringLiteral("mirrors"),
                      QStringLiteral("nginx instances serving the release (1 to 8)."), QStringLiteral("N"),
                      QStringLiteral("1")});
    parser.addOption({QStringLiteral("tls"),
                      QStringLiteral("https mirrors (HTTP/2) with a test authority; measures update-testca "
                                     "unless --updater is given.")});
    parser.addPositionalArgument(QStringLiteral("name"),
                                 QStringLiteral("small, many or big; all by default."));
    parser.process(app);

    QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        names = Corpus::names();
    CorpusComparison::Options options;
    options.rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    options.updaterExe = parser.value(QStringLiteral("updater"));
    options.mirrors = parser.value(QStringLiteral("mirrors")).toInt();
    if (options.mirrors < 1 || options.mirrors > 8) {
        fprintf(stderr, "--mirrors: 1 to 8\n");
        return 2;
    }
    options.tls = parser.isSet(QStringLiteral("tls"));
    options.testCaFile = QStringLiteral(KV3_TEST_CA_FILE);
    if (options.tls && !parser.isSet(QStringLiteral("updater")))
        options.updaterExe = QStringLiteral(KV3_UPDATE_TESTCA_EXE);
    if (parser.isSet(QStringLiteral("wan"))) {
        const QStringList fields = parser.value(QStringLiteral("wan")).split(QLatin1Char(','));
        bool ok = fields.size() == 3;
        double values[3] = {0, 0, 0};
        for (int i = 0; ok && i < 3; ++i)
            values[i] = fields.at(i).toDouble(&ok);
        if (!ok || values[0] < 0 || values[0] > 10000 || values[1] < 0.01 || values[1] > 100000
            || values[2] < 0.01 || values[2] > 100000) {
            fprintf(stderr,
                    "--wan: RTT_MS (0 to 10000),DOWN_MBIT,UP_MBIT (0.01 to 100000), e.g. 50,100,20\n");
            return 2;
        }
        options.wan = true;
        options.link = {values[0], values[1], values[2]};
        options.linkEmulatorExe = QStringLiteral(KV3_LINKEMU_EXE);
    }
    options.publishExe = QStringLiteral(KV3_PUBLISH_EXE);
    options.privateKey = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();

    QStringList reports;
    QStringList timeRows;
    QStringList ratioRows;
    QStringList wanRows;
    for (const QString& name : names) {
        const Corpus corpus = Corpus::byName(name);
        if (corpus.files().isEmpty()) {
            fprintf(stderr, "no corpus named %s\n", qPrintable(name));
            return 2;
        }
        printf("%s: %s\n", qPrintable(name), qPrintable(corpus.summary()));
        fflush(stdout);
        CorpusComparison comparison(corpus, dir + QLatin1Char('/') + name, options);
        QString error;
        if (parser.isSet(QStringLiteral("index-key"))
            && !addIndex(corpus, dir + QLatin1Char('/') + name, options,
                         parser.value(QStringLiteral("index-key")), &error)) {
            fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
            return 1;
        }
        if (!comparison.run(&error)) {
            fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
            return 1;
        }
        reports << comparison.report();
        timeRows << comparison.timeRows();
        ratioRows << comparison.ratioRows();
        wanRows << comparison.wanRow();
    }
    printf("\n%s\n", qPrintable(reports.join(QStringLiteral("\n\n"))));
    if (parser.isSet(QStringLiteral("markdown")) && options.wan) {
        printf(
            "\n| corpus | tool | median s | min s | max s | peak RSS MiB |\n|---|---|---|---|---|---|\n%s\n",
            qPrintable(timeRows.join(QLatin1Char('\n'))));
        printf("\n| corpus | link (RTT, down/up) | protocol, mirrors | `update` s | pipeline s | rsync s "
               "| bytes at line rate s | update / rsync | update / line rate | update / pipeline |\n"
               "|---|---|---|---|---|---|---|---|---|---|\n%s\n",
               qPrintable(wanRows.join(QLatin1Char('\n'))));
    } else if (parser.isSet(QStringLiteral("markdown"))) {
        printf(
            "\n| corpus | tool | median s | min s | max s | peak RSS MiB |\n|---|---|---|---|---|---|\n%s\n",
            qPrintable(timeRows.join(QLatin1Char('\n'))));
        printf("\n| corpus | update / pipeline (<= 0.8) | update / rsync (<= 0.9) | plan / md5sum (<= 0.6) "
               "| download / curl (<= 0.9) | download / memory write (<= 1.15) | peak RSS MiB (<= 64) |\n"
               "|---|---|---|---|---|---|---|\n%s\n",
               qPrintable(ratioRows.join(QLatin1Char('\n'))));
    }
    return 0;
}
