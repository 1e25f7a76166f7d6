#pragma once

#include "ASyncTaskSpecification.h"
#include "FileStamp.h"

#include <QByteArray>
#include <QString>

/// A background task that checks one file with a CheckSigFunc: against an MD5 sum, or, when md5
/// is empty, against its ".sig" signature with the compiled-in release key.
///
/// Lives on the GUI thread; the check runs on the global thread pool. When the check's result
/// arrives (and the task is still running), the task emits, in this order:
/// - on a failed check only: message("Signature check failed for <fileName>");
/// - checkDone(pass, this), exactly once per completed check, before the task ends;
/// - its end: finished(), or canceled() in StateErrorCanceled when the check failed and
///   cancelOnFailure is true.
/// A result that arrives after reset() leaves no trace. A cancel request does not stop the check;
/// its result is handled as usual.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    CheckSignatureTaskSpecification(QString fileName, QString md5, bool cancelOnFailure, QObject* parent,
                                    double weight);

    /// Path of the file to check.
    const QString fileName;
    /// Expected MD5 as hexadecimal text; empty selects the signature check.
    const QString md5;
    /// true: a failed check ends the task in error; false: it finishes, the owner acts on checkDone.
    const bool cancelOnFailure;

    /// The MD5 (hexadecimal) of the file's bytes, when whoever wrote the file computed it on the
    /// way, and the stamp of the file as it was closed. If the path still shows that stamp when
    /// the task runs, the next execute() compares the digest with md5 at once, on the GUI thread,
    /// with the same signals and texts as the check on the pool, instead of reading the file
    /// again; a file removed, replaced or written to since is checked as usual. Ignored for the
    /// signature check (empty md5); reset() forgets it.
    void setKnownMd5(const QByteArray& hex, const FileStamp& written);
    /// The same for a check with an expected SHA-256: the SHA-256 taken in the same pass. Without
    /// it, such a check reads the file.
    void setKnownDigests(const QByteArray& md5Hex, const QByteArray& sha256, const FileStamp& written);

    /// The SHA-256 (32 bytes) the file must also have, from the trusted release index; empty: the
    /// MD5 alone decides. Only for the MD5 check. Set before execute().
    void setExpectedSha256(const QByteArray& sha256) { m_expectedSha256 = sha256; }
    QByteArray expectedSha256() const { return m_expectedSha256; }
    /// The last completed check failed because the SHA-256 differed while the MD5 matched.
    bool sha256Failed() const { return m_sha256Failed; }

public Q_SLOTS:
    void execute() override;
    void reset() override;

Q_SIGNALS:
    /// The outcome of the check; task is the emitter. Connected directly, the handler runs before
    /// the task ends, so an owner that resets its sub-tasks here disconnects this task first.
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

protected:
    ASyncFunc* createFunction() override;
    void connectDefaultSignals(ASyncFunc* func) override;
    void runDone(bool ok) override;

private:
    QByteArray m_knownMd5;
    QByteArray m_knownSha256;
    FileStamp m_knownFile;
    QByteArray m_expectedSha256;
    bool m_sha256Failed = false;
};
