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

#include <cstdio>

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
    parser.addPositionalArgument(QStringLiteral("name"),
                                 QStringLiteral("small, many or big; all by default."));
    parser.process(app);

    QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        names = Corpus::names();
    CorpusComparison::Options options;
    options.rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    options.updaterExe = QStringLiteral(KV3_UPDATE_EXE);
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
