/*
 * Turns one index record's fields into a PatchRecord and back. Reading decodes every field in
 * order, then requires both paths to stay inside their folders; writing emits the same nine
 * fields, so fromFields() accepts what toFields() produces.
 */
#include "PatchRecord.h"

#include "IndexText.h"

#include <QStringList>

namespace {
// Decoded lengths: 16 bytes is 32 hex digits, 32 bytes is 64.
constexpr int kMd5Bytes = 16;
constexpr int kSha256Bytes = 32;

// A path below a folder: relative, no "." or ".." component, no empty component.
bool isContained(const QString& path)
{
    // Refuses empty and absolute paths and any NUL.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    // Splitting on '/' exposes "a//b", "a/" and "./a" as empty or dot components, all refused.
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}
} // namespace

bool PatchRecord::fromFields(const QByteArrayList& f, PatchRecord& record, QString* error)
{
    PatchRecord r;
    // Decoding stops at the first field that fails, and every failure gets the same message naming
    // the whole form.
    if (f.size() != kFieldCount || f.at(0) != "patch"
        || !IndexText::decodeName(f.at(1), kMaxPathBytes, r.installedPath)
        || !IndexText::decodeSize(f.at(2), r.baseSize) || !IndexText::decodeHex(f.at(3), kMd5Bytes, r.baseMd5)
        || !IndexText::decodeHex(f.at(4), kSha256Bytes, r.baseSha256)
        || !IndexText::decodeName(f.at(5), kMaxPathBytes, r.patchPath)
        || !IndexText::decodeSize(f.at(6), r.patchSize)
        || !IndexText::decodeHex(f.at(7), kMd5Bytes, r.patchMd5)
        || !IndexText::decodeHex(f.at(8), kSha256Bytes, r.patchSha256)) {
        *error = QStringLiteral("expected \"patch INSTALLED BASESIZE BASEMD5 BASESHA256 PATCHPATH PATCHSIZE "
                                "PATCHMD5 PATCHSHA256\"");
        return false;
    }
    // Checked on the decoded names, so an escaped ".." is caught too.
    if (!isContained(r.installedPath) || !isContained(r.patchPath)) {
        *error = QStringLiteral("a patch path leaves its folder");
        return false;
    }
    // `record` is written only on success.
    record = std::move(r);
    return true;
}

QByteArrayList PatchRecord::toFields() const
{
    return {QByteArrayLiteral("patch"),       IndexText::encodeName(installedPath),
            IndexText::encodeSize(baseSize),  IndexText::encodeHex(baseMd5),
            IndexText::encodeHex(baseSha256), IndexText::encodeName(patchPath),
            IndexText::encodeSize(patchSize), IndexText::encodeHex(patchMd5),
            IndexText::encodeHex(patchSha256)};
}

// Compares all eight data fields.
bool operator==(const PatchRecord& a, const PatchRecord& b)
{
    return a.installedPath == b.installedPath && a.baseSize == b.baseSize && a.baseMd5 == b.baseMd5
        && a.baseSha256 == b.baseSha256 && a.patchPath == b.patchPath && a.patchSize == b.patchSize
        && a.patchMd5 == b.patchMd5 && a.patchSha256 == b.patchSha256;
}
