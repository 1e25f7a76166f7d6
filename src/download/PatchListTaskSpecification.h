#pragma once

#include "ComposedTaskSpecification.h"

#include <QPointer>

class Configuration;
class DownloadTaskSpecification;
class IniDownloadTaskSpecification;
class Mirrors;
class PatchList;
class PatchListLoadTaskSpecification;
class QNetworkAccessManager;
class ReleaseIndex;

// Finds the release's patch list, between the verified product ini and the plan: the patch
// records of its release index. Patches only ever save bytes (what one yields is checked against
// the ini like a download), so a release without a usable list is updated with whole files, as
// every release was before patches: this stage finishes without a list, and says why, when there is
// none to be had. It ends in error only for what would fail the run anyway (no mirror left, a local
// failure that error() reported).
//
// With index keys, the list comes from the index stage 1 trusted. Without them, the index
// (ReleaseIndex::fileName()) is fetched from the mirror that served the ini (any mirror when the
// ini was left by an earlier run, and a copy left in the temporary directory is used as it is;
// stage 1 may have fetched it already, beside the ini's signature: IniDownloadTaskSpecification::
// patchIndexPrefetch(), whose answer of no index is taken as it is), a 404 being an answer (an older mirror, a release without patches), and read by
// PatchListLoadTaskSpecification, which takes only its patch records and only when the index
// belongs to this very ini. Logs "Patch list: N patches" or "No patch list (REASON); files come whole".
class PatchListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Nothing is owned; all must outlive the task's run. `trustedIndex` is read with index keys.
    PatchListTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, Configuration* configuration,
                               const IniDownloadTaskSpecification* iniStage, const ReleaseIndex* trustedIndex,
                               PatchList* patchList, QObject* parent, double weight);

    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

private:
    void onLoaded(bool ok);
    void takeList(const PatchList& list);
    void noList(const QString& reason);
    // Why an index that did not come gives no list: what its transfer last met.
    static QString missingIndexReason(const DownloadTaskSpecification* transfer);

    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    Configuration* m_configuration;
    const IniDownloadTaskSpecification* m_iniStage;
    const ReleaseIndex* m_trustedIndex;
    PatchList* m_patchList;
    QPointer<DownloadTaskSpecification> m_indexDownload;
    QPointer<PatchListLoadTaskSpecification> m_load;
};
