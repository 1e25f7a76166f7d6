#include "IndexBinding.h"

#include "ReleaseIndex.h"
#include "Sodium.h"

QString IndexBinding::problem(const ReleaseIndex& index, QByteArrayView iniBytes, const QString& clientType,
                              int version)
{
    // Type and version first: an old release served under a new version's path is the likely
    // case, and naming them says so.
    if (index.clientType() != clientType || index.version() != version)
        return QStringLiteral("the release index is for %1 version %2, not %3 version %4")
            .arg(index.clientType())
            .arg(index.version())
            .arg(clientType)
            .arg(version);
    if (index.iniSize() != iniBytes.size())
        return QStringLiteral("the release index names a product ini of %1 bytes, this one has %2")
            .arg(index.iniSize())
            .arg(iniBytes.size());
    const QByteArray sha256 = Sodium::sha256(iniBytes);
    if (sha256.isEmpty() || sha256 != index.iniSha256())
        return QStringLiteral("the release index names another product ini (SHA-256 %1, this one has %2)")
            .arg(QString::fromLatin1(index.iniSha256().toHex()), QString::fromLatin1(sha256.toHex()));
    return QString();
}
