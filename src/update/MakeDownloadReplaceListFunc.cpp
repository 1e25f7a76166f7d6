#include "MakeDownloadReplaceListFunc.h"

#include "Configuration.h"
#include "FileSpecifications.h"
#include "InstalledDigests.h"
#include "OldCopyIndex.h"
#include "PatchList.h"
#include "ReleaseIndex.h"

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
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {
const QString deleteSection = QStringLiteral("delete");
const QString fieldSeparator = QStringLiteral("::");
// Where patches and the unpacked results of packed files' patches go in the temporary directory.
const QString patchDir = QStringLiteral("kv3-patches/");
const QString patchedDir = QStringLiteral("kv3-patched/");

// Where the patch of the installed file `installedPath` goes in the temporary directory: a name of
// its own for each installed file, since one patch file may serve several (a program under two
// names) and their transfers run side by side; flat, so that no installed path can make a folder
// where another's patch must go.
QString localPatchPath(const QString& installedPath)
{
    return patchDir
        + QString::fromLatin1(
               QCryptographicHash::hash(installedPath.toUtf8(), QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".zst");
}

// QSettings turns an unquoted value with commas into a string list; the fields are plain text.
QString valueText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         FileSpecifications& specifications,
                                                         const ReleaseIndex* index, const PatchList* patches)
    : m_specifications(specifications)
    , m_index(index)
    , m_patches(patches)
    , m_iniPath(configuration->tempDir + QLatin1Char('/') + configuration->clientType
                + QStringLiteral(".ini"))
    , m_tempDir(configuration->tempDir)
    , m_appRoot(Configuration::getAppRootPath())
{
}

MakeDownloadReplaceListFunc::~MakeDownloadReplaceListFunc() = default;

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
    // Stopped here, off the GUI thread: it may be in the middle of a file.
    if (m_installedDigests)
        m_installedDigests->stop();

    // The sections and their keys are listed once; the count is getFileCount()'s.
    QSettings settings(m_iniPath, QSettings::IniFormat);
    QList<QPair<QString, QStringList>> sections;
    int count = 0;
    for (const QString& section : settings.childGroups()) {
        settings.beginGroup(section);
        sections.append({section, settings.allKeys()});
        count += int(sections.constLast().second.size());
        settings.endGroup();
    }
    if (count == 0) {
        Q_EMIT message(QStringLiteral("No files in product ini"));
        return false;
    }
    if (m_index && m_index->version() == 0) {
        // Stage 1 trusts an index before the plan starts; none here means it never did.
        Q_EMIT message(QStringLiteral("Release index does not match the product ini: no trusted index"));
        return false;
    }
    m_done = 0;
    m_count = count;
    m_patchesUsable = m_patches && !m_patches->isEmpty();
    for (const auto& [section, keys] : std::as_const(sections)) {
        for (const QString& key : keys) {
            if (key.startsWith(patchDir) || key.startsWith(patchedDir))
                m_patchesUsable = false;
        }
    }
    m_oldCopies = std::make_unique<OldCopyIndex>(m_appRoot, Configuration::getSpecialFileRenamePrefix());

    // The files are checked while the ini is still being read: the checkers take the entries in
    // the ini's order as they are read, and, once all are known, the rest (see sortRest()). Room for
    // every entry is made at once, so an entry never moves while a checker works on it. An
    // invalid line stops the checkers and the compilation; what they have checked by then is
    // thrown away with the rest.
    std::vector<PendingEntry> entries;
    entries.reserve(size_t(count));
    CheckQueue queue(entries);
    QThreadPool checkers;
    const int helpers = qMin(count, QThread::idealThreadCount()) - 1;
    checkers.setMaxThreadCount(qMax(1, helpers));
    for (int i = 0; i < helpers; ++i)
        checkers.start([this, &queue] {
            while (queue.take(*this)) { }
        });
    auto fail = [&](const QString& section) {
        queue.stop();
        checkers.waitForDone();
        reportInvalidLine(section);
        return false;
    };

    for (const auto& [section, keys] : std::as_const(sections)) {
        // The section names a folder on the mirror.
        if (section.contains(QChar(0)))
            return fail(section);
        const bool isDeleteSection = section == deleteSection;
        settings.beginGroup(section);
        for (const QString& key : keys) {
            if (!FileSpecifications::isContainedRelativePath(key))
                return fail(section);
            PendingEntry& entry = entries.emplace_back();
            if (isDeleteSection) {
                entry.deletePath = key;
                queue.publish(entries.size());
                continue;
            }
            const QStringList fields = valueText(settings.value(key)).split(fieldSeparator);
            if (fields.size() != 2 && fields.size() != 5)
                return fail(section);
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
                    && !FileSpecifications::isContainedRelativePath(entry.replace.unzipFileName))
                    return fail(section);
            }
            if (m_index) {
                const QString mismatch = takeDigests(entry);
                if (!mismatch.isEmpty()) {
                    queue.stop();
                    checkers.waitForDone();
                    Q_EMIT message(
                        QStringLiteral("Release index does not match the product ini: %1").arg(mismatch));
                    return false;
                }
            }
            // The old-copy prefix is the updater's own: a file installed under such a name would be
            // taken for the old copy of another and deleted, or could never be put in place.
            if (QFileInfo(entry.replace.pureDestFilePath())
                    .fileName()
                    .startsWith(Configuration::getSpecialFileRenamePrefix()))
                return fail(section);
            queue.publish(entries.size());
        }
        settings.endGroup();
    }
    if (!deletesNoInstalledFile(entries))
        return fail(deleteSection);

    queue.sortRest();
    size_t planned = 0;
    auto planReady = [&] {
        for (; planned < entries.size() && entries[planned].checked.load(std::memory_order_acquire);
             ++planned)
            plan(entries[planned]);
    };
    while (queue.take(*this))
        planReady();
    checkers.waitForDone();
    planReady();
    return true;
}

MakeDownloadReplaceListFunc::CheckQueue::CheckQueue(std::vector<PendingEntry>& entries)
    : m_entries(entries)
{
}

void MakeDownloadReplaceListFunc::CheckQueue::publish(size_t count)
{
    m_published.store(count, std::memory_order_release);
}

void MakeDownloadReplaceListFunc::CheckQueue::stop()
{
    m_stopped.store(true, std::memory_order_relaxed);
}

void MakeDownloadReplaceListFunc::CheckQueue::sortRest()
{
    // One file's MD5 cannot be split: a large file taken last would leave the other cores idle
    // while it alone is hashed. The large ones go first, largest first; the small ones keep the
    // ini's order, which keeps the files of one folder together for the file system's caches.
    const size_t size = m_entries.size();
    m_order.reserve(size);
    for (size_t i = m_inOrder.load(std::memory_order_relaxed); i < size; ++i)
        m_order.push_back(i);
    const auto large = std::stable_partition(m_order.begin(), m_order.end(), [this](size_t i) {
        return installedSize(m_entries[i]) >= kLargeFile;
    });
    std::stable_sort(m_order.begin(), large, [this](size_t a, size_t b) {
        return installedSize(m_entries[a]) > installedSize(m_entries[b]);
    });
    m_sorted.store(true, std::memory_order_release);
}

bool MakeDownloadReplaceListFunc::CheckQueue::take(const MakeDownloadReplaceListFunc& func)
{
    for (;;) {
        if (m_stopped.load(std::memory_order_relaxed))
            return false;
        if (m_sorted.load(std::memory_order_acquire)) {
            const size_t n = m_nextSorted.fetch_add(1, std::memory_order_relaxed);
            if (n >= m_order.size())
                return false;
            check(func, m_entries[m_order[n]]);
            return true;
        }
        size_t next = m_inOrder.load(std::memory_order_relaxed);
        if (next < m_published.load(std::memory_order_acquire)) {
            if (m_inOrder.compare_exchange_weak(next, next + 1, std::memory_order_relaxed))
                check(func, m_entries[next]);
            return true;
        }
        // The checkers are ahead of the reader.
        std::this_thread::yield();
    }
}

void MakeDownloadReplaceListFunc::CheckQueue::check(const MakeDownloadReplaceListFunc& func,
                                                    PendingEntry& entry)
{
    // Taken in the ini's order by one checker and then again from the sorted rest by another.
    if (entry.claimed.exchange(true, std::memory_order_relaxed))
        return;
    func.checkEntry(entry);
    entry.checked.store(true, std::memory_order_release);
}

bool MakeDownloadReplaceListFunc::deletesNoInstalledFile(const std::vector<PendingEntry>& entries)
{
    // The deletion stage runs after the replacement: a path that the version both installs and
    // deletes would vanish from every installation that takes the update.
    QSet<QString> installed;
    for (const PendingEntry& entry : entries) {
        if (entry.deletePath.isEmpty())
            installed.insert(FileSpecifications::cleanRelativePath(entry.replace.pureDestFilePath()));
    }
    for (const PendingEntry& entry : entries) {
        if (!entry.deletePath.isEmpty()
            && installed.contains(FileSpecifications::cleanRelativePath(entry.deletePath)))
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
    const QString path = replace.pureDestFilePath();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    if (!Configuration::isSpecialFileName(name)) {
        if (FileSpecifications::cleanRelativePath(path) == path) {
            entry.staleOldCopy = m_oldCopies->contains(slash < 0 ? QString() : path.left(slash), name);
        } else {
            struct stat old;
            entry.staleOldCopy =
                ::lstat(
                    QFile::encodeName(m_appRoot + QLatin1Char('/') + replace.oldDestFileName()).constData(),
                    &old)
                == 0;
        }
    }
    const QString installed = m_appRoot + QLatin1Char('/') + replace.destFileName(QString());
    entry.installedValid = replace.hasUnzip()
        ? isValidFile(installed, replace.unzipMd5, replace.unzipSize)
        : isValidFile(installed, entry.download.md5, entry.download.size);
    if (!entry.installedValid)
        entry.downloadedValid = isValidFile(m_tempDir + QLatin1Char('/') + entry.download.fileName,
                                            entry.download.md5, entry.download.size, entry.download.sha256);
    if (!entry.installedValid && !entry.downloadedValid && m_patchesUsable)
        choosePatch(entry);
}

void MakeDownloadReplaceListFunc::choosePatch(PendingEntry& entry) const
{
    FileReplaceSpecification& replace = entry.replace;
    const QString installedPath = replace.pureDestFilePath();
    const QList<PatchRecord> offered = m_patches->forFile(installedPath);
    if (offered.isEmpty())
        return;
    const bool packed = replace.hasUnzip();
    const QString output = packed ? patchedDir + installedPath : entry.download.fileName;
    if (packed
        && isValidFile(m_tempDir + QLatin1Char('/') + output, replace.unzipMd5, replace.unzipSize,
                       replace.unzipSha256)) {
        // The result of an interrupted run's patch: nothing is left to fetch.
        replace.patchedFileName = output;
        entry.patchedValid = true;
        return;
    }
    const QString base = m_appRoot + QLatin1Char('/') + installedPath;
    struct stat st;
    if (::stat(QFile::encodeName(base).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    QByteArray md5;
    QByteArray sha256;
    bool hashed = false;
    for (const PatchRecord& record : offered) {
        // A patch as large as the file would only add a step; a hostile list may offer one.
        if (record.baseSize != st.st_size || quint64(record.patchSize) >= entry.download.size)
            continue;
        if (!hashed) {
            if (!digestFile(base, quint64(st.st_size), m_index != nullptr, md5, sha256))
                return;
            hashed = true;
        }
        if (record.baseMd5 != md5 || (m_index && record.baseSha256 != sha256))
            continue;
        FilePatchSpecification patch;
        patch.remotePath = record.patchPath;
        patch.localPath = localPatchPath(installedPath);
        patch.size = record.patchSize;
        patch.md5 = QString::fromLatin1(record.patchMd5.toHex());
        patch.sha256 = record.patchSha256;
        patch.basePath = installedPath;
        patch.baseSize = record.baseSize;
        patch.outputPath = output;
        patch.targetMd5 = packed ? replace.unzipMd5 : entry.download.md5;
        patch.targetSize = packed ? replace.unzipSize : entry.download.size;
        patch.targetSha256 = packed ? replace.unzipSha256 : entry.download.sha256;
        patch.fetched = isValidFile(m_tempDir + QLatin1Char('/') + patch.localPath, patch.md5,
                                    quint64(patch.size), patch.sha256);
        entry.download.patch = patch;
        if (packed)
            replace.patchedFileName = output;
        return;
    }
}

quint64 MakeDownloadReplaceListFunc::installedSize(const PendingEntry& entry)
{
    if (!entry.deletePath.isEmpty())
        return 0;
    return entry.replace.hasUnzip() ? entry.replace.unzipSize : entry.download.size;
}

void MakeDownloadReplaceListFunc::plan(const PendingEntry& entry)
{
    ++m_done;
    // Every report crosses to the GUI thread as an event: for tens of thousands of small files
    // those would compete with the checks for the cores. The stage moves the progress bar by 50 of
    // its steps, so an ini of more than kPerEntryProgress entries reports kProgressSteps times, the
    // last with its last entry.
    if (m_count <= kPerEntryProgress || m_done == m_count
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
    if (!entry.downloadedValid && !entry.patchedValid)
        m_specifications.downloads.append(entry.download);
}

void MakeDownloadReplaceListFunc::queueDelete(const QString& path)
{
    const QString cleaned = FileSpecifications::cleanRelativePath(path);
    if (m_queuedDeletes.contains(cleaned))
        return;
    m_queuedDeletes.insert(cleaned);
    m_specifications.deletes.append(path);
}

QString MakeDownloadReplaceListFunc::takeDigests(PendingEntry& entry) const
{
    // The index is signed and bound to this very ini, but signed is not sane: it must say of every
    // file what the ini says, or the checks against it would refuse every mirror's copy.
    const QString path = entry.download.section + QLatin1Char('/') + entry.download.fileName;
    const ReleaseIndex::Entry* listed = m_index->entry(path);
    if (!listed)
        return QStringLiteral("%1 is not in the release index").arg(path);
    if (quint64(listed->size) != entry.download.size)
        return QStringLiteral("%1 has %2 bytes in the product ini, %3 in the release index")
            .arg(path)
            .arg(entry.download.size)
            .arg(listed->size);
    if (listed->packed != entry.replace.hasUnzip())
        return QStringLiteral("%1 is %2 in the product ini, %3 in the release index")
            .arg(path, entry.replace.hasUnzip() ? QStringLiteral("packed") : QStringLiteral("not packed"),
                 listed->packed ? QStringLiteral("packed") : QStringLiteral("not packed"));
    if (listed->packed && quint64(listed->unpackedSize) != entry.replace.unzipSize)
        return QStringLiteral("%1 unpacks to %2 bytes in the product ini, %3 in the release index")
            .arg(path)
            .arg(entry.replace.unzipSize)
            .arg(listed->unpackedSize);
    entry.download.sha256 = listed->sha256;
    if (listed->packed)
        entry.replace.unzipSha256 = listed->unpackedSha256;
    return QString();
}

bool MakeDownloadReplaceListFunc::isValidFile(const QString& path, const QString& md5, quint64 size,
                                              const QByteArray& sha256) const
{
    QByteArray fileMd5;
    QByteArray fileSha256;
    // Only the case of the hex digits may differ; a stray space is a different checksum.
    return digestFile(path, size, !sha256.isEmpty(), fileMd5, fileSha256)
        && md5.compare(QLatin1String(fileMd5.toHex()), Qt::CaseInsensitive) == 0
        && (sha256.isEmpty() || fileSha256 == sha256);
}

bool MakeDownloadReplaceListFunc::digestFile(const QString& path, quint64 size, bool withSha256,
                                             QByteArray& md5, QByteArray& sha256) const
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
    if (!withSha256 && m_installedDigests) {
        // Taken while the release's files were fetched, of this very file unchanged since.
        const QByteArray known = m_installedDigests->digestOf(st);
        if (!known.isEmpty()) {
            md5 = known;
            sha256.clear();
            return true;
        }
    }
    return InstalledDigests::digest(native, st, withSha256, md5, sha256);
}

void MakeDownloadReplaceListFunc::reportInvalidLine(const QString& section)
{
    Q_EMIT message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
}
