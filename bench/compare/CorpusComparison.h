#pragma once

#include "Corpus.h"
#include "Samples.h"
#include "TreeCheck.h"

#include <QMap>
#include <QString>
#include <QStringList>

class MeasuredProcess;

// One corpus through the three ways of updating an installation, side by side in one run: the
// real `update` binary (unattended), the hand-rolled pipeline of PipelineScript and
// `rsync --checksum` from a daemon serving the new client folder. Every round gives each tool a
// fresh copy of the old installation (and a fresh, empty temporary folder) with the page cache
// warm and nothing dirty, times it, and checks the tree it leaves against the new version. The
// tools take turns in a rotating order.
class CorpusComparison
{
public:
    struct Options
    {
        int rounds = 5;
        QString updaterExe; // the `update` binary to copy into the installation
        QString publishExe; // kv3-publish, to make the corpus when it is missing
        QString privateKey; // the key the releases are signed with
    };

    // Works below `dir` (the corpus folder: "old", "new", "mirror", and "run" for its scratch).
    CorpusComparison(const Corpus& corpus, const QString& dir, const Options& options);

    // Makes the corpus if needed, then runs every round. False with *error set when a tool fails
    // or leaves a tree that differs from the new version.
    bool run(QString* error);

    // A plain-text report, with the targets.
    QString report() const;
    // Rows for the README's tables: per tool, and the ratios against their targets.
    QStringList timeRows() const;
    QStringList ratioRows() const;

private:
    struct Tool
    {
        Samples total;
        QMap<QString, Samples> stages;
        long peakKiB = 0;
    };

    bool prepare(QString* error);
    bool prepareRound(QString* error);
    bool runUpdater(QString* error);
    bool runPipeline(const QString& baseUrl, QString* error);
    bool runRsync(const QString& moduleUrl, QString* error);
    bool checkTree(const QString& tool, QString* error) const;
    void measureMemoryWrite();
    void warm(const QString& root) const;

    // The figures the targets are about.
    double planFloor(QString* bound) const;
    double ratio(double part, double whole) const { return whole > 0 ? part / whole : 0; }

    Corpus m_corpus;
    QString m_dir;
    Options m_options;
    TreeCheck m_expected;

    QString m_runDir;
    QString m_installDir;
    QString m_pristineDir;
    QString m_listsDir;

    // The files an update fetches (changed and new), by installed path: their sizes on the mirror.
    QMap<QString, qint64> m_downloads;
    qint64 m_checkedBytes = 0; // what a plan reads: the old version's files that the new one lists
    qint64 m_largestChecked = 0;

    Tool m_update;
    Tool m_pipeline;
    Tool m_rsync;
    Samples m_memoryWrite;
    Samples m_memoryWriteFlushed;
};
