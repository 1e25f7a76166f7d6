#include "MakeDownloadReplaceListFunc.h"

#include "Configuration.h"
#include "FileHash.h"
#include "FileSpecifications.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString deleteSection = QStringLiteral("delete");
const QString fieldSeparator = QStringLiteral("::");

// QSettings turns an unquoted value with commas into a string list; the fields are plain text.
QString valueText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         FileSpecifications& specifications)
    : m_specifications(specifications)
    , m_iniPath(configuration->tempDir + QLatin1Char('/') + configuration->clientType
                + QStringLiteral(".ini"))
    , m_tempDir(configuration->tempDir)
    , m_appRoot(Configuration::getAppRootPath())
{
}

int MakeDownloadReplaceListFunc::getFileCount(QSettings& settings)
{
    int count = 0;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        count += int(settings.allKeys().size());
        settings.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::run()
{
    m_specifications.clear();
    m_queuedDeletes.clear();
    Q_EMIT message(QStringLiteral("Compiling download and replace list"));

    QSettings settings(m_iniPath, QSettings::IniFormat);
    const int count = getFileCount(settings);
    if (count == 0) {
        Q_EMIT message(QStringLiteral("No files in product ini"));
        return false;
    }

    // First the whole ini is read and every line validated, so that an invalid line costs no
    // checksum at all; then the installed and downloaded files are checked.
    m_done = 0;
    m_count = count;
    std::vector<PendingEntry> entries;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        // The section names a folder on the mirror.
        if (section.contains(QChar(0))) {
            reportInvalidLine(section);
            return false;
        }
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        const bool isDeleteSection = section == deleteSection;
        for (const QString& key : keys) {
            if (!FileSpecifications::isContainedRelativePath(key)) {
                reportInvalidLine(section);
                return false;
            }
            if (isDeleteSection) {
                PendingEntry entry;
                entry.deletePath = key;
                entries.push_back(std::move(entry));
                continue;
            }

            const QStringList fields = valueText(settings.value(key)).split(fieldSeparator);
            if (fields.size() != 2 && fields.size() != 5) {
                reportInvalidLine(section);
                return false;
            }
            PendingEntry entry;
            entry.download.section = section;
            entry.download.fileName = key;
            entry.download.md5 = fields.at(0);
            entry.download.size = fields.at(1).toULongLong();
            entry.replace.section = section;
            entry.replace.fileName = key;
            if (fields.size() == 5) {
                entry.replace.unzipMd5 = fields.at(2);
                entry.replace.unzipSize = fields.at(3).toULongLong();
                entry.replace.unzipFileName = fields.at(4);
                // An empty name means "not packed"; any other must stay inside the installation.
                if (entry.replace.hasUnzip()
                    && !FileSpecifications::isContainedRelativePath(entry.replace.unzipFileName)) {
                    reportInvalidLine(section);
                    return false;
                }
            }
            // The old-copy prefix is the updater's own: a file installed under such a name would be
            // taken for the old copy of another and deleted, or could never be put in place.
            if (QFileInfo(entry.replace.pureDestFilePath())
                    .fileName()
                    .startsWith(Configuration::getSpecialFileRenamePrefix())) {
                reportInvalidLine(section);
                return false;
            }
            entries.push_back(std::move(entry));
        }
        settings.endGroup();
    }
    if (!deletesNoInstalledFile(entries)) {
        reportInvalidLine(deleteSection);
        return false;
    }
    checkAndPlan(entries);
    return true;
}

bool MakeDownloadReplaceListFunc::deletesNoInstalledFile(const std::vector<PendingEntry>& entries)
{
    // The deletion stage runs after the replacement: a path that the version both installs and
    // deletes would vanish from every installation that takes the update.
    QSet<QString> installed;
    for (const PendingEntry& entry : entries) {
        if (entry.deletePath.isEmpty())
            installed.insert(QDir::cleanPath(entry.replace.pureDestFilePath()));
    }
    for (const PendingEntry& entry : entries) {
        if (!entry.deletePath.isEmpty() && installed.contains(QDir::cleanPath(entry.deletePath)))
            return false;
    }
    return true;
}

void MakeDownloadReplaceListFunc::checkEntry(PendingEntry& entry) const
{
    if (!entry.deletePath.isEmpty()) {
        entry.installedValid = QFileInfo::exists(m_appRoot + QLatin1Char('/') + entry.deletePath);
        return;
    }
    const FileReplaceSpecification& replace = entry.replace;
    // An old copy that an interrupted run left behind; a link counts even when it points nowhere.
    if (!Configuration::isSpecialFileName(QFileInfo(replace.pureDestFilePath()).fileName())) {
        struct stat old;
        entry.staleOldCopy =
            ::lstat(QFile::encodeName(m_appRoot + QLatin1Char('/') + replace.oldDestFileName()).constData(),
                    &old)
            == 0;
    }
    const QString installed = m_appRoot + QLatin1Char('/') + replace.destFileName(QString());
    entry.installedValid = replace.hasUnzip()
        ? isValidFile(installed, replace.unzipMd5, replace.unzipSize)
        : isValidFile(installed, entry.download.md5, entry.download.size);
    if (!entry.installedValid)
        entry.downloadedValid = isValidFile(m_tempDir + QLatin1Char('/') + entry.download.fileName,
                                            entry.download.md5, entry.download.size);
}

quint64 MakeDownloadReplaceListFunc::installedSize(const PendingEntry& entry)
{
    if (!entry.deletePath.isEmpty())
        return 0;
    return entry.replace.hasUnzip() ? entry.replace.unzipSize : entry.download.size;
}

void MakeDownloadReplaceListFunc::checkAndPlan(std::vector<PendingEntry>& entries)
{
    // The checks are independent reads of different files, so they are spread over the cores: this
    // thread and helpers of the body's own pool take the next unchecked entry until none is left.
    // This thread plans the checked entries strictly in the ini's order as they become ready, so
    // the lists and the progress do not depend on which check ended first.
    //
    // The largest files are checked first: one file's MD5 cannot be split, so a large file taken
    // last would leave the other cores idle while it alone is hashed.
    const size_t size = entries.size();
    std::vector<size_t> order(size);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
        return installedSize(entries[a]) > installedSize(entries[b]);
    });
    std::atomic<size_t> next {0};
    auto take = [&entries, &order, &next, size, this]() {
        const size_t n = next++;
        if (n >= size)
            return false;
        PendingEntry& entry = entries[order[n]];
        checkEntry(entry);
        entry.checked.store(true, std::memory_order_release);
        return true;
    };
    // Made here, on the thread that runs the body, so that it lives and dies on that thread.
    QThreadPool checkers;
    const int helpers = int(qMin<size_t>(size, size_t(QThread::idealThreadCount()))) - 1;
    checkers.setMaxThreadCount(qMax(1, helpers));
    for (int i = 0; i < helpers; ++i)
        checkers.start([&take] {
            while (take()) { }
        });

    size_t planned = 0;
    auto planReady = [&] {
        for (; planned < size && entries[planned].checked.load(std::memory_order_acquire); ++planned)
            plan(entries[planned]);
    };
    while (take())
        planReady();
    checkers.waitForDone();
    planReady();
}

void MakeDownloadReplaceListFunc::plan(const PendingEntry& entry)
{
    ++m_done;
    // Every report crosses to the GUI thread as an event: for tens of thousands of small files
    // those would compete with the checks for the cores. A thousandth is finer than any progress
    // bar shows, so a large ini reports once per thousandth and with its last entry.
    if (m_count <= kProgressSteps || m_done == m_count
        || qint64(m_done) * kProgressSteps / m_count != qint64(m_done - 1) * kProgressSteps / m_count)
        Q_EMIT progress(double(m_done) / double(m_count));
    if (!entry.deletePath.isEmpty()) {
        if (entry.installedValid)
            queueDelete(entry.deletePath);
        return;
    }
    // Removed by this run's deletion stage, which runs only after every file is in place; the
    // replacement itself deals with an old copy in its way first.
    if (entry.staleOldCopy)
        queueDelete(entry.replace.oldDestFileName());
    if (entry.installedValid)
        return;
    m_specifications.replaces.append(entry.replace);
    if (!entry.downloadedValid)
        m_specifications.downloads.append(entry.download);
}

void MakeDownloadReplaceListFunc::queueDelete(const QString& path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (m_queuedDeletes.contains(cleaned))
        return;
    m_queuedDeletes.insert(cleaned);
    m_specifications.deletes.append(path);
}

bool MakeDownloadReplaceListFunc::isValidFile(const QString& path, const QString& md5, quint64 size) const
{
    // Checked for every listed file, most of them small: plain system calls and one buffer per
    // thread, since the toolkit's file classes cost more than hashing a file of a few KiB.
    //
    // Only a regular file (or a link to one) is opened: a FIFO would wait for a writer for ever, a
    // device would hand out whatever it holds, or act on being opened. Anything else does not
    // match and is replaced. A file of another size cannot have the listed MD5 and is not read.
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_size) != size)
        return false;
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // What was opened must still be what was looked at: a regular file of that size.
    struct stat opened;
    bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino
        && opened.st_dev == st.st_dev && quint64(opened.st_size) == size;
    thread_local std::vector<char> buffer = std::vector<char>(size_t(kFileHashChunkSize));
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (quint64 done = 0; ok && done < size;) {
        const ssize_t got = ::read(fd, buffer.data(), size_t(qMin<quint64>(buffer.size(), size - done)));
        if (got < 0 && errno == EINTR)
            continue;
        // A read error, or the file ended early (it shrank since it was looked at).
        if (got <= 0) {
            ok = false;
            break;
        }
        hash.addData(QByteArrayView(buffer.data(), got));
        done += quint64(got);
    }
    ::close(fd);
    // Only the case of the hex digits may differ; a stray space is a different checksum.
    return ok && md5.compare(QLatin1String(hash.result().toHex()), Qt::CaseInsensitive) == 0;
}

void MakeDownloadReplaceListFunc::reportInvalidLine(const QString& section)
{
    Q_EMIT message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
}
