/*
 * Runs the patch-list stage: execute() either takes the list straight from the trusted index when
 * index keys are configured, or builds sub-tasks that fetch the release index (unless a copy
 * already sits in the temporary directory) and then load it. onLoaded() passes the loader's
 * outcome to takeList() or noList(), which overwrite the shared PatchList and log one line.
 * subtasksDone() turns an index transfer that ended as not found or with its pinned mirror lost
 * into a finish without a list, not an error.
 */
#include "PatchListTaskSpecification.h"

#include "Configuration.h"
#include "DownloadTaskSpecification.h"
#include "IniDownloadTaskSpecification.h"
#include "PatchList.h"
#include "PatchListLoadTaskSpecification.h"
#include "ReleaseIndex.h"

#include <QFileInfo>

PatchListTaskSpecification::PatchListTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                       Configuration* configuration,
                                                       const IniDownloadTaskSpecification* iniStage,
                                                       const ReleaseIndex* trustedIndex, PatchList* patchList,
                                                       QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
    , m_iniStage(iniStage)
    , m_trustedIndex(trustedIndex)
    , m_patchList(patchList)
{
}

void PatchListTaskSpecification::execute()
{
    *m_patchList = PatchList();
    // With keys, no download happens: the stage finishes at once with the list from the trusted
    // index, or with none and the reason fromIndex() gave.
    if (!m_configuration->indexPublicKeys.isEmpty()) {
        QString problem;
        PatchList list;
        if (PatchList::fromIndex(*m_trustedIndex, list, &problem))
            takeList(list);
        else
            noList(problem);
        state = StateRunning;
        finish();
        return;
    }

    const QString dir = m_configuration->tempDir + QLatin1Char('/');
    const QString index = ReleaseIndex::fileName(m_configuration->clientType);
    const QString ini = m_configuration->clientType + QStringLiteral(".ini");
    const DownloadTaskSpecification* prefetch = m_iniStage ? m_iniStage->patchIndexPrefetch() : nullptr;
    // A prefetch is used only once it has finished; while running or absent, the normal fetch
    // below goes ahead.
    if (prefetch && prefetch->state == StateFinished && (prefetch->notFound() || prefetch->pinnedMirrorLost())) {
        // Asked for beside the ini's signature, and answered: the mirror has none, or left.
        noList(missingIndexReason(prefetch));
        state = StateRunning;
        finish();
        return;
    }
    // The load task carries the whole weight unless a download is added, which then takes 0.8 of
    // it.
    double loadWeight = 1.0;
    if (!QFileInfo::exists(dir + index)) {
        m_indexDownload =
            new DownloadTaskSpecification(m_manager, m_mirrors, index, dir + index, -1, this, 0.8);
        m_indexDownload->sizeLimit = IniDownloadTaskSpecification::indexSizeLimit();
        // A not-found answer is an outcome here, and subtasksDone() turns it into no list.
        m_indexDownload->missingIsAnswer = true;
        // An index from another mirror could be of another build of the release.
        m_indexDownload->pinnedMirror = m_iniStage ? m_iniStage->iniMirror() : QString();
        addSubTask(m_indexDownload);
        loadWeight = 0.2;
    }
    m_load = new PatchListLoadTaskSpecification(dir + ini, dir + index, m_configuration->clientType,
                                                m_configuration->clientVersion, this, loadWeight);
    connect(m_load, &PatchListLoadTaskSpecification::loaded, this, &PatchListTaskSpecification::onLoaded);
    addSubTask(m_load);
    executeSubTasks();
}

void PatchListTaskSpecification::reset()
{
    // Sub-tasks are cleared so that the next execute() builds fresh ones.
    clearSubTasks();
    TaskSpecification::reset();
}

void PatchListTaskSpecification::onLoaded(bool ok)
{
    if (ok)
        takeList(m_load->list());
    else
        noList(m_load->reason());
}

void PatchListTaskSpecification::takeList(const PatchList& list)
{
    *m_patchList = list;
    if (!list.isEmpty())
        Q_EMIT message(QStringLiteral("Patch list: %1 patches").arg(list.size()));
    else
        Q_EMIT message(QStringLiteral("No patch list (the release has no patches); files come whole"));
}

void PatchListTaskSpecification::noList(const QString& reason)
{
    *m_patchList = PatchList();
    Q_EMIT message(QStringLiteral("No patch list (%1); files come whole").arg(reason));
}

void PatchListTaskSpecification::subtasksDone()
{
    // A user cancel stays a cancel; only a failed index transfer that was not found or lost its
    // mirror becomes no list.
    if (getStateFromSubTasks() == StateErrorCanceled && !isUserCanceled && m_indexDownload
        && (m_indexDownload->notFound() || m_indexDownload->pinnedMirrorLost())) {
        noList(missingIndexReason(m_indexDownload));
        finish();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

QString PatchListTaskSpecification::missingIndexReason(const DownloadTaskSpecification* transfer)
{
    const QString failure = transfer ? transfer->lastFailure() : QString();
    // Fallback when there is no transfer or it recorded no failure.
    return failure.isEmpty() ? QStringLiteral("its mirror was dropped") : failure;
}
