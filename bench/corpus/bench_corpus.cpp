// Writes and publishes the side-by-side benchmark's corpora.
//
//   bench_corpus [--dir DIR] [small|many|big]...
//
// Each corpus goes to DIR/NAME (DIR: $KV3_BENCH_DIR, else ./bench-work): the old and the new
// client folder and a mirror root with both versions published by kv3-publish. A corpus that is
// already complete there is kept. With no name, all three.
#include "Corpus.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes and publishes the benchmark corpora."));
    parser.addHelpOption();
    const QString defaultDir = qEnvironmentVariable("KV3_BENCH_DIR", QStringLiteral("bench-work"));
    parser.addOption(
        {QStringLiteral("dir"), QStringLiteral("Folder of the corpora."), QStringLiteral("DIR"), defaultDir});
    parser.addPositionalArgument(QStringLiteral("name"),
                                 QStringLiteral("small, many or big; all by default."));
    parser.process(app);

    QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        names = Corpus::names();
    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();
    for (const QString& name : names) {
        const Corpus corpus = Corpus::byName(name);
        QElapsedTimer timer;
        timer.start();
        QString error;
        if (!corpus.generate(dir + QLatin1Char('/') + name, QStringLiteral(KV3_PUBLISH_EXE),
                             QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"), &error)) {
            fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
            return 1;
        }
        printf("%-6s %s (%.1f s)\n", qPrintable(name), qPrintable(corpus.summary()),
               timer.elapsed() / 1000.0);
    }
    return 0;
}
