#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

/// The field forms of the index's text formats, each with exactly one spelling, so that a reader
/// accepts only what the writer writes and two spellings can never name the same thing:
///
/// - a name (a path, the client type): its UTF-8 bytes with every byte outside '!'..'~' and every
///   '%' written as '%' and two upper-case hex digits; nothing else is escaped. The text is then
///   plain ASCII without spaces, and any file name fits.
/// - a size: decimal digits, no sign, no leading zero (except "0" itself), at most 18 digits.
/// - a digest or key: lower-case hex digits of a fixed length.
class IndexText
{
public:
    static constexpr int kMaxSizeDigits = 18;

    static QByteArray encodeName(const QString& name);
    /// False for an empty field, a bad or needless escape, a NUL, more than maxBytes bytes once
    /// decoded, or bytes that are not UTF-8.
    static bool decodeName(QByteArrayView field, int maxBytes, QString& name);

    static QByteArray encodeSize(qint64 size);
    static bool decodeSize(QByteArrayView field, qint64& size);

    static QByteArray encodeHex(const QByteArray& bytes);
    /// False unless the field is exactly 2 * byteCount lower-case hex digits.
    static bool decodeHex(QByteArrayView field, int byteCount, QByteArray& bytes);

    /// True when every byte is in '!'..'~'.
    static bool isPlainToken(QByteArrayView field);
    /// A line cut at single spaces into plain tokens; false for an empty field (two spaces, a
    /// space at either end) or a byte outside '!'..'~'.
    static bool splitFields(QByteArrayView line, QList<QByteArrayView>& fields);
};
