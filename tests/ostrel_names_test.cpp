// Channel names and paths that are not UTF-8: the byte rules of the text
// helpers, and every command that shows or selects such a name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "log_reader.h"
#include "ostrel_tool.h"
#include "text_escape.h"

namespace {

using nlohmann::json;
using ostrel::Event;
using ostrel::test::kDriveStart;
using ostrel::test::run_ostrel;

// U+FFFD as UTF-8.
const std::string R = "\xef\xbf\xbd";

// The rows go through is_utf8, utf8_replaced and escaped_text in turn. Replacement works byte by
// byte, not once for a broken sequence: the cut-off \xe2\x82 gives two U+FFFD, the surrogate
// \xed\xa0\x80 three. Text that is already UTF-8 must come back unchanged, control characters
// included.
TEST(TextEscape, EachStrayByteIsReplacedAndEscaped) {
    // Adjacent literals keep a hex escape from swallowing the letter after it.
    const struct {
        std::string text;
        bool utf8;
        std::string replaced;
        // Stray bytes and control characters become \xNN, and a backslash is doubled. So the four
        // typed characters \xff print as \\xff and cannot be taken for the byte 0xff, which prints
        // as \xff. Other valid characters stay as they are.
        std::string escaped;
    } cases[] = {
        {"", true, "", ""},
        {"POSE", true, "POSE", "POSE"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9", "caf\xc3\xa9"},                    // U+00E9
        {"\xe0\xa0\x80", true, "\xe0\xa0\x80", "\xe0\xa0\x80"},                 // U+0800, the first of three bytes
        {"\xe2\x82\xac", true, "\xe2\x82\xac", "\xe2\x82\xac"},                 // U+20AC
        {"\xed\x9f\xbf", true, "\xed\x9f\xbf", "\xed\x9f\xbf"},                 // U+D7FF, below the surrogates
        {"\xee\x80\x80", true, "\xee\x80\x80", "\xee\x80\x80"},                 // U+E000, above them
        {"\xf0\x9f\x9a\x97", true, "\xf0\x9f\x9a\x97", "\xf0\x9f\x9a\x97"},     // U+1F697
        {"\xf0\x90\x80\x80", true, "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},     // U+10000, the first of four
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},     // U+10FFFF
        {"\xc0\xaf", false, R + R, "\\xc0\\xaf"},                               // overlong '/'
        {"\xc1\xbf", false, R + R, "\\xc1\\xbf"},                               // overlong U+007F
        {"\xe0\x9f\xbf", false, R + R + R, "\\xe0\\x9f\\xbf"},                  // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false, R + R + R + R, "\\xf0\\x8f\\xbf\\xbf"},     // overlong U+FFFF
        {"\xed\xa0\x80", false, R + R + R, "\\xed\\xa0\\x80"},                  // U+D800
        {"\xed\xbf\xbf", false, R + R + R, "\\xed\\xbf\\xbf"},                  // U+DFFF
        {"\xf4\x90\x80\x80", false, R + R + R + R, "\\xf4\\x90\\x80\\x80"},     // U+110000
        {"\xf5\x80\x80\x80", false, R + R + R + R, "\\xf5\\x80\\x80\\x80"},
        {"ab\xe2\x82", false, "ab" + R + R, "ab\\xe2\\x82"},                    // cut off at the end
        {"\xf0\x9f\x9a", false, R + R + R, "\\xf0\\x9f\\x9a"},
        {"\xe2\x82" "A\xe2\x82\xac", false, R + R + "A\xe2\x82\xac", "\\xe2\\x82A\xe2\x82\xac"},
        {"\x80", false, R, "\\x80"},                                            // lone continuation byte
        {"a\xbf" "b", false, "a" + R + "b", "a\\xbfb"},
        {"bad\xff\xfename", false, "bad" + R + R + "name", "bad\\xff\\xfename"},
        {"\xc3", false, R, "\\xc3"},
        {"a\tb\x1b[0m\x7f", true, "a\tb\x1b[0m\x7f", "a\\x09b\\x1b[0m\\x7f"},   // C0 controls and DEL
        {std::string("a\0b", 3), true, std::string("a\0b", 3), "a\\x00b"},
        {"\xc2\x9b" "1m\xc2\xa0", true, "\xc2\x9b" "1m\xc2\xa0", "\\xc2\\x9b1m\xc2\xa0"},  // C1 CSI; no-break space
        {"a\\xff", true, "a\\xff", "a\\\\xff"},                                  // a backslash is not an escape
    };
    for (const auto &c : cases) {
        const std::string shown = testing::PrintToString(c.text);
        EXPECT_EQ(ostrel::is_utf8(c.text), c.utf8) << shown;
        EXPECT_EQ(ostrel::utf8_replaced(c.text), c.replaced) << shown;
        EXPECT_EQ(ostrel::escaped_text(c.text), c.escaped) << shown;
        // The replaced text goes into JSON, and nlohmann::json throws on dump when a string is not
        // UTF-8, so the result must itself pass the check.
        EXPECT_TRUE(ostrel::is_utf8(ostrel::utf8_replaced(c.text))) << shown;
    }
    // The bytes after a view are not part of it.
    EXPECT_FALSE(ostrel::is_utf8(std::string_view("\xe2\x82\xac", 2)));
    // Two lowercase digits stand for each byte, so these 9 bytes give 18 digits, and the exact
    // name can be rebuilt from them.
    EXPECT_EQ(ostrel::hex_bytes(std::string_view("bad\xff\xfename")), "626164fffe6e616d65");
    EXPECT_EQ(ostrel::utf8_code_points("caf\xc3\xa9 \xf0\x9f\x9a\x97"), 6u);
}

// The hex field carries what replacement loses: names that differ just in their stray bytes can
// read the same after it, while their hex differs. Valid text gets no hex field, so its absence
// tells a reader that the text is exact.
TEST(TextEscape, JsonFieldGainsHexOnlyWhenNotUtf8) {
    json object;
    ostrel::set_text_field(object, "name", "caf\xc3\xa9");
    ostrel::set_text_field(object, "channel", "bad\xff\xfename");
    // The object sorts its keys, so channel comes before name although name was set first.
    EXPECT_EQ(object.dump(), "{\"channel\":\"bad\xef\xbf\xbd\xef\xbf\xbdname\","
                             "\"channel_hex\":\"626164fffe6e616d65\",\"name\":\"caf\xc3\xa9\"}");
}

// The n after \xfe is no hex digit, so the escape ends there and the literal needs no split.
const std::string kBad = "bad\xff\xfename";
// The lead byte of a two-byte character with nothing after it. It is also the first byte of the
// U+00E9 in kCafe, which lets the selection tests show that expressions match bytes and not
// characters.
const std::string kLone = "\xc3";
const std::string kCafe = "caf\xc3\xa9";

// A pose, a pose with two bytes after it on a channel with two stray
// bytes, a note earlier than that on a lone lead byte, and a note on a
// valid non-ASCII name.
std::vector<Event> named_events() {
    // The file order is POSE, kBad, kLone, kCafe at 0, 10, 5 and 20 ms. The step back from 10 to 5
    // ms gives info and doctor their one backwards event.
    tvktypes_pose_t pose{};
    pose.timestamp = kDriveStart;
    pose.orientation[0] = 1.0;
    const std::vector<uint8_t> encoded =
        ostrel::test::encode_message(pose, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
    // Two zero bytes past a complete message: it still decodes as a pose, and doctor reports the
    // surplus as trailing_bytes.
    std::vector<uint8_t> padded = encoded;
    padded.insert(padded.end(), {0, 0});
    // Four bytes that are no known message, so info lists the type as unknown and cat prints them
    // as data=6e6f7465.
    const std::vector<uint8_t> note = {'n', 'o', 't', 'e'};
    return {
        {0, kDriveStart, "POSE", encoded},
        {1, kDriveStart + 10'000, kBad, padded},
        {2, kDriveStart + 5'000, kLone, note},
        {3, kDriveStart + 20'000, kCafe, note},
    };
}

// Members are initialised in the order they are declared, and path needs both dir and events, so
// it has to stay last.
struct NamedLog {
    ostrel::test::TempDir dir;
    std::vector<Event> events = named_events();
    std::string path = dir.write("names.log", ostrel::serialise_log(events));
};

// `field` holds `text`, and `<field>_hex` holds `hex`, or is absent when
// that is null.
void expect_text_field(const json &object, const std::string &field, const std::string &text, const char *hex) {
    EXPECT_EQ(object[field], text) << field;
    if (hex)
        EXPECT_EQ(object[field + "_hex"], hex) << field;
    else
        EXPECT_FALSE(object.contains(field + "_hex")) << field;
}

// Standard error must be empty even with status 3, which doctor gives here for a log with
// warnings. The checks are EXPECT because a gtest ASSERT cannot stand in a function that returns a
// value.
ostrel::test::ToolResult run_ok(const std::vector<std::string> &args, int status = 0) {
    auto result = run_ostrel(args);
    EXPECT_EQ(result.status, status) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
}

// The channels are listed by the bytes of their names (P, b, c, then 0xc3), not in file order,
// where kLone comes before kCafe. Columns are padded by characters of the escaped text: kCafe has
// five bytes but takes four columns, the same as POSE.
TEST(OstrelNames, InfoTextEscapesStrayBytes) {
    const NamedLog log;
    // An event takes 28 bytes besides its channel and payload. That makes 28 + 4 + 144 = 176 for
    // POSE, 28 + 9 + 146 = 183 for kBad, 28 + 5 + 4 = 37 for kCafe and 28 + 1 + 4 = 33 for kLone,
    // 429 together.
    EXPECT_EQ(run_ok({"info", log.path}).out,
              "path       " + log.path +
                  "\n"
                  "size       429 bytes\n"
                  "start      2023-11-14T22:13:20.000000Z (1700000000000000)\n"
                  "end        2023-11-14T22:13:20.020000Z (1700000000020000)\n"
                  "duration   0.020 s\n"
                  "events     4\n"
                  "skipped    0 bytes outside events\n"
                  "damaged    0 event headers with impossible lengths\n"
                  "gaps       0 event-number gaps\n"
                  "backwards  1 times earlier than the event before\n"
                  "tail       complete\n"
                  "\n"
                  "channel              type            events        bytes  share   mean Hz median Hz max gap s\n"
                  "POSE                 pose                 1          176  41.0%     0.000     0.000     0.000\n"
                  "bad\\xff\\xfename      pose                 1          183  42.7%     0.000     0.000     0.000\n"
                  "caf\xc3\xa9                 unknown              1           37   8.6%     0.000     0.000     0.000\n"
                  "\\xc3                 unknown              1           33   7.7%     0.000     0.000     0.000\n");
}

TEST(OstrelNames, InfoJsonReplacesStrayBytesAndGivesTheExactOnes) {
    const NamedLog log;
    const json info = json::parse(run_ok({"info", log.path, "--json"}).out);
    expect_text_field(info, "path", log.path, nullptr);
    const struct {
        std::string name;
        const char *hex;  // null: the name is UTF-8
    } expected[] = {
        {"POSE", nullptr},
        {"bad" + R + R + "name", "626164fffe6e616d65"},
        {kCafe, nullptr},
        {R, "c3"},
    };
    const json &channels = info["channels"];
    ASSERT_EQ(channels.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        expect_text_field(channels[i], "name", expected[i].name, expected[i].hex);
    }
}

TEST(OstrelNames, APathThatIsNotUtf8StaysValidJson) {
    const NamedLog log;
    const std::string path = log.dir.write("p\xffth.log", ostrel::serialise_log(log.events));
    // The hex covers the whole path, directory included; the second part is p, 0xff and th.log.
    const std::string hex = ostrel::hex_bytes(log.dir.path() + "/") + "70ff74682e6c6f67";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", path, "--json"}, {"info", path, "--json", "--fast"},
          {"doctor", path, "--json"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Doctor ends with 3 because the log gives it two warnings; info does not judge the log
        // and ends with 0.
        const json out = json::parse(run_ok(args, args[0] == "doctor" ? 3 : 0).out);
        expect_text_field(out, "path", log.dir.path() + "/p" + R + "th.log", hex.c_str());
    }
    const std::string text = run_ok({"info", path, "--fast"}).out;
    EXPECT_EQ(text.substr(0, text.find('\n')), "path       " + log.dir.path() + "/p\\xffth.log");
}

TEST(OstrelNames, DoctorQuotesTheNamesSafely) {
    const NamedLog log;
    // This text and the next hold the raw bytes of the names. message_hex encodes the whole
    // message and not the name alone, so the expected hex is taken from the full text.
    const std::string trailing = "payload on " + kBad + " holds 2 bytes after its pose message";
    const std::string backwards = "time 2023-11-14T22:13:20.005000Z (1700000000005000) on " + kLone +
                                  " is earlier than the previous event's 2023-11-14T22:13:20.010000Z "
                                  "(1700000000010000)";
    // A finding starts with the byte offset of its event: the second event begins at 176, after
    // POSE, and the third at 176 + 183 = 359.
    EXPECT_EQ(run_ok({"doctor", log.path}, 3).out,
              "176: warning: trailing_bytes: payload on bad\\xff\\xfename holds 2 bytes after its pose message\n"
              "359: warning: backwards_time: time 2023-11-14T22:13:20.005000Z (1700000000005000) on \\xc3 is "
              "earlier than the previous event's 2023-11-14T22:13:20.010000Z (1700000000010000)\n"
              "doctor: 4 events, 4 intact, 0 bytes lost, 0 errors, 2 warnings\n");

    const json report = json::parse(run_ok({"doctor", log.path, "--json"}, 3).out);
    const json &findings = report["findings"];
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0]["kind"], "trailing_bytes");
    EXPECT_EQ(findings[0]["message"], "payload on bad" + R + R + "name holds 2 bytes after its pose message");
    EXPECT_EQ(findings[0]["message_hex"], ostrel::hex_bytes(trailing));
    EXPECT_EQ(findings[1]["kind"], "backwards_time");
    EXPECT_EQ(findings[1]["message_hex"], ostrel::hex_bytes(backwards));
    EXPECT_EQ(report["warnings"], 2);
}

// Expressions are matched against the raw bytes of a name: a dot passes over a stray byte, and
// \xc3 finds that byte inside a valid character too. The last expression asks for a first byte
// above 0x7f, which kLone has, while the others begin with P, b and c.
TEST(OstrelNames, CatShowsAndSelectsNamesByTheirBytes) {
    const NamedLog log;
    const struct {
        std::string expression;
        std::vector<int> events;
    } cases[] = {
        {"bad.*name", {1}},
        {"\\xff\\xfe", {1}},
        {"^" + kLone + "$", {2}},  // the raw byte itself as the argument
        {"\\xc3", {2, 3}},         // a byte of the lone lead and of U+00E9 alike
        {"^[^\\x00-\\x7f]", {2}},
    };
    for (const auto &c : cases) {
        const auto result = run_ok({"cat", log.path, "-c", c.expression, "--format", "ndjson"});
        std::istringstream lines(result.out);
        std::vector<int> events;
        for (std::string line; std::getline(lines, line);)
            events.push_back(std::stoi(json::parse(line)["event"].get<std::string>()));
        EXPECT_EQ(events, c.events) << c.expression;
    }
    // Leaving out POSE and kCafe keeps events 1 and 2, in file order though the second is earlier.
    // The two surplus bytes of event 1 do not show in its pose.
    EXPECT_EQ(run_ok({"cat", log.path, "-x", "^(POSE|caf)"}).out,
              "1 2023-11-14T22:13:20.010000Z 1700000000010000 bad\\xff\\xfename pose stamp=1700000000000000 "
              "position=[0,0,0] velocity=[0,0,0] orientation=[1,0,0,0] angular_rate=[0,0,0] acceleration=[0,0,0]\n"
              "2 2023-11-14T22:13:20.005000Z 1700000000005000 \\xc3 unknown data=6e6f7465\n");
}

TEST(OstrelNames, CatNdjsonGivesTheChannelsBytes) {
    const NamedLog log;
    std::istringstream lines(run_ok({"cat", log.path, "--format", "ndjson"}).out);
    const struct {
        std::string channel;
        const char *hex;
    } expected[] = {{"POSE", nullptr}, {"bad" + R + R + "name", "626164fffe6e616d65"}, {R, "c3"}, {kCafe, nullptr}};
    size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        // Guards the index below against surplus lines; the count after the loop catches missing
        // ones.
        ASSERT_LT(i, std::size(expected));
        SCOPED_TRACE(i);
        expect_text_field(json::parse(line), "channel", expected[i].channel, expected[i].hex);
    }
    EXPECT_EQ(i, std::size(expected));
}

TEST(OstrelNames, CutKeepsTheNamesBytes) {
    const NamedLog log;
    const struct {
        std::string expression;
        std::vector<std::string> channels;
    } cases[] = {
        {"bad.*name", {kBad}},
        {"\\xff", {kBad}},
        {"\\xc3", {kLone, kCafe}},
    };
    for (const auto &c : cases) {
        // The same output is written again for each expression, so a later round must fully
        // replace the earlier log.
        const std::string out = log.dir.file("cut.log");
        run_ok({"cut", log.path, "-o", out, "-c", c.expression});
        // The log is read with LogFile and not with a command, so the names are compared as raw
        // bytes, with no escaping or replacement in between.
        ostrel::LogFile cut(out);
        std::vector<std::string> channels;
        while (const ostrel::EventPtr event = cut.next()) channels.emplace_back(ostrel::channel_of(*event));
        EXPECT_EQ(channels, c.channels) << c.expression;
    }
}

}  // namespace
