/*
 * Runs the planned file list as sub-tasks, one DownloadFileTaskSpecification per entry, after
 * creating every folder their paths need under the temporary directory. execute() builds and
 * starts them; reset() drops them and the byte total, so a later execute() builds them afresh. The
 * byte total is summed once at start and recomputed on each tick, since a sub-task that gives up
 * its patch plans more bytes.
 */
#include "DownloadFileListTaskSpecification.h"

#include "Configuration.h"
#include "DownloadFileTaskSpecification.h"
#include "Mirrors.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

#include <utility>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    QList<FileDownloadSpecification>* fileList, QNetworkAccessManager* manager, Mirrors* mirrors,
    Configuration* configuration, QObject* parent, double weight)
    // The streams bound the slots the pool hands out; each slot may carry several requests at once.
    : ComposedTaskSpecification(configuration->downloadStreams * Mirrors::kMaxRequestsPerSlot, weight, parent)
    , fileList(fileList)
    , manager(manager)
    , mirrors(mirrors)
    , configuration(configuration)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubTasks();
    totalBytes = 0;
    TaskSpecification::reset();
}

void DownloadFileListTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal,
                                                 quint64& speed, bool& downloading)
{
    const QPointer<DownloadFileListTaskSpecification> self(this);
    ComposedTaskSpecification::timeTick(downloadDone, downloadTotal, speed, downloading);
    // A sub-task's tick may have ended the run and released this task.
    if (!self)
        return;
    // A patch given up adds its file's bytes to what the run moves.
    totalBytes = 0;
    // The cast holds because makeSubtasksAndStart() adds only DownloadFileTaskSpecification
    // sub-tasks.
    for (const TaskSpecification* task : std::as_const(subTasks))
        totalBytes += static_cast<const DownloadFileTaskSpecification*>(task)->plannedBytes();
    downloadTotal = quint64(totalBytes);
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    const QDir tempDir(configuration->tempDir);
    // QFileInfo("x.pak").path() is ".", so files placed directly in the temporary directory never
    // call mkpath; "data/x.pak" gives "data", created once for all its files.
    QSet<QString> made {QStringLiteral(".")};
    for (const FileDownloadSpecification& file : std::as_const(*fileList)) {
        QStringList paths {file.fileName};
        // A patch's fetched file and its output may lie in folders of their own.
        if (!file.patch.isEmpty())
            paths << file.patch.localPath << file.patch.outputPath;
        for (const QString& path : std::as_const(paths)) {
            const QString dir = QFileInfo(path).path();
            if (made.contains(dir))
                continue;
            // mkpath also creates missing parent folders, relative to tempDir; a failure ends the
            // list in error before any sub-task exists.
            if (!tempDir.mkpath(dir)) {
                Q_EMIT message(
                    QStringLiteral("Could not create dir %1")
                        .arg(QFileInfo(configuration->tempDir).canonicalFilePath() + QLatin1Char('/') + dir));
                errorCancel();
                return false;
            }
            made.insert(dir);
        }
    }
    return true;
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (fileList->isEmpty()) {
        Q_EMIT message(QStringLiteral("No downloads needed"));
        finish();
        return;
    }
    if (!makeSubDirs())
        return;
    Q_EMIT message(QStringLiteral("Downloading files"));
    mirrors->setSlotLimit(configuration->downloadStreams);
    // Each file counts equally, whatever its size: 4 files give 0.25 each.
    const double weight = 1.0 / double(fileList->size());
    for (const FileDownloadSpecification& file : std::as_const(*fileList)) {
        auto* task = new DownloadFileTaskSpecification(file, manager, mirrors, configuration, this, weight);
        addSubTask(task);
        totalBytes += task->plannedBytes();
    }
    state = StateRunning;
    executeSubTasks();
}
