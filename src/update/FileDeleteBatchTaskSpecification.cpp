#include "FileDeleteBatchTaskSpecification.h"

#include "FileDeleteBatchFunc.h"

#include <utility>

FileDeleteBatchTaskSpecification::FileDeleteBatchTaskSpecification(QStringList paths, QObject* parent,
                                                                   double weight)
    : ASyncTaskSpecification(parent, weight)
    , paths(std::move(paths))
{
}

ASyncFunc* FileDeleteBatchTaskSpecification::createFunction()
{
    // Each run has a flag of its own: a body of an earlier run cannot be restarted by a later one.
    m_stop = std::make_shared<std::atomic<bool>>(false);
    return new FileDeleteBatchFunc(paths, m_stop);
}

void FileDeleteBatchTaskSpecification::userCanceled()
{
    ASyncTaskSpecification::userCanceled();
    if (state == StateRunning && m_stop)
        m_stop->store(true);
}

void FileDeleteBatchTaskSpecification::runDone(bool ok)
{
    if (state == StateRunning && isUserCanceled) {
        userCancel();
        return;
    }
    ASyncTaskSpecification::runDone(ok);
}
