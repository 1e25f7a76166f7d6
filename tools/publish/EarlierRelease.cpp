/*
 * Reads an earlier release's product ini with QSettings into a map from installed path to file
 * entry, and later reads an entry's stored file back, inflating it through zlib when packed, to
 * check its bytes against the listed size and MD5. read() turns the keys of every section except
 * the delete section into File records and drops any entry whose digest fields do not parse or
 * whose paths leave the version directory. installedContent() joins the directory that read()
 * recorded with the entry's stored path. readCapped() reads at most one byte past the limit, so an
 * oversized file is noticed without reading all of it.
 */
#include "EarlierRelease.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <zlib.h>

namespace {
// The delete section lists removals, not files the release installs, so read() skips it.
const QString deleteSection = QStringLiteral("delete");
constexpr int kMd5Bytes = 16;

// A value as the updater reads it: QSettings turns an unquoted value with commas into a list.
QString valueText(const QVariant& value)
{
    // An unquoted value such as a::b,c comes back from QSettings as the list [a::b, c]; joining it
    // with commas restores the text before the "::" split.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Relative, inside its folder, no empty, "." or ".." component.
bool isContained(const QString& path)
{
    // Absolute paths and embedded NUL characters are refused before splitting; "files/../x" then
    // fails on its ".." component and "a//b" on its empty one.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList components = path.split(QLatin1Char('/'));
    for (const QString& component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

// Succeeds only for exactly 32 characters that decode to 16 bytes and a non-negative integer size;
// the length check on the text is needed because QByteArray::fromHex skips characters that are not
// hex digits.
bool parseDigest(const QString& text, QByteArray& md5, qint64& size, const QString& sizeText)
{
    md5 = QByteArray::fromHex(text.toLatin1());
    bool numeric = false;
    size = sizeText.toLongLong(&numeric);
    return text.size() == 2 * kMd5Bytes && md5.size() == kMd5Bytes && numeric && size >= 0;
}

// Reads at most maxBytes + 1 bytes, so that a file over the cap is recognised without reading it.
bool readCapped(const QString& path, bool packed, qint64 maxBytes, QByteArray& content)
{
    // For a plain file, reading maxBytes + 1 bytes leaves the content longer than maxBytes exactly
    // when the file is larger, and the caller's size comparison catches that.
    content.clear();
    if (!packed) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        content = file.read(maxBytes + 1);
        return file.error() == QFileDevice::NoError;
    }
    // A packed file is inflated 256 KiB at a time: the buffer grows, gzread fills its tail, and it
    // shrinks back to the bytes actually read. With maxBytes of 300 KiB, the loop stops after the
    // second chunk at 512 KiB, unless the stream ends first.
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return false;
    gzbuffer(in, 128 * 1024);
    constexpr int chunk = 256 * 1024;
    bool ok = true;
    while (content.size() <= maxBytes) {
        const qsizetype at = content.size();
        content.resize(at + chunk);
        const int n = gzread(in, content.data() + at, chunk);
        // A negative result is a read or inflate error; the partial chunk is dropped and the whole
        // read fails.
        if (n < 0) {
            ok = false;
            content.resize(at);
            break;
        }
        content.resize(at + n);
        if (n == 0)
            break;
    }
    // The read counts only when the loop saw no error and gzclose also returns Z_OK.
    return gzclose(in) == Z_OK && ok;
}
} // namespace

bool EarlierRelease::read(const QString& path, const QString& clientType, EarlierRelease& release,
                          QString* error)
{
    const QFileInfo info(path);
    // A directory is resolved to its TYPE.ini and any other path is taken as the ini itself, so
    // the version directory is always the ini's folder.
    const QString ini = info.isDir() ? QDir(path).filePath(clientType + QStringLiteral(".ini")) : path;
    if (!QFileInfo(ini).isFile()) {
        *error = QStringLiteral("no product ini at %1").arg(ini);
        return false;
    }
    EarlierRelease result;
    result.m_dir = QFileInfo(ini).absolutePath();
    result.m_ini = QFileInfo(ini).absoluteFilePath();
    QSettings settings(ini, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot read %1").arg(ini);
        return false;
    }
    bool numeric = false;
    const QString named = settings.value(QStringLiteral("version")).toString();
    // The ini's "version" key when set, else the folder's name as a number: ".../17/TYPE.ini" with
    // no key gives 17. A non-numeric or non-positive result is stored as 0.
    result.m_version =
        named.isEmpty() ? QFileInfo(result.m_dir).fileName().toInt(&numeric) : named.toInt(&numeric);
    if (!numeric || result.m_version <= 0)
        result.m_version = 0;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        if (section == deleteSection)
            continue;
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys) {
            // Two fields are MD5::size. Five fields mean a packed entry, whose third and fourth
            // fields are the installed MD5 and size and whose fifth is the installed path. Any
            // other count fails to parse and is dropped.
            const QStringList fields = valueText(settings.value(key)).split(QStringLiteral("::"));
            File file;
            file.storedPath = section + QLatin1Char('/') + key;
            file.packed = fields.size() == 5;
            file.installedPath = file.packed ? fields.at(4) : key;
            const bool parsed = file.packed
                ? parseDigest(fields.at(2), file.md5, file.size, fields.at(3))
                : fields.size() == 2 && parseDigest(fields.at(0), file.md5, file.size, fields.at(1));
            // The updater refuses such an ini whole; here the entry only gets no patch.
            if (!parsed || !isContained(file.storedPath) || !isContained(file.installedPath))
                continue;
            // Keyed by installed path, so a later entry with the same installed path replaces an
            // earlier one.
            result.m_files.insert(file.installedPath, file);
        }
        settings.endGroup();
    }
    // The caller's release is replaced only here; on every earlier failure it keeps what it held.
    release = std::move(result);
    return true;
}

const EarlierRelease::File* EarlierRelease::file(const QString& installedPath) const
{
    const auto it = m_files.constFind(installedPath);
    return it == m_files.constEnd() ? nullptr : &*it;
}

bool EarlierRelease::installedContent(const File& file, qint64 maxBytes, QByteArray& content,
                                      QString* error) const
{
    const QString path = QDir(m_dir).filePath(file.storedPath);
    // The listed size is checked first, so a file listed over the cap is refused without being
    // opened.
    if (file.size > maxBytes) {
        *error = QStringLiteral("%1 installs %2 bytes, over %3").arg(path).arg(file.size).arg(maxBytes);
        return false;
    }
    if (!readCapped(path, file.packed, maxBytes, content)) {
        *error = QStringLiteral("cannot %1 %2")
                     .arg(file.packed ? QStringLiteral("unpack") : QStringLiteral("read"), path);
        return false;
    }
    // Because readCapped returns up to maxBytes + 1 bytes, a stored file longer than listed fails
    // here too. The content is cleared on failure, so the caller never keeps unchecked bytes.
    if (content.size() != file.size
        || QCryptographicHash::hash(content, QCryptographicHash::Md5) != file.md5) {
        *error = QStringLiteral("%1 does not install as its product ini lists (%2 bytes, MD5 %3)")
                     .arg(path)
                     .arg(file.size)
                     .arg(QString::fromLatin1(file.md5.toHex()));
        content.clear();
        return false;
    }
    return true;
}
