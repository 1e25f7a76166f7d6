#pragma once

#include "ASyncFunc.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

/// The body of a file check: an MD5 comparison when md5 is not empty, otherwise the RSA-PSS
/// signature check of the file against fileName + ".sig" with the compiled-in PUBLIC_KEY.
///
/// Runs once on a pool thread inside a CheckSignatureTaskSpecification, or directly by a caller
/// on its own thread (then with nothing connected, so its messages go nowhere). It touches only
/// its own copies of the path and checksum, its file handles and buffers; crypt_init() must have
/// run before. Failures are explained through message() ("Could not open file %1 for reading",
/// "could not read file %1 correctly"); a mismatch or a bad signature is silent.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    /// With a `sha256` (32 bytes, from the release index), the MD5 check also compares the file's
    /// SHA-256, taken in the same read.
    CheckSigFunc(const QString& fileName, const QString& md5, const QByteArray& sha256 = QByteArray());

    /// checkMD5() when md5 is not empty, otherwise checkRSA().
    bool run() override;

    /// Reads the whole file at path into data; for small files (a signature).
    bool readFile(QString path, QByteArray& data);
    /// True when the file's MD5 equals md5, compared without regard to case and nothing else, and,
    /// when sha256 is given, its SHA-256 equals sha256. A file whose MD5 matches and whose SHA-256
    /// does not is reported with message() and sha256Mismatch().
    bool checkMD5();
    /// True when fileName + ".sig" is a valid signature of the file under PUBLIC_KEY.
    bool checkRSA();

    const QString fileName;
    const QString md5;
    const QByteArray sha256;

    /// The message() text for a file whose SHA-256 is not the expected one.
    static QString sha256MismatchText(const QString& path, const QByteArray& found,
                                      const QByteArray& expected);

Q_SIGNALS:
    /// The MD5 matched and the SHA-256 did not; emitted before the result.
    void sha256Mismatch();

private:
    /// The digest of the file at path, read in chunks; reports why it could not be read.
    bool hashFile(const QString& path, QCryptographicHash::Algorithm algorithm, QByteArray& digest);
    void reportOpenFailed(const QString& path);
    void reportReadFailed(const QString& path);
};
