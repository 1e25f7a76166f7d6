/*
 * Plays one seed from start to end. setUp() publishes the release history, installs version 1,
 * starts 1 to 3 mirrors and writes mirrors.ini; play() then calls updateTo() for each later
 * version in turn. For each attempt, updateTo() draws local faults and a kill plan, launches the
 * updater through runUpdater(), collects what the fault mirrors injected, and passes the outcome
 * through checkOutside(), checkBlame() and the check that matches how the run ended. One
 * CampaignRandom is passed down in program order, so the order of calls fixes a seed's plan. Every
 * event goes into m_account, and fail() records the first broken invariant and stops the seed.
 */
#include "CampaignScenario.h"

#include "CampaignRandom.h"
#include "Configuration.h"
#include "FileBytes.h"
#include "NginxMirror.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

namespace {

// Caps the attempts updateTo() makes for one version; the loop also stops as soon as a run ends
// other than Killed.
constexpr int maxRunsPerVersion = 6;
// Base time allowed for one updater run; runUpdater()'s bound adds perStallMs per injected stall
// and the slow-start delays on top of it.
constexpr qint64 runBoundMs = 60000;
// The updater gives up a stalled transfer after 16 s without data.
constexpr qint64 perStallMs = 20000;
// retries = 2 (the default): a mirror is removed after its third error.
constexpr int errorsBeforeRemoval = 3;

// Prefix of the copies kept beside an installed file; several checks treat names with it apart
// from ordinary files.
const QString oldPrefix = QStringLiteral("_old_");

// True for a name made of the prefix followed by a name that Configuration::isSpecialFileName()
// accepts; installation() drops these from its snapshots.
bool isSpecialOldCopy(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    return name.startsWith(oldPrefix) && Configuration::isSpecialFileName(name.mid(oldPrefix.size()));
}

// With a log of 3 lines and lines = 2, only the last two remain; a shorter log is kept whole. Each
// kept line is indented with '    | ' for the account.
QString tail(const QString& log, int lines)
{
    QStringList all = log.split(QLatin1Char('\n'));
    if (all.size() > lines)
        all = all.mid(all.size() - lines);
    return QStringLiteral("    | ") + all.join(QStringLiteral("\n    | "));
}

// Log lines that mark the stages of a run, for kills aimed at one.
const QStringList stageLines = {
    QStringLiteral("Downloading Kelvaro3\\.ini$"), QStringLiteral("Compiling download and replace list"),
    QStringLiteral("Downloading files/"),          QStringLiteral("finished$"),
    QStringLiteral("Starting file updates"),       QStringLiteral("add/replace "),
    QStringLiteral("Starting deleting files"),     QStringLiteral("Remove temporary files"),
};

} // namespace

// Joins the active local faults into one phrase for the run's account line; an empty struct reads
// 'no local fault'.
QString CampaignScenario::LocalFaults::describe() const
{
    QStringList parts;
    if (tempSizeKiB > 0)
        parts << QStringLiteral("TMPDIR a tmpfs of %1 KiB").arg(tempSizeKiB);
    if (!readOnlyFolder.isEmpty())
        parts << QStringLiteral("installation folder '%1' read-only").arg(readOnlyFolder);
    return parts.isEmpty() ? QStringLiteral("no local fault") : parts.join(QStringLiteral(", "));
}

// The scratch folder is named after the seed under workRoot; QTemporaryDir replaces the X's with a
// unique suffix.
CampaignScenario::CampaignScenario(quint64 seed, const Tools& tools)
    : m_seed(seed)
    , m_tools(tools)
    , m_world(tools.workRoot + QStringLiteral("/seed-%1-XXXXXX").arg(seed))
{
}

CampaignScenario::~CampaignScenario()
{
    // Lifts any read-only fault first, so that the scratch folder can be removed along with the
    // scenario, then stops every nginx process.
    releaseReadOnly();
    for (auto& nginx : m_nginx)
        nginx->stop();
    if (m_healthy)
        m_healthy->stop();
}

void CampaignScenario::note(const QString& line)
{
    m_account << line;
}

// Returns false so that callers can return its result directly and end the seed there.
bool CampaignScenario::fail(const QString& why)
{
    m_broken = why;
    note(QStringLiteral("INVARIANT BROKEN: ") + why);
    return false;
}

bool CampaignScenario::play()
{
    // One generator serves the whole seed: setUp() and each updateTo() draw from it in turn, so
    // version 2's plan depends on how many draws setUp() made.
    CampaignRandom random(m_seed);
    if (!setUp(random)) {
        // Flagged apart from a broken invariant, so the caller can tell an unplayable seed from a
        // failing one.
        m_setUpFailed = true;
        return false;
    }
    // Versions go 1 -> 2, 2 -> 3, up to the last; the first failing update stops the chain.
    for (int to = 2; to <= m_history.count(); ++to) {
        if (!updateTo(random, to - 1, to))
            return false;
    }
    return true;
}

bool CampaignScenario::setUp(CampaignRandom& random)
{
    if (!m_world.isValid())
        return fail(QStringLiteral("no scratch folder: %1").arg(m_world.errorString()));
    const QString world = m_world.path();
    QString error;
    if (!m_history.build(random, world, m_tools.updater, m_tools.publish, m_tools.key, &error))
        return fail(QStringLiteral("cannot publish the releases: %1").arg(error));
    for (const QString& line : m_history.description())
        note(line);
    const QString install = world + QStringLiteral("/install");
    // cp -a of the folder's '/.' copies its whole content, hidden files included, into install,
    // which cp creates.
    if (QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), m_history.clientFolder(1) + QStringLiteral("/."), install})
        != 0)
        return fail(QStringLiteral("cannot install version 1"));
    QDir().mkpath(world + QStringLiteral("/tmp"));
    // The client's start script leaves its mark here; checkOutside() allows nothing in it but
    // 'started'.
    QDir().mkpath(world + QStringLiteral("/marks"));
    // The toolkit's runtime folder; unset, Qt makes one under TMPDIR.
    QDir().mkpath(world + QStringLiteral("/xdg-runtime"));
    // In Qt's flags 0x7700 is read, write and execute for owner and user only, a private folder.
    QFile::setPermissions(world + QStringLiteral("/xdg-runtime"), QFileDevice::Permissions(0x7700));
    // Beside the installation and the temporary folder: nothing may touch it.
    ReleaseFixture::writeTree(world + QStringLiteral("/sentinel"),
                              {{QStringLiteral("a.txt"), "sentinel\n"},
                               {QStringLiteral("_old_a.txt"), "looks like an old copy\n"},
                               {QStringLiteral("kelvaro_temp_0/x"), "looks like a temporary folder\n"}});
    m_sentinel = TreeSnapshot::of(world + QStringLiteral("/sentinel"));

    // Draws the mirror count first, then each mirror's kind and settings, in this order: 30% are
    // plain nginx, the rest fault mirrors with a 10, 25 or 50% fault rate.
    const int mirrors = int(random.between(1, 3));
    for (int i = 1; i <= mirrors; ++i) {
        const QString name = QStringLiteral("m%1").arg(i);
        if (random.chance(0.3)) {
            auto nginx = std::make_unique<NginxMirror>(m_history.mirrorRoot());
            if (!nginx->start())
                return fail(QStringLiteral("nginx: %1").arg(nginx->errorString()));
            note(QStringLiteral("mirror %1: nginx %2").arg(name, nginx->baseUrl()));
            m_mirrorUrls << nginx->baseUrl();
            m_nginx.push_back(std::move(nginx));
        } else {
            FaultMirror::Settings settings;
            const double rates[] = {0.1, 0.25, 0.5};
            settings.faultRate = rates[random.below(3)];
            settings.stalls = m_tools.stalls && random.chance(0.3);
            // Each fault mirror seeds itself from the scenario seed mixed with its index, so its
            // faults draw nothing from the scenario's generator.
            auto mirror = std::make_unique<FaultMirror>(name, m_history.mirrorRoot(),
                                                        CampaignRandom::mix(m_seed, quint64(i)), settings);
            if (!mirror->listen(&error))
                return fail(QStringLiteral("fault mirror: %1").arg(error));
            note(QStringLiteral("mirror %1").arg(mirror->describe()));
            m_mirrorUrls << mirror->baseUrl();
            m_faultMirrors.push_back(std::move(mirror));
        }
        // Kept in step with m_mirrorUrls; writeMirrorsIni() pairs the two lists by index.
        m_mirrorNames << name;
    }
    // A spare nginx mirror that mirrors.ini does not list; only the healing run in updateTo() uses
    // it.
    m_healthy = std::make_unique<NginxMirror>(m_history.mirrorRoot());
    if (!m_healthy->start())
        return fail(QStringLiteral("nginx: %1").arg(m_healthy->errorString()));
    // The scratch folder's top-level names, taken after everything is created; checkOutside()
    // requires them to stay the same.
    m_worldEntries =
        QDir(world).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return writeMirrorsIni(false);
}

// Rewrites install/mirrors.ini as a [mirrors] group with size and numbered mirror names, then one
// group per name with its url. With two mirrors it holds 1\mirror=m1 and 2\mirror=m2, then [m1]
// and [m2]. healthyOnly lists just the spare nginx, under the name 'healthy'.
bool CampaignScenario::writeMirrorsIni(bool healthyOnly)
{
    QByteArray ini = "[mirrors]\n";
    const QStringList names = healthyOnly ? QStringList {QStringLiteral("healthy")} : m_mirrorNames;
    const QStringList urls = healthyOnly ? QStringList {m_healthy->baseUrl()} : m_mirrorUrls;
    ini += "size=" + QByteArray::number(names.size()) + "\n";
    for (int i = 0; i < names.size(); ++i)
        ini += QByteArray::number(i + 1) + "\\mirror=" + names.at(i).toUtf8() + "\n";
    for (int i = 0; i < names.size(); ++i)
        ini += "[" + names.at(i).toUtf8() + "]\nurl=" + urls.at(i).toUtf8() + "\n";
    if (FileBytes::write(m_world.filePath(QStringLiteral("install/mirrors.ini")), ini))
        return true;
    return fail(QStringLiteral("cannot write mirrors.ini"));
}

bool CampaignScenario::updateTo(CampaignRandom& random, int from, int to)
{
    // A killDraw of 0 to 6 means no kill, 7 to 14 one and 15 to 19 two, that is 7, 8 and 5 chances
    // in 20. Kills go to the first attempts only, so later attempts carry no kill plan.
    const quint64 killDraw = random.below(20);
    const int kills = killDraw < 7 ? 0 : killDraw < 15 ? 1 : 2;
    // Starts as Killed so that the loop runs at least once.
    UpdaterRun::End last = UpdaterRun::End::Killed;
    for (int attempt = 0; attempt < maxRunsPerVersion && last == UpdaterRun::End::Killed; ++attempt) {
        LocalFaults local;
        // Short-circuiting skips the chance() draw when the tools rule the fault out, so the tool
        // flags shift every later draw of the seed.
        if (m_tools.localFaults && m_tools.smallTempAvailable && random.chance(0.12)) {
            const int sizes[] = {16, 96, 512, 2048};
            local.tempSizeKiB = sizes[random.below(4)];
        }
        if (m_tools.localFaults && random.chance(0.1)) {
            // '.' stands for the installation root. Subfolders are listed relative to it and
            // sorted, so the pick depends on the seed and the tree, not on the order the iterator
            // returns them in.
            QStringList folders = {QStringLiteral(".")};
            QDirIterator it(m_world.filePath(QStringLiteral("install")), QDir::Dirs | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                folders << QDir(m_world.filePath(QStringLiteral("install"))).relativeFilePath(it.next());
            folders.sort();
            local.readOnlyFolder = folders.at(int(random.below(folders.size())));
        }
        UpdaterRun::KillPlan kill;
        // A kill fires either on a timer or when the log shows a stage line for the count-th time,
        // optionally after a short delay.
        if (attempt < kills) {
            kill.active = true;
            if (random.chance(0.4)) {
                // The unattended start waits 2 s; the work of a run this small takes well under a
                // second after that.
                kill.afterMs =
                    int(random.chance(0.2) ? random.between(50, 2000) : random.between(2000, 3000));
            } else {
                // '.' matches any log line, so a count of up to 30 lands somewhere mid-run. Stage
                // lines that appear once per run get count 1, and per-file ones get up to 3.
                const QString line = random.chance(0.3) ? QStringLiteral(".")
                                                        : stageLines.at(int(random.below(stageLines.size())));
                kill.line = QRegularExpression(line);
                // Only the per-file lines come more than once a run.
                const bool repeats = line == QLatin1String(".") || line.contains(QLatin1String("files/"))
                    || line.contains(QLatin1String("finished"))
                    || line.contains(QLatin1String("add/replace"));
                kill.count = int(random.between(1, line == QLatin1String(".") ? 30 : repeats ? 3 : 1));
                kill.delayMs = random.chance(0.5) ? 0 : int(random.between(1, 200));
            }
        }
        // Taken before the run: checkFailed() compares the tree against it, and checkSucceeded()
        // uses the temp list to ignore folders that a tmpfs hides.
        const TreeSnapshot before = installation();
        const QStringList tempsBefore = temporaryFolders();
        const UpdaterRun::Result result = runUpdater(to, kill, local);
        QStringList injected;
        QList<int> blamable;
        // Draining every fault mirror after each run resets its per-run counters, so the next
        // run's time bound starts from zero. Blamable counts are appended in m_faultMirrors order,
        // and checkBlame() looks them up by that index.
        for (auto& mirror : m_faultMirrors) {
            injected += mirror->takeInjected();
            blamable << mirror->takeBlamable();
        }
        m_counts.faults += injected.size();
        last = result.end;
        // A Killed end whose kill did not land is marked ' (?)' in the account.
        note(QStringLiteral("run %1: %2 -> %3; %4; %5; ended: %6 after %7 ms%8")
                 .arg(m_counts.runs)
                 .arg(from)
                 .arg(to)
                 .arg(local.describe(), kill.describe(), UpdaterRun::endName(result.end))
                 .arg(result.elapsedMs)
                 .arg(result.end == UpdaterRun::End::Killed && !result.killLanded ? QStringLiteral(" (?)")
                                                                                  : QString()));
        for (const QString& line : std::as_const(injected))
            note(QStringLiteral("    injected %1").arg(line));
        if (result.end == UpdaterRun::End::Succeeded)
            ++m_counts.succeeded;
        else if (result.end == UpdaterRun::End::Failed)
            ++m_counts.failed;
        else if (result.end == UpdaterRun::End::Killed)
            ++m_counts.killed;
        // The checks run in a fixed order and the first non-empty result wins: a Broken end, then
        // writes outside the installation, then an unfair mirror removal, then the check for how
        // the run ended.
        QString broken;
        if (result.end == UpdaterRun::End::Broken)
            broken = result.why;
        if (broken.isEmpty())
            broken = checkOutside();
        if (broken.isEmpty())
            broken = checkBlame(result, injected, blamable, local);
        if (broken.isEmpty()) {
            if (result.end == UpdaterRun::End::Succeeded)
                broken = checkSucceeded(to, local, tempsBefore);
            else if (result.end == UpdaterRun::End::Failed)
                broken = checkFailed(before, from, to, result.log);
            else
                broken = checkKilled(from, to);
        }
        // The last 40 log lines go into the account before fail() ends the seed.
        if (!broken.isEmpty()) {
            note(QStringLiteral("    log of the run (last lines):\n") + tail(result.log, 40));
            return fail(broken);
        }
    }
    // Any other end that reaches this point, including a run that was still killed after the last
    // attempt, leads to the healing run.
    if (last == UpdaterRun::End::Succeeded)
        return true;

    // The failure was checked; the installation must still reach the version from a healthy mirror.
    ++m_counts.healing;
    // Points the installation at the spare nginx alone, so this run meets no injected faults; the
    // scenario's mirrors return only once it succeeds.
    if (!writeMirrorsIni(true))
        return false;
    // This run has no kill plan and no local faults. checkBlame() gets empty lists for it, so any
    // mirror removal here breaks the invariant.
    const UpdaterRun::Result healed = runUpdater(to, {}, {});
    note(QStringLiteral("run %1: %2 -> %3 from a healthy nginx mirror; ended: %4 after %5 ms")
             .arg(m_counts.runs)
             .arg(from)
             .arg(to)
             .arg(UpdaterRun::endName(healed.end))
             .arg(healed.elapsedMs));
    QString broken;
    if (healed.end != UpdaterRun::End::Succeeded)
        broken = QStringLiteral("no success from a healthy mirror after a failed run: %1")
                     .arg(healed.why.isEmpty() ? UpdaterRun::endName(healed.end) : healed.why);
    if (broken.isEmpty())
        broken = checkOutside();
    if (broken.isEmpty())
        broken = checkBlame(healed, {}, {}, {});
    if (broken.isEmpty())
        broken = checkSucceeded(to, {}, {});
    if (!broken.isEmpty()) {
        note(QStringLiteral("    log of the run (last lines):\n") + tail(healed.log, 40));
        return fail(broken);
    }
    ++m_counts.succeeded;
    // Restores the scenario's mirrors for the next version's runs.
    return writeMirrorsIni(false);
}

// Builds the environment and the command line, applies any read-only fault, runs the updater with
// UpdaterRun and undoes the fault before returning; each call counts as one run.
UpdaterRun::Result CampaignScenario::runUpdater(int to, const UpdaterRun::KillPlan& kill,
                                                const LocalFaults& local)
{
    ++m_counts.runs;
    const QString install = m_world.filePath(QStringLiteral("install"));
    const QString temp = m_world.filePath(QStringLiteral("tmp"));
    // Removed before every run, so the wait after a success sees only this run's mark.
    QFile::remove(m_world.filePath(QStringLiteral("marks/started")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_world.filePath(QStringLiteral("xdg-runtime")));
    // The file that checkSucceeded() reads for 'started' and the target version.
    environment.insert(QStringLiteral("KV3_CAMPAIGN_CLIENT_MARK"),
                       m_world.filePath(QStringLiteral("marks/started")));
    const QStringList updateArgs = {QStringLiteral("--nouser"), ReleaseHistory::clientType(),
                                    QString::number(to)};
    QString program = install + QStringLiteral("/update");
    QStringList args = updateArgs;
    if (local.tempSizeKiB > 0) {
        ++m_counts.smallTemp;
        // A mount namespace of its own (as any user, through a user namespace) with a small
        // tmpfs over TMPDIR; exec keeps the updater the process the campaign watches and kills.
        program = QStringLiteral("unshare");
        // With a 512 KiB fault, the command becomes unshare -rm sh -c 'mount ... size=512k ... &&
        // exec "$@"' sh <install>/update --nouser <type> <to>. The second 'sh' fills $0, so "$@"
        // is the updater and its arguments.
        args = QStringList {QStringLiteral("-rm"),
                            QStringLiteral("sh"),
                            QStringLiteral("-c"),
                            QStringLiteral(
                                "mount -t tmpfs -o size=%1k,mode=0755 campaign \"$TMPDIR\" && exec \"$@\"")
                                .arg(local.tempSizeKiB),
                            QStringLiteral("sh"),
                            install + QStringLiteral("/update")}
            + updateArgs;
    }
    if (!local.readOnlyFolder.isEmpty()) {
        ++m_counts.readOnly;
        // Stored as an absolute path, so that releaseReadOnly() and the destructor can undo it.
        m_readOnly = QDir::cleanPath(install + QLatin1Char('/') + local.readOnlyFolder);
        // File permissions do not stop root, so as root the immutable attribute is set instead;
        // otherwise 0x5555 leaves read and execute for everyone and write for no one.
        if (m_tools.root)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), m_readOnly});
        else
            QFile::setPermissions(m_readOnly, QFileDevice::Permissions(0x5555));
    }
    // Computed from the fault mirrors' current counters, so stalls and slow starts injected during
    // the run extend its limit. For example, two stalls and 1500 ms of delay give 60000 + 40000 +
    // 1500 = 101500 ms.
    const auto bound = [this] {
        qint64 extra = 0;
        for (const auto& mirror : m_faultMirrors)
            extra += mirror->stallsSinceTaken() * perStallMs + mirror->delaysSinceTaken();
        return runBoundMs + extra;
    };
    UpdaterRun::Result result = UpdaterRun::run(program, args, install, environment, kill, bound);
    // Undone right after the run, so the checks and the next run see a writable tree.
    releaseReadOnly();
    if (result.end == UpdaterRun::End::Succeeded) {
        // The client's start script is started a second before the updater exits; give it time.
        const QDeadlineTimer deadline(5000);
        while (!QFile::exists(m_world.filePath(QStringLiteral("marks/started"))) && !deadline.hasExpired())
            QThread::msleep(20);
    }
    return result;
}

// Undoes runUpdater()'s fault: as root it clears the immutable attribute, otherwise it restores
// 0x7755, which is rwx for the owner and r-x for the others. It then forgets the path, so a second
// call does nothing.
void CampaignScenario::releaseReadOnly()
{
    if (m_readOnly.isEmpty())
        return;
    if (m_tools.root)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_readOnly});
    else
        QFile::setPermissions(m_readOnly, QFileDevice::Permissions(0x7755));
    m_readOnly.clear();
}

// Files only, leaving out update.ini, mirrors.ini and _old_ copies of special files, so that the
// result compares with expected().
TreeSnapshot CampaignScenario::installation() const
{
    return TreeSnapshot::of(m_world.filePath(QStringLiteral("install")))
        .filtered([](const QString& path, const QString& entry) {
            return !entry.startsWith(QLatin1String("dir ")) && path != QLatin1String("update.ini")
                && path != QLatin1String("mirrors.ini") && !isSpecialOldCopy(path);
        });
}

// The published client folder of a version, with folder entries removed.
TreeSnapshot CampaignScenario::expected(int version) const
{
    return TreeSnapshot::of(m_history.clientFolder(version))
        .filtered(
            [](const QString&, const QString& entry) { return !entry.startsWith(QLatin1String("dir ")); });
}

QString CampaignScenario::checkOutside() const
{
    // Makes four checks: the sentinel tree, the scratch folder's top-level names, TMPDIR holding
    // only kelvaro_temp_ entries and the guard socket, and marks holding at most 'started'.
    const QString world = m_world.path();
    const TreeSnapshot sentinel = TreeSnapshot::of(world + QStringLiteral("/sentinel"));
    if (sentinel != m_sentinel)
        return QStringLiteral("written outside the installation: the sentinel beside it changed:\n")
            + m_sentinel.differences(sentinel);
    const QStringList entries =
        QDir(world).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries != m_worldEntries)
        return QStringLiteral("the folder holding the installation changed: [%1] -> [%2]")
            .arg(m_worldEntries.join(QStringLiteral(", ")), entries.join(QStringLiteral(", ")));
    const QStringList temps =
        QDir(world + QStringLiteral("/tmp"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : temps) {
        // The single-instance guard's local socket lives in TMPDIR by design.
        if (name.startsWith(QLatin1String("KV3ClientUpdate"))
            && QFileInfo(world + QStringLiteral("/tmp/") + name).isFile() == false)
            continue;
        if (!name.startsWith(QLatin1String("kelvaro_temp_")))
            return QStringLiteral("written into TMPDIR outside the run's temporary folder: %1").arg(name);
    }
    const QStringList marks =
        QDir(world + QStringLiteral("/marks"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (!marks.isEmpty() && marks != QStringList {QStringLiteral("started")})
        return QStringLiteral("unexpected files beside the client's mark: %1")
            .arg(marks.join(QStringLiteral(", ")));
    return {};
}

QStringList CampaignScenario::temporaryFolders() const
{
    return QDir(m_world.filePath(QStringLiteral("tmp")))
        .entryList({QStringLiteral("kelvaro_temp_*")},
                   QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Requires the tree to equal version to, every folder of that version to exist, no new temporary
// folder, no [current] section in update.ini, and the start script's mark for that version.
QString CampaignScenario::checkSucceeded(int to, const LocalFaults& local,
                                         const QStringList& tempsBefore) const
{
    const TreeSnapshot want = expected(to);
    const TreeSnapshot old = expected(to - 1);
    // Deletion is best effort: a file the new version drops stays where it cannot be removed.
    const QString readOnly =
        local.readOnlyFolder == QLatin1String(".") ? QString() : local.readOnlyFolder + QLatin1Char('/');
    const TreeSnapshot have = installation().filtered([&](const QString& path, const QString& entry) {
        const bool inReadOnly = !local.readOnlyFolder.isEmpty() && path.startsWith(readOnly)
            && (!readOnly.isEmpty() || !path.contains(QLatin1Char('/')));
        // A file inside the read-only folder is dropped only when the new version lacks it and it
        // still holds the old version's bytes; any other difference still counts.
        return !(inReadOnly && !want.contains(path) && old.entry(path) == entry);
    });
    if (have != want)
        return QStringLiteral("after a success the installation is not exactly version %1:\n%2")
            .arg(to)
            .arg(want.differences(have));
    const QString install = m_world.filePath(QStringLiteral("install"));
    // Folders are checked on their own, because installation() and expected() leave out 'dir '
    // entries.
    const TreeSnapshot folders = TreeSnapshot::of(m_history.clientFolder(to));
    for (const QString& path : folders.paths()) {
        if (!QFileInfo(install + QLatin1Char('/') + path).exists())
            return QStringLiteral("after a success %1 is missing").arg(path);
    }
    QStringList temps = temporaryFolders();
    // A run with a tmpfs over TMPDIR does not see the folders of earlier runs beneath it.
    if (local.tempSizeKiB > 0) {
        for (const QString& earlier : tempsBefore)
            temps.removeAll(earlier);
    }
    if (!temps.isEmpty())
        return QStringLiteral("after a success the temporary folder is left: %1")
            .arg(temps.join(QStringLiteral(", ")));
    if (FileBytes::read(install + QStringLiteral("/update.ini")).contains("[current]"))
        return QStringLiteral("after a success the session record is left in update.ini");
    const QByteArray mark = FileBytes::read(m_world.filePath(QStringLiteral("marks/started")));
    // The mark must name the target version, for example 'started 3' after updating to 3, so a
    // mark with another version does not pass.
    if (!mark.contains(QByteArray(QByteArray("started ") + QByteArray::number(to))))
        return QStringLiteral(
                   "after a success the client's start script of version %1 did not run (mark: '%2')")
            .arg(to)
            .arg(QString::fromUtf8(mark.trimmed()));
    return {};
}

// An unchanged tree passes at once. Otherwise a change is allowed only when the log shows that
// deletion began; then every file of the new version must be in place, and each extra file must be
// the old version's or an _old_ copy.
QString CampaignScenario::checkFailed(const TreeSnapshot& before, int from, int to, const QString& log) const
{
    const TreeSnapshot have = installation();
    if (have == before)
        return {};
    // Past the replacement (the deletions have begun) the new version stands: a failure there
    // leaves it, with old copies and files still to delete.
    if (log.contains(QLatin1String("Starting deleting files"))) {
        const TreeSnapshot want = expected(to);
        const TreeSnapshot old = expected(from);
        QStringList wrong;
        for (const QString& path : want.paths()) {
            if (have.entry(path) != want.entry(path))
                wrong << QStringLiteral("%1: %2").arg(path, have.entry(path));
        }
        for (const QString& path : have.paths()) {
            if (!want.contains(path) && have.entry(path) != old.entry(path)
                && !QFileInfo(path).fileName().startsWith(oldPrefix))
                wrong << QStringLiteral("%1: %2 (neither version's)").arg(path, have.entry(path));
        }
        if (wrong.isEmpty())
            return {};
        return QStringLiteral(
                   "a failure after the deletions began left neither the new version nor the state "
                   "before the run:\n")
            + wrong.join(QLatin1Char('\n'));
    }
    return QStringLiteral("a reported failure changed the installation (it must be as before the run):\n")
        + before.differences(have);
}

// A kill may stop the updater anywhere. So each file must match the old or the new version, each
// _old_ file must stand for a name one of them has, nothing both versions share may be missing,
// and the updater must still be executable.
QString CampaignScenario::checkKilled(int from, int to) const
{
    const TreeSnapshot have = installation();
    const TreeSnapshot old = expected(from);
    const TreeSnapshot want = expected(to);
    QStringList wrong;
    for (const QString& path : have.paths()) {
        const QString name = QFileInfo(path).fileName();
        if (name.startsWith(oldPrefix)) {
            // An old copy, or the new version being written beside the installed one: any bytes.
            const QString dir = QFileInfo(path).path();
            // For 'a/_old_b.txt', dir is 'a' and of is 'a/b.txt'; at the root dir is '.' and of is
            // just the stripped name.
            const QString of =
                (dir == QLatin1String(".") ? QString() : dir + QLatin1Char('/')) + name.mid(oldPrefix.size());
            if (!old.contains(of) && !want.contains(of))
                wrong << QStringLiteral("%1: an old copy of a file neither version has").arg(path);
            continue;
        }
        if (have.entry(path) != old.entry(path) && have.entry(path) != want.entry(path))
            wrong << QStringLiteral("%1: neither version's (%2)").arg(path, have.entry(path));
    }
    for (const QString& path : old.paths()) {
        if (want.contains(path) && !have.contains(path))
            wrong << QStringLiteral("%1: missing, though both versions have it").arg(path);
    }
    if (!QFileInfo(m_world.filePath(QStringLiteral("install/update"))).isExecutable())
        wrong << QStringLiteral("update: no runnable updater");
    if (wrong.isEmpty())
        return {};
    return QStringLiteral("after a kill a file is neither the old nor the new version's:\n")
        + wrong.join(QLatin1Char('\n'));
}

// Each 'removing' line in the log names a mirror, and that mirror's blamable faults from this run
// must reach errorsBeforeRemoval. Nginx mirrors have no entry in m_faultMirrors and so count 0
// faults, which means removing one always breaks the invariant.
QString CampaignScenario::checkBlame(const UpdaterRun::Result& result, const QStringList& injected,
                                     const QList<int>& blamable, const LocalFaults& local) const
{
    Q_UNUSED(injected);
    static const QRegularExpression removal(QStringLiteral("Mirror (\\S+) failed too many times, removing"));
    auto it = removal.globalMatch(result.log);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        int faults = 0;
        bool faultMirror = false;
        for (size_t i = 0; i < m_faultMirrors.size(); ++i) {
            if (m_faultMirrors[i]->name() == name) {
                faultMirror = true;
                // QList::value() gives 0 for an index outside the list.
                faults = blamable.value(int(i));
            }
        }
        if (faults < errorsBeforeRemoval)
            return QStringLiteral(
                       "mirror %1 (%2) removed after %3 fault(s) it can be blamed for; local faults: %4")
                .arg(name, faultMirror ? QStringLiteral("fault mirror") : QStringLiteral("healthy nginx"))
                .arg(faults)
                .arg(local.describe());
    }
    return {};
}
