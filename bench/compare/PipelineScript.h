#pragma once

#include <QString>

// The update a user would script by hand from a release's product ini, as one bash script:
//   1. `md5sum -c` of the installed files against the list (one process), which names the files
//      that differ or are missing;
//   2. `curl --parallel --parallel-max 6` of those files into a temporary folder;
//   3. `md5sum -c` of the downloads;
//   4. `gunzip` of the packed ones, `cp --parents` of all into the installation, `chmod 0755` of
//      the programs among them (the names the updater makes executable);
//   5. `rm` of the files the [delete] section names, and of the temporary folder.
// Each step announces itself on standard error with a line "@stage NAME" (plan, download, check,
// install, delete, done), so that the caller can time the steps from the outside.
class PipelineScript
{
public:
    // Reads the product ini `productIni` and writes into `dir` the script ("pipeline.sh") and the
    // lists it reads. False with *error set when the ini cannot be read or a file not written.
    static bool write(const QString& productIni, const QString& dir, QString* error);

    // bash DIR/pipeline.sh INSTALL TEMP VERSION_URL DIR [CA_FILE] (CA_FILE: for https, to curl --cacert)
    static QString scriptPath(const QString& dir) { return dir + QStringLiteral("/pipeline.sh"); }
};
