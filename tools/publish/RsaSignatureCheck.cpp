/*
 * Checks a file against the FILE.sig beside it, giving an empty string on success and a reason
 * otherwise. The key-file overload loads the public half and hands off to the key overload. With
 * no key path, it first checks that the .sig exists and then lets CheckSigFunc verify with no key
 * path.
 */
#include "RsaSignatureCheck.h"

#include "CheckSigFunc.h"
#include "CryptoHelper.h"
#include "CryptoSigning.h"
#include "KeyFile.h"
#include "RsaKey.h"
#include "crypt_exception.h"

#include <QFileInfo>

QString RsaSignatureCheck::problem(RsaKey& key, const QString& path)
{
    QByteArray data;
    QByteArray sig;
    QString error;
    if (!KeyFile::read(path, data, &error) || !KeyFile::read(path + QStringLiteral(".sig"), sig, &error))
        return error;
    // The length is checked before verify_msg runs, so a truncated or padded signature is reported
    // by its size.
    if (sig.size() != static_cast<qsizetype>(kSignatureSize))
        return QStringLiteral("%1.sig is %2 bytes, a signature is %3")
            .arg(path)
            .arg(sig.size())
            .arg(kSignatureSize);
    try {
        if (!verify_msg(key.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                        static_cast<unsigned long>(data.size()), reinterpret_cast<unsigned char*>(sig.data()),
                        static_cast<unsigned long>(sig.size())))
            return QStringLiteral("signature does not match");
    } catch (const crypt_exception& e) {
        // An error thrown by the crypto layer becomes the returned reason instead of leaving this
        // function.
        return QString::fromUtf8(e.what());
    }
    return QString();
}

QString RsaSignatureCheck::problem(const QString& publicKeyPath, const QString& path)
{
    if (publicKeyPath.isEmpty()) {
        // The missing .sig gets its own message here because CheckSigFunc::run only answers true
        // or false.
        if (!QFileInfo(path + QStringLiteral(".sig")).isFile())
            return QStringLiteral("%1.sig is missing").arg(path);
        return CheckSigFunc(path, QString()).run()
            ? QString()
            : QStringLiteral("%1 does not verify with the compiled-in release key").arg(path);
    }
    RsaKey key;
    QString error;
    if (!KeyFile::load(publicKeyPath, KeyFile::Need::PublicHalf, key, &error))
        return error;
    return problem(key, path);
}
