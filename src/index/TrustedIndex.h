#pragma once

#include "IndexVerifier.h"

#include <QByteArrayView>
#include <QString>

class ReleaseIndex;

/// The whole check an updater makes before it uses a release index, in the order that keeps
/// unauthenticated bytes away from the parser: the signature (IndexVerifier), then the form
/// (ReleaseIndexParser), then the binding to the product ini (IndexBinding). Only an index that
/// passes all three is handed out.
class TrustedIndex
{
public:
    /// On success fills `index` and returns a result with ok and the signing key's id; otherwise
    /// leaves `index` unchanged and returns the reason.
    static IndexVerifier::Result load(const IndexVerifier& verifier, QByteArrayView indexBytes,
                                      QByteArrayView signatureFile, QByteArrayView iniBytes,
                                      const QString& clientType, int version, ReleaseIndex& index);
};
