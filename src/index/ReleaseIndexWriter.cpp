#include "ReleaseIndexWriter.h"

#include "IndexText.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"

namespace {
QByteArray digest(const QByteArray& sha256)
{
    return IndexText::encodeHex(sha256);
}
} // namespace

bool ReleaseIndexWriter::write(const ReleaseIndex& index, QByteArray& text, QString* error)
{
    QByteArray out;
    out += "kv3-index " + QByteArray::number(ReleaseIndexParser::kFormatVersion) + '\n';
    out += "type " + IndexText::encodeName(index.clientType()) + '\n';
    out += "version " + QByteArray::number(index.version()) + '\n';
    out += "ini " + IndexText::encodeSize(index.iniSize()) + ' ' + digest(index.iniSha256()) + '\n';
    for (const ReleaseIndex::Entry& entry : index.entries()) {
        const QByteArray common = IndexText::encodeName(entry.path) + ' ' + IndexText::encodeSize(entry.size)
            + ' ' + digest(entry.sha256);
        if (entry.packed)
            out += "packed " + common + ' ' + IndexText::encodeSize(entry.unpackedSize) + ' '
                + digest(entry.unpackedSha256) + '\n';
        else
            out += "file " + common + '\n';
    }
    for (const ReleaseIndex::PatchRecord& record : index.patchRecords())
        out += record.join(' ') + '\n';

    // Read back: whatever the parser would refuse (an empty or oversized field, a bad digest,
    // a patch record of the wrong shape) is refused here, where the maker sees it.
    ReleaseIndex check;
    QString problem;
    if (!ReleaseIndexParser::parse(out, check, &problem) || !(check == index)) {
        *error =
            problem.isEmpty() ? QStringLiteral("the release index does not read back as written") : problem;
        return false;
    }
    text = std::move(out);
    return true;
}
