#pragma once

#include "ASyncFunc.h"
#include "PatchList.h"

#include <QString>

#include <memory>

/// The body that reads a release's patch list from an index that no trusted key signed: the index
/// must read as a whole (ReleaseIndexParser) and belong to the product ini this run verified
/// (IndexBinding: type, version, the ini's exact size and SHA-256), so that its patches are this
/// release's. Nothing else of such an index is used: its file digests carry no trust. The outcome
/// goes to `outcome`, which the task reads once the result has arrived.
class PatchListLoadFunc : public ASyncFunc
{
    Q_OBJECT
public:
    struct Outcome
    {
        PatchList list;
        QString reason; ///< why there is no list, when run() failed
    };

    PatchListLoadFunc(const QString& iniPath, const QString& indexPath, const QString& clientType,
                      int version, std::shared_ptr<Outcome> outcome);

    bool run() override;

private:
    const QString m_iniPath;
    const QString m_indexPath;
    const QString m_clientType;
    const int m_version;
    const std::shared_ptr<Outcome> m_outcome;
};
