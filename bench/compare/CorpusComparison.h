#pragma once

#include "Corpus.h"
#include "LinkEmulatorProcess.h"
#include "Samples.h"
#include "TreeCheck.h"

#include <QMap>
#include <QString>
#include <QStringList>

class MeasuredProcess;
class NginxMirror;

// One corpus through the three ways of updating an installation, side by side in one run: the
// real `update` binary (unattended), the hand-rolled pipeline of PipelineScript and
// `rsync --checksum` from a daemon serving the new client folder. Every round gives each tool a
// fresh copy of the old installation (and a fresh, empty temporary folder) with the page cache
// warm and nothing dirty, times it, and checks the tree it leaves against the new version. The
// tools take turns in a rotating order.
//
// The servers are nginx (one or more mirrors of the release, http or https) and the rsync daemon,
// on 127.0.0.1; with Options::wan every tool reaches them through one emulated access link, a
// kv3-linkemu process started for the run.
class CorpusComparison
{
public:
    struct Options
    {
        int rounds = 5;
        QString updaterExe; // the `update` binary to copy into the installation
        QString publishExe; // kv3-publish, to make the corpus when it is missing
        QString privateKey; // the key the releases are signed with
        // Mirrors of the release: nginx instances serving the same folder, all in mirrors.ini.
        int mirrors = 1;
        // The mirrors serve https (HTTP/2 and HTTP/1.1) with a certificate from an authority made
        // for the run, whose certificate is put at `testCaFile` while it lasts: the path the test
        // build of the updater (update-testca) trusts. curl is given it with --cacert.
        bool tls = false;
        QString testCaFile;
        // Every tool through one emulated access link (kv3-linkemu) instead of straight to loopback.
        bool wan = false;
        LinkEmulatorProcess::Link link;
        QString linkEmulatorExe;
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
    // With an emulated link: the row of the README's WAN table.
    QString wanRow() const;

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
    bool runPipeline(const QString& baseUrl, const QString& caFile, QString* error);
    bool runRsync(const QString& moduleUrl, QString* error);
    bool checkTree(const QString& tool, QString* error) const;
    void measureMemoryWrite();
    void warm(const QString& root) const;

    // The figures the targets are about.
    double planFloor(QString* bound) const;
    double ratio(double part, double whole) const { return whole > 0 ? part / whole : 0; }
    // The changed and new files as stored on the mirror, over the link's down rate.
    double lineRateSeconds() const;
    QString setting() const;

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
    QString m_linkReport; // what kv3-linkemu reported at the end
    // The mirrors while a run lasts, and the updater's requests of its last run by protocol
    // ("HTTP/1.1", "HTTP/2.0"), from their access logs.
    QList<NginxMirror*> m_mirrors;
    QMap<QString, int> m_updaterProtocols;
};
