/*
 * Runs ZstdPatch::apply with the fixed arguments, then emits outcome() with the digests and with
 * either an empty failure or the reason.
 */
#include "PatchApplyFunc.h"

#include "ZstdPatch.h"

PatchApplyFunc::PatchApplyFunc(const QString& basePath, qint64 baseSize, const QString& patchPath,
                               const QString& outPath, qint64 targetSize, bool withSha256)
    : m_basePath(basePath)
    , m_baseSize(baseSize)
    , m_patchPath(patchPath)
    , m_outPath(outPath)
    , m_targetSize(targetSize)
    , m_withSha256(withSha256)
{
}

bool PatchApplyFunc::run()
{
    ZstdPatch::Result result;
    QString failure;
    const bool ok = ZstdPatch::apply(m_basePath, m_baseSize, m_patchPath, m_outPath, m_targetSize,
                                     m_withSha256, result, &failure);
    // The failure text is empty on success. The digests come from whatever apply left in result.
    Q_EMIT outcome(result.md5Hex, result.sha256, ok ? QString() : failure);
    return ok;
}
