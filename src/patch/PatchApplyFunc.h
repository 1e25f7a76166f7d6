#pragma once

#include "ASyncFunc.h"

#include <QByteArray>
#include <QString>

/// The body of a patch application (ZstdPatch::apply) on the thread pool. Before its result it
/// sends outcome(): the output's digests on success, the reason on failure.
class PatchApplyFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PatchApplyFunc(const QString& basePath, qint64 baseSize, const QString& patchPath, const QString& outPath,
                   qint64 targetSize, bool withSha256);

    bool run() override;

Q_SIGNALS:
    void outcome(const QByteArray& md5Hex, const QByteArray& sha256, const QString& failure);

private:
    const QString m_basePath;
    const qint64 m_baseSize;
    const QString m_patchPath;
    const QString m_outPath;
    const qint64 m_targetSize;
    const bool m_withSha256;
};
