// Times the updater's check of a release index (read the three files, verify the signatures,
// parse, bind to the ini) on a published version directory, step by step, as medians of several
// rounds: the ini stage of a run with keys does exactly this once.
//
//   bench_index_load VERSION_DIR PUBLIC_KEY [ROUNDS]

#include "CappedFile.h"
#include "IndexBinding.h"
#include "IndexPublicKey.h"
#include "IndexSignatureFile.h"
#include "IndexVerifier.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// Takes the samples by value, so sorting leaves the caller's vector as it was, and returns the
// upper of the two middle values for an even count: {1, 2, 3, 4} gives index 2, so 3. It needs at
// least one value, which the check on rounds below ensures.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_index_load VERSION_DIR PUBLIC_KEY [ROUNDS]\n");
        return 2;
    }
    const QDir dir(args.at(1));
    // A ROUNDS that is not a number reads as 0 and is refused by the `rounds < 1` check below.
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 15;
    QString error;
    IndexPublicKey key;
    if (!IndexPublicKey::load(args.at(2), key, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QStringList inis = dir.entryList({QStringLiteral("*.ini")}, QDir::Files);
    if (inis.size() != 1 || rounds < 1) {
        std::fprintf(stderr, "expected one product ini in %s\n", qPrintable(dir.path()));
        return 1;
    }
    // The client type is the ini's name without ".ini": "Foo.ini" gives "Foo", from which the
    // index and signature file names are derived.
    const QString type = inis.first().chopped(4);
    // The version is the directory's name, as on a mirror.
    const int version = QFileInfo(dir.absolutePath()).fileName().toInt();
    const IndexVerifier verifier({key});

    std::vector<double> readMs, verifyMs, parseMs, bindMs;
    qsizetype entries = 0;
    for (int round = 0; round < rounds; ++round) {
        // One clock is restarted between steps, so each round adds exactly one sample to each of
        // the four vectors and the medians line up.
        QElapsedTimer clock;
        clock.start();
        QByteArray ini, index, signatures;
        // The ini is capped at 64 << 20 = 67,108,864 bytes; the index and signatures use the caps
        // their own readers enforce.
        if (!CappedFile::read(dir.filePath(inis.first()), 64 << 20, ini, &error)
            || !CappedFile::read(dir.filePath(ReleaseIndex::fileName(type)), ReleaseIndexParser::kMaxBytes,
                                 index, &error)
            || !CappedFile::read(dir.filePath(ReleaseIndex::signatureFileName(type)),
                                 IndexSignatureFile::kMaxBytes, signatures, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        readMs.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        // All three checks run before any result is looked at, so every step is timed even in a
        // round that then fails.
        const IndexVerifier::Result verified = verifier.verify(index, signatures);
        verifyMs.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        ReleaseIndex parsed;
        const bool parsedOk = ReleaseIndexParser::parse(index, parsed, &error);
        parseMs.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        const QString problem = IndexBinding::problem(parsed, ini, type, version);
        bindMs.push_back(clock.nsecsElapsed() / 1e6);
        // A failure ends the run with exit 1; the three reason strings are printed back to back.
        if (!verified.ok || !parsedOk || !problem.isEmpty()) {
            std::fprintf(stderr, "the index does not check: %s%s%s\n", qPrintable(verified.reason),
                         qPrintable(error), qPrintable(problem));
            return 1;
        }
        // Taken from the last round; every round reads the same directory.
        entries = parsed.entries().size();
    }
    QTextStream out(stdout);
    out << "index of " << entries << " files, " << rounds << " rounds, medians in ms\n"
        << "read " << median(readMs) << "  verify " << median(verifyMs) << "  parse " << median(parseMs)
        << "  bind " << median(bindMs) << '\n';
    return 0;
}
