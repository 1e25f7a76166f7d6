/*
 * Decides per run whether the copy is done inline as a hard link or handed to a pooled
 * FileCopyFunc. Either way the outcome reaches runDone.
 */
#include "FileCopyTaskSpecification.h"

#include "FileCopyFunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& sourcePath, const QString& destPath,
                                                     QObject* parent, double weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(sourcePath, destPath),
                              rollbackList, sourcePath, destPath, parent, weight)
{
}

void FileCopyTaskSpecification::execute()
{
    const FileCopyFunc::LinkResult linked = FileCopyFunc::link(sourcePath, destPath);
    // Only NotHere goes to the base execute, whose body (FileCopyFunc::run) tries the link again
    // before copying the bytes.
    if (linked == FileCopyFunc::LinkResult::NotHere) {
        ASyncTaskSpecification::execute();
        return;
    }
    // With the pool skipped, the task is marked running here before runDone reports. A Failed link
    // (destPath exists) reports false.
    state = StateRunning;
    runDone(linked == FileCopyFunc::LinkResult::Linked);
}

ASyncFunc* FileCopyTaskSpecification::createFunction()
{
    return new FileCopyFunc(sourcePath, destPath);
}
