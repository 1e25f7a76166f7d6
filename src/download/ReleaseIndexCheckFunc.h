#pragma once

#include "ASyncFunc.h"
#include "IndexVerifier.h"
#include "ReleaseIndex.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// The body of the release index check: reads the product ini, the index and its signature file
// from the temporary directory (each capped before it is read whole) and hands them to
// TrustedIndex::load with the trusted keys, the client type and the version. The outcome goes
// to `outcome`, which the task shares with it and reads only after the result has arrived.
class ReleaseIndexCheckFunc : public ASyncFunc
{
    Q_OBJECT

public:
    struct Outcome
    {
        IndexVerifier::Result result;
        ReleaseIndex index; // filled when result.ok
    };

    ReleaseIndexCheckFunc(const QString& iniPath, const QString& indexPath, const QString& signaturePath,
                          const QList<QByteArray>& keys, const QString& clientType, int version,
                          std::shared_ptr<Outcome> outcome);

    // True when the index is trusted; otherwise outcome->result.reason says why.
    bool run() override;

private:
    const QString m_iniPath;
    const QString m_indexPath;
    const QString m_signaturePath;
    const QList<QByteArray> m_keys;
    const QString m_clientType;
    const int m_version;
    const std::shared_ptr<Outcome> m_outcome;
};
