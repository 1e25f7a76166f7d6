#include "FileReplaceTaskSpecification.h"

#include "CheckSignatureTaskSpecification.h"
#include "Configuration.h"
#include "FileCopyTaskSpecification.h"
#include "FileDeleteTaskSpecification.h"
#include "FileExchangeTaskSpecification.h"
#include "FileRenameTaskSpecification.h"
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
    // beside it, under the old-copy name, given its mode, and the two entries are then exchanged.
    // A file new to the installation is written the same way and renamed into place whole: a
    // process killed while it is written leaves a partial file under the old-copy name (which a
    // later run deletes), never under the name the client would load.
    double remaining = 1.0;
    movedAside = isTaken(dest);
    // An old copy left by an earlier run is in the way of the new version.
    if (isTaken(old)) {
        addSubTask(new FileDeleteTaskSpecification(true, old, this, 0.1));
        remaining -= 0.1;
    }
    remaining -= 0.1;

    // A packed file that came as a patch is in the temporary directory unpacked already; it is put
    // in place like a download and checked like an unpacked one.
    const QString patched = spec.patchedFileName.isEmpty()
        ? QString()
        : configuration->tempDir + QLatin1Char('/') + spec.patchedFileName;
    TaskSpecification* lastWrite = nullptr;
    if (spec.hasUnzip() && !patched.isEmpty() && QFileInfo(patched).isFile()) {
        addSubTask(new FileCopyTaskSpecification(&rollbackList, patched, old, this, remaining - 0.2));
        auto* check = new CheckSignatureTaskSpecification(old, spec.unzipMd5, true, this, 0.2);
        check->setExpectedSha256(spec.unzipSha256);
        addSubTask(check);
        lastWrite = check;
    } else if (spec.hasUnzip()) {
        addSubTask(new FileUnzipTaskSpecification(&rollbackList, source, old, this, remaining - 0.2));
        auto* check = new CheckSignatureTaskSpecification(old, spec.unzipMd5, true, this, 0.2);
        // With a trusted release index, the unpacked file's SHA-256 is taken in the MD5's read.
        check->setExpectedSha256(spec.unzipSha256);
        addSubTask(check);
        lastWrite = check;
    } else {
        lastWrite = new FileCopyTaskSpecification(&rollbackList, source, old, this, remaining);
        addSubTask(lastWrite);
    }
    // The mode goes with the file into place, not after it: a program installed without its
    // execute bit, even for a moment, is a client that cannot start.
    connect(lastWrite, &TaskSpecification::finished, this, [old] { makeSingleFileExecutable(old, true); });
    if (movedAside)
        addSubTask(new FileExchangeTaskSpecification(old, dest, &rollbackList, this, 0.1));
    else
        addSubTask(new FileRenameTaskSpecification(old, dest, &rollbackList, this, 0.1));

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

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& filePath, bool underOldCopyName)
{
    const QFileInfo info(filePath);
    QString name = info.fileName();
    if (underOldCopyName && name.startsWith(Configuration::getSpecialFileRenamePrefix()))
        name = name.mid(Configuration::getSpecialFileRenamePrefix().size());
    const QString suffix = name.section(QLatin1Char('.'), 1);
    if (executableFiles.contains(name) || executableSuffixes.contains(suffix)) {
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
