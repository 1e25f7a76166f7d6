// The random-fault campaign: for each seed, a release history, mirrors with faults, kills and local
// faults drawn from it, the real updater run until it ends by itself, and the invariants checked
// after every run (see CampaignScenario). A failing seed prints everything it injected and the
// invariant that broke, and replays with --seed SEED --runs 1.

#include "CampaignScenario.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One stream on standard output for all printing; the explicit flushes below push each seed's
// lines out as soon as the seed ends.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Tries, in a new user and mount namespace (unshare -rm), to mount a 16 KiB tmpfs over a fresh
// temporary folder and write a file into it; true only if the shell exits 0 within 10 s.
bool smallTempWorks()
{
    QTemporaryDir dir;
    QProcess probe;
    probe.start(
        QStringLiteral("unshare"),
        {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("mount -t tmpfs -o size=16k campaign \"%1\" && touch \"%1/x\"").arg(dir.path())});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::umask(022);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Random-fault campaign against the real updater."));
    parser.addHelpOption();
    const QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("Seeds to play (default 10)."),
                                  QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("First seed; seed i is S+i (default 1)."),
                                  QStringLiteral("S"), QStringLiteral("1"));
    // The defaults for both binaries are paths set at compile time.
    const QCommandLineOption updater(QStringLiteral("update"), QStringLiteral("The updater binary."),
                                     QStringLiteral("PATH"), QStringLiteral(KV3_CAMPAIGN_UPDATE_EXE));
    const QCommandLineOption publish(QStringLiteral("publish"), QStringLiteral("The kv3-publish binary."),
                                     QStringLiteral("PATH"), QStringLiteral(KV3_CAMPAIGN_PUBLISH_EXE));
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Scratch folder (default: TMPDIR)."),
                                  QStringLiteral("DIR"), QDir::tempPath());
    const QCommandLineOption stalls(
        QStringLiteral("stalls"),
        QStringLiteral("Also draw stalls (each costs the updater's 16 s time-out)."));
    const QCommandLineOption noLocal(QStringLiteral("no-local-faults"),
                                     QStringLiteral("No small TMPDIR, no read-only installation folder."));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Print every seed's account."));
    const QCommandLineOption keepGoing(QStringLiteral("keep-going"),
                                       QStringLiteral("Play the other seeds after a broken one."));
    parser.addOptions({runs, seed, updater, publish, work, stalls, noLocal, verbose, keepGoing});
    parser.process(app);

    CampaignScenario::Tools tools;
    tools.updater = QFileInfo(parser.value(updater)).absoluteFilePath();
    tools.publish = QFileInfo(parser.value(publish)).absoluteFilePath();
    tools.key = QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der");
    tools.workRoot = QFileInfo(parser.value(work)).absoluteFilePath();
    tools.stalls = parser.isSet(stalls);
    tools.localFaults = !parser.isSet(noLocal);
    // Being root decides how the installation folder is made read-only, chattr +i or mode 0555, as
    // printed below.
    tools.root = ::geteuid() == 0;
    // The probe runs only when local faults are on, so --no-local-faults skips the unshare.
    tools.smallTempAvailable = tools.localFaults && smallTempWorks();
    const quint64 first = parser.value(seed).toULongLong();
    const int count = parser.value(runs).toInt();

    // E.g. --seed 5 --runs 3 prints seeds 5..7.
    out() << "campaign: seeds " << first << ".." << first + quint64(qMax(count, 1)) - 1 << ", updater "
          << tools.updater << "\n";
    if (tools.localFaults) {
        out() << "  small TMPDIR (tmpfs in a mount namespace): "
              << (tools.smallTempAvailable ? "yes" : "skipped, unshare -rm cannot mount a tmpfs here") << "\n"
              << "  read-only installation folder: "
              << (tools.root ? "chattr +i (root)" : "mode 0555 (not root; chattr +i needs root)") << "\n";
    }
    out().flush();

    CampaignScenario::Counts total;
    int broken = 0;
    int setUpFailures = 0;
    QElapsedTimer clock;
    clock.start();
    // Seed i of the campaign is first + i, each played in its own CampaignScenario.
    for (int i = 0; i < count; ++i) {
        const quint64 current = first + quint64(i);
        CampaignScenario scenario(current, tools);
        const bool ok = scenario.play();
        const CampaignScenario::Counts& c = scenario.counts();
        // Sums each seed's counts for the closing line.
        total.runs += c.runs;
        total.succeeded += c.succeeded;
        total.failed += c.failed;
        total.killed += c.killed;
        total.healing += c.healing;
        total.faults += c.faults;
        total.smallTemp += c.smallTemp;
        total.readOnly += c.readOnly;
        // A seed is ok, failed in its set-up, or broken in its runs.
        out() << "seed " << current << ": "
              << (ok                           ? "ok"
                      : scenario.setUpFailed() ? "SET-UP FAILED"
                                               : "BROKEN")
              << " (" << c.runs << " runs: " << c.succeeded << " succeeded, " << c.failed << " failed, "
              << c.killed << " killed; " << c.faults << " faults injected)\n";
        // A seed's account is printed when it is not ok, or for every seed with --verbose.
        if (!ok || parser.isSet(verbose)) {
            for (const QString& line : scenario.account())
                out() << "  " << line << "\n";
        }
        if (!ok) {
            // The replay line repeats --stalls and --no-local-faults as given, so the single seed
            // is played with the same tools.
            out() << "  replay: bench/campaign/run.sh --seed " << current << " --runs 1"
                  << (tools.stalls ? " --stalls" : "") << (tools.localFaults ? "" : " --no-local-faults")
                  << "\n";
            // Set-up failures are counted apart from broken seeds, though both fail the campaign.
            if (scenario.setUpFailed())
                ++setUpFailures;
            else
                ++broken;
        }
        out().flush();
        // The campaign stops at the first seed that is not ok, unless --keep-going is given.
        if (!ok && !parser.isSet(keepGoing))
            break;
    }
    out() << "campaign done in " << clock.elapsed() / 1000 << " s: " << total.runs << " updater runs ("
          << total.succeeded << " succeeded, " << total.failed << " failed as reported, " << total.killed
          << " killed, " << total.healing << " healing runs), " << total.faults << " mirror faults, "
          << total.smallTemp << " runs with a small TMPDIR, " << total.readOnly
          << " with a read-only folder; seeds broken: " << broken << ", set-up failures: " << setUpFailures
          << "\n";
    out().flush();
    // Exit code 0 only if no seed broke and none failed to set up.
    return broken == 0 && setUpFailures == 0 ? 0 : 1;
}
