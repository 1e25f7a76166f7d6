#include "DownloadFileTaskSpecification.h"

#include "CheckSignatureTaskSpecification.h"
#include "Configuration.h"
#include "DownloadTaskSpecification.h"
#include "Mirrors.h"
#include "PatchApplyTaskSpecification.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec,
                                                             QNetworkAccessManager* manager, Mirrors* mirrors,
                                                             Configuration* configuration, QObject* parent,
                                                             double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , fileSpec(fileSpec)
    , manager(manager)
    , mirrors(mirrors)
    , configuration(configuration)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::reset()
{
    clearSubTasks();
    downloadTask = nullptr;
    m_apply = nullptr;
    m_siblingCanceled = false;
    m_patchAbandoned = false;
    m_movedBefore = 0;
    TaskSpecification::reset();
}

void DownloadFileTaskSpecification::restart()
{
    const bool abandoned = m_patchAbandoned;
    const qint64 moved = m_movedBefore;
    reset();
    m_patchAbandoned = abandoned;
    m_movedBefore = moved;
    makeSubtasksAndStart();
}

qint64 DownloadFileTaskSpecification::plannedBytes() const
{
    if (usingPatch())
        return fileSpec.patch.fetched ? 0 : fileSpec.patch.size;
    return m_movedBefore + qint64(fileSpec.size);
}

void DownloadFileTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                                             bool& downloading)
{
    const QPointer<DownloadFileTaskSpecification> self(this);
    ComposedTaskSpecification::timeTick(downloadDone, downloadTotal, speed, downloading);
    // A sub-task's tick may have ended the run and released this task.
    if (!self)
        return;
    // The abandoned patch's bytes were moved all the same.
    downloadDone += quint64(m_movedBefore);
    if (downloadTotal != 0)
        downloadTotal += quint64(m_movedBefore);
}

void DownloadFileTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other)
{
    // A running transfer aborts itself; the check cannot be stopped and ends by its result.
    m_siblingCanceled = true;
    ComposedTaskSpecification::handleOtherTaskCancelled(other);
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    if (usingPatch()) {
        makePatchSubtasks();
        state = StateRunning;
        executeSubTasks();
        return;
    }
    const QString localPath = configuration->tempDir + QLatin1Char('/') + fileSpec.fileName;
    downloadTask = new DownloadTaskSpecification(manager, mirrors,
                                                 fileSpec.section + QLatin1Char('/') + fileSpec.fileName,
                                                 localPath, qint64(fileSpec.size), this, 0.8);
    // With a trusted release index the file's SHA-256 is taken in the same pass as its MD5.
    downloadTask->hashSha256 = !fileSpec.sha256.isEmpty();
    addSubTask(downloadTask);
    auto* check = new CheckSignatureTaskSpecification(localPath, fileSpec.md5, false, this, 0.2);
    check->setExpectedSha256(fileSpec.sha256);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    // A file was hashed as it came in; the check then need not read it back.
    connect(downloadTask, &TaskSpecification::finished, check, [check, transfer = downloadTask] {
        check->setKnownDigests(transfer->receivedMd5(), transfer->receivedSha256(), transfer->receivedFile());
    });
    addSubTask(check);

    state = StateRunning;
    executeSubTasks();
}

void DownloadFileTaskSpecification::makePatchSubtasks()
{
    const FilePatchSpecification& patch = fileSpec.patch;
    const QString dir = configuration->tempDir + QLatin1Char('/');
    const QString patchPath = dir + patch.localPath;
    if (!patch.fetched) {
        downloadTask = new DownloadTaskSpecification(manager, mirrors, patch.remotePath, patchPath,
                                                     patch.size, this, 0.6);
        downloadTask->hashSha256 = !patch.sha256.isEmpty();
        downloadTask->missingIsAnswer = true;
        downloadTask->singleAttempt = true;
        addSubTask(downloadTask);
        auto* check = new CheckSignatureTaskSpecification(patchPath, patch.md5, false, this, 0.1);
        check->setExpectedSha256(patch.sha256);
        connect(check, &CheckSignatureTaskSpecification::checkDone, this,
                &DownloadFileTaskSpecification::onSigCheckDone);
        connect(downloadTask, &TaskSpecification::finished, check, [check, transfer = downloadTask] {
            check->setKnownDigests(transfer->receivedMd5(), transfer->receivedSha256(),
                                   transfer->receivedFile());
        });
        addSubTask(check);
    }
    m_apply = new PatchApplyTaskSpecification(
        Configuration::getAppRootPath() + QLatin1Char('/') + patch.basePath, patch.baseSize, patchPath,
        dir + patch.outputPath, qint64(patch.targetSize), !patch.targetSha256.isEmpty(), this, 0.2);
    addSubTask(m_apply);
    auto* result =
        new CheckSignatureTaskSpecification(dir + patch.outputPath, patch.targetMd5, false, this, 0.1);
    result->setExpectedSha256(patch.targetSha256);
    connect(m_apply, &TaskSpecification::finished, result, [result, apply = m_apply] {
        result->setKnownDigests(apply->md5Hex(), apply->sha256(), apply->written());
    });
    connect(result, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onPatchResultChecked);
    addSubTask(result);
}

void DownloadFileTaskSpecification::onPatchResultChecked(bool pass, CheckSignatureTaskSpecification*)
{
    if (!pass) {
        fallBack(QStringLiteral("its result is not the release's file"));
        return;
    }
    Q_EMIT message(QStringLiteral("%1 came as a patch (%2 of %3 bytes)")
                       .arg(fileSpec.fileName)
                       .arg(fileSpec.patch.size)
                       .arg(fileSpec.size));
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (usingPatch() && getStateFromSubTasks() == StateErrorCanceled && !isUserCanceled
        && !m_siblingCanceled) {
        // A patch the mirror lacks, or one whose transfer failed there (charged to the mirror as
        // usual): the whole file is fetched rather than the patch tried elsewhere. What failed
        // locally, or for want of mirrors, would fail the whole file too.
        if (downloadTask && downloadTask->state == StateErrorCanceled && !downloadTask->failedLocally()
            && !downloadTask->lastFailure().isEmpty()) {
            fallBack(downloadTask->lastFailure());
            return;
        }
        if (m_apply && m_apply->state == StateErrorCanceled) {
            fallBack(QStringLiteral("it does not apply: %1").arg(m_apply->failure()));
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileTaskSpecification::fallBack(const QString& reason)
{
    Q_EMIT message(
        QStringLiteral("Patch for %1 not used (%2); fetching the whole file").arg(fileSpec.fileName, reason));
    if (downloadTask)
        m_movedBefore += downloadTask->state == StateFinished ? fileSpec.patch.size : downloadTask->bytesDone;
    const QString dir = configuration->tempDir + QLatin1Char('/');
    QFile::remove(dir + fileSpec.patch.localPath);
    // A packed file's result must not be taken for the download's unpacked form later.
    QFile::remove(dir + fileSpec.patch.outputPath);
    m_patchAbandoned = true;
    if (isUserCanceled || m_siblingCanceled) {
        // As after a failed check of a whole file: no new transfer for a list that is ending.
        clearSubTasks();
        downloadTask = nullptr;
        m_apply = nullptr;
        if (isUserCanceled)
            userCancel();
        else
            errorCancel();
        return;
    }
    restart();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check)
{
    if (pass) {
        // A good answer, checked: the mirror may carry more requests at a time.
        if (downloadTask)
            mirrors->noteGoodAnswer(downloadTask->mirror.name);
        return;
    }
    if (usingPatch()) {
        // A corrupt patch counts like a corrupt file; the whole file then comes from elsewhere.
        mirrors->removeMirror(downloadTask->mirror.name);
        fallBack(
            check && check->sha256Failed()
                ? QStringLiteral("its SHA-256 failed; mirror %1 invalidated").arg(downloadTask->mirror.name)
                : QStringLiteral("its md5 sum failed; mirror %1 invalidated").arg(downloadTask->mirror.name));
        return;
    }
    const QFileInfo local(configuration->tempDir + QLatin1Char('/') + fileSpec.fileName);
    if (!local.isFile() || local.isSymLink()) {
        endWithLostFile(local.filePath());
        return;
    }
    // A file with the listed MD5 and another SHA-256 is as bad as one with another MD5.
    Q_EMIT message((check && check->sha256Failed()
                        ? QStringLiteral("SHA-256 for %1 failed, invalidating mirror and retrying")
                        : QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying"))
                       .arg(fileSpec.fileName));
    mirrors->removeMirror(downloadTask->mirror.name);
    if (isUserCanceled) {
        // A retry would forget the request (reset clears it) and the finishing check would pass
        // the bad file off as a success.
        clearSubTasks();
        downloadTask = nullptr;
        userCancel();
        return;
    }
    if (m_siblingCanceled) {
        // The list is ending in error and waits only for this task: a new transfer would hold it
        // up for a whole download.
        clearSubTasks();
        downloadTask = nullptr;
        errorCancel();
        return;
    }
    restart();
}

void DownloadFileTaskSpecification::endWithLostFile(const QString& path)
{
    // The transfer left the file complete in place; that it is gone now is the local side's doing
    // (the temporary folder was removed), which no mirror would mend: the pool stays as it is.
    clearSubTasks();
    downloadTask = nullptr;
    if (isUserCanceled) {
        userCancel();
        return;
    }
    // error() may be shown in a modal box whose event loop can end or release this task.
    const QPointer<DownloadFileTaskSpecification> self(this);
    Q_EMIT error(DownloadTaskSpecification::localFileLostText(path));
    if (self && state == StateRunning)
        errorCancel();
}
