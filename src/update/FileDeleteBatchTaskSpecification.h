#pragma once

#include "ASyncTaskSpecification.h"

#include <QStringList>

#include <atomic>
#include <memory>

// Runs a FileDeleteBatchFunc over `paths` (absolute) on the thread pool. A user cancel stops the
// body from starting further files; the task then ends StateUserCanceled, leaving the files not yet
// reached. Otherwise it finishes: deletion is best effort and cannot fail.
class FileDeleteBatchTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteBatchTaskSpecification(QStringList paths, QObject* parent, double weight);

    const QStringList paths;

public Q_SLOTS:
    void userCanceled() override;

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    // Shared with the running body, which may outlive this task by the end of its current file.
    std::shared_ptr<std::atomic<bool>> m_stop;
};
