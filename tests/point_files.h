// Readers of PLY and PCD point files written for the tests from the formats'
// rules, independent of the tool's writers: they parse whatever header they
// find, check it, and hand each point, by field name, to a callable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::test {

struct FilePoint {
    double x = 0, y = 0, z = 0, intensity = 0, time = 0;
    unsigned ring = 0, laser = 0;
};

// Starts out as a failure: ok turns true only when read_points has delivered the last point and
// found the end of the file. After a failure the rest holds whatever was parsed up to that moment,
// and points is the count the header declares, not the number handed to the callable.
struct PointFile {
    bool ok = false;
    std::string error;
    uint64_t points = 0;
    std::vector<std::string> fields;  // in file order
    std::vector<std::string> types;   // the header's type words, one per field
    std::map<std::string, std::string> header;  // PCD keywords and their values
};

namespace detail {

// One scalar of a packed record. The offset is the sum of the sizes before it, so x, y, z as
// floats and then a one-byte field sit at 0, 4, 8 and 12 in a record of 13 bytes.
struct Field {
    std::string name;
    char kind;  // 'F' float, 'U' unsigned, 'I' signed
    int size;
    size_t offset;
};

// Where a field's value goes in a FilePoint, found once per file.
enum class Slot { x, y, z, intensity, ring, laser, time, none };

// The index of the matching name is cast straight to Slot, so kNames and the enumerators must keep
// the same order. An unknown name gives none: its value is dropped, but its bytes still count in
// the record.
inline Slot slot_of(const std::string &name) {
    static const char *kNames[] = {"x", "y", "z", "intensity", "ring", "laser", "time"};
    for (size_t i = 0; i < std::size(kNames); ++i)
        if (name == kNames[i]) return static_cast<Slot>(i);
    return Slot::none;
}

// Widens a value to double, which holds a float or a 32-bit unsigned integer exactly. The bytes
// are copied rather than read through a cast pointer because a packed field may lie at an
// unaligned offset.
inline double load(const char *p, const Field &f) {
    if (f.kind == 'F' && f.size == 4) {
        float v;
        std::memcpy(&v, p + f.offset, 4);
        return v;
    }
    if (f.kind == 'F' && f.size == 8) {
        double v;
        std::memcpy(&v, p + f.offset, 8);
        return v;
    }
    // The copy fills only the low bytes, so the zero start is what makes the high ones right: a
    // two-byte field 34 12 (hex) becomes 0x1234, or 4660.
    uint64_t u = 0;
    std::memcpy(&u, p + f.offset, static_cast<size_t>(f.size));  // little-endian host
    return static_cast<double>(u);
}

// Shared by both readers, which must leave the stream on the first data byte. Points reach the
// callable as they are read, so with 5000 declared points and a file cut short in the second
// block, 4096 have been delivered before the error is set. A caller has to check ok before relying
// on what it collected.
template <typename Take>
bool read_points(std::istream &in, PointFile &file, const std::vector<Field> &fields, size_t record, Take &take) {
    std::vector<Slot> slots;
    // Names are matched here once, so the loop over points switches on an enum instead of
    // comparing strings.
    for (const Field &f : fields) slots.push_back(slot_of(f.name));
    std::vector<char> buffer(record * 4096);
    uint64_t left = file.points;
    while (left > 0) {
        // Reads in blocks of up to 4096 records: 10000 points come as 4096, 4096 and 1808.
        const uint64_t n = std::min<uint64_t>(left, 4096);
        in.read(buffer.data(), static_cast<std::streamsize>(n * record));
        if (static_cast<uint64_t>(in.gcount()) != n * record) {
            file.error = "the data ends before the last point";
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const char *p = buffer.data() + i * record;
            // A fresh point for each record, so a field the file lacks reads as zero and not as
            // the previous point's value.
            FilePoint point;
            for (size_t k = 0; k < fields.size(); ++k) {
                const double v = load(p, fields[k]);
                switch (slots[k]) {
                case Slot::x: point.x = v; break;
                case Slot::y: point.y = v; break;
                case Slot::z: point.z = v; break;
                case Slot::intensity: point.intensity = v; break;
                case Slot::ring: point.ring = static_cast<unsigned>(v); break;
                case Slot::laser: point.laser = static_cast<unsigned>(v); break;
                case Slot::time: point.time = v; break;
                case Slot::none: break;
                }
            }
            take(point);
        }
        left -= n;
    }
    // Peeking past the last record sets apart a header that declares too few points, or too small
    // a record, from a file that matches its header exactly.
    if (in.peek() != std::char_traits<char>::eof()) {
        file.error = "bytes after the last point";
        return false;
    }
    return true;
}

}  // namespace detail

// Binary little-endian PLY with one element, "vertex".
template <typename Take>
PointFile read_ply(const std::string &path, Take &&take) {
    PointFile file;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // Returns a copy of file with the message set and ok still false, so a check can fail and
    // leave the reader in one statement.
    auto fail = [&file](std::string message) {
        file.error = std::move(message);
        return file;
    };
    if (!std::getline(in, line) || line != "ply") return fail("no 'ply' magic line");
    if (!std::getline(in, line) || line != "format binary_little_endian 1.0") return fail("format line: " + line);
    std::vector<detail::Field> fields;
    size_t record = 0;
    bool have_vertex = false;
    while (std::getline(in, line) && line != "end_header") {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        // These lines are free text and may stand anywhere after the format line. Other unknown
        // keywords, and blank lines, end in the error at the bottom of the loop.
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "element") {
            std::string name;
            words >> name >> file.points;
            // A second element of whatever name is refused, since its data would follow the
            // vertices and the record layout describes vertices alone.
            if (name != "vertex" || have_vertex || words.fail()) return fail("element line: " + line);
            have_vertex = true;
        } else if (keyword == "property") {
            std::string type, name, extra;
            words >> type >> name;
            // The stream state is tested before trying for a further word, because on a good line
            // that attempt fails and sets the same flag. A list property is refused here, as it
            // has more than two words after the keyword.
            if (!have_vertex || words.fail() || (words >> extra)) return fail("property line: " + line);
            static const std::map<std::string, std::pair<char, int>> kTypes = {
                {"float", {'F', 4}},  {"float32", {'F', 4}}, {"double", {'F', 8}}, {"float64", {'F', 8}},
                {"ushort", {'U', 2}}, {"uint16", {'U', 2}},  {"uchar", {'U', 1}},  {"uint8", {'U', 1}},
                {"uint", {'U', 4}},   {"uint32", {'U', 4}}};
            const auto t = kTypes.find(type);
            if (t == kTypes.end()) return fail("property type: " + type);
            // The offset is the record size so far, so the field must be stored before the size
            // grows.
            fields.push_back({name, t->second.first, t->second.second, record});
            record += static_cast<size_t>(t->second.second);
            file.fields.push_back(name);
            file.types.push_back(type);
        } else {
            return fail("header line: " + line);
        }
    }
    // The loop also stops when the file runs out, and the last line read tells the two endings
    // apart.
    if (line != "end_header" || !have_vertex) return fail("no end_header or no vertex element");
    file.ok = detail::read_points(in, file, fields, record, take);
    return file;
}

// Binary PCD v0.7: every header field in its order, WIDTH x HEIGHT = POINTS,
// seven VIEWPOINT values.
template <typename Take>
PointFile read_pcd(const std::string &path, Take &&take) {
    PointFile file;
    std::ifstream in(path, std::ios::binary);
    auto fail = [&file](std::string message) {
        file.error = std::move(message);
        return file;
    };
    static const char *kOrder[] = {"VERSION", "FIELDS", "SIZE", "TYPE", "COUNT", "WIDTH", "HEIGHT", "VIEWPOINT", "POINTS", "DATA"};
    size_t next = 0;
    std::string line;
    std::map<std::string, std::vector<std::string>> values;
    // The count is tested before getline: once DATA is accepted the loop ends without reading
    // again, which leaves the stream on the first byte of binary data. In the other order a piece
    // of the points would be swallowed as a text line.
    while (next < std::size(kOrder) && std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string keyword, word;
        words >> keyword;
        // Comparing with the one keyword due next catches missing, repeated, misplaced and unknown
        // lines alike.
        if (keyword != kOrder[next]) return fail(std::string("expected ") + kOrder[next] + ", got " + line);
        while (words >> word) values[keyword].push_back(word);
        file.header[keyword] = line.substr(keyword.size() + 1);
        ++next;
    }
    if (next != std::size(kOrder)) return fail("incomplete header");
    if (values["VERSION"] != std::vector<std::string>{"0.7"}) return fail("version " + file.header["VERSION"]);
    if (values["DATA"] != std::vector<std::string>{"binary"}) return fail("data " + file.header["DATA"]);
    if (values["VIEWPOINT"].size() != 7) return fail("viewpoint needs 7 values");
    const size_t n = values["FIELDS"].size();
    if (values["SIZE"].size() != n || values["TYPE"].size() != n || values["COUNT"].size() != n)
        return fail("FIELDS, SIZE, TYPE and COUNT differ in length");
    const uint64_t width = std::stoull(values["WIDTH"].at(0)), height = std::stoull(values["HEIGHT"].at(0));
    file.points = std::stoull(values["POINTS"].at(0));
    if (width * height != file.points) return fail("WIDTH x HEIGHT is not POINTS");
    std::vector<detail::Field> fields;
    size_t record = 0;
    for (size_t i = 0; i < n; ++i) {
        const int size = std::stoi(values["SIZE"][i]);
        const char kind = values["TYPE"][i].at(0);
        // With a count of 1 everywhere a field is a single scalar, so SIZE alone gives its width
        // in the record.
        if (values["COUNT"][i] != "1") return fail("counts other than 1");
        fields.push_back({values["FIELDS"][i], kind, size, record});
        record += static_cast<size_t>(size);
        file.fields.push_back(values["FIELDS"][i]);
        // Joins letter and size, so a four-byte float is listed as F4, where the PLY reader lists
        // the word float.
        file.types.push_back(values["TYPE"][i] + values["SIZE"][i]);
    }
    file.ok = detail::read_points(in, file, fields, record, take);
    return file;
}

}  // namespace ostrel::test
