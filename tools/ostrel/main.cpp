// The ostrel command: wires the commands to the argument parser and turns
// failures into one line on standard error and an exit status.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "failure.h"

// Parses the command line, runs the one command it names and returns the exit status. Each add
// function registers a subcommand on the app and returns a Command pairing that subcommand with
// its run function. Parsing fills the options the run functions hold, so no command runs until the
// whole line has been accepted. Errors from parsing and from running are caught separately, and
// each becomes one line on standard error.
int main(int argc, char **argv) {
    CLI::App app{"Inspect, cut, repair and synthesise recorded sensor logs of the vehicle.", "ostrel"};
    app.set_version_flag("--version", "ostrel " OSTREL_VERSION);
    app.require_subcommand(1, 1);
    app.footer(
        "Examples:\n"
        "  ostrel synth -o drive.log --config-out vehicle.cfg --seconds 20\n"
        "  ostrel info drive.log\n"
        "  ostrel cat drive.log -c POSE --limit 5\n"
        "  ostrel cut drive.log -o first10.log --end +10s\n"
        "  ostrel doctor drive.log && ostrel recover damaged.log -o repaired.log\n"
        "  ostrel points drive.log --config vehicle.cfg -o cloud.ply\n"
        "  ostrel render drive.log --config vehicle.cfg -o birdseye.png\n"
        "  ostrel overlay drive.log --config vehicle.cfg --camera camera -o frame.png --time +10s\n"
        "  ostrel export drive.log --config vehicle.cfg -o drive.mcap\n"
        "  ostrel import capture.pcap -o drive.log\n"
        "  ostrel demo\n"
        "Run 'ostrel COMMAND --help' for a command's options.\n");
    // These entries point at subcommands owned by app, so app must outlive the list. A command
    // missing from it could be parsed but would never run.
    const std::vector<ostrel::tool::Command> commands = {
        ostrel::tool::add_info(app),   ostrel::tool::add_cat(app),     ostrel::tool::add_cut(app),
        ostrel::tool::add_doctor(app), ostrel::tool::add_recover(app), ostrel::tool::add_synth(app),
        ostrel::tool::add_points(app), ostrel::tool::add_render(app),  ostrel::tool::add_overlay(app),
        ostrel::tool::add_play(app),   ostrel::tool::add_export(app),  ostrel::tool::add_import(app),
        ostrel::tool::add_demo(app),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // The parser reports --help and --version by throwing too, with exit code 0; app.exit
        // prints their text.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string help = "ostrel";
        // Names the subcommand already recognised, so the hint points at the right help: a bare
        // 'ostrel info' refers to 'ostrel info --help', while an unknown command leaves just
        // 'ostrel --help'.
        for (const ostrel::tool::Command &command : commands)
            if (command.app->parsed()) help += " " + command.app->get_name();
        std::fprintf(stderr, "%s: %s (see '%s --help')\n", help.c_str(), e.what(), help.c_str());
        return ostrel::kExitUsage;
    }
    for (const ostrel::tool::Command &command : commands) {
        if (!command.app->parsed()) continue;
        try {
            // A Failure carries its own exit status, whereas other standard exceptions end in
            // kExitError.
            return command.run();
        } catch (const ostrel::Failure &e) {
            std::fprintf(stderr, "ostrel %s: %s\n", command.app->get_name().c_str(), e.what());
            return e.status;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostrel %s: %s\n", command.app->get_name().c_str(), e.what());
            return ostrel::kExitError;
        }
    }
    // Reached only when no listed command was parsed, which require_subcommand has already turned
    // into a parse error.
    return ostrel::kExitUsage;
}
