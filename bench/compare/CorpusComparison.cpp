/*
 * Times one corpus through three ways of bringing an old installation up to the new version: the
 * real updater binary, a bash download pipeline, and an rsync client against a daemon. run() makes
 * the corpus, optionally a TLS authority, then starts nginx mirrors, the rsync daemon and, with
 * wan, a link emulator in front of them all. prepare() builds the pristine tree and download
 * figures before any round. In each round every tool gets a fresh copy of that tree from
 * prepareRound, runs, and is checked by checkTree; its times land in a Tool record. report(),
 * timeRows(), ratioRows() and wanRow() only format what a finished run() collected.
 */
#include "CorpusComparison.h"

#include "MeasuredProcess.h"
#include "NginxMirror.h"
#include "PipelineScript.h"
#include "RsyncDaemon.h"
#include "TestCertificateAuthority.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Taken off the updater's total and start-up times in runUpdater, and printed in the report as
// time not counted.
constexpr double startWait = 2.0; // the unattended start's delay, by design
constexpr double MiB = 1024.0 * 1024.0;
// The updater writes this before every message; updaterLineTime strips it and then needs the rest
// to equal a stage text exactly.
const QString logPrefix = QStringLiteral("kelvaro.update: ");

// The updater's stages, by the log line that begins each; a stage ends where the next begins.
struct Stage
{
    const char* name;
    QStringList lines;
};
// The last entry only marks where clean-up ends; runUpdater stops one entry short, so its null
// name is never read. The download stage opens with either of two lines, whichever the updater
// printed.
const QList<Stage> updaterStages = {
    {"ini", {QStringLiteral("Download / check product ini")}},
    {"plan", {QStringLiteral("Compiling download and replace list")}},
    {"download", {QStringLiteral("Downloading files"), QStringLiteral("No downloads needed")}},
    {"install", {QStringLiteral("Starting file updates")}},
    {"delete", {QStringLiteral("Starting deleting files")}},
    {"clean-up", {QStringLiteral("Remove temporary files...")}},
    {nullptr, {QStringLiteral("Update successfully finished")}},
};
// Names the script prints after "@stage "; as with the updater, "done" only closes the delete
// stage and gets no timing of its own.
const QStringList pipelineStages = {QStringLiteral("plan"),   QStringLiteral("download"),
                                    QStringLiteral("check"),  QStringLiteral("install"),
                                    QStringLiteral("delete"), QStringLiteral("done")};

// Returns the arrival time of the first prefixed line whose remainder equals one of texts, or -1
// when none does; a line with anything after the stage text does not match.
double updaterLineTime(const MeasuredProcess& process, const QStringList& texts)
{
    for (const MeasuredProcess::Line& line : process.lines()) {
        if (line.text.startsWith(logPrefix) && texts.contains(line.text.mid(logPrefix.size())))
            return line.seconds;
    }
    return -1;
}

// Waits with no time limit; a start failure, crash or non-zero exit code puts the command line and
// all merged output into error, e.g. "cp -a old pristine: <output>".
bool runQuietly(const QString& program, const QStringList& args, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2: %3")
                     .arg(program, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// A missing path is just created; an existing one is removed with all its contents first, so the
// caller always gets an empty folder.
bool freshDirectory(const QString& path, QString* error)
{
    if ((QFileInfo::exists(path) && !QDir(path).removeRecursively()) || !QDir().mkpath(path)) {
        *error = QStringLiteral("cannot empty %1").arg(path);
        return false;
    }
    return true;
}

// Three decimals, e.g. 1.23456 becomes "1.235".
QString seconds(double value)
{
    return QString::number(value, 'f', 3);
}

// One decimal of MiB, e.g. 65536 KiB gives "64.0".
QString mib(long kib)
{
    return QString::number(kib / 1024.0, 'f', 1);
}

// Takes the test authority's certificate away from the path the test build of the updater trusts
// when the run ends, however it ends: its key is gone with the run's temporary folder.
struct CaFileRemoval
{
    // Empty when TLS is off, so the destructor then removes nothing.
    QString path;
    ~CaFileRemoval()
    {
        if (!path.isEmpty())
            QFile::remove(path);
    }
};

// An authority in `folder`, its certificate copied to `trustedPath`, and a certificate for
// 127.0.0.1 issued by it.
bool makeCertificate(const QString& folder, const QString& trustedPath,
                     TestCertificateAuthority::Issued* issued, QString* error)
{
    // Only the authority's certificate leaves folder; the issued certificate and key come back
    // through issued for the mirrors.
    TestCertificateAuthority authority(folder, QStringLiteral("Kelvaro bench CA"));
    if (!authority.create()) {
        *error = QStringLiteral("test authority: %1").arg(authority.lastError());
        return false;
    }
    *issued = authority.issue(QStringLiteral("mirror"), QStringLiteral("IP:127.0.0.1"));
    if (issued->certificate.isEmpty()) {
        *error = QStringLiteral("test authority: %1").arg(authority.lastError());
        return false;
    }
    // QFile::copy does not overwrite, so a file left at the trusted path must go first.
    QFile::remove(trustedPath);
    if (!QDir().mkpath(QFileInfo(trustedPath).absolutePath())
        || !QFile::copy(authority.certificatePath(), trustedPath)) {
        *error = QStringLiteral("cannot put the test authority at %1").arg(trustedPath);
        return false;
    }
    return true;
}

// The protocol of a request in nginx's combined log format ("HTTP/2.0", "HTTP/1.1").
QString requestProtocol(const QString& line)
{
    // The first quoted field is the request line, e.g. "GET /3/a.dll HTTP/1.1"; its third
    // space-separated word is the protocol. Without a pair of quotes the result is "?".
    const qsizetype open = line.indexOf(QLatin1Char('"'));
    const qsizetype close = line.indexOf(QLatin1Char('"'), open + 1);
    return open < 0 || close < 0 ? QStringLiteral("?")
                                 : line.mid(open + 1, close - open - 1).section(QLatin1Char(' '), 2, 2);
}

QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

} // namespace

// Only derives paths below dir/run, which run() empties at its start and removes at its end.
CorpusComparison::CorpusComparison(const Corpus& corpus, const QString& dir, const Options& options)
    : m_corpus(corpus)
    , m_dir(dir)
    , m_options(options)
    , m_runDir(dir + QStringLiteral("/run"))
    , m_installDir(m_runDir + QStringLiteral("/install"))
    , m_pristineDir(m_runDir + QStringLiteral("/pristine"))
    , m_listsDir(m_runDir + QStringLiteral("/lists"))
{
}

bool CorpusComparison::run(QString* error)
{
    // The corpus must exist before any mirror starts, since every mirror serves its mirror folder.
    if (!m_corpus.generate(m_dir, m_options.publishExe, m_options.privateKey, error))
        return false;
    // The authority lives in a temporary folder for the run; its certificate stands where the
    // test build of the updater reads it only as long as the run lasts.
    QTemporaryDir pki;
    TestCertificateAuthority::Issued certificate;
    // Declared before the first early return, so every exit after makeCertificate, failed or not,
    // removes the trusted copy.
    const CaFileRemoval caFileRemoval {m_options.tls ? m_options.testCaFile : QString()};
    if (m_options.tls && !makeCertificate(pki.path(), m_options.testCaFile, &certificate, error))
        return false;
    // The mirrors live only as long as this vector, that is, as long as run().
    std::vector<std::unique_ptr<NginxMirror>> mirrors;
    for (int i = 0; i < m_options.mirrors; ++i) {
        // All mirrors serve the same root and differ only by port.
        mirrors.push_back(std::make_unique<NginxMirror>(Corpus::mirrorRoot(m_dir)));
        if (m_options.tls)
            mirrors.back()->serveTls(certificate.certificate, certificate.key, true);
        if (!mirrors.back()->start()) {
            *error = QStringLiteral("nginx: %1").arg(mirrors.back()->errorString());
            return false;
        }
    }
    // Emptied only now: the rsync daemon below is given this folder, and prepare() writes pristine
    // and lists into it.
    if (!freshDirectory(m_runDir, error) || !QDir().mkpath(m_listsDir))
        return false;
    RsyncDaemon rsync(Corpus::newTree(m_dir), m_runDir);
    // prepare() must come before mirrors.ini is written, because it creates the pristine tree that
    // file goes into.
    if (!rsync.start(error) || !prepare(error))
        return false;

    // With a link, every tool reaches every server through it; the ports are its own.
    std::unique_ptr<LinkEmulatorProcess> link;
    if (m_options.wan) {
        // Each server port is handed to the emulator, which gives each one a port of its own, read
        // back through portFor.
        QList<quint16> upstreams = {rsync.port()};
        for (const auto& mirror : mirrors)
            upstreams << mirror->port();
        link = std::make_unique<LinkEmulatorProcess>(m_options.linkEmulatorExe, m_options.link);
        if (!link->start(upstreams, error))
            return false;
    }
    // Exposed to runUpdater so it can read the mirrors' access logs; cleared before the vector's
    // mirrors go away.
    for (const auto& mirror : mirrors)
        m_mirrors << mirror.get();
    // Without a link, tools connect straight to the server's own port.
    auto through = [&link](quint16 port) {
        return link ? link->portFor(port) : port;
    };
    const QString scheme = m_options.tls ? QStringLiteral("https") : QStringLiteral("http");
    QByteArray mirrorsText = "[mirrors]\nsize=" + QByteArray::number(m_options.mirrors) + "\n";
    for (int i = 0; i < m_options.mirrors; ++i)
        mirrorsText += QByteArray::number(i + 1) + "\\mirror=bench" + QByteArray::number(i + 1) + "\n";
    for (int i = 0; i < m_options.mirrors; ++i) {
        mirrorsText += "[bench" + QByteArray::number(i + 1) + "]\nurl="
            + QStringLiteral("%1://127.0.0.1:%2")
                  .arg(scheme)
                  .arg(through(mirrors.at(size_t(i))->port()))
                  .toUtf8()
            + "\n";
    }
    // Written into the pristine tree so every round's fresh installation carries it; rsync's
    // exclusions keep its deletion pass from removing it.
    QFile mirrorsIni(m_pristineDir + QStringLiteral("/mirrors.ini"));
    if (!mirrorsIni.open(QIODevice::WriteOnly) || mirrorsIni.write(mirrorsText) != mirrorsText.size()) {
        *error = QStringLiteral("cannot write %1").arg(mirrorsIni.fileName());
        return false;
    }
    mirrorsIni.close();
    // The pipeline fetches from the first mirror: curl has no list of mirrors to spread over.
    const QString versionUrl = QStringLiteral("%1://127.0.0.1:%2/%3")
                                   .arg(scheme)
                                   .arg(through(mirrors.front()->port()))
                                   .arg(Corpus::newVersion);
    // curl gets the authority's certificate inside the temporary folder, not the copy at
    // testCaFile; without TLS the script gets an empty argument.
    const QString caFile = m_options.tls ? pki.path() + QStringLiteral("/ca.pem") : QString();
    // Without a link this is the daemon's own port; with one, the emulator's port for it.
    const QString rsyncUrl = rsync.moduleUrl(through(rsync.port()));

    for (int round = 0; round < m_options.rounds; ++round) {
        // Each tool goes first, second and last in turn, so that none always meets the machine
        // just after the same other one.
        for (int turn = 0; turn < 3; ++turn) {
            // Runs before every tool, not once per round, so each starts from the pristine copy
            // rather than from what the previous tool left.
            bool ok = prepareRound(error);
            // Round 0 runs updater, pipeline, rsync; round 1 pipeline, rsync, updater; round 2
            // rsync, updater, pipeline; round 3 repeats round 0.
            switch ((round + turn) % 3) {
            case 0:
                ok = ok && runUpdater(error) && checkTree(QStringLiteral("update"), error);
                break;
            case 1:
                ok = ok && runPipeline(versionUrl, caFile, error)
                    && checkTree(QStringLiteral("pipeline"), error);
                break;
            default:
                ok = ok && runRsync(rsyncUrl, error) && checkTree(QStringLiteral("rsync"), error);
            }
            if (!ok)
                return false;
        }
        // One baseline sample per round, so its median covers the same rounds as the tools'
        // medians.
        measureMemoryWrite();
        // Each tool has added exactly one total in this round, so last() is this round's time.
        printf("  %s round %d/%d: update %.3f s, pipeline %.3f s, rsync %.3f s\n",
               qPrintable(m_corpus.name()), round + 1, m_options.rounds, m_update.total.last(),
               m_pipeline.total.last(), m_rsync.total.last());
        fflush(stdout);
    }
    // Emptied while the mirrors still exist; they are destroyed when run() returns.
    m_mirrors.clear();
    // The emulator's final report is kept for report() before the process is stopped.
    if (link)
        m_linkReport = link->stop();
    rsync.stop();
    // What the runs leave is several copies of the installation; only the corpus stays.
    QDir(m_runDir).removeRecursively();
    return true;
}

bool CorpusComparison::prepare(QString* error)
{
    // The release's product ini on the mirror: <mirror root>/<new version>/<client type>.ini.
    const QString productIni = Corpus::mirrorRoot(m_dir)
        + QStringLiteral("/%1/%2.ini").arg(Corpus::newVersion).arg(m_corpus.clientType());
    // The pipeline's download and check lists are derived from the same product ini the updater
    // reads.
    if (!PipelineScript::write(productIni, m_listsDir, error))
        return false;
    // The reference every tool's result is compared against in checkTree.
    if (!m_expected.load(Corpus::newTree(m_dir))) {
        *error = QStringLiteral("cannot read %1").arg(Corpus::newTree(m_dir));
        return false;
    }

    // The download sizes come from the product ini: a packed file is fetched as its .gz.
    QSettings ini(productIni, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("files"));
    QMap<QString, qint64> mirrorSizes;
    for (const QString& key : ini.allKeys()) {
        // A value splits on "::" and its second field is the size on the mirror (0 when absent).
        // With exactly five fields the fifth names the path the size is filed under; otherwise the
        // key does.
        const QStringList fields = ini.value(key).toString().split(QStringLiteral("::"));
        mirrorSizes.insert(fields.size() == 5 ? fields.at(4) : key, fields.value(1).toLongLong());
    }
    m_downloads.clear();
    m_checkedBytes = 0;
    m_largestChecked = 0;
    // A file in both trees adds its old size to m_checkedBytes whether it changed or not; only
    // changed or new files enter m_downloads, with 0 when the ini has no size for them.
    for (const CorpusFile& file : m_corpus.files()) {
        if (file.inNew() && (file.changed() || !file.inOld()))
            m_downloads.insert(file.path, mirrorSizes.value(file.path));
        if (file.inNew() && file.inOld()) {
            m_checkedBytes += file.oldSize;
            m_largestChecked = qMax(m_largestChecked, file.oldSize);
        }
    }

    // cp -a keeps modes and times, so each round's copy matches the old installation; the updater
    // goes in as pristine/update, the path runUpdater starts and rsync leaves alone.
    return runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), Corpus::oldTree(m_dir), m_pristineDir},
                      error)
        && runQuietly(QStringLiteral("cp"), {m_options.updaterExe, m_pristineDir + QStringLiteral("/update")},
                      error);
}

bool CorpusComparison::prepareRound(QString* error)
{
    // Removed rather than reused so no file from the previous tool survives into the next one's
    // run.
    if (QFileInfo::exists(m_installDir) && !QDir(m_installDir).removeRecursively()) {
        *error = QStringLiteral("cannot remove %1").arg(m_installDir);
        return false;
    }
    if (!runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), m_pristineDir, m_installDir}, error))
        return false;
    // Nothing dirty is left for a tool to flush, and everything any of them reads is cached.
    ::sync();
    // The installation, the release folder on the mirror and the new tree (read by the rsync
    // daemon) are each read once so every tool finds them cached.
    warm(m_installDir);
    warm(Corpus::mirrorRoot(m_dir) + QLatin1Char('/') + QString::number(Corpus::newVersion));
    warm(Corpus::newTree(m_dir));
    return true;
}

void CorpusComparison::warm(const QString& root) const
{
    // Reads every file to its end through a 1 MiB buffer and discards the bytes; the only effect
    // is to fill the page cache. Files that do not open are skipped, and a read error ends that
    // file early.
    std::vector<char> buffer(1 << 20);
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) { }
        ::close(fd);
    }
}

bool CorpusComparison::runUpdater(QString* error)
{
    // Both folders are emptied each run, so the updater never finds what an earlier run left
    // behind.
    const QString temp = m_runDir + QStringLiteral("/tmp-update");
    const QString runtime = m_runDir + QStringLiteral("/xdg");
    if (!freshDirectory(temp, error) || !freshDirectory(runtime, error))
        return false;
    // Owner-only access (0700), the mode Qt expects of a runtime folder and warns about otherwise.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Access-log length per mirror before the run, so only lines added by this run are counted
    // afterwards.
    QList<qsizetype> logged;
    for (const NginxMirror* mirror : std::as_const(m_mirrors))
        logged << mirror->accessLog().size();
    MeasuredProcess process;
    // Offscreen lets the updater's Qt platform start with no display.
    process.setEnvironment({{QStringLiteral("TMPDIR"), temp},
                            {QStringLiteral("XDG_RUNTIME_DIR"), runtime},
                            {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    process.setWorkingDirectory(m_installDir);
    const bool ran =
        process.run(m_installDir + QStringLiteral("/update"),
                    {QStringLiteral("--nouser"), m_corpus.clientType(), QString::number(Corpus::newVersion)});
    // Both lines are required: without either, no total can be derived and the run counts as a
    // failure with the full log.
    const double start = updaterLineTime(process, {QStringLiteral("Starting update process")});
    const double success = updaterLineTime(process, {QStringLiteral("Update successfully finished")});
    if (!ran || start < 0 || success < 0) {
        *error = QStringLiteral("update: %1\n%2").arg(process.errorString(), process.log());
        return false;
    }
    // For looking into a run: the updater's lines with the time each arrived.
    const QString logCopy = qEnvironmentVariable("KV3_BENCH_UPDATER_LOG");
    if (!logCopy.isEmpty()) {
        QFile copy(logCopy);
        if (copy.open(QIODevice::Append | QIODevice::Text))
            copy.write(process.log().toLocal8Bit() + "\n");
    }
    // With the success line at 7.400 s, the total is 7.400 - 2.0 = 5.400 s; start-up and close
    // wait are measured the same way from the process start and to the process end.
    m_update.total.add(success - startWait);
    m_update.stages[QStringLiteral("start-up")].add(start - startWait);
    m_update.stages[QStringLiteral("close wait")].add(process.seconds() - success);
    // Each stage runs from its own line to the next entry's line; e.g. clean-up ends at the
    // success line. A stage whose lines are missing or out of order gets no sample in that round.
    for (qsizetype i = 0; i + 1 < updaterStages.size(); ++i) {
        const double begin = updaterLineTime(process, updaterStages.at(i).lines);
        const double end = updaterLineTime(process, updaterStages.at(i + 1).lines);
        if (begin >= 0 && end >= begin)
            m_update.stages[QString::fromLatin1(updaterStages.at(i).name)].add(end - begin);
    }
    // The largest peak over all rounds, not the median.
    m_update.peakKiB = qMax(m_update.peakKiB, process.peakKiB());
    // Read after the run, so that it costs the updater nothing.
    m_updaterProtocols.clear();
    // Only the lines after the count taken before the run, so requests of the other tools and
    // earlier rounds are not counted.
    for (qsizetype i = 0; i < m_mirrors.size(); ++i) {
        const QStringList log = m_mirrors.at(i)->accessLog();
        for (qsizetype line = logged.at(i); line < log.size(); ++line)
            ++m_updaterProtocols[requestProtocol(log.at(line))];
    }
    return true;
}

bool CorpusComparison::runPipeline(const QString& baseUrl, const QString& caFile, QString* error)
{
    MeasuredProcess process;
    const QString temp = m_runDir + QStringLiteral("/tmp-pipeline");
    // Removed so the pipeline never meets an earlier round's temporary files.
    if (QFileInfo::exists(temp) && !QDir(temp).removeRecursively()) {
        *error = QStringLiteral("cannot remove %1").arg(temp);
        return false;
    }
    // The script takes the installation, its temporary folder, the release URL, the lists folder
    // and the CA file, in that order.
    if (!process.run(
            QStringLiteral("bash"),
            {PipelineScript::scriptPath(m_listsDir), m_installDir, temp, baseUrl, m_listsDir, caFile})) {
        *error = QStringLiteral("pipeline: %1\n%2").arg(process.errorString(), process.log());
        return false;
    }
    // The pipeline's total is the whole process time; it has no built-in delay to subtract.
    m_pipeline.total.add(process.seconds());
    for (qsizetype i = 0; i + 1 < pipelineStages.size(); ++i) {
        // A stage is the span between its own marker line and the next one's; with "done" missing,
        // delete gets no sample.
        const double begin = process.lineTime(QStringLiteral("@stage ") + pipelineStages.at(i));
        const double end = process.lineTime(QStringLiteral("@stage ") + pipelineStages.at(i + 1));
        if (begin >= 0 && end >= begin)
            m_pipeline.stages[pipelineStages.at(i)].add(end - begin);
    }
    m_pipeline.peakKiB = qMax(m_pipeline.peakKiB, process.peakKiB());
    return true;
}

bool CorpusComparison::runRsync(const QString& moduleUrl, QString* error)
{
    MeasuredProcess process;
    // MD5 as the file checksum, like the other two; the updater's own files are not the release's.
    if (!process.run(QStringLiteral("rsync"),
                     {QStringLiteral("-a"), QStringLiteral("--delete"), QStringLiteral("--checksum"),
                      QStringLiteral("--checksum-choice=md5"), QStringLiteral("--exclude=/update"),
                      QStringLiteral("--exclude=/mirrors.ini"), QStringLiteral("--exclude=/update.ini"),
                      moduleUrl, m_installDir + QLatin1Char('/')})) {
        *error = QStringLiteral("rsync: %1\n%2").arg(process.errorString(), process.log());
        return false;
    }
    m_rsync.total.add(process.seconds());
    m_rsync.peakKiB = qMax(m_rsync.peakKiB, process.peakKiB());
    return true;
}

bool CorpusComparison::checkTree(const QString& tool, QString* error) const
{
    // An empty list means the installation equals the new version exactly.
    const QStringList differences = m_expected.differences(m_installDir);
    if (differences.isEmpty())
        return true;
    *error = QStringLiteral("%1 left a tree that is not the new version:\n  %2")
                 .arg(tool, differences.join(QStringLiteral("\n  ")));
    return false;
}

void CorpusComparison::measureMemoryWrite()
{
    // The same files with the same sizes, written from one buffer in memory: what writing the
    // downloads costs at the least on this machine.
    const QString dir = m_runDir + QStringLiteral("/memory-write");
    QString error;
    if (!freshDirectory(dir, &error))
        return;
    // Pseudo-random bytes from a fixed seed, so every round writes the same content.
    std::vector<char> buffer(1 << 20);
    std::mt19937_64 random(42);
    for (char& c : buffer)
        c = char(random());
    ::sync();
    QElapsedTimer clock;
    clock.start();
    // Each file is written to its mirror size in chunks of at most 1 MiB; a 2.5 MiB file takes
    // writes of 1, 1 and 0.5 MiB. A file that cannot be created ends the measurement with no
    // sample for this round.
    for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it) {
        const QString path = dir + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).path());
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        for (qint64 done = 0; done < it.value();) {
            const ssize_t n =
                ::write(fd, buffer.data(), size_t(qMin<qint64>(qint64(buffer.size()), it.value() - done)));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fd);
    }
    // Nanoseconds to seconds.
    m_memoryWrite.add(clock.nsecsElapsed() / 1e9);
    // The same bytes on the disk itself: what a flush of them (as the updater's before it deletes
    // old copies) waits for at the least.
    const int root = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        ::syncfs(root);
        ::close(root);
    }
    // The clock was not restarted, so this sample includes the write time as well as the flush.
    m_memoryWriteFlushed.add(clock.nsecsElapsed() / 1e9);
    QDir(dir).removeRecursively();
}

// With 8 cores a single process's work shrinks at best to 1/8 = 0.125; if the largest file is 300
// MiB of 1000 MiB checked, that file alone is 0.30, so the floor is 0.30 and bound names the
// largest file. With nothing checked the floor is 1/cores.
double CorpusComparison::planFloor(QString* bound) const
{
    // One file's MD5 cannot be split: the best a plan can do on n cores is the larger of the
    // total over the cores and the largest file alone, as a share of one process doing it all.
    const int cores = qMax(1, QThread::idealThreadCount());
    const double overCores = 1.0 / cores;
    const double largest = m_checkedBytes > 0 ? double(m_largestChecked) / double(m_checkedBytes) : 0;
    *bound = largest > overCores ? QStringLiteral("the largest file alone")
                                 : QStringLiteral("the total over %1 cores").arg(cores);
    return qMax(overCores, largest);
}

QString CorpusComparison::report() const
{
    QStringList out;
    // The name is left-aligned in 10 characters (negative width) and the median right-aligned in
    // 7.
    auto line = [](const QString& name, const Samples& samples) {
        return QStringLiteral("%1 %2 (%3 - %4)")
            .arg(name, -10)
            .arg(seconds(samples.median()), 7)
            .arg(seconds(samples.min()), seconds(samples.max()));
    };
    // Names with no samples, such as a stage never seen, are left out rather than shown as zero.
    auto stages = [](const QMap<QString, Samples>& stages, const QStringList& order) {
        QStringList parts;
        for (const QString& name : order) {
            if (stages.contains(name))
                parts << QStringLiteral("%1 %2").arg(name, seconds(stages.value(name).median()));
        }
        return parts.join(QStringLiteral(", "));
    };
    out << QStringLiteral("== %1: %2").arg(m_corpus.name(), m_corpus.summary());
    out << QStringLiteral("   %1").arg(setting());
    out << QStringLiteral("   %1 rounds; fresh installation and temporary folder, warm page cache; "
                          "seconds: median (min - max)")
               .arg(m_update.total.count());
    out << QStringLiteral("   %1   peak RSS %2 MiB")
               .arg(line(QStringLiteral("update"), m_update.total), mib(m_update.peakKiB));
    out << QStringLiteral("              stages: %1")
               .arg(stages(m_update.stages,
                           {QStringLiteral("start-up"), QStringLiteral("ini"), QStringLiteral("plan"),
                            QStringLiteral("download"), QStringLiteral("install"), QStringLiteral("delete"),
                            QStringLiteral("clean-up")}));
    out << QStringLiteral(
               "              not counted: %1 s before the start (by design), %2 s from the success line "
               "to the end (1 s by design, then the client start)")
               .arg(seconds(startWait),
                    seconds(m_update.stages.value(QStringLiteral("close wait")).median()));
    out << QStringLiteral("   %1   peak RSS %2 MiB (its largest process)")
               .arg(line(QStringLiteral("pipeline"), m_pipeline.total), mib(m_pipeline.peakKiB));
    out << QStringLiteral("              stages: %1")
               .arg(stages(m_pipeline.stages,
                           {QStringLiteral("plan"), QStringLiteral("download"), QStringLiteral("check"),
                            QStringLiteral("install"), QStringLiteral("delete")}));
    // The daemon is the server, like nginx for the other two: only what the user runs counts.
    out << QStringLiteral("   %1   peak RSS %2 MiB (the client's processes)")
               .arg(line(QStringLiteral("rsync"), m_rsync.total), mib(m_rsync.peakKiB));
    out << QStringLiteral(
               "   writing the downloaded files' bytes from memory: %1 s, %2 s with a flush to disk "
               "(%3 files, %4 MiB)")
               .arg(seconds(m_memoryWrite.median()), seconds(m_memoryWriteFlushed.median()))
               .arg(m_downloads.size())
               .arg(QString::number(
                   std::accumulate(m_downloads.cbegin(), m_downloads.cend(), qint64(0)) / MiB, 'f', 1));

    // With a link the report ends with link figures; the targets below are left out.
    if (m_options.wan) {
        const double lineRate = lineRateSeconds();
        out << QStringLiteral("   bytes at line rate: %1 MiB changed and new files as stored on the mirror / "
                              "%2 Mbit/s = %3 s")
                   .arg(QString::number(std::accumulate(m_downloads.cbegin(), m_downloads.cend(), qint64(0))
                                            / MiB,
                                        'f', 1),
                        QString::number(m_options.link.downMbit), seconds(lineRate));
        out << QStringLiteral("   ratios (medians of this run): update / rsync %1, update / line rate %2, "
                              "update / pipeline %3")
                   .arg(QString::number(ratio(m_update.total.median(), m_rsync.total.median()), 'f', 2),
                        QString::number(ratio(m_update.total.median(), lineRate), 'f', 2),
                        QString::number(ratio(m_update.total.median(), m_pipeline.total.median()), 'f', 2));
        out << QStringLiteral("   link emulator at the end: %1").arg(m_linkReport);
        QStringList protocols;
        // QMap iterates in key order, so "HTTP/1.1" comes before "HTTP/2.0".
        for (auto it = m_updaterProtocols.cbegin(); it != m_updaterProtocols.cend(); ++it)
            protocols << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        out << QStringLiteral("   the updater's requests in its last run, by protocol: %1")
                   .arg(protocols.join(QStringLiteral(", ")));
        // The loopback targets below are not about a distant link.
        return out.join(QLatin1Char('\n'));
    }

    // Each target is met when its ratio is at most its limit; e.g. an update median of 4.0 s over
    // a pipeline median of 5.5 s gives 0.73 against 0.8, met.
    QString bound;
    const double floor = planFloor(&bound);
    const double plan = m_update.stages.value(QStringLiteral("plan")).median();
    const double download = m_update.stages.value(QStringLiteral("download")).median();
    struct Target
    {
        QString what;
        double value;
        double limit;
        QString note;
    };
    const QList<Target> targets = {
        {QStringLiteral("whole update / pipeline"),
         ratio(m_update.total.median(), m_pipeline.total.median()),
         0.8,
         {}},
        {QStringLiteral("whole update / rsync"),
         ratio(m_update.total.median(), m_rsync.total.median()),
         0.9,
         {}},
        {QStringLiteral("plan / one-process md5sum"),
         ratio(plan, m_pipeline.stages.value(QStringLiteral("plan")).median()), 0.6,
         QStringLiteral("floor %1: %2").arg(QString::number(floor, 'f', 2), bound)},
        {QStringLiteral("download stage / curl --parallel"),
         ratio(download, m_pipeline.stages.value(QStringLiteral("download")).median()),
         0.9,
         {}},
        {QStringLiteral("download stage / writing from memory"),
         ratio(download, m_memoryWrite.median()),
         1.15,
         {}},
    };
    out << QStringLiteral("   targets:");
    for (const Target& target : targets) {
        out << QStringLiteral("     %1 %2 <= %3  %4%5")
                   .arg(target.what, -38)
                   .arg(QString::number(target.value, 'f', 2), 5)
                   .arg(QString::number(target.limit, 'f', 2), verdict(target.value <= target.limit),
                        target.note.isEmpty() ? QString()
                                              : QStringLiteral(" (") + target.note + QLatin1Char(')'));
    }
    // 64 MiB is 65536 KiB, the unit peakKiB is kept in.
    out << QStringLiteral("     %1 %2 <= 64 MiB  %3")
               .arg(QStringLiteral("peak RSS of the updater"), -38)
               .arg(mib(m_update.peakKiB), 5)
               .arg(verdict(m_update.peakKiB <= 64 * 1024));
    return out.join(QLatin1Char('\n'));
}

double CorpusComparison::lineRateSeconds() const
{
    // E.g. 50 MiB of downloads at 100 Mbit/s: 52428800 × 8 / 1e8 = 4.194 s. A down rate of zero
    // gives 0 instead of a division.
    const qint64 bytes = std::accumulate(m_downloads.cbegin(), m_downloads.cend(), qint64(0));
    return m_options.link.downMbit > 0 ? double(bytes) * 8 / (m_options.link.downMbit * 1e6) : 0;
}

QString CorpusComparison::setting() const
{
    // Reads the same way in both modes; e.g. "loopback, http, 1 mirror" without a link.
    const QString mirrors = m_options.mirrors == 1 ? QStringLiteral("1 mirror")
                                                   : QStringLiteral("%1 mirrors").arg(m_options.mirrors);
    const QString protocol =
        m_options.tls ? QStringLiteral("https (HTTP/2 offered)") : QStringLiteral("http");
    if (!m_options.wan)
        return QStringLiteral("loopback, %1, %2").arg(protocol, mirrors);
    return QStringLiteral("through kv3-linkemu: RTT %1 ms, down %2 Mbit/s, up %3 Mbit/s; %4, %5")
        .arg(m_options.link.roundTripMs)
        .arg(m_options.link.downMbit)
        .arg(m_options.link.upMbit)
        .arg(protocol, mirrors);
}

// One Markdown table row; the three ratios are in bold, and each tool's time shows as median
// (min–max).
QString CorpusComparison::wanRow() const
{
    auto spread = [](const Samples& samples) {
        return QStringLiteral("%1 (%2–%3)")
            .arg(seconds(samples.median()), seconds(samples.min()), seconds(samples.max()));
    };
    const double lineRate = lineRateSeconds();
    return QStringLiteral(
               "| %1 | %2 ms, %3/%4 Mbit/s | %5, %6 | %7 | %8 | %9 | %10 | **%11** | **%12** | **%13** |")
        .arg(m_corpus.name())
        .arg(m_options.link.roundTripMs)
        .arg(m_options.link.downMbit)
        .arg(m_options.link.upMbit)
        .arg(m_options.tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_options.mirrors)
        .arg(spread(m_update.total), spread(m_pipeline.total), spread(m_rsync.total), seconds(lineRate),
             QString::number(ratio(m_update.total.median(), m_rsync.total.median()), 'f', 2),
             QString::number(ratio(m_update.total.median(), lineRate), 'f', 2),
             QString::number(ratio(m_update.total.median(), m_pipeline.total.median()), 'f', 2));
}

QStringList CorpusComparison::timeRows() const
{
    QStringList rows;
    // Columns: corpus, tool, median, min, max and peak RSS in MiB.
    auto row = [this](const QString& tool, const Samples& samples, const QString& peak) {
        return QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
            .arg(m_corpus.name(), tool, seconds(samples.median()), seconds(samples.min()),
                 seconds(samples.max()), peak);
    };
    rows << row(QStringLiteral("`update`"), m_update.total, mib(m_update.peakKiB));
    rows << row(QStringLiteral("pipeline"), m_pipeline.total, mib(m_pipeline.peakKiB));
    rows << row(QStringLiteral("rsync"), m_rsync.total, mib(m_rsync.peakKiB));
    return rows;
}

QStringList CorpusComparison::ratioRows() const
{
    QString bound;
    const double floor = planFloor(&bound);
    const double plan = m_update.stages.value(QStringLiteral("plan")).median();
    const double download = m_update.stages.value(QStringLiteral("download")).median();
    auto figure = [](double value) {
        return QString::number(value, 'f', 2);
    };
    // A single row: the plan ratio carries its floor and what bounds it, and the last column is
    // the updater's peak RSS in MiB.
    return {QStringLiteral("| %1 | %2 | %3 | %4 (floor %5, %6) | %7 | %8 | %9 |")
                .arg(m_corpus.name(), figure(ratio(m_update.total.median(), m_pipeline.total.median())),
                     figure(ratio(m_update.total.median(), m_rsync.total.median())),
                     figure(ratio(plan, m_pipeline.stages.value(QStringLiteral("plan")).median())),
                     figure(floor), bound,
                     figure(ratio(download, m_pipeline.stages.value(QStringLiteral("download")).median())),
                     figure(ratio(download, m_memoryWrite.median())), mib(m_update.peakKiB))};
}
