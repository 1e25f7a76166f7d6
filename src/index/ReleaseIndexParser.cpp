/*
 * Parses the signed text form of a release index line by line, and refuses it at the first thing
 * that breaks the form. LineReader walks the bytes one line-feed-terminated line at a time and
 * splits each into fields. It counts lines, so every failure names one. parse reads four fixed
 * header lines in order, then a mix of file and packed records followed by patch records. It
 * builds a local ReleaseIndex and moves it into the caller's index only after the last line is
 * accepted.
 */
#include "ReleaseIndexParser.h"

#include "IndexText.h"
#include "ReleaseIndex.h"
#include "Sodium.h"

#include <QByteArrayList>
#include <QList>

#include <cstring>
#include <limits>
#include <utility>

namespace {
class LineReader
{
public:
    LineReader(QByteArrayView text, QString* error)
        : m_text(text)
        , m_error(error)
    {
    }

    bool fail(const QString& problem)
    {
        *m_error = m_line > 0 ? QStringLiteral("release index, line %1: %2").arg(m_line).arg(problem)
                              : QStringLiteral("release index: %1").arg(problem);
        return false;
    }

    // The input is used up exactly when the position stands just past the final line feed.
    bool atEnd() const { return m_pos == m_text.size(); }

    // The next line's fields; false (with the error set) for a line that breaks the form.
    bool next(QList<QByteArrayView>& fields)
    {
        // The line is counted before it is checked, so an error on it reports its own number.
        ++m_line;
        const qsizetype end = m_text.indexOf('\n', m_pos);
        if (end < 0)
            return fail(QStringLiteral("the last line does not end in a line feed (cut short?)"));
        // The limit counts the bytes before the line feed, so a line of exactly kMaxLineBytes is
        // accepted.
        if (end - m_pos > ReleaseIndexParser::kMaxLineBytes)
            return fail(QStringLiteral("longer than %1 bytes").arg(ReleaseIndexParser::kMaxLineBytes));
        const QByteArrayView line = m_text.sliced(m_pos, end - m_pos);
        // Step past the line feed, so the next call starts on the following line.
        m_pos = end + 1;
        if (!IndexText::splitFields(line, fields))
            return fail(QStringLiteral("not fields of printable ASCII separated by single spaces"));
        return true;
    }

private:
    QByteArrayView m_text;
    QString* m_error;
    qsizetype m_pos = 0;
    int m_line = 0;
};

// Passes the SHA-256 digest length to IndexText::decodeHex, so a digest field must decode to
// exactly that many bytes.
bool decodeDigest(QByteArrayView field, QByteArray& digest)
{
    return IndexText::decodeHex(field, Sodium::kSha256Bytes, digest);
}
} // namespace

bool ReleaseIndexParser::parse(QByteArrayView text, ReleaseIndex& index, QString* error)
{
    LineReader reader(text, error);
    // The size cap is checked before anything else, so oversized input is never scanned or split.
    if (text.size() > kMaxBytes)
        return reader.fail(
            QStringLiteral("%1 bytes, more than the %2 an index may have").arg(text.size()).arg(kMaxBytes));
    if (text.isEmpty())
        return reader.fail(QStringLiteral("empty"));

    QList<QByteArrayView> f;
    if (!reader.next(f))
        return false;
    if (f.size() != 2 || f.at(0) != "kv3-index")
        return reader.fail(
            QStringLiteral("not a release index (it must begin with \"kv3-index %1\")").arg(kFormatVersion));
    qint64 format = 0;
    if (!IndexText::decodeSize(f.at(1), format))
        return reader.fail(QStringLiteral("bad format version"));
    if (format != kFormatVersion)
        return reader.fail(QStringLiteral("format version %1; this program reads version %2")
                               .arg(format)
                               .arg(kFormatVersion));

    // Work goes into a local index so that the caller's index stays unchanged on any failure. It
    // is moved in only at the end.
    ReleaseIndex result;
    QString type;
    if (!reader.next(f))
        return false;
    if (f.size() != 2 || f.at(0) != "type" || !IndexText::decodeName(f.at(1), kMaxTypeBytes, type))
        return reader.fail(QStringLiteral("expected \"type NAME\""));
    result.setClientType(type);

    qint64 version = 0;
    if (!reader.next(f))
        return false;
    // The range check keeps the int cast below from truncating: a value of 2147483648 fails here
    // instead of wrapping.
    if (f.size() != 2 || f.at(0) != "version" || !IndexText::decodeSize(f.at(1), version) || version < 1
        || version > std::numeric_limits<int>::max())
        return reader.fail(QStringLiteral("expected \"version N\" with N from 1 to %1")
                               .arg(std::numeric_limits<int>::max()));
    result.setVersion(int(version));

    qint64 iniSize = 0;
    QByteArray iniSha256;
    if (!reader.next(f))
        return false;
    if (f.size() != 3 || f.at(0) != "ini" || !IndexText::decodeSize(f.at(1), iniSize)
        || !decodeDigest(f.at(2), iniSha256))
        return reader.fail(QStringLiteral("expected \"ini SIZE SHA256\""));
    result.setIni(iniSize, iniSha256);

    // At most one entry a line; memchr counts them faster than QByteArrayView::count() does.
    qsizetype lines = 0;
    // memchr returns the next line feed and ++at steps past it. When at equals end, the length is
    // 0 and memchr returns null, which ends the loop. For example, 4 header lines and 10 file
    // records contain 14 line feeds, so 14 slots are reserved, a few more than the 10 entries.
    for (const char *at = text.data(), *end = at + text.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)))); ++at)
        ++lines;
    result.reserveEntries(lines);
    // Once a patch record is seen, a later file record is refused. This enforces that file records
    // come before patch records.
    bool inPatches = false;
    while (!reader.atEnd()) {
        if (!reader.next(f))
            return false;
        const QByteArrayView kind = f.at(0);
        if (kind == "file" || kind == "packed") {
            if (inPatches)
                return reader.fail(QStringLiteral("a file record after the patch list"));
            const bool packed = kind == "packed";
            ReleaseIndex::Entry entry;
            entry.packed = packed;
            // A file record has 4 fields and a packed record has 6. The unpacked fields are
            // decoded only for packed records, thanks to the && short-circuit.
            if (f.size() != (packed ? 6 : 4) || !IndexText::decodeName(f.at(1), kMaxPathBytes, entry.path)
                || !IndexText::decodeSize(f.at(2), entry.size) || !decodeDigest(f.at(3), entry.sha256)
                || (packed
                    && (!IndexText::decodeSize(f.at(4), entry.unpackedSize)
                        || !decodeDigest(f.at(5), entry.unpackedSha256))))
                return reader.fail(packed
                                       ? QStringLiteral("expected \"packed PATH SIZE SHA256 USIZE USHA256\"")
                                       : QStringLiteral("expected \"file PATH SIZE SHA256\""));
            // The path is copied because entry is moved into addEntry, and the duplicate message
            // still needs the path afterwards.
            const QString path = entry.path;
            if (!result.addEntry(std::move(entry)))
                return reader.fail(QStringLiteral("%1 is listed twice").arg(path));
        } else if (kind == "patch") {
            inPatches = true;
            // The count includes "patch" itself, so 2 to 64 fields are allowed, that is 1 to 63
            // after the keyword.
            if (f.size() < 2 || f.size() > kMaxPatchFields)
                return reader.fail(QStringLiteral("a patch record has 1 to %1 fields after \"patch\"")
                                       .arg(kMaxPatchFields - 1));
            ReleaseIndex::PatchRecord record;
            // Each view is copied into owned bytes, because the views point into text, which the
            // index must not depend on. The "patch" keyword stays as the first field.
            for (const QByteArrayView field : std::as_const(f))
                record.append(field.toByteArray());
            result.addPatchRecord(record);
        } else {
            // A record this reader does not understand could carry a promise it would not keep.
            return reader.fail(QStringLiteral("unknown record \"%1\"")
                                   .arg(QString::fromLatin1(kind.first(qMin<qsizetype>(kind.size(), 32)))));
        }
    }
    index = std::move(result);
    return true;
}
