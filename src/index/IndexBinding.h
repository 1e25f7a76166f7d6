#pragma once

#include <QByteArrayView>
#include <QString>

class ReleaseIndex;

/// Whether a release index belongs to a product ini: it must name the same client type and
/// version, and the ini's exact size and SHA-256. Without this an index of another release (or of
/// an altered ini) could stand beside a signed ini and vouch for files it never listed.
class IndexBinding
{
public:
    /// Empty when `index` belongs to the product ini `iniBytes` of `clientType` `version`;
    /// else one sentence saying how it differs.
    static QString problem(const ReleaseIndex& index, QByteArrayView iniBytes, const QString& clientType,
                           int version);
};
