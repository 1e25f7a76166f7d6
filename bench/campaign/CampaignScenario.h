#pragma once

#include "FaultMirror.h"
#include "ReleaseHistory.h"
#include "TreeSnapshot.h"
#include "UpdaterRun.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class CampaignRandom;
class NginxMirror;

// One seed of the campaign: a release history, 1 to 3 mirrors (nginx and fault mirrors), an
// installation of version 1, and for every later version a series of unattended updater runs,
// killed at drawn moments, until one ends by itself; then, when that one failed, a run against a
// healthy mirror, which must bring the installation to the version. Every run is checked against
// the invariants (see check*()); the first broken one ends the seed.
class CampaignScenario
{
public:
    struct Tools
    {
        QString updater;
        QString publish;
        QString key;
        QString workRoot;
        bool stalls = false;
        bool localFaults = true;
        // Run the updater in a mount namespace with a small tmpfs as its TMPDIR (unshare -rm).
        bool smallTempAvailable = false;
        bool root = false;
    };

    struct Counts
    {
        int runs = 0;
        int succeeded = 0;
        int failed = 0;
        int killed = 0;
        int healing = 0;
        int faults = 0;
        int smallTemp = 0;
        int readOnly = 0;
    };

    CampaignScenario(quint64 seed, const Tools& tools);
    ~CampaignScenario();

    // Plays the seed; false when an invariant broke (or the world could not be set up).
    bool play();

    // What the seed did: the history, the mirrors, every run with its injected faults, kill and end.
    QStringList account() const { return m_account; }
    QString broken() const { return m_broken; }
    bool setUpFailed() const { return m_setUpFailed; }
    const Counts& counts() const { return m_counts; }

private:
    struct LocalFaults
    {
        int tempSizeKiB = 0; // a tmpfs of this size as TMPDIR
        QString readOnlyFolder; // relative to the installation; "." for its root
        QString describe() const;
    };

    bool setUp(CampaignRandom& random);
    bool updateTo(CampaignRandom& random, int from, int to);
    UpdaterRun::Result runUpdater(int to, const UpdaterRun::KillPlan& kill, const LocalFaults& local);
    bool writeMirrorsIni(bool healthyOnly);

    TreeSnapshot installation() const;
    TreeSnapshot expected(int version) const;
    // The checks after a run; each returns an empty string or what broke.
    QString checkOutside() const;
    QString checkSucceeded(int to, const LocalFaults& local, const QStringList& tempsBefore) const;
    QStringList temporaryFolders() const;
    QString checkFailed(const TreeSnapshot& before, int from, int to, const QString& log) const;
    QString checkKilled(int from, int to) const;
    QString checkBlame(const UpdaterRun::Result& result, const QStringList& injected,
                       const QList<int>& blamable, const LocalFaults& local) const;

    void note(const QString& line);
    bool fail(const QString& why);
    void releaseReadOnly();

    quint64 m_seed;
    Tools m_tools;
    QTemporaryDir m_world;
    ReleaseHistory m_history;
    std::vector<std::unique_ptr<FaultMirror>> m_faultMirrors;
    std::vector<std::unique_ptr<NginxMirror>> m_nginx;
    std::unique_ptr<NginxMirror> m_healthy;
    QStringList m_mirrorNames; // in mirrors.ini order
    QStringList m_mirrorUrls;
    TreeSnapshot m_sentinel;
    QStringList m_worldEntries;
    QString m_readOnly; // absolute path currently made read-only
    QStringList m_account;
    QString m_broken;
    bool m_setUpFailed = false;
    Counts m_counts;
};
