#pragma once

#include "ASyncTaskSpecification.h"
#include "FileStamp.h"

#include <QByteArray>
#include <QString>

/// Applies one downloaded patch to the installed base file and writes the result into the
/// temporary folder, on the global thread pool (PatchApplyFunc). The installed file is only read.
/// On success the output's MD5 (and SHA-256 when asked for) and its stamp are available for the
/// check that follows, so that it need not read the file back; on failure the output is removed,
/// failure() says why and the task ends StateErrorCanceled without error(): a patch that does not
/// apply is the caller's cue to fetch the whole file.
class PatchApplyTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PatchApplyTaskSpecification(const QString& basePath, qint64 baseSize, const QString& patchPath,
                                const QString& outPath, qint64 targetSize, bool withSha256, QObject* parent,
                                double weight);

    QByteArray md5Hex() const { return m_md5Hex; }
    QByteArray sha256() const { return m_sha256; }
    FileStamp written() const { return m_written; }
    QString failure() const { return m_failure; }
    QString outPath() const { return m_outPath; }

public Q_SLOTS:
    void reset() override;

protected:
    ASyncFunc* createFunction() override;
    void connectDefaultSignals(ASyncFunc* func) override;
    void runDone(bool ok) override;

private:
    const QString m_basePath;
    const qint64 m_baseSize;
    const QString m_patchPath;
    const QString m_outPath;
    const qint64 m_targetSize;
    const bool m_withSha256;
    QByteArray m_md5Hex;
    QByteArray m_sha256;
    QString m_failure;
    FileStamp m_written;
    quint64 m_runs = 0;
};
