#include "CorpusComparison.h"

#include "MeasuredProcess.h"
#include "NginxMirror.h"
#include "PipelineScript.h"
#include "RsyncDaemon.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr double startWait = 2.0; // the unattended start's delay, by design
constexpr double MiB = 1024.0 * 1024.0;
const QString logPrefix = QStringLiteral("kelvaro.update: ");

// The updater's stages, by the log line that begins each; a stage ends where the next begins.
struct Stage
{
    const char* name;
    QStringList lines;
};
const QList<Stage> updaterStages = {
    {"ini", {QStringLiteral("Download / check product ini")}},
    {"plan", {QStringLiteral("Compiling download and replace list")}},
    {"download", {QStringLiteral("Downloading files"), QStringLiteral("No downloads needed")}},
    {"install", {QStringLiteral("Starting file updates")}},
    {"delete", {QStringLiteral("Starting deleting files")}},
    {"clean-up", {QStringLiteral("Remove temporary files...")}},
    {nullptr, {QStringLiteral("Update successfully finished")}},
};
const QStringList pipelineStages = {QStringLiteral("plan"),   QStringLiteral("download"),
                                    QStringLiteral("check"),  QStringLiteral("install"),
                                    QStringLiteral("delete"), QStringLiteral("done")};

double updaterLineTime(const MeasuredProcess& process, const QStringList& texts)
{
    for (const MeasuredProcess::Line& line : process.lines()) {
        if (line.text.startsWith(logPrefix) && texts.contains(line.text.mid(logPrefix.size())))
            return line.seconds;
    }
    return -1;
}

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

bool freshDirectory(const QString& path, QString* error)
{
    if ((QFileInfo::exists(path) && !QDir(path).removeRecursively()) || !QDir().mkpath(path)) {
        *error = QStringLiteral("cannot empty %1").arg(path);
        return false;
    }
    return true;
}

QString seconds(double value)
{
    return QString::number(value, 'f', 3);
}

QString mib(long kib)
{
    return QString::number(kib / 1024.0, 'f', 1);
}

QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

} // namespace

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
    if (!m_corpus.generate(m_dir, m_options.publishExe, m_options.privateKey, error))
        return false;
    NginxMirror nginx(Corpus::mirrorRoot(m_dir));
    if (!nginx.start()) {
        *error = QStringLiteral("nginx: %1").arg(nginx.errorString());
        return false;
    }
    if (!freshDirectory(m_runDir, error) || !QDir().mkpath(m_listsDir))
        return false;
    RsyncDaemon rsync(Corpus::newTree(m_dir), m_runDir);
    if (!rsync.start(error) || !prepare(error))
        return false;
    const QByteArray mirrors =
        "[mirrors]\nsize=1\n1\\mirror=bench\n[bench]\nurl=" + nginx.baseUrl().toUtf8() + "\n";
    QFile mirrorsIni(m_pristineDir + QStringLiteral("/mirrors.ini"));
    if (!mirrorsIni.open(QIODevice::WriteOnly) || mirrorsIni.write(mirrors) != mirrors.size()) {
        *error = QStringLiteral("cannot write %1").arg(mirrorsIni.fileName());
        return false;
    }
    mirrorsIni.close();
    const QString versionUrl = nginx.baseUrl() + QLatin1Char('/') + QString::number(Corpus::newVersion);

    for (int round = 0; round < m_options.rounds; ++round) {
        // Each tool goes first, second and last in turn, so that none always meets the machine
        // just after the same other one.
        for (int turn = 0; turn < 3; ++turn) {
            bool ok = prepareRound(error);
            switch ((round + turn) % 3) {
            case 0:
                ok = ok && runUpdater(error) && checkTree(QStringLiteral("update"), error);
                break;
            case 1:
                ok = ok && runPipeline(versionUrl, error) && checkTree(QStringLiteral("pipeline"), error);
                break;
            default:
                ok = ok && runRsync(rsync.moduleUrl(), error) && checkTree(QStringLiteral("rsync"), error);
            }
            if (!ok)
                return false;
        }
        measureMemoryWrite();
        printf("  %s round %d/%d: update %.3f s, pipeline %.3f s, rsync %.3f s\n",
               qPrintable(m_corpus.name()), round + 1, m_options.rounds, m_update.total.last(),
               m_pipeline.total.last(), m_rsync.total.last());
        fflush(stdout);
    }
    rsync.stop();
    // What the runs leave is several copies of the installation; only the corpus stays.
    QDir(m_runDir).removeRecursively();
    return true;
}

bool CorpusComparison::prepare(QString* error)
{
    const QString productIni = Corpus::mirrorRoot(m_dir)
        + QStringLiteral("/%1/%2.ini").arg(Corpus::newVersion).arg(m_corpus.clientType());
    if (!PipelineScript::write(productIni, m_listsDir, error))
        return false;
    if (!m_expected.load(Corpus::newTree(m_dir))) {
        *error = QStringLiteral("cannot read %1").arg(Corpus::newTree(m_dir));
        return false;
    }

    // The download sizes come from the product ini: a packed file is fetched as its .gz.
    QSettings ini(productIni, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("files"));
    QMap<QString, qint64> mirrorSizes;
    for (const QString& key : ini.allKeys()) {
        const QStringList fields = ini.value(key).toString().split(QStringLiteral("::"));
        mirrorSizes.insert(fields.size() == 5 ? fields.at(4) : key, fields.value(1).toLongLong());
    }
    m_downloads.clear();
    m_checkedBytes = 0;
    m_largestChecked = 0;
    for (const CorpusFile& file : m_corpus.files()) {
        if (file.inNew() && (file.changed() || !file.inOld()))
            m_downloads.insert(file.path, mirrorSizes.value(file.path));
        if (file.inNew() && file.inOld()) {
            m_checkedBytes += file.oldSize;
            m_largestChecked = qMax(m_largestChecked, file.oldSize);
        }
    }

    return runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), Corpus::oldTree(m_dir), m_pristineDir},
                      error)
        && runQuietly(QStringLiteral("cp"), {m_options.updaterExe, m_pristineDir + QStringLiteral("/update")},
                      error);
}

bool CorpusComparison::prepareRound(QString* error)
{
    if (QFileInfo::exists(m_installDir) && !QDir(m_installDir).removeRecursively()) {
        *error = QStringLiteral("cannot remove %1").arg(m_installDir);
        return false;
    }
    if (!runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), m_pristineDir, m_installDir}, error))
        return false;
    // Nothing dirty is left for a tool to flush, and everything any of them reads is cached.
    ::sync();
    warm(m_installDir);
    warm(Corpus::mirrorRoot(m_dir) + QLatin1Char('/') + QString::number(Corpus::newVersion));
    warm(Corpus::newTree(m_dir));
    return true;
}

void CorpusComparison::warm(const QString& root) const
{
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
    const QString temp = m_runDir + QStringLiteral("/tmp-update");
    const QString runtime = m_runDir + QStringLiteral("/xdg");
    if (!freshDirectory(temp, error) || !freshDirectory(runtime, error))
        return false;
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    MeasuredProcess process;
    process.setEnvironment({{QStringLiteral("TMPDIR"), temp},
                            {QStringLiteral("XDG_RUNTIME_DIR"), runtime},
                            {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    process.setWorkingDirectory(m_installDir);
    const bool ran =
        process.run(m_installDir + QStringLiteral("/update"),
                    {QStringLiteral("--nouser"), m_corpus.clientType(), QString::number(Corpus::newVersion)});
    const double start = updaterLineTime(process, {QStringLiteral("Starting update process")});
    const double success = updaterLineTime(process, {QStringLiteral("Update successfully finished")});
    if (!ran || start < 0 || success < 0) {
        *error = QStringLiteral("update: %1\n%2").arg(process.errorString(), process.log());
        return false;
    }
    m_update.total.add(success - startWait);
    m_update.stages[QStringLiteral("start-up")].add(start - startWait);
    m_update.stages[QStringLiteral("close wait")].add(process.seconds() - success);
    for (qsizetype i = 0; i + 1 < updaterStages.size(); ++i) {
        const double begin = updaterLineTime(process, updaterStages.at(i).lines);
        const double end = updaterLineTime(process, updaterStages.at(i + 1).lines);
        if (begin >= 0 && end >= begin)
            m_update.stages[QString::fromLatin1(updaterStages.at(i).name)].add(end - begin);
    }
    m_update.peakKiB = qMax(m_update.peakKiB, process.peakKiB());
    return true;
}

bool CorpusComparison::runPipeline(const QString& baseUrl, QString* error)
{
    MeasuredProcess process;
    const QString temp = m_runDir + QStringLiteral("/tmp-pipeline");
    if (QFileInfo::exists(temp) && !QDir(temp).removeRecursively()) {
        *error = QStringLiteral("cannot remove %1").arg(temp);
        return false;
    }
    if (!process.run(QStringLiteral("bash"),
                     {PipelineScript::scriptPath(m_listsDir), m_installDir, temp, baseUrl, m_listsDir})) {
        *error = QStringLiteral("pipeline: %1\n%2").arg(process.errorString(), process.log());
        return false;
    }
    m_pipeline.total.add(process.seconds());
    for (qsizetype i = 0; i + 1 < pipelineStages.size(); ++i) {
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
    std::vector<char> buffer(1 << 20);
    std::mt19937_64 random(42);
    for (char& c : buffer)
        c = char(random());
    ::sync();
    QElapsedTimer clock;
    clock.start();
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
    m_memoryWrite.add(clock.nsecsElapsed() / 1e9);
    // The same bytes on the disk itself: what a flush of them (as the updater's before it deletes
    // old copies) waits for at the least.
    const int root = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        ::syncfs(root);
        ::close(root);
    }
    m_memoryWriteFlushed.add(clock.nsecsElapsed() / 1e9);
    QDir(dir).removeRecursively();
}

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
    auto line = [](const QString& name, const Samples& samples) {
        return QStringLiteral("%1 %2 (%3 - %4)")
            .arg(name, -10)
            .arg(seconds(samples.median()), 7)
            .arg(seconds(samples.min()), seconds(samples.max()));
    };
    auto stages = [](const QMap<QString, Samples>& stages, const QStringList& order) {
        QStringList parts;
        for (const QString& name : order) {
            if (stages.contains(name))
                parts << QStringLiteral("%1 %2").arg(name, seconds(stages.value(name).median()));
        }
        return parts.join(QStringLiteral(", "));
    };
    out << QStringLiteral("== %1: %2").arg(m_corpus.name(), m_corpus.summary());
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
    out << QStringLiteral("     %1 %2 <= 64 MiB  %3")
               .arg(QStringLiteral("peak RSS of the updater"), -38)
               .arg(mib(m_update.peakKiB), 5)
               .arg(verdict(m_update.peakKiB <= 64 * 1024));
    return out.join(QLatin1Char('\n'));
}

QStringList CorpusComparison::timeRows() const
{
    QStringList rows;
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
    return {QStringLiteral("| %1 | %2 | %3 | %4 (floor %5, %6) | %7 | %8 | %9 |")
                .arg(m_corpus.name(), figure(ratio(m_update.total.median(), m_pipeline.total.median())),
                     figure(ratio(m_update.total.median(), m_rsync.total.median())),
                     figure(ratio(plan, m_pipeline.stages.value(QStringLiteral("plan")).median())),
                     figure(floor), bound,
                     figure(ratio(download, m_pipeline.stages.value(QStringLiteral("download")).median())),
                     figure(ratio(download, m_memoryWrite.median())), mib(m_update.peakKiB))};
}
