// The updater side by side with the tools a user would pick instead, on three corpora.
//
//   bench_compare [--dir DIR] [--rounds N] [--markdown] [small|many|big]...
//
// For each corpus (made by bench/corpus in DIR/NAME when missing; DIR: $KV3_BENCH_DIR, else
// ./bench-work) it serves both versions from nginx on 127.0.0.1 and the new client folder from an
// rsync daemon, then updates a fresh copy of the old installation N times (default 5) with each
// of: the real `update` binary, unattended; a hand-rolled md5sum + curl + md5sum -c + gunzip/cp +
// rm script; `rsync --checksum`. It checks that every run leaves the new version's tree and prints
// times (median, min, max), peak memory, the stages of the updater and of the script, and the
// ratios the targets are about. --markdown adds the README's tables. Exit code 1 when a tool fails
// or leaves another tree; the targets themselves do not change it.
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
    parser.addOption({QStringLiteral("updater"),
                      QStringLiteral("The update binary to measure (default: the one built with this program)."),
                      QStringLiteral("PATH"), QStringLiteral(KV3_UPDATE_EXE)});
    parser.addOption({QStringLiteral("index-key"),
                      QStringLiteral("Give the new version of every corpus a release index signed with this "
                                     "Ed25519 private key (kv3-publish index), for an updater built with "
                                     "index keys; an updater without keys never fetches it."),
                      QStringLiteral("FILE")});
    parser.addPositionalArgument(QStringLiteral("name"),
                                 QStringLiteral("small, many or big; all by default."));
    parser.process(app);

    QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        names = Corpus::names();
    CorpusComparison::Options options;
    options.rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    options.updaterExe = parser.value(QStringLiteral("updater"));
    options.publishExe = QStringLiteral(KV3_PUBLISH_EXE);
    options.privateKey = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();

    QStringList reports;
    QStringList timeRows;
    QStringList ratioRows;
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
            && !addIndex(corpus, dir + QLatin1Char('/') + name, options, parser.value(QStringLiteral("index-key")),
                         &error)) {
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
    }
    printf("\n%s\n", qPrintable(reports.join(QStringLiteral("\n\n"))));
    if (parser.isSet(QStringLiteral("markdown"))) {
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
