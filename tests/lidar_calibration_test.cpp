// Calibration files: the dump's text reads back exactly, the maker's XML
// maps onto the library's rows, and malformed files are refused by line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "failure.h"
#include "lidar_calibration.h"
#include "test_support.h"

namespace {

using ostrel::LaserRows;
// Radians in one degree. The XML gives its angles in degrees while the library's rows hold
// radians, so expected angles are written as the file's number times this.
constexpr double kDegree = 3.141592653589793 / 180;

// What velodyne_calib_dump prints for `calib`.
std::string dump_of(const velodyne_calib_t &calib) {
    // velodyne_calib_dump prints to stdout, so its text is caught by pointing descriptor 1 at a
    // file for the length of the call and then reading that file back.
    const ostrel::test::TempDir dir;
    const std::string path = dir.file("dump.txt");
    // Empties stdio's buffer while descriptor 1 still leads to the real output; otherwise text
    // printed earlier would end up in the dump.
    std::fflush(stdout);
    // Keeps a second descriptor on the real stdout, the only way back once dup2 has replaced
    // descriptor 1.
    const int saved = dup(STDOUT_FILENO);
    FILE *file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDOUT_FILENO);
    velodyne_calib_dump(&calib);
    // Must come before stdout is restored: whatever the dump left in the buffer would otherwise go
    // to the real output and be lacking from the file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(file);
    FILE *in = std::fopen(path.c_str(), "r");
    std::string text;
    // `c` is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(in)) != EOF;) text += static_cast<char>(c);
    std::fclose(in);
    return text;
}

// Runs one of the two parsers and hands back the text of its Failure, so that a test can compare
// the whole message. The file names passed here are the prefixes seen in the expected messages. An
// exception of another type is not caught and fails the test.
std::string failure_of(std::string_view text, bool xml) {
    try {
        if (xml)
            ostrel::parse_calibration_xml(text, "cal.xml");
        else
            ostrel::parse_calibration_text(text, "cal.txt");
    } catch (const ostrel::Failure &e) {
        return e.what();
    }
    // Reached only when the parser accepted the text.
    return "";
}

// Goes round the full circle for two calibrations: dump, parse, build a calibration from the rows,
// dump again. Comparing the two texts covers everything the dump prints, and the loop then checks
// the built tables laser by laser.
TEST(LidarCalibrationText, TheDumpReadsBackExactly) {
    const ostrel::CalibrationPtr defaults = ostrel::make_calibration();
    // A changed calibration too, with values that need every digit.
    ostrel::CalibrationPtr changed = ostrel::make_calibration();
    changed->lasers[6].elevation = 1.0;
    changed->lasers[17].azimuth_offset = -0.1234567;
    changed->lasers[63].range_gain = 0.012345;
    changed->lasers[40].range_offset = -1.25;
    // Runs after the four edits so that it works from the changed rows and not from the defaults.
    velodyne_calib_precompute(changed.get());
    for (const velodyne_calib_t *calib : {defaults.get(), changed.get()}) {
        const std::string text = dump_of(*calib);
        const LaserRows rows = ostrel::parse_calibration_text(text, "dump");
        const ostrel::CalibrationPtr back = ostrel::make_calibration(rows);
        EXPECT_EQ(dump_of(*back), text);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(back->physical_to_logical[i], calib->physical_to_logical[i]) << i;
            // 5e-8 is half a step in the seventh decimal, the most that rounding to 7 decimals can
            // move a value.
            EXPECT_NEAR(back->lasers[i].elevation, calib->lasers[i].elevation, 5e-8) << i;
        }
    }
    // The default table's rows have at most 7 decimals: they come back exactly.
    const LaserRows rows = ostrel::parse_calibration_text(dump_of(*defaults), "dump");
    // These rows come straight from the parser. Equality without a tolerance holds because the
    // same short decimal, read to the nearest double, gives the same double.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(rows[static_cast<size_t>(i)].azimuth_offset, velodyne_uncalibrated[i].azimuth_offset);
        EXPECT_EQ(rows[static_cast<size_t>(i)].elevation, velodyne_uncalibrated[i].elevation);
        EXPECT_EQ(rows[static_cast<size_t>(i)].range_offset, velodyne_uncalibrated[i].range_offset);
    }
}

TEST(LidarCalibrationText, MalformedFilesAreRefusedByLine) {
    const ostrel::CalibrationPtr defaults = ostrel::make_calibration();
    const std::string good = dump_of(*defaults);
    // Copies the good dump with one line swapped, counting lines from 1; a number past the end
    // changes nothing. It relies on the dump ending in a newline, since `end` must be a found
    // position for `pos` to move forward.
    auto with_line = [&good](int line, const std::string &replacement) {
        std::string text;
        size_t pos = 0;
        for (int n = 1; pos < good.size(); ++n) {
            const size_t end = good.find('\n', pos);
            text += n == line ? replacement : good.substr(pos, end - pos);
            text += '\n';
            pos = end + 1;
        }
        return text;
    };
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "cal.txt:0: empty calibration file"},
        {with_line(1, "struct laser_calib x[] = {"), "cal.txt:1: expected 'struct velodyne_laser_calib NAME[] = {'"},
        {with_line(4, "   {  0.1, 0.2, 0.3, 0.4 }, // laser  2"), "cal.txt:4: laser 2 needs exactly 5 values"},
        {with_line(5, "   {  0.1, 0.2, 0.3, 0.4, 0.5, 0.6 }, // laser  3"), "cal.txt:5: laser 3 needs exactly 5 values"},
        {with_line(6, "   {  0.1, abc, 0.3, 0.4, 0.5 }, // laser  4"), "cal.txt:6: laser 4: 'abc' is not a number"},
        {with_line(7, "   {  0.1, nan, 0.3, 0.4, 0.5 }, // laser  5"), "cal.txt:7: laser 5: 'nan' is not a number"},
        {with_line(8, "   {  0.1, 0.2, 0.3, 0.4, 0.5 }, // laser  9"), "cal.txt:8: row 6 is labelled 'laser  9'"},
        {with_line(9, "   {  0.1, 0.2, 0.3, 0.4, 0.5 }; // laser  7"), "cal.txt:9: unexpected '; // laser  7' after laser 7"},
        {with_line(10, "   (  0.1, 0.2, 0.3, 0.4, 0.5 ), // laser  8"), "cal.txt:10: not a laser row (expected laser 8 as "
         "'{ azimuth_offset, elevation, lateral_offset, range_offset, range_gain },')"},
        {with_line(11, "   {  0.1, 0.2, 0.3, 0.4, 0.5 , // laser  9"), "cal.txt:11: laser row without '}' (expected laser 9 as "
         "'{ azimuth_offset, elevation, lateral_offset, range_offset, range_gain },')"},
        {with_line(66, "}"), "cal.txt:66: expected '};' after laser 63"},
        {good.substr(0, good.find("// laser 30")), "cal.txt:32: the file ends after 31 of 64 lasers"},
        {good + "extra\n", "cal.txt:68: unexpected 'extra' after the table"},
    };
    for (const auto &c : cases) EXPECT_EQ(failure_of(c.text, false), c.message);
    // Blank lines around the table and other comments are fine.
    EXPECT_EQ(failure_of("\n\n" + with_line(3, "{ 1, 2, 3, 4, 5 } // first row changed") + "\n\n", false), "");
}

// Two lasers, as the maker's tool writes them, with the fields the
// mapping ignores left in.
constexpr const char *kTwoLasers = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<!DOCTYPE boost_serialization>
<boost_serialization signature="serialization::archive" version="4">
<DB class_id="0" tracking_level="0" version="0">
	<distLSB_>0.2</distLSB_>
	<points_ class_id="1" tracking_level="0" version="0">
		<count>2</count>
		<item_version>1</item_version>
		<item class_id="2" tracking_level="0" version="1">
			<px class_id="3" tracking_level="0" version="1">
				<id_>5</id_>
				<rotCorrection_>-5.3328056</rotCorrection_>
				<vertCorrection_>-7.2988362</vertCorrection_>
				<distCorrection_>111.5</distCorrection_>
				<distCorrectionX_>118.5</distCorrectionX_>
				<distCorrectionY_>118.3</distCorrectionY_>
				<vertOffsetCorrection_>19.736338</vertOffsetCorrection_>
				<horizOffsetCorrection_>2.5999999</horizOffsetCorrection_>
				<focalDistance_>0</focalDistance_>
				<focalSlope_>0</focalSlope_>
			</px>
		</item>
		<item>
			<px>
				<!-- a right-hand laser -->
				<id_>40</id_>
				<rotCorrection_>2.5</rotCorrection_>
				<vertCorrection_>-20.0</vertCorrection_>
				<distCorrection_>-12</distCorrection_>
				<horizOffsetCorrection_>-2.6</horizOffsetCorrection_>
			</px>
		</item>
	</points_>
</DB>
</boost_serialization>
)";

// Checks the mapping twice: first field by field on the parsed rows, then by decoding a handmade
// packet and comparing the point with one worked out from the XML's numbers.
TEST(LidarCalibrationXml, TwoLasersMapOntoTheLibrarysRows) {
    const LaserRows rows = ostrel::parse_calibration_xml(kTwoLasers, "db.xml");
    // Rows are placed by <id_> and not by order in the file: the second <item> has id 40 and fills
    // rows[40].
    const velodyne_laser_calib &five = rows[5], &forty = rows[40];
    EXPECT_DOUBLE_EQ(five.azimuth_offset, -5.3328056 * kDegree);
    EXPECT_DOUBLE_EQ(five.elevation, -7.2988362 * kDegree);
    // Lengths go from centimetres to metres: 111.5 becomes 1.115. The separate X and Y distance
    // corrections in the file play no part.
    EXPECT_DOUBLE_EQ(five.range_offset, 1.115);
    // The sideways offset changes sign as well as unit: 2.5999999 cm becomes -0.025999999 m, and
    // laser 40's -2.6 cm becomes +0.026 m.
    EXPECT_DOUBLE_EQ(five.lateral_offset, -0.025999999);
    EXPECT_EQ(five.range_gain, 0.0);
    EXPECT_DOUBLE_EQ(forty.azimuth_offset, 2.5 * kDegree);
    EXPECT_DOUBLE_EQ(forty.elevation, -20.0 * kDegree);
    EXPECT_DOUBLE_EQ(forty.range_offset, -0.12);
    EXPECT_DOUBLE_EQ(forty.lateral_offset, 0.026);
    // The lasers the file leaves out keep the default rows.
    for (size_t i : {0u, 4u, 6u, 39u, 41u, 63u}) {
        EXPECT_EQ(rows[i].elevation, velodyne_uncalibrated[i].elevation);
        EXPECT_EQ(rows[i].lateral_offset, velodyne_uncalibrated[i].lateral_offset);
    }
    // Decoded, laser 5's return lies where the maker's corrections put it:
    // distance plus correction along the corrected angles, less the
    // offset along the block's direction.
    const ostrel::CalibrationPtr calib = ostrel::make_calibration(rows);
    // Twelve blocks of 100 bytes and 6 bytes more. Only the first block is filled in; the rest
    // stays zero.
    std::vector<uint8_t> packet(1206, 0);
    packet[0] = 0xFF;
    packet[1] = 0xDD;
    const int position = 9000, distance = 5000;  // 90 degrees, 10 m
    packet[2] = position & 0xff;
    packet[3] = position >> 8;
    // Returns are 3 bytes each and start at byte 4 of the block, so return 5 starts at byte 4 + 3
    // * 5 = 19. The distance is stored low byte first: 5000 is 0x1388, giving 0x88 and then 0x13.
    packet[4 + 15] = distance & 0xff;
    packet[5 + 15] = distance >> 8;
    velodyne_decoder decoder;
    ASSERT_EQ(velodyne_decoder_init(calib.get(), &decoder, packet.data(), 1206), 0);
    velodyne_sample s;
    // Each call overwrites `s`, and the sixth leaves laser 5 in it. Lasers 0 to 4 have a zero
    // distance but still take one call each.
    for (int i = 0; i <= 5; ++i) ASSERT_EQ(velodyne_decoder_next(calib.get(), &decoder, &s), 0);
    ASSERT_EQ(s.physical, 5);
    const double range = 10.0 + 1.115;
    // Position grows the opposite way to the angle: 9000 hundredths of a degree gives 360 - 90 =
    // 270 degrees. The factor has to stay rounded as written. Exact pi / 18000 would turn the
    // angle by about 4e-8 rad, near 5e-7 m at 11 m, far beyond the 1e-9 tolerance below.
    const double block = 6.283185307179586 - position * 0.00017453293;
    const double azimuth = block - 5.3328056 * kDegree;
    const double elevation = -7.2988362 * kDegree;
    EXPECT_NEAR(s.range, range, 1e-9);
    EXPECT_NEAR(s.xyz[0], range * std::cos(elevation) * std::cos(azimuth) - std::cos(block) * five.lateral_offset, 1e-9);
    EXPECT_NEAR(s.xyz[1], range * std::cos(elevation) * std::sin(azimuth) - std::sin(block) * five.lateral_offset, 1e-9);
    // Height comes from range and elevation alone; the file's <vertOffsetCorrection_> of 19.736338
    // leaves no trace in it.
    EXPECT_NEAR(s.xyz[2], range * std::sin(elevation), 1e-9);
}

TEST(LidarCalibrationXml, MalformedFilesAreRefusedByLineAndElement) {
    // Changes the first match only. "<item>" followed by "<px>" therefore hits the second laser,
    // because the first one's tags carry attributes. A removed element leaves its line break
    // behind, so later line numbers hold.
    auto replace = [](std::string from, std::string to) {
        std::string text = kTwoLasers;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "cal.xml:1: no XML element"},
        {"<DB><points_></points_></DB>", "cal.xml:1: <points_> holds no <item>"},
        {"<calibration/>", "cal.xml:1: no <DB> element"},
        {replace("<points_ class_id=\"1\" tracking_level=\"0\" version=\"0\">", "<dots_>"), "cal.xml:33: </points_> closes <dots_> opened at line 6"},
        {replace("<id_>40</id_>", "<id_>64</id_>"), "cal.xml:26: <id_> '64' is not a laser index 0 to 63"},
        {replace("<id_>40</id_>", "<id_>5</id_>"), "cal.xml:26: laser 5 again (first at line 10)"},
        {replace("<rotCorrection_>2.5</rotCorrection_>", "<rotCorrection_>2.5 deg</rotCorrection_>"),
         "cal.xml:27: <rotCorrection_> of laser 40 is not a number: '2.5 deg'"},
        {replace("<vertCorrection_>-20.0</vertCorrection_>", ""), "cal.xml:24: <px> has no <vertCorrection_> element"},
        {replace("<count>2</count>", "<count>3</count>"), "cal.xml:7: <count> '3' but 2 <item> elements"},
        {replace("\t\t<item>\n\t\t\t<px>", "\t\t<item>\n\t\t\t<pz>"), "cal.xml:31: </px> closes <pz> opened at line 24"},
        {replace("</boost_serialization>\n", ""), "cal.xml:35: the file ends inside <boost_serialization> opened at line 3"},
        {replace("<!-- a right-hand laser -->", "<!-- a right-hand laser"), "cal.xml:25: unterminated comment"},
        {replace("version=\"4\"", "version=4"), "cal.xml:3: attribute value of <boost_serialization> is not quoted"},
        {replace("<distLSB_>0.2</distLSB_>", "<distLSB_>0.2 &deg;</distLSB_>"), "cal.xml:5: unknown entity in the text of <distLSB_>"},
    };
    for (const auto &c : cases) EXPECT_EQ(failure_of(c.text, true), c.message);
}

// Loads both forms through the one entry point. The rows checked are the last of the text table
// and the second laser of the XML, so each file has to be read past its first entry.
TEST(LidarCalibrationFile, EitherFormIsRecognised) {
    const ostrel::test::TempDir dir;
    const ostrel::CalibrationPtr defaults = ostrel::make_calibration();
    const LaserRows text = ostrel::load_calibration_file(dir.write("cal.txt", dump_of(*defaults)));
    EXPECT_EQ(text[63].elevation, velodyne_uncalibrated[63].elevation);
    const LaserRows xml = ostrel::load_calibration_file(dir.write("db.xml", std::string_view(kTwoLasers)));
    EXPECT_DOUBLE_EQ(xml[40].elevation, -20.0 * kDegree);
    // The path is only named and no file is written there; a file that can't be opened raises the
    // same Failure type as a malformed one.
    EXPECT_THROW(ostrel::load_calibration_file(dir.file("missing.xml")), ostrel::Failure);
}

}  // namespace
