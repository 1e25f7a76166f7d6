#pragma once

#include <QString>

class RsaKey;

/// The check of a file against its FILE.sig (RSASSA-PSS, SHA-1, salt 8), as the updater makes it,
/// with a reason when it fails: for `verify`, and for `index` before it vouches for a release.
class RsaSignatureCheck
{
public:
    /// Empty when `path` verifies with `key`, else why not.
    static QString problem(RsaKey& key, const QString& path);
    /// The same with the public key file `publicKeyPath` (DER), or the compiled-in key when it is
    /// empty.
    static QString problem(const QString& publicKeyPath, const QString& path);
};
