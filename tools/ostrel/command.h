// Each command adds its subcommand and options to the parser and returns
// what runs it once the arguments are parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace ostrel::tool {

struct Command {
    CLI::App *app;
    std::function<int()> run;  // the exit status
};

Command add_info(CLI::App &parent);
Command add_cat(CLI::App &parent);
Command add_cut(CLI::App &parent);
Command add_doctor(CLI::App &parent);
Command add_recover(CLI::App &parent);
Command add_synth(CLI::App &parent);
Command add_points(CLI::App &parent);
Command add_render(CLI::App &parent);
Command add_overlay(CLI::App &parent);
Command add_play(CLI::App &parent);
Command add_export(CLI::App &parent);
Command add_import(CLI::App &parent);
Command add_demo(CLI::App &parent);

}  // namespace ostrel::tool
