// kv3-publish: the makers' tool for release keys and signatures.

#include "AuditCommand.h"
#include "Command.h"
#include "CryptoHelper.h"
#include "IndexCommand.h"
#include "KeygenCommand.h"
#include "RehearseCommand.h"
#include "ReleaseCommand.h"
#include "SignCommand.h"
#include "VerifyCommand.h"
#include "crypt_exception.h"

#include <QCoreApplication>
#include <QTextStream>

#include <memory>
#include <vector>

namespace {
// Prints each command's name padded to eight characters, then its summary; the same text serves
// for help on stdout and for errors on stderr.
void printOverview(QTextStream& stream, const std::vector<std::unique_ptr<Command>>& commands)
{
    stream << "Usage: kv3-publish COMMAND [options]\n\n"
           << "Release keys and signatures for the Kelvaro 3 updater.\n\nCommands:\n";
    for (const auto& command : commands)
        stream << "  " << command->name().leftJustified(8) << ' ' << command->summary() << '\n';
    stream << "\nkv3-publish COMMAND --help describes one command.\n" << Qt::flush;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv3-publish"));

    // The push order sets the order of the overview listing and of the name matching below.
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<KeygenCommand>());
    commands.push_back(std::make_unique<SignCommand>());
    commands.push_back(std::make_unique<VerifyCommand>());
    commands.push_back(std::make_unique<ReleaseCommand>());
    commands.push_back(std::make_unique<IndexCommand>());
    commands.push_back(std::make_unique<AuditCommand>());
    commands.push_back(std::make_unique<RehearseCommand>());

    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    // With no command word, the overview goes to stderr with UsageError, while an explicit help
    // request prints it to stdout with Success.
    if (args.size() < 2) {
        printOverview(err, commands);
        return Command::UsageError;
    }
    const QString word = args.at(1);
    if (word == QLatin1String("--help") || word == QLatin1String("-h") || word == QLatin1String("help")) {
        printOverview(out, commands);
        return Command::Success;
    }

    try {
        // crypt_init runs after the help checks, so help still works when crypto setup fails, and
        // before any command runs.
        crypt_init();
    } catch (const crypt_exception& e) {
        err << "kv3-publish: " << e.what() << '\n' << Qt::flush;
        return Command::Failure;
    }

    for (const auto& command : commands) {
        if (command->name() == word) {
            // The command receives the arguments from its own name onward, with the program path
            // dropped.
            return command->run(args.mid(1));
        }
    }
    // An unmatched word is reported, then followed by the overview.
    err << "kv3-publish: unknown command " << word << "\n\n" << Qt::flush;
    printOverview(err, commands);
    return Command::UsageError;
}
