/*
 * Replays a log once and writes the selected events and lidar sweeps to an MCAP file. export_mcap
 * reads events in file order and gives poses and the chosen lidar's packets to a LidarReplay,
 * which calls back into ExportSink. The sink turns events into protobuf messages, gathers placed
 * points into one buffer per revolution, and makes a schema or channel when it is first needed.
 * Sensor frames go first, since fixes and scans look up their frame names among them. At the end
 * the order matters: finish the replay, close the last sweep, finish the writer, commit the
 * output.
 */
#include "mcap_export.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "camera.h"
#include "decoded_message.h"
#include "failure.h"
#include "foxglove/CameraCalibration.pb.h"
#include "foxglove/FrameTransform.pb.h"
#include "foxglove/LaserScan.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/PoseInFrame.pb.h"
#include "foxglove/RawImage.pb.h"
#include "mcap_writer.h"
#include "ordered_pool.h"
#include "message_type.h"
#include "output_file.h"
#include "progress.h"
#include "rotations.h"
#include "sweep_source.h"
#include "text_escape.h"

namespace ostrel {
namespace {

namespace pb = google::protobuf;

constexpr const char *kLocalFrame = "local";
constexpr const char *kBodyFrame = "body";
constexpr const char *kTransformTopic = "/tf";
constexpr const char *kStaticTransformTopic = "/tf_static";
constexpr const char *kRawEncoding = "ostrel-raw";
// Room before a sweep's points for the message record's header and the
// point cloud's fields before its data, which are written once the sweep
// is complete.
constexpr size_t kSweepRoom = 512;

// The schema of a message type as MCAP carries protobuf schemas: its file
// and every file it imports, dependencies first.
std::string descriptor_set(const pb::Descriptor *descriptor) {
    pb::FileDescriptorSet set;
    // File names already added. A file is noted before its imports are visited, so one reached by
    // several paths goes in once: if A imports B and C, and both import D, the set comes out as D,
    // B, C, A.
    std::set<std::string> added;
    const std::function<void(const pb::FileDescriptor *)> add = [&](const pb::FileDescriptor *file) {
        if (!added.insert(file->name()).second) return;
        for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i));
        // add_file() runs only after the loop over the imports, which is what puts a file behind
        // everything it depends on.
        file->CopyTo(set.add_file());
    };
    add(descriptor->file());
    return set.SerializeAsString();
}

// Splits nanoseconds into whole seconds and the rest: 1,500,000,000 gives 1 second and 500,000,000
// nanos.
void set_time(pb::Timestamp &out, uint64_t ns) {
    out.set_seconds(static_cast<int64_t>(ns / 1'000'000'000));
    out.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
}

// Touching the position makes the field present with zero coordinates. The orientation needs w =
// 1, since a quaternion of four zeros is no rotation at all.
void set_identity(foxglove::Pose &pose) {
    pose.mutable_position();
    pose.mutable_orientation()->set_w(1);
}

// A row-major 4x4 transform as a translation and a rotation.
void set_transform(foxglove::FrameTransform &out, const double m[16]) {
    // Entry (row, column) is m[4 * row + column], so the last column, the translation, is at 3, 7
    // and 11, and the rotation is the first three entries of each of the first three rows.
    out.mutable_translation()->set_x(m[3]);
    out.mutable_translation()->set_y(m[7]);
    out.mutable_translation()->set_z(m[11]);
    const double r[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    double q[4];  // w, x, y, z
    rot_matrix_to_quat(r, q);
    out.mutable_rotation()->set_w(q[0]);
    out.mutable_rotation()->set_x(q[1]);
    out.mutable_rotation()->set_y(q[2]);
    out.mutable_rotation()->set_z(q[3]);
}

// The type that describes a packed point field to the viewer. It has to agree with the field's
// bytes in the packed records, because viewers read the cloud's data by it. Whatever is neither a
// 2-byte 'u' nor a 4-byte 'f' is declared as FLOAT64.
foxglove::PackedElementField::NumericType numeric_type(const PointField &field) {
    if (field.kind == 'u' && field.bytes == 2) return foxglove::PackedElementField::UINT16;
    if (field.kind == 'f' && field.bytes == 4) return foxglove::PackedElementField::FLOAT32;
    return foxglove::PackedElementField::FLOAT64;
}

// Protobuf's variable-length integer: seven bits a byte, lowest first, with the high bit set on
// each byte but the last. 300 becomes 0xAC 0x02, and 0 still takes one byte.
void append_varint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

struct Topic {
    // The channel id the MCAP writer gave it.
    uint16_t id = 0;
    // An index rather than a pointer, because the vector of topics moves its elements as it grows.
    size_t index = 0;  // among the result's topics
};

// Everything of the replay, in log order, into the MCAP writer: the
// passed events as their schemas' messages, the points as one cloud per
// revolution.
class ExportSink : public PointSink {
public:
    ExportSink(mcap::Writer &writer, LidarSession &session, McapExportOptions &options, McapExportResult &result)
        : writer_(writer), session_(session), channels_(options.channels), window_(session.replay_options.window),
          pose_choice_(session.options.pose_channel), result_(result) {
        // With 1,000,000 ticks a second this is 1000. The division is a whole one, so a unit finer
        // than a nanosecond would give 0.
        ns_per_tick_ = 1'000'000'000 / ticks_per_second(session.options.unit);
        find_cameras();
    }

    // Log ticks as MCAP's unsigned nanoseconds. A negative time would wrap round to one far in the
    // future, so it throws instead.
    uint64_t ns(int64_t ticks) const {
        if (ticks < 0) throw Failure("cannot write the time " + std::to_string(ticks) + ", before 1970, to MCAP");
        return static_cast<uint64_t>(ticks) * ns_per_tick_;
    }

    // The configuration's sensors, each placed in the body frame as the
    // replay places them.
    void write_sensor_frames(int64_t time) {
        // Has to run before the first event: frame_of() finds a channel's frame among the names
        // collected here. The names are a null-terminated array that is freed after the loop.
        char **names = config_get_subkeys(session_.config, "calibration");
        if (names == nullptr) return;
        for (char **name = names; *name != nullptr; ++name) {
            try {
                const SensorPlacement placement(session_.config, *name);
                double body_T_sensor[16];
                // With an identity pose the result depends on the sensor's mounting alone, which
                // is why one message per sensor is enough for the whole file.
                placement.transform(Frame::body, identity_pose(), body_T_sensor);
                foxglove::FrameTransform message;
                set_time(*message.mutable_timestamp(), ns(time));
                message.set_parent_frame_id(kBodyFrame);
                message.set_child_frame_id(*name);
                set_transform(message, body_T_sensor);
                write_message(kStaticTransformTopic, message, time);
                // Reached only after the frame has been written, so a name listed here has its
                // transform in the file.
                result_.sensor_frames.emplace_back(*name);
            } catch (const Failure &) {
                // Not a sensor entry (calibration.relative_to), or one that
                // cannot be placed: no frame for it.
            }
        }
        config_str_array_free(names);
    }

    void event(const tvk_eventlog_event_t &event) override {
        // Handles an event that the replay passes on. The pose choice sees it before any filter;
        // then come the window and channel filter, and last the split between raw copying and
        // decoding.
        const std::string_view channel = channel_of(event);
        const std::span<const uint8_t> payload = payload_of(event);
        const MessageType type = message_type_of(payload);
        // Every pose event comes by, so this choice is the replay's own.
        const bool placing_pose = pose_choice_.take(channel, type == MessageType::pose);
        if (!window_.contains(event.timestamp) || !channels_.matches(channel)) return;
        // Velodyne packets that come this way were not taken for placing by export_mcap, so they
        // are kept as raw payloads, like those of unknown types.
        if (type == MessageType::unknown || type == MessageType::velodyne) {
            write_raw(channel, payload, event.timestamp);
            return;
        }
        const DecodedMessage decoded(payload);
        if (!decoded.ok()) {
            ++result_.undecodable;
            return;
        }
        const int64_t time = event.timestamp;
        std::visit(
            [&](const auto &record) {
                using Record = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<Record, tvktypes_pose_t>) {
                    write_pose(channel, record, time, placing_pose);
                } else if constexpr (std::is_same_v<Record, tvktypes_gps_to_local_t>) {
                    write_fix(channel, record, time);
                } else if constexpr (std::is_same_v<Record, tvktypes_laser_t>) {
                    write_scan(channel, record, time);
                } else if constexpr (std::is_same_v<Record, tvktypes_image_t>) {
                    write_image(channel, record, time);
                }
            },
            decoded.record());
    }

    void sweep(uint64_t, double, int64_t time) override {
        // A new revolution is the sign that the one before is complete. Its points must be written
        // before the buffer and the time below are replaced.
        finish_sweep();
        sweep_time_ = time;
        sweep_ = take_sweep_buffer();
        // With room to spare, so that a sweep a little larger than those
        // before it still fits a recycled buffer.
        if (sweep_.capacity() < kSweepRoom + expected_bytes_) sweep_.reserve(kSweepRoom + expected_bytes_ * 5 / 4);
        // Sets the size whatever the buffer came with, so that the points always start at byte
        // kSweepRoom. finish_sweep() relies on that to tell an empty sweep from one with points.
        sweep_.resize(kSweepRoom);
    }
    // Nothing to do here: records() delivers the same points already packed, as wants_records()
    // asks.
    void points(std::span<const LidarPoint>) override {}
    bool wants_records() const override { return true; }
    void records(std::span<const LidarPoint>, std::span<const char> packed) override {
        // The packed bytes become the cloud's data as they are, so their layout must match the
        // stride and the fields that finish_sweep() declares.
        sweep_.insert(sweep_.end(), packed.begin(), packed.end());
    }

    // The last revolution, once the replay has finished.
    void finish_sweep() {
        // No sweep begun yet, one already written, or a revolution without points: in each case
        // there is no cloud to write, and a second call does no harm.
        if (sweep_.size() <= kSweepRoom) return;
        // Points can be here only after a lidar packet was taken, so a channel has been chosen by
        // now.
        const std::string channel = *session_.input.lidar.chosen();
        // Frame, pose, stride and fields are the same for each cloud, so they are serialized once
        // and reused.
        if (head_template_.empty()) {
            foxglove::PointCloud cloud;
            cloud.set_frame_id(kLocalFrame);
            set_identity(*cloud.mutable_pose());
            cloud.set_point_stride(kBinaryPointBytes);
            uint32_t offset = 0;
            for (const PointField &field : kPointFields) {
                foxglove::PackedElementField &f = *cloud.add_fields();
                f.set_name(field.name);
                // Fields follow one another without padding: each offset is the sum of the sizes
                // before it, so a 4-byte field at 0 puts the next one at 4.
                f.set_offset(offset);
                f.set_type(numeric_type(field));
                offset += static_cast<uint32_t>(field.bytes);
            }
            head_template_ = cloud.SerializeAsString();
        }
        // The fields before `data` (the last by number, so it may follow
        // them on the wire), then the data's tag and length.
        foxglove::PointCloud stamp;
        set_time(*stamp.mutable_timestamp(), ns(sweep_time_));
        // Serialized protobuf messages can be joined end to end and parse as one message with the
        // fields of both. This puts the sweep's own timestamp in front of the shared template
        // without building the cloud again.
        std::string head = stamp.SerializeAsString() + head_template_;
        const size_t body = sweep_.size() - kSweepRoom;
        // Field number 6 with wire type 2, length-delimited, which makes the tag byte 50. The
        // length follows as a varint, and then the points already lying in sweep_, so they are
        // never copied into a protobuf message.
        head.push_back(static_cast<char>((6 << 3) | 2));
        append_varint(head, body);
        // The largest sweep so far, which sweep() uses to size the next buffer. After one of
        // 1,000,000 bytes, a buffer with capacity below 1,000,512 is grown to 1,250,512.
        expected_bytes_ = std::max(expected_bytes_, body);
        const Topic &topic = topic_of(channel, foxglove::PointCloud::descriptor());
        // The head is written into the room before the points, so together with the message
        // record's header it must fit in kSweepRoom bytes. The buffer is handed over and no longer
        // belongs to the sink.
        writer_.write_alone(topic.id, ns(sweep_time_), ns(sweep_time_), head, std::move(sweep_), kSweepRoom);
        ++result_.topics[topic.index].messages;
        // Back to size 0, so that the check at the top sees that nothing is pending.
        sweep_ = {};
    }

private:
    struct Camera {
        std::string name;
        CameraSection section;
    };

    // Runs in the constructor and nowhere else. cameras_ must not change afterwards, since
    // camera_of_channel_ keeps pointers to its elements.
    void find_cameras() {
        char **names = config_get_subkeys(session_.config, "cameras");
        if (names == nullptr) return;
        for (char **name = names; *name != nullptr; ++name) {
            try {
                cameras_.push_back({*name, camera_section(session_.config, *name)});
            } catch (const Failure &e) {
                // A camera that cannot be read costs only its calibration: its images are still
                // written, under their channel's name as frame.
                std::fprintf(stderr, "ostrel export: camera %s has no calibration: %s\n", *name, e.what());
            }
        }
        config_str_array_free(names);
    }

    // The camera of an image channel: the one naming it, else the first
    // naming none for the first image channel.
    const Camera *camera_of(std::string_view channel) {
        const auto known = camera_of_channel_.find(std::string(channel));
        if (known != camera_of_channel_.end()) return known->second;
        const Camera *found = nullptr;
        for (const Camera &camera : cameras_)
            if (camera.section.channel == channel) found = &camera;
        // An empty map means that this is the first image channel asked about, the only one that
        // may get a camera without a channel of its own.
        if (found == nullptr && camera_of_channel_.empty())
            for (const Camera &camera : cameras_)
                if (camera.section.channel.empty() && found == nullptr) found = &camera;
        // Remembered even when no camera was found. That saves the search for each later image,
        // and it marks the first image channel as passed, so that a later channel does not get the
        // unnamed camera.
        camera_of_channel_.emplace(std::string(channel), found);
        return found;
    }

    // A frame for a sensor channel: the configuration's entry of its name
    // in lower case when it has one, else the channel's own name.
    std::string frame_of(std::string_view channel) const {
        std::string lower(channel);
        // std::tolower is undefined for negative values, which a plain char can hold for bytes
        // above 127, hence the cast to unsigned char.
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string &frame : result_.sensor_frames)
            if (frame == lower) return frame;
        return std::string(channel);
    }

    uint16_t schema_of(const pb::Descriptor *descriptor) {
        // Keyed by address: a generated message type has one descriptor for the life of the
        // program. Topics of the same type thus share one schema record.
        const auto known = schemas_.find(descriptor);
        if (known != schemas_.end()) return known->second;
        const std::string set = descriptor_set(descriptor);
        const uint16_t id = writer_.add_schema(descriptor->full_name(), "protobuf", set);
        schemas_.emplace(descriptor, id);
        return id;
    }

    const Topic &topic_of(std::string_view name, const pb::Descriptor *descriptor) {
        // Looked up by the exact channel name, not the escaped one. The descriptor counts only the
        // first time a name comes up; after that the topic keeps the schema it has.
        const auto known = topics_.find(std::string(name));
        if (known != topics_.end()) return known->second;
        // MCAP's strings are UTF-8: a channel name that is not becomes its
        // escaped form, and the channel's metadata keeps the exact bytes.
        const std::string topic_name = is_utf8(name) ? std::string(name) : escaped_text(name);
        std::map<std::string, std::string> metadata;
        if (topic_name != name) metadata["ostrel.channel_hex"] = hex_bytes(name);
        // Without a descriptor the channel gets schema 0, which in MCAP means that it has none,
        // and the raw encoding.
        Topic topic;
        if (descriptor != nullptr)
            topic.id = writer_.add_channel(topic_name, schema_of(descriptor), "protobuf", metadata);
        else
            topic.id = writer_.add_channel(topic_name, 0, kRawEncoding, metadata);
        topic.index = result_.topics.size();
        result_.topics.push_back({topic_name, descriptor ? descriptor->full_name() : "", 0});
        // The reference stays good as further topics are added, because an unordered_map does not
        // move its elements when it rehashes.
        return topics_.emplace(std::string(name), topic).first->second;
    }

    void write_message(std::string_view name, const pb::Message &message, int64_t time) {
        const Topic &topic = topic_of(name, message.GetDescriptor());
        // One string serves all messages, so its memory is reused. It is free again as soon as
        // write() has copied it into the open chunk.
        message.SerializeToString(&scratch_);
        writer_.write(topic.id, ns(time), ns(time), scratch_);
        ++result_.topics[topic.index].messages;
    }

    void write_raw(std::string_view channel, std::span<const uint8_t> payload, int64_t time) {
        const Topic &topic = topic_of(channel, nullptr);
        writer_.write(topic.id, ns(time), ns(time), {reinterpret_cast<const char *>(payload.data()), payload.size()});
        ++result_.topics[topic.index].messages;
    }

    void write_pose(std::string_view channel, const tvktypes_pose_t &pose, int64_t time, bool placing) {
        foxglove::PoseInFrame message;
        // The pose is written under its own channel whether or not it places the points. The
        // stored orientation starts with w.
        set_time(*message.mutable_timestamp(), ns(time));
        message.set_frame_id(kLocalFrame);
        foxglove::Pose &p = *message.mutable_pose();
        p.mutable_position()->set_x(pose.position[0]);
        p.mutable_position()->set_y(pose.position[1]);
        p.mutable_position()->set_z(pose.position[2]);
        p.mutable_orientation()->set_w(pose.orientation[0]);
        p.mutable_orientation()->set_x(pose.orientation[1]);
        p.mutable_orientation()->set_y(pose.orientation[2]);
        p.mutable_orientation()->set_z(pose.orientation[3]);
        write_message(channel, message, time);
        // Only the pose channel that the replay places with also moves the body frame; transforms
        // from several pose sources would contradict each other on one topic. Sensor frames hang
        // below body, so this transform links them to the local frame.
        if (!placing) return;
        foxglove::FrameTransform transform;
        set_time(*transform.mutable_timestamp(), ns(time));
        transform.set_parent_frame_id(kLocalFrame);
        transform.set_child_frame_id(kBodyFrame);
        *transform.mutable_translation() = p.position();
        *transform.mutable_rotation() = p.orientation();
        write_message(kTransformTopic, transform, time);
    }

    // The fix's latitude, longitude and altitude, and its covariance over
    // them as the log holds it, in the schema's order (east, north, up).
    void write_fix(std::string_view channel, const tvktypes_gps_to_local_t &gps, int64_t time) {
        foxglove::LocationFix message;
        set_time(*message.mutable_timestamp(), ns(time));
        message.set_frame_id(frame_of(channel));
        message.set_latitude(gps.gps_fix[0]);
        message.set_longitude(gps.gps_fix[1]);
        message.set_altitude(gps.gps_fix[2]);
        // Gives the log's index for each of the schema's axes. The first entry written, east by
        // east, is gps_covariance[1][1], and the second, east by north, is gps_covariance[1][0].
        const int from[3] = {1, 0, 2};  // east is longitude, north latitude
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) message.add_position_covariance(gps.gps_covariance[from[r]][from[c]]);
        message.set_position_covariance_type(foxglove::LocationFix::KNOWN);
        // What the schema has no field for.
        const auto meta = [&](const char *key, double value) {
            foxglove::KeyValuePair &pair = *message.add_metadata();
            pair.set_key(key);
            char text[32];
            // 17 significant digits are enough to read back exactly the same double, and the
            // longest such text, 24 characters, fits the buffer.
            std::snprintf(text, sizeof text, "%.17g", value);
            pair.set_value(text);
        };
        meta("heading", gps.gps_fix[3]);
        meta("local_x", gps.local_position[0]);
        meta("local_y", gps.local_position[1]);
        meta("local_z", gps.local_position[2]);
        write_message(channel, message, time);
    }

    void write_scan(std::string_view channel, const tvktypes_laser_t &laser, int64_t time) {
        foxglove::LaserScan message;
        set_time(*message.mutable_timestamp(), ns(time));
        message.set_frame_id(frame_of(channel));
        set_identity(*message.mutable_pose());
        message.set_start_angle(laser.first_angle);
        // The angle of the last range, not one step past it: a first angle of -1.5, a step of 0.5
        // and 7 ranges end at 1.5. The max keeps an empty scan from ending before it starts.
        message.set_end_angle(laser.first_angle +
                              laser.angle_step * static_cast<float>(std::max(0, laser.range_count - 1)));
        for (int i = 0; i < laser.range_count; ++i) message.add_ranges(laser.ranges[i]);
        for (int i = 0; i < laser.intensity_count; ++i) message.add_intensities(laser.intensities[i]);
        write_message(channel, message, time);
    }

    void write_image(std::string_view channel, const tvktypes_image_t &image, int64_t time) {
        const Camera *camera = camera_of(channel);
        foxglove::RawImage message;
        set_time(*message.mutable_timestamp(), ns(time));
        message.set_frame_id(camera ? camera->name : std::string(channel));
        // Sizes are signed in the log. A negative one becomes 0, as the cast alone would turn -1
        // into 4294967295.
        message.set_width(static_cast<uint32_t>(std::max<int16_t>(image.width, 0)));
        message.set_height(static_cast<uint32_t>(std::max<int16_t>(image.height, 0)));
        message.set_step(static_cast<uint32_t>(std::max<int16_t>(image.stride, 0)));
        try {
            // Throws for a format it has no layout for. The image is then written all the same,
            // with the format's letters as its encoding, and counted.
            const PixelLayout layout = pixel_layout(image, time);
            message.set_encoding(layout.bytes_per_pixel == 1 ? "mono8" : layout.bgr ? "bgr8" : "rgb8");
        } catch (const Failure &) {
            message.set_encoding(fourcc_text(image.pixel_format));
            ++result_.unnamed_pixel_formats;
        }
        message.set_data(image.data, static_cast<size_t>(std::max(image.data_size, 0)));
        write_message(channel, message, time);
        // Repeated with each image at the image's own time, so a viewer that starts anywhere in
        // the file finds a calibration matching the picture.
        if (camera != nullptr) write_calibration(std::string(channel) + "/calibration", *camera, time);
    }

    void write_calibration(const std::string &topic, const Camera &camera, int64_t time) {
        const CameraSection &s = camera.section;
        foxglove::CameraCalibration message;
        set_time(*message.mutable_timestamp(), ns(time));
        message.set_frame_id(camera.name);
        message.set_width(static_cast<uint32_t>(s.width));
        message.set_height(static_cast<uint32_t>(s.height));
        // The lens model is one radial parameter about a centre of its own,
        // which none of the schema's named models is; without distortion
        // it is plain pinhole.
        if (s.distortion_param == 0) {
            message.set_distortion_model("plumb_bob");
            for (int i = 0; i < 5; ++i) message.add_d(0);
        } else {
            message.set_distortion_model("ostrel_spherical");
            message.add_d(s.distortion_param);
            message.add_d(s.distortion_centre[0]);
            message.add_d(s.distortion_centre[1]);
        }
        // The camera matrix, row by row: focal lengths on the diagonal, the skew beside the first,
        // and the principal point in the last column.
        const double k[9] = {s.focal[0], s.skew, s.principal[0], 0, s.focal[1], s.principal[1], 0, 0, 1};
        for (double v : k) message.add_k(v);
        // The identity matrix: in a row-major 3x3, the diagonal is at 0, 4 and 8, the multiples of
        // 4.
        for (int i = 0; i < 9; ++i) message.add_r(i % 4 == 0 ? 1 : 0);
        // The projection is the same matrix with a fourth column of zeros, since the camera has no
        // offset from its own frame.
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) message.add_p(k[3 * r + c]);
            message.add_p(0);
        }
        write_message(topic, message, time);
    }

    mcap::Writer &writer_;
    LidarSession &session_;
    ChannelFilter channels_;
    TimeWindow window_;
    ChannelChoice pose_choice_;
    McapExportResult &result_;
    uint64_t ns_per_tick_ = 1000;
    std::vector<Camera> cameras_;
    std::unordered_map<std::string, const Camera *> camera_of_channel_;
    std::unordered_map<const pb::Descriptor *, uint16_t> schemas_;
    std::unordered_map<std::string, Topic> topics_;
    std::string scratch_;
    std::string head_template_;
    // Either empty, or kSweepRoom bytes of room followed by the packed points of the revolution
    // under way.
    std::vector<char> sweep_;
    int64_t sweep_time_ = 0;
    size_t expected_bytes_ = 0;
};

}  // namespace

McapExportResult export_mcap(LidarSession &session, McapExportOptions &options, const char *label) {
    McapExportResult result;
    // Declared before the writer and the sink, which keep references to what is above them and so
    // must be destroyed first.
    OutputFile out(options.output);
    mcap::WriterOptions writer_options;
    writer_options.zstd_level = options.zstd_level;
    // Compressing costs about what placing does. With a number of threads
    // asked for, as many compress as place; with every core, they share
    // the cores, since more threads than cores only take turns.
    writer_options.threads = session.replay_options.threads;
    if (session.options.jobs == 0) {
        const unsigned cores = available_threads();
        // 8 cores give 4 threads to placing and 4 to compressing. 3 cores give 2 and 1, and a
        // single core still gives 2 and 1, because of the two lower limits. This has to be settled
        // before the replay is made from these options.
        session.replay_options.threads = std::max(2u, cores / 2);
        writer_options.threads = std::max(1u, cores - std::min(cores, session.replay_options.threads));
    }
    mcap::Writer writer(out, writer_options);
    ExportSink sink(writer, session, options, result);

    const ReplayOptions &replay_options = session.replay_options;
    const TimeWindow &window = replay_options.window;
    // Stamped with the start of what is exported: the log's first time, or the window's start if
    // that is later.
    sink.write_sensor_frames(std::max(session.bounds.first_time, window.start.value_or(session.bounds.first_time)));
    {
        LidarReplay replay(*session.placement, *session.calibration, replay_options, sink);
        const int64_t second = ticks_per_second(replay_options.unit);
        if (window.start)
            seek_before(session.log, *window.start - second, second, session.bounds);
        else
            session.log.seek(0);
        IntactEvents events(session.log);
        std::optional<Progress> progress;
        if (label != nullptr) progress.emplace(label, session.log.size());
        ReplayInput &input = session.input;
        while (EventPtr event = events.next()) {
            // File order may stray from time order by up to a second.
            if (window.end && event->timestamp - *window.end > second) break;
            if (progress) progress->update(events.position());
            const std::span<const uint8_t> payload = payload_of(*event);
            const MessageType type = message_type_of(payload);
            const std::string_view channel = channel_of(*event);
            // Poses are taken before the channel filter is asked, so leaving a pose channel out of
            // the export does not stop it from placing points. For the lidar the filter comes
            // first, and a channel left out is never offered to the choice.
            if (input.pose.take(channel, type == MessageType::pose)) {
                tvktypes_pose_t pose;
                if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &pose) > 0)
                    replay.add_pose(pose);
                // Handed over last, since payload and channel are views into the event. The pose
                // thus serves twice, for placing and as a message of its own.
                replay.pass(std::move(event));
            } else if (options.channels.matches(channel) && input.lidar.take(channel, type == MessageType::velodyne)) {
                const DecodedMessage packet(payload);
                if (packet.ok()) {
                    const auto &record = std::get<tvktypes_velodyne_t>(packet.record());
                    replay.add_packet(record.timestamp, record.data, record.data_length);
                }
            } else {
                replay.pass(std::move(event));
            }
        }
        replay.finish();
        // No further sweep() call comes to close the last revolution. The replay must be finished
        // first, as it may still deliver points.
        sink.finish_sweep();
        result.counts = replay.counts();
    }
    // Writes the open chunk and the summary, so it comes before the commit. A Failure on the way
    // here leaves the output uncommitted.
    writer.finish();
    out.commit();
    // The counts are read after finish(), which has waited for the last chunks.
    result.messages = writer.message_count();
    result.chunks = writer.chunk_count();
    return result;
}

}  // namespace ostrel
