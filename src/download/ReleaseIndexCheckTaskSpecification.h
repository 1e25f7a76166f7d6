#pragma once

#include "ASyncTaskSpecification.h"
#include "ReleaseIndexCheckFunc.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// Checks a release index on the global thread pool (ReleaseIndexCheckFunc): its signature by one
// of `keys`, its form, and its binding to the product ini's exact bytes, client type and version.
//
// GUI thread. When the body's result arrives (and the task is still running) it emits
// checkDone(pass, this), exactly once, and then finishes, whatever the outcome: the owner acts on
// checkDone, reading reason() or index() there. A result after reset() leaves no trace.
class ReleaseIndexCheckTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    ReleaseIndexCheckTaskSpecification(const QString& iniPath, const QString& indexPath,
                                       const QString& signaturePath, const QList<QByteArray>& keys,
                                       const QString& clientType, int version, QObject* parent,
                                       double weight);

    // Why the last check failed: one sentence for a log line.
    QString reason() const { return m_outcome->result.reason; }
    // The id of the key whose signature verified, as 16 hex digits, after a passed check.
    QString keyIdText() const { return QString::fromLatin1(m_outcome->result.keyId.toHex()); }
    // The trusted index, after a passed check.
    const ReleaseIndex& index() const { return m_outcome->index; }

Q_SIGNALS:
    void checkDone(bool pass, ReleaseIndexCheckTaskSpecification* task);

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    const QString m_iniPath;
    const QString m_indexPath;
    const QString m_signaturePath;
    const QList<QByteArray> m_keys;
    const QString m_clientType;
    const int m_version;
    // Shared with the body of the latest execution; a new execution gets a new one, so that a
    // superseded body never writes into what this task reads.
    std::shared_ptr<ReleaseIndexCheckFunc::Outcome> m_outcome;
};
