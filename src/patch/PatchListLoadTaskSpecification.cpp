/*
 * Runs PatchListLoadFunc with a fresh outcome per execution, then emits loaded() and finishes,
 * whether the load worked or not.
 */
#include "PatchListLoadTaskSpecification.h"

PatchListLoadTaskSpecification::PatchListLoadTaskSpecification(const QString& iniPath,
                                                               const QString& indexPath,
                                                               const QString& clientType, int version,
                                                               QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_iniPath(iniPath)
    , m_indexPath(indexPath)
    , m_clientType(clientType)
    , m_version(version)
    , m_outcome(std::make_shared<PatchListLoadFunc::Outcome>())
{
}

ASyncFunc* PatchListLoadTaskSpecification::createFunction()
{
    // A body of an earlier execution may still write into its outcome.
    m_outcome = std::make_shared<PatchListLoadFunc::Outcome>();
    return new PatchListLoadFunc(m_iniPath, m_indexPath, m_clientType, m_version, m_outcome);
}

void PatchListLoadTaskSpecification::runDone(bool ok)
{
    // A result arriving after the task left the running state, such as after a cancel, is dropped.
    if (state != StateRunning)
        return;
    Q_EMIT loaded(ok);
    // A slot on loaded() may itself end or reset the task; finish() only if it is still running.
    if (state == StateRunning)
        finish();
}
