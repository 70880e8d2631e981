// The conventions every ostrel command shares: help, version, exit
// statuses, and one clear line on standard error for every failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ostrel_tool.h"

namespace {

using ostrel::test::run_ostrel;

// The commands that read an existing log. The list below adds synth, which takes no input log and
// so is left out of the tests that pass one.
const char *const kCommands[] = {"info", "cat", "cut", "doctor", "recover"};
const char *const kAllCommands[] = {"info", "cat", "cut", "doctor", "recover", "synth"};

// Counts line ends, so a result of 1 also requires that the message ends with a newline.
size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(OstrelCli, HelpListsTheCommandsAndEachCommandHasExamples) {
    const auto top = run_ostrel({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char *command : kAllCommands) EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
    for (const char *command : kAllCommands) {
        const auto help = run_ostrel({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Examples:"), std::string::npos) << command;
        // The space after the command name asks for an example with arguments, not just a mention
        // of the command.
        EXPECT_NE(help.out.find(std::string("ostrel ") + command + " "), std::string::npos) << command;
    }
}

TEST(OstrelCli, VersionPrintsTheProjectVersion) {
    const auto result = run_ostrel({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ostrel 0.1.0\n");
}

TEST(OstrelCli, UsageErrorsExitTwoWithOneLine) {
    ostrel::test::TempDir dir;
    const std::string log = dir.write("drive.log", ostrel::serialise_log(ostrel::test::small_drive_events()));
    // The cases run from a missing or unknown command through bad options and values to outputs
    // that name the input itself. The arguments are wrong although the log is intact, so the
    // status has to be 2, not the 1 used for files that cannot be read.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", log, "--bogus"},
        {"cat", log, "--format", "xml"},
        {"cat", log, "--time-unit", "fortnights"},
        {"cat", log, "--start", "yesterday"},
        {"cat", log, "--end", "end-"},
        {"cat", log, "-c", "("},
        {"cut", log},
        {"cut", log, "-o", dir.file("out.log"), "--lookback", "forever"},
        {"cut", log, "-o", log},
        {"recover", log, "-o", log},
    };
    for (const auto &args : cases) {
        const auto result = run_ostrel(args);
        const std::string shown = args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args.back() : "");
        EXPECT_EQ(result.status, 2) << shown << ": " << result.err;
        EXPECT_EQ(lines(result.err), 1u) << shown << ": " << result.err;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix. The command's name is not required here, since the first case has none.
        EXPECT_EQ(result.err.rfind("ostrel", 0), 0u) << result.err;
    }
    // Refusing to write over the input left it whole.
    EXPECT_EQ(ostrel::test::read_bytes(log), ostrel::serialise_log(ostrel::test::small_drive_events()));
}

TEST(OstrelCli, FilesThatAreNoLogsFailWithOneClearLine) {
    ostrel::test::TempDir dir;
    const std::string empty = dir.write("empty.log", std::string_view());
    // The text is 31 bytes long with its newline, the number the expected message quotes.
    const std::string text = dir.write("notes.txt", "just some text, no events here\n");
    const std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0755);
    const struct {
        std::string path;
        const char *message;
    } files[] = {
        {dir.file("missing.log"), "No such file or directory"},
        {sub, "is a directory"},
        {empty, "is empty"},
        {text, "is not an event log: no intact event in its 31 bytes"},
    };
    for (const auto &file : files) {
        for (const char *command : kCommands) {
            std::vector<std::string> args = {command, file.path};
            // These two need an output path. Without one, cut would stop at a usage error with
            // status 2 before the input file mattered.
            if (std::string(command) == "cut" || std::string(command) == "recover")
                args.insert(args.end(), {"-o", dir.file("out.log")});
            const auto result = run_ostrel(args);
            EXPECT_EQ(result.status, 1) << command << " " << file.path;
            EXPECT_EQ(lines(result.err), 1u) << result.err;
            EXPECT_NE(result.err.find(file.message), std::string::npos) << command << ": " << result.err;
            EXPECT_EQ(result.err.rfind(std::string("ostrel ") + command + ": ", 0), 0u) << result.err;
            // A failed command must leave standard output empty, so that a script reading it does
            // not take an error for data.
            EXPECT_EQ(result.out, "") << command;
        }
    }
}

TEST(OstrelCli, SynthWritesTheConfigurationBesideTheLog) {
    ostrel::test::TempDir dir;
    const auto result = run_ostrel({"synth", "-o", dir.file("short.log"), "--seconds", "0.02"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Only the start of the line is compared, so what follows the bracket may change. The number
    // of events for 0.02 seconds is fixed at 77.
    EXPECT_EQ(result.out.rfind("synth: 0.020 s, 77 events (", 0), 0u) << result.out;
    // The configuration takes the log's name with .cfg in place of .log.
    EXPECT_NE(ostrel::test::read_text(dir.file("short.cfg")).find("calibration {"), std::string::npos);
    // The directory nowhere does not exist. The arguments are well formed, so this is a failure
    // with status 1, and the message gives the path and the system's reason.
    const auto bad = run_ostrel({"synth", "-o", dir.file("nowhere/x.log"), "--seconds", "0.02"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "ostrel synth: cannot create " + dir.file("nowhere/x.log") + ": No such file or directory\n");
}

TEST(OstrelCli, NothingOnStandardErrorWhenItIsNotATerminal) {
    ostrel::test::TempDir dir;
    const std::string log = dir.write("drive.log", ostrel::serialise_log(ostrel::test::small_drive_events()));
    for (const char *command : kCommands) {
        std::vector<std::string> args = {command, log};
        if (std::string(command) == "cut" || std::string(command) == "recover")
            args.insert(args.end(), {"-o", dir.file("out.log")});
        // The helper captures standard error, so the commands do not see a terminal there, and a
        // successful run must write nothing to it.
        const auto result = run_ostrel(args);
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_EQ(result.err, "") << command;
    }
}

}  // namespace
