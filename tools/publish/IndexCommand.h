#pragma once

#include "Command.h"

/// `index --ed25519-key FILE... [--pubkey public.der] [--type TYPE] [--replace] VERSIONDIR`: adds a
/// release index, signed by every key given, to a version directory published earlier, so that
/// releases already on the mirrors get one too. It checks the product ini's RSA signature first
/// (with --pubkey, else the compiled-in key), reads the ini as the updater does, and checks every
/// file against it; it never changes the ini or a file. An existing index is kept unless
/// --replace is given (to sign it again with other keys, say).
class IndexCommand : public Command
{
public:
    QString name() const override;
    QString summary() const override;
    QString description() const override;

protected:
    void setUp(QCommandLineParser& parser) override;
    int execute(const QCommandLineParser& parser) override;
};
