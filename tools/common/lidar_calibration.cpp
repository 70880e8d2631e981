/*
 * Loads the correction values of 64 lasers from either of two formats and turns them into the
 * library's calibration. load_calibration_file looks at the first character that is not white
 * space and hands the whole text to the XML parser or the dump text parser, both of which return
 * the same kind of rows. The XML path first builds a tree of elements and then picks values out of
 * it, while the text path goes line by line. Both report bad input as a Failure that starts with
 * the file name and line. make_calibration copies the rows into a library object and runs its
 * precomputation.
 */
#include "lidar_calibration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "failure.h"

namespace ostrel {
namespace {

constexpr double kDegree = 0.017453292519943295;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A finite number that is the whole of `text`.
std::optional<double> parse_number(std::string_view text) {
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string copy(trim(text));
    // On an empty string strtod stops at the terminator at once, which the test below would take
    // for a valid 0.
    if (copy.empty()) return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // Leftover characters refuse "1.5x", and the finite test refuses "nan", "inf" and values too
    // large for a double, such as "1e999".
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Takes digits only, so a sign is refused and the result is never negative. The limit of nine
// digits keeps the value at 999999999 or less, which fits an int, so stoi cannot throw.
std::optional<int> parse_index(std::string_view text) {
    const std::string copy(trim(text));
    if (copy.empty() || copy.size() > 9) return std::nullopt;
    for (char c : copy)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(copy);
}

std::string quoted(std::string_view s) {
    constexpr size_t kShown = 40;
    return "'" + std::string(s.substr(0, kShown)) + (s.size() > kShown ? "...'" : "'");
}

// Dump text ----------------------------------------------------------------

class TextReader {
public:
    // Both views are kept without copying, so the text and the name must outlive the reader.
    TextReader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    // Hands out lines without their newline. A last line without one still counts, and a final
    // newline adds no empty line: "a\nb" gives two lines, "a\n" gives one. The view points into
    // the original text.
    bool next(std::string_view &line) {
        if (pos_ >= text_.size()) return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        // This may step one past the end of the text, which is why the test at the top uses >=.
        pos_ = end + 1;
        ++line_;
        return true;
    }
    // Names the line that next() handed out last, so it has to be called before reading further.
    [[noreturn]] void fail(const std::string &message) const {
        throw Failure(std::string(name_) + ":" + std::to_string(line_) + ": " + message);
    }

private:
    std::string_view text_;
    std::string_view name_;
    size_t pos_ = 0;
    int line_ = 0;
};

// Matches the opening line of the table with any identifier as its name. White space between the
// closing tokens is free, so "t[] = {" and "t [ ]={" both pass, but the brace must end the line.
bool is_header(std::string_view line) {
    std::string_view s = trim(line);
    const std::string_view head = "struct velodyne_laser_calib ";
    if (s.substr(0, head.size()) != head) return false;
    s = trim(s.substr(head.size()));
    size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
    if (n == 0 || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    s = trim(s.substr(n));
    for (std::string_view token : {"[", "]", "=", "{"}) {
        if (s.substr(0, 1) != token) return false;
        s = trim(s.substr(1));
    }
    return s.empty();
}

// Reads one line such as "{ 0.1, 0.2, 0, 0, 0 }, // laser 7". The comma after the brace and the
// comment are optional; any other trailing text is an error.
velodyne_laser_calib parse_row(std::string_view line, int laser, const TextReader &reader) {
    const std::string expected = " (expected laser " + std::to_string(laser) +
                                 " as '{ azimuth_offset, elevation, lateral_offset, range_offset, range_gain },')";
    std::string_view s = trim(line);
    if (s.substr(0, 1) != "{") reader.fail("not a laser row" + expected);
    const size_t close = s.find('}');
    if (close == std::string_view::npos) reader.fail("laser row without '}'" + expected);
    // The brace sits at index 0, so close - 1 characters lie between the two: "{1,2}" has close =
    // 4 and yields the three characters "1,2".
    std::string_view values = s.substr(1, close - 1);
    double v[5];
    for (int i = 0; i < 5; ++i) {
        const size_t comma = values.find(',');
        // The first four values must be followed by a comma and the fifth must not. Four values
        // fail at i = 3, six at i = 4.
        if ((i < 4) != (comma != std::string_view::npos))
            reader.fail("laser " + std::to_string(laser) + " needs exactly 5 values");
        const std::string_view field = i < 4 ? values.substr(0, comma) : values;
        const auto number = parse_number(field);
        if (!number) reader.fail("laser " + std::to_string(laser) + ": " + quoted(trim(field)) + " is not a number");
        v[i] = *number;
        if (i < 4) values.remove_prefix(comma + 1);
    }
    std::string_view rest = trim(s.substr(close + 1));
    if (rest.substr(0, 1) == ",") rest = trim(rest.substr(1));
    if (!rest.empty()) {
        if (rest.substr(0, 2) != "//") reader.fail("unexpected " + quoted(rest) + " after laser " + std::to_string(laser));
        const std::string_view comment = trim(rest.substr(2));
        // A label is checked against the row's position, which exposes missing or swapped rows:
        // "laser 7" on row 6 fails. Comments that begin differently are ignored.
        if (comment.substr(0, 5) == "laser") {
            const auto index = parse_index(comment.substr(5));
            if (!index || *index != laser)
                reader.fail("row " + std::to_string(laser) + " is labelled " + quoted(comment));
        }
    }
    return {v[0], v[1], v[2], v[3], v[4]};
}

// XML ------------------------------------------------------------------------

struct XmlElement {
    std::string name;
    // Line on which the opening tag starts, kept for error messages after parsing.
    int line = 0;
    // The pieces of text directly inside the element, joined, with white space kept; readers trim
    // it.
    std::string text;
    std::vector<XmlElement> children;

    // Searches direct children only and returns the first match, or null. The pointer is valid as
    // long as the tree is unchanged.
    const XmlElement *child(std::string_view n) const {
        for (const XmlElement &c : children)
            if (c.name == n) return &c;
        return nullptr;
    }
};

// The subset of XML the calibration files use: elements, attributes, text,
// comments, the declaration and a doctype; no entities beyond the five
// predefined ones.
class XmlParser {
public:
    XmlParser(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    // Walks the text once with a stack of open elements, under an artificial root that takes the
    // top-level element. An opening tag pushes, a closing tag must match the top and pops it, and
    // text goes to the top.
    XmlElement parse() {
        XmlElement document;
        document.name = "(document)";
        // These pointers reach into vectors of children. They stay valid because only the
        // innermost open element gains children, and none of its earlier children is still on the
        // stack when its vector reallocates.
        std::vector<XmlElement *> open = {&document};
        while (pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                const size_t end = std::min(text_.find('<', pos_), text_.size());
                append_text(*open.back(), text_.substr(pos_, end - pos_));
                advance_to(end);
                continue;
            }
            // Comments have to be tested before the general "<!" case, which would end at the
            // first '>' inside them.
            if (starts_with("<!--")) {
                skip_past("-->", "comment");
            } else if (starts_with("<?")) {
                skip_past("?>", "processing instruction");
            } else if (starts_with("<!")) {
                skip_past(">", "declaration");
            } else if (starts_with("</")) {
                // Saved before moving on, because white space before the '>' can hold newlines.
                const int line = line_;
                advance_to(pos_ + 2);
                const std::string name = read_name();
                skip_spaces();
                expect('>');
                // A stack of one holds just the artificial root, which no tag may close.
                if (open.size() == 1) fail(line, "closing </" + name + "> without an open element");
                if (open.back()->name != name)
                    fail(line, "</" + name + "> closes <" + open.back()->name + "> opened at line " +
                                   std::to_string(open.back()->line));
                open.pop_back();
            } else {
                XmlElement element;
                element.line = line_;
                advance_to(pos_ + 1);
                element.name = read_name();
                const bool empty = read_attributes(element);
                XmlElement &parent = *open.back();
                if (open.size() == 1 && !parent.children.empty())
                    fail(element.line, "a second top-level element <" + element.name + ">");
                parent.children.push_back(std::move(element));
                // An empty element has no closing tag to pop it, so it stays off the stack.
                if (!empty) open.push_back(&parent.children.back());
            }
        }
        if (open.size() > 1)
            fail(line_, "the file ends inside <" + open.back()->name + "> opened at line " +
                            std::to_string(open.back()->line));
        if (document.children.empty()) fail(line_, "no XML element");
        return document;
    }

    [[noreturn]] void fail(int line, const std::string &message) const {
        throw Failure(std::string(name_) + ":" + std::to_string(line) + ": " + message);
    }

private:
    bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    // Moves forward and counts newlines on the way. Other methods advance through it to keep line_
    // right; read_name may step pos_ itself because a name contains no newline.
    void advance_to(size_t end) {
        for (; pos_ < end; ++pos_)
            if (text_[pos_] == '\n') ++line_;
    }

    void skip_past(std::string_view terminator, const char *what) {
        const size_t end = text_.find(terminator, pos_);
        // The position has not moved yet, so the error names the line where the construct begins.
        if (end == std::string_view::npos) fail(line_, std::string("unterminated ") + what);
        advance_to(end + terminator.size());
    }

    void skip_spaces() {
        while (pos_ < text_.size() && is_space(text_[pos_])) advance_to(pos_ + 1);
    }

    void expect(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) fail(line_, std::string("expected '") + c + "'");
        advance_to(pos_ + 1);
    }

    static bool name_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
    }

    std::string read_name() {
        const size_t start = pos_;
        while (pos_ < text_.size() && name_char(text_[pos_])) ++pos_;
        if (pos_ == start) fail(line_, "expected an element name");
        return std::string(text_.substr(start, pos_ - start));
    }

    // True for an empty element (<name/>).
    bool read_attributes(const XmlElement &element) {
        for (;;) {
            skip_spaces();
            if (pos_ >= text_.size()) fail(element.line, "unterminated tag <" + element.name + ">");
            if (text_[pos_] == '>') {
                advance_to(pos_ + 1);
                return false;
            }
            if (starts_with("/>")) {
                advance_to(pos_ + 2);
                return true;
            }
            // Attributes are checked for form and then dropped; nothing of them reaches the
            // element.
            read_name();
            skip_spaces();
            expect('=');
            skip_spaces();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                fail(line_, "attribute value of <" + element.name + "> is not quoted");
            // The value ends at the same kind of quote that opened it, so a '>' or the other quote
            // inside it does not end the tag.
            const size_t end = text_.find(text_[pos_], pos_ + 1);
            if (end == std::string_view::npos) fail(line_, "unterminated attribute value in <" + element.name + ">");
            advance_to(end + 1);
        }
    }

    // Replaces entities in a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded again.
    // An ampersand that starts none of the five is an error, reported at the line where this run
    // of text begins.
    void append_text(XmlElement &element, std::string_view raw) {
        static const std::pair<std::string_view, char> kEntities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                element.text += raw[i++];
                continue;
            }
            bool known = false;
            for (const auto &[entity, c] : kEntities)
                if (raw.substr(i, entity.size()) == entity) {
                    element.text += c;
                    i += entity.size();
                    known = true;
                    break;
                }
            if (!known) fail(line_, "unknown entity in the text of <" + element.name + ">");
        }
    }

    std::string_view text_;
    std::string_view name_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Depth-first search in document order that includes the root itself. The result points into the
// tree, so the tree must outlive it.
const XmlElement *find_element(const XmlElement &root, std::string_view name) {
    if (root.name == name) return &root;
    for (const XmlElement &c : root.children)
        if (const XmlElement *found = find_element(c, name)) return found;
    return nullptr;
}

}  // namespace

// Blank lines may come before the header and after the table. Within it, each of the 64 rows and
// the closing "};" must take the very next line.
LaserRows parse_calibration_text(std::string_view text, std::string_view name) {
    TextReader reader(text, name);
    std::string_view line;
    bool found_header = false;
    while (reader.next(line)) {
        if (trim(line).empty()) continue;
        if (!is_header(line)) reader.fail("expected 'struct velodyne_laser_calib NAME[] = {'");
        found_header = true;
        break;
    }
    if (!found_header) reader.fail("empty calibration file");
    LaserRows rows;
    for (int laser = 0; laser < 64; ++laser) {
        if (!reader.next(line)) reader.fail("the file ends after " + std::to_string(laser) + " of 64 lasers");
        rows[static_cast<size_t>(laser)] = parse_row(line, laser, reader);
    }
    if (!reader.next(line) || trim(line) != "};") reader.fail("expected '};' after laser 63");
    while (reader.next(line))
        if (!trim(line).empty()) reader.fail("unexpected " + quoted(trim(line)) + " after the table");
    return rows;
}

LaserRows parse_calibration_xml(std::string_view text, std::string_view name) {
    XmlParser parser(text, name);
    // Must stay alive to the end of the function, since db, points and the item pointers refer
    // into it.
    const XmlElement document = parser.parse();
    const XmlElement *db = find_element(document, "DB");
    if (db == nullptr) parser.fail(document.children.front().line, "no <DB> element");
    const XmlElement *points = db->child("points_");
    if (points == nullptr) parser.fail(db->line, "<DB> has no <points_> element");

    LaserRows rows;
    // Lasers that the file does not list keep the library's uncalibrated values.
    for (int i = 0; i < 64; ++i) rows[static_cast<size_t>(i)] = velodyne_uncalibrated[i];
    std::map<int, int> seen;  // laser id to the line of its <px>
    int items = 0;
    for (const XmlElement &item : points->children) {
        if (item.name != "item") continue;
        ++items;
        const XmlElement *px = item.child("px");
        if (px == nullptr) parser.fail(item.line, "<item> has no <px> element");
        auto field = [&](const char *key) {
            const XmlElement *e = px->child(key);
            if (e == nullptr) parser.fail(px->line, std::string("<px> has no <") + key + "> element");
            return e;
        };
        const XmlElement *id_element = field("id_");
        const auto id = parse_index(id_element->text);
        // parse_index gives no negative numbers, so the upper bound is enough to keep the row
        // index within 0 to 63.
        if (!id || *id > 63)
            parser.fail(id_element->line, "<id_> " + quoted(trim(id_element->text)) + " is not a laser index 0 to 63");
        // A repeated laser is refused, since its values would silently replace the earlier ones.
        if (const auto first = seen.find(*id); first != seen.end())
            parser.fail(id_element->line, "laser " + std::to_string(*id) + " again (first at line " +
                                              std::to_string(first->second) + ")");
        seen[*id] = px->line;
        auto value = [&](const char *key) {
            const XmlElement *e = field(key);
            const auto number = parse_number(e->text);
            if (!number)
                parser.fail(e->line, std::string("<") + key + "> of laser " + std::to_string(*id) + " is not a number: " +
                                         quoted(trim(e->text)));
            return *number;
        };
        velodyne_laser_calib &row = rows[static_cast<size_t>(*id)];
        // Angles change from degrees to radians: -5 becomes about -0.0873.
        row.azimuth_offset = value("rotCorrection_") * kDegree;
        row.elevation = value("vertCorrection_") * kDegree;
        row.range_offset = value("distCorrection_") / 100.0;
        // Distances shrink by a factor of 100, and this one also changes sign: 2.6 becomes -0.026.
        row.lateral_offset = -value("horizOffsetCorrection_") / 100.0;
        // Set explicitly, because the row started out with the uncalibrated gain.
        row.range_gain = 0.0;
    }
    // The count is optional, but when present it must equal the number of <item> elements, which
    // catches a shortened list.
    if (const XmlElement *count = points->child("count")) {
        const auto n = parse_index(count->text);
        if (!n || *n != items)
            parser.fail(count->line, "<count> " + quoted(trim(count->text)) + " but " + std::to_string(items) +
                                         " <item> elements");
    }
    if (items == 0) parser.fail(points->line, "<points_> holds no <item>");
    return rows;
}

LaserRows load_calibration_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read calibration " + path + ": " + std::strerror(errno));
    std::ostringstream contents;
    contents << in.rdbuf();
    const std::string text = contents.str();
    // Trimming serves the format test alone. The parsers get the full text, so their line numbers
    // include leading blank lines. An empty file goes to the text parser, which rejects it.
    const std::string_view start = trim(text);
    if (!start.empty() && start.front() == '<') return parse_calibration_xml(text, path);
    return parse_calibration_text(text, path);
}

CalibrationPtr make_calibration() {
    CalibrationPtr calib(velodyne_calib_create());
    if (!calib) throw Failure("out of memory for the lidar calibration");
    return calib;
}

CalibrationPtr make_calibration(const LaserRows &rows) {
    CalibrationPtr calib = make_calibration();
    for (size_t i = 0; i < rows.size(); ++i) calib->lasers[i] = rows[i];
    // Runs after the last row is stored, so that what it computes rests on the final values.
    // Changing a laser later means calling it again.
    velodyne_calib_precompute(calib.get());
    return calib;
}

}  // namespace ostrel
