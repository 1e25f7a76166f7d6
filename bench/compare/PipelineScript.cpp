/*
 * Turns the [files] and [delete] sections of a product ini into three lists (installed.md5,
 * manifest, deletes) and writes them to one folder, beside a fixed bash script that reads only
 * those lists. In the script, md5sum -c against installed.md5 yields the changed installed paths.
 * Those paths select manifest rows, whose columns then drive curl, the check of the downloads,
 * gunzip, cp and chmod. write() must run before the script, and it rejects any other section, an
 * entry of the wrong shape, or an ini that lists no files.
 */
#include "PipelineScript.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// The awk field numbers here must match the manifest columns write() produces: $1 installed path,
// $2 path below the version, $3 download MD5, $4 packed flag, $5 program flag; with set -e any
// failing step ends the script with a nonzero exit.
const char script[] = R"(#!/bin/bash
# A hand-rolled update: md5sum, curl, md5sum -c, gunzip/cp, rm.
# Usage: pipeline.sh INSTALL TEMP VERSION_URL LISTS [CA_FILE]
set -euo pipefail
install=$1 temp=$2 base=$3 lists=$4 cacert=${5:-}
mkdir -p "$temp"
cd "$install"

echo "@stage plan" >&2
# md5sum -c reports "PATH: FAILED" for a file that differs and "PATH: FAILED open or read" for a
# missing one, and exits with 1 when there is either.
{ md5sum -c --quiet "$lists/installed.md5" 2>/dev/null || true; } | sed -n 's/: FAILED.*$//p' >"$temp/changed"
# manifest: installed path, path below the version, MD5 of the download, packed, program
awk -F'\t' 'NR == FNR { changed[$0] = 1; next } ($1 in changed)' "$temp/changed" "$lists/manifest" >"$temp/todo"

echo "@stage download" >&2
awk -F'\t' -v base="$base" -v temp="$temp" \
    '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $2, temp, $2 }' "$temp/todo" >"$temp/curl.config"
if [ -s "$temp/curl.config" ]; then
    curl --silent --no-progress-meter --show-error --fail --create-dirs --parallel --parallel-max 6 \
        ${cacert:+--cacert "$cacert"} --config "$temp/curl.config"
fi

echo "@stage check" >&2
awk -F'\t' -v temp="$temp" '{ printf "%s  %s/%s\n", $3, temp, $2 }' "$temp/todo" >"$temp/downloads.md5"
if [ -s "$temp/downloads.md5" ]; then
    md5sum -c --quiet "$temp/downloads.md5"
fi

echo "@stage install" >&2
# A packed file is PATH.gz below the version; gunzip leaves PATH beside it.
awk -F'\t' -v temp="$temp" '$4 == 1 { print temp "/" $2 }' "$temp/todo" | xargs -d '\n' -r gunzip -f
(cd "$temp/files" && cut -f1 "$temp/todo" | xargs -d '\n' -r cp --parents -t "$install" --)
awk -F'\t' '$5 == 1 { print $1 }' "$temp/todo" | xargs -d '\n' -r chmod 0755 --

echo "@stage delete" >&2
xargs -d '\n' -r rm -f -- <"$lists/deletes"
rm -rf "$temp"
echo "@stage done" >&2
)";

// The updater's own rule: these names, and a complete suffix "so" or "so.4", get mode 0755.
bool isProgram(const QString& path)
{
    // completeSuffix is everything after the first dot, so "libx.so" and "libx.so.4" match but
    // "libx.so.4.1" and "a.b.so" do not.
    const QFileInfo info(path);
    static const QStringList names = {QStringLiteral("kv3client_linux_x86"),
                                      QStringLiteral("kv3client_linux_amd64"),
                                      QStringLiteral("kv3client_runscript.sh"), QStringLiteral("update")};
    return names.contains(info.fileName()) || info.completeSuffix() == QLatin1String("so")
        || info.completeSuffix() == QLatin1String("so.4");
}

bool writeFile(const QString& path, const QByteArray& data, QString* error)
{
    QFile file(path);
    // A short write or a failed flush counts as failure just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

bool PipelineScript::write(const QString& productIni, const QString& dir, QString* error)
{
    QSettings ini(productIni, QSettings::IniFormat);
    QByteArray installed;
    QByteArray manifest;
    QByteArray deletes;
    for (const QString& section : ini.childGroups()) {
        ini.beginGroup(section);
        for (const QString& key : ini.allKeys()) {
            if (section == QLatin1String("delete")) {
                // Only the keys of [delete] are used, as paths to remove; their values are
                // ignored.
                deletes += key.toUtf8() + '\n';
                continue;
            }
            // kv3-publish writes one file section; the script copies from its folder.
            if (section != QLatin1String("files")) {
                *error =
                    QStringLiteral("%1: a section the script cannot handle: %2").arg(productIni, section);
                return false;
            }
            // Field 0 goes into the manifest's download MD5 column and, for an unpacked entry,
            // into installed.md5 as well; a packed entry takes its installed MD5 from field 2 and
            // its installed path from field 4.
            const QStringList fields = ini.value(key).toString().split(QStringLiteral("::"));
            if (fields.size() != 2 && fields.size() != 5) {
                *error = QStringLiteral("%1: an entry the script cannot handle: %2").arg(productIni, key);
                return false;
            }
            // A five-field entry whose fifth field is empty is treated as unpacked.
            const bool packed = fields.size() == 5 && !fields.at(4).isEmpty();
            const QString path = packed ? fields.at(4) : key;
            // The script gunzips TEMP/files/KEY and then copies TEMP/files/PATH, so a key
            // "bin/a.gz" must go with the path "bin/a".
            if (packed && key != path + QStringLiteral(".gz")) {
                *error = QStringLiteral("%1: packed %2 is not named %3.gz").arg(productIni, key, path);
                return false;
            }
            // Hash, two spaces, then the path: the line format md5sum -c reads.
            installed += (packed ? fields.at(2) : fields.at(0)).toUtf8() + "  " + path.toUtf8() + '\n';
            // For example, "bin/a\tfiles/bin/a.gz\tMD5\t1\t0" describes a packed file that is not
            // a program.
            manifest += QStringLiteral("%1\t%2/%3\t%4\t%5\t%6\n")
                            .arg(path, section, key, fields.at(0))
                            .arg(packed ? 1 : 0)
                            .arg(isProgram(path) ? 1 : 0)
                            .toUtf8();
        }
        ini.endGroup();
    }
    // An ini that has only a [delete] section is rejected here.
    if (installed.isEmpty()) {
        *error = QStringLiteral("%1 lists no files").arg(productIni);
        return false;
    }
    // The && chain stops at the first failed write, and *error holds that file's message.
    return writeFile(dir + QStringLiteral("/installed.md5"), installed, error)
        && writeFile(dir + QStringLiteral("/manifest"), manifest, error)
        && writeFile(dir + QStringLiteral("/deletes"), deletes, error)
        && writeFile(scriptPath(dir), QByteArray(script), error);
}
