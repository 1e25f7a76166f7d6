#pragma once

#include "ASyncTaskSpecification.h"
#include "PatchListLoadFunc.h"

#include <memory>

/// Reads an unsigned release index's patch list on the global thread pool (PatchListLoadFunc).
/// Ends finished either way: the owner reads list() or reason() on loaded().
class PatchListLoadTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PatchListLoadTaskSpecification(const QString& iniPath, const QString& indexPath,
                                   const QString& clientType, int version, QObject* parent, double weight);

    const PatchList& list() const { return m_outcome->list; }
    QString reason() const { return m_outcome->reason; }

Q_SIGNALS:
    void loaded(bool ok);

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    const QString m_iniPath;
    const QString m_indexPath;
    const QString m_clientType;
    const int m_version;
    std::shared_ptr<PatchListLoadFunc::Outcome> m_outcome;
};
