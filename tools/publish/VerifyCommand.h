#pragma once

#include "Command.h"

#include <QList>

class IndexPublicKey;
class RsaKey;

/// `verify --pubkey public.der FILE...`: checks every FILE against FILE.sig the way the updater
/// does and prints one line per file, "FILE: OK" or "FILE: FAILED (reason)".
///
/// With `--ed25519-pubkey FILE` (repeatable), every FILE named "*.index" is checked as a release
/// index instead: one of its signatures must verify with one of the given keys, it must read
/// under every rule of the format, and it must name the exact bytes, type and version of the
/// product ini beside it. The exit code is Success only when every file passes.
class VerifyCommand : public Command
{
public:
    QString name() const override;
    QString summary() const override;
    QString description() const override;

protected:
    void setUp(QCommandLineParser& parser) override;
    int execute(const QCommandLineParser& parser) override;

private:
    static QString indexProblem(const QList<IndexPublicKey>& keys, const QString& path, QString* detail);
};
