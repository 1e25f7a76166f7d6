#include "FileReplaceTaskSpecification.h"

#include "CheckSignatureTaskSpecification.h"
#include "Configuration.h"
#include "FileCopyTaskSpecification.h"
#include "FileDeleteTaskSpecification.h"
#include "FileExchangeTaskSpecification.h"
#include "FileUnzipTaskSpecification.h"

#include <QFile>
#include <QFileInfo>

const QStringList FileReplaceTaskSpecification::executableFiles = {
    QStringLiteral("kv3client_linux_x86"),
    QStringLiteral("kv3client_linux_amd64"),
    QStringLiteral("kv3client_runscript.sh"),
    QStringLiteral("update"),
};

const QStringList FileReplaceTaskSpecification::executableSuffixes = {
    QStringLiteral("so"),
    QStringLiteral("so.4"),
};

namespace {
// Whether something occupies `path`: a link counts even when it points nowhere. QFileInfo::exists()
// follows links, and a dangling one taken for "not installed" would have the unpack write the new
// file through it, to wherever it points, and the undo remove only the link.
bool isTaken(const QString& path)
{
    const QFileInfo info(path);
    return info.isSymLink() || info.exists();
}
} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const FileReplaceSpecification& entry,
                                                           QList<QString>* oldFileList,
                                                           RollbackDataList* parentRollbackList,
                                                           Configuration* configuration, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , spec(entry)
    , oldFileList(oldFileList)
    , parentRollbackList(parentRollbackList)
    , configuration(configuration)
    , movedAside(false)
{
}

void FileReplaceTaskSpecification::execute()
{
    Q_EMIT message(QStringLiteral("add/replace %1").arg(spec.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString appRoot = Configuration::getAppRootPath();
    const QString source = configuration->tempDir + QLatin1Char('/') + spec.fileName;
    const QString dest = appRoot + QLatin1Char('/') + spec.destFileName(QString());
    const QString old = appRoot + QLatin1Char('/') + spec.oldDestFileName();

    // An installed file is never renamed away before its successor exists: a process killed
    // between the two steps would leave nothing at the installed name (for the updater's own
    // executable, an installation that can never update again). The new version is written
    // beside it, under the old-copy name, and the two entries are then exchanged.
    double remaining = 1.0;
    QString target = dest;
    if (isTaken(dest)) {
        // An old copy left by an earlier run is in the way of the new version.
        if (isTaken(old)) {
            addSubTask(new FileDeleteTaskSpecification(true, old, this, 0.1));
            remaining -= 0.1;
        }
        movedAside = true;
        target = old;
        remaining -= 0.1;
    }

    // A packed file that came as a patch is in the temporary directory unpacked already; it is put
    // in place like a download and checked like an unpacked one.
    const QString patched = spec.patchedFileName.isEmpty()
        ? QString()
        : configuration->tempDir + QLatin1Char('/') + spec.patchedFileName;
    if (spec.hasUnzip() && !patched.isEmpty() && QFileInfo(patched).isFile()) {
        addSubTask(new FileCopyTaskSpecification(&rollbackList, patched, target, this, remaining - 0.2));
        auto* check = new CheckSignatureTaskSpecification(target, spec.unzipMd5, true, this, 0.2);
        check->setExpectedSha256(spec.unzipSha256);
        addSubTask(check);
    } else if (spec.hasUnzip()) {
        addSubTask(new FileUnzipTaskSpecification(&rollbackList, source, target, this, remaining - 0.2));
        auto* check = new CheckSignatureTaskSpecification(target, spec.unzipMd5, true, this, 0.2);
        // With a trusted release index, the unpacked file's SHA-256 is taken in the MD5's read.
        check->setExpectedSha256(spec.unzipSha256);
        addSubTask(check);
    } else {
        addSubTask(new FileCopyTaskSpecification(&rollbackList, source, target, this, remaining));
    }
    if (movedAside)
        addSubTask(new FileExchangeTaskSpecification(old, dest, &rollbackList, this, 0.1));

    state = StateRunning;
    executeSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() != StateFinished) {
        rollbackList.rollback(this);
        ComposedTaskSpecification::subtasksDone();
        return;
    }

    parentRollbackList->appendList(rollbackList);
    if (movedAside && !Configuration::isSpecialFileName(QFileInfo(spec.pureDestFilePath()).fileName()))
        oldFileList->append(spec.oldDestFileName());
    makeSingleFileExecutable(Configuration::getAppRootPath() + QLatin1Char('/')
                             + spec.destFileName(QString()));
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& filePath)
{
    const QFileInfo info(filePath);
    if (executableFiles.contains(info.fileName()) || executableSuffixes.contains(info.completeSuffix())) {
        // rwxr-xr-x: writable by group or others, any local user could replace the client's
        // programs (and this updater) with their own.
        QFile::setPermissions(filePath,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                                  | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
                                  | QFile::ReadOther | QFile::ExeOther);
    }
}

void FileReplaceTaskSpecification::reset()
{
    clearSubTasks();
    rollbackList.rollback(this);
    movedAside = false;
    TaskSpecification::reset();
}
