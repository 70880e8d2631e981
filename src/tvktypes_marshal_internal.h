// The shared marshalling core of the message types.
//
// Every message type is a plain record whose members go onto the wire in
// declaration order, big-endian, with no padding, behind an 8-byte type
// fingerprint. A type module declares its member list and base constant in
// a message_traits specialisation and instantiates the exported function
// family with TVKTYPES_DEFINE_FAMILY; everything else lives here.
#ifndef OSTREL_TVKTYPES_MARSHAL_INTERNAL_H
#define OSTREL_TVKTYPES_MARSHAL_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tvktypes_family.h"

// The only allocator of variable arrays: null for a size of 0.
inline void *tvk_malloc(size_t size) { return size == 0 ? nullptr : std::malloc(size); }

namespace tvk {

// Unsigned integer carrying the wire bits of a basic kind.
template <class T>
using wire_bits_t = std::conditional_t<sizeof(T) == 1, uint8_t,
                    std::conditional_t<sizeof(T) == 2, uint16_t,
                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <class T>
concept basic_kind = std::is_same_v<T, uint8_t> || std::is_same_v<T, int16_t> ||
                     std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                     std::is_same_v<T, float> || std::is_same_v<T, double>;

// Byte size of `count` elements of width `width`, or -1 when the count is
// negative or the size does not fit a signed 32-bit byte count.
inline int64_t checked_bytes(int64_t count, int64_t width) {
    if (count < 0) return -1;
    const int64_t bytes = count * width;
    return bytes > INT32_MAX ? -1 : bytes;
}

// The wire bits in big-endian order, or back: a byte swap on a
// little-endian host, which the compiler turns into one instruction.
template <class U>
inline U big_endian(U bits) {
    if constexpr (sizeof(U) == 1 || std::endian::native == std::endian::big) {
        return bits;
    } else {
        U swapped = 0;
        for (size_t i = 0; i < sizeof(U); ++i)
            swapped = static_cast<U>((swapped << 8) | ((bits >> (8 * i)) & 0xFF));
        return swapped;
    }
}

template <basic_kind T>
inline void store(unsigned char *out, T value) {
    const auto bits = big_endian(std::bit_cast<wire_bits_t<T>>(value));
    std::memcpy(out, &bits, sizeof bits);
}

template <basic_kind T>
inline T load(const unsigned char *in) {
    wire_bits_t<T> bits;
    std::memcpy(&bits, in, sizeof bits);
    return std::bit_cast<T>(big_endian(bits));
}

template <basic_kind T>
inline int64_t encode_array(void *buffer, int64_t offset, int64_t available, const T *values,
                            int64_t count) {
    const int64_t bytes = checked_bytes(count, sizeof(T));
    if (bytes < 0 || available < bytes) return -1;
    if (bytes == 0) return 0;
    auto *out = static_cast<unsigned char *>(buffer) + offset;
    if constexpr (sizeof(T) == 1) {
        std::memcpy(out, values, static_cast<size_t>(bytes));
    } else {
        for (int64_t i = 0; i < count; ++i) store(out + i * int64_t{sizeof(T)}, values[i]);
    }
    return bytes;
}

template <basic_kind T>
inline int64_t decode_array(const void *buffer, int64_t offset, int64_t available, T *values,
                            int64_t count) {
    const int64_t bytes = checked_bytes(count, sizeof(T));
    if (bytes < 0 || available < bytes) return -1;
    if (bytes == 0) return 0;
    const auto *in = static_cast<const unsigned char *>(buffer) + offset;
    if constexpr (sizeof(T) == 1) {
        std::memcpy(values, in, static_cast<size_t>(bytes));
    } else {
        for (int64_t i = 0; i < count; ++i) values[i] = load<T>(in + i * int64_t{sizeof(T)});
    }
    return bytes;
}

}  // namespace tvk

// The named basic routines, one set per kind.
#define TVK_BASIC_ROUTINES(kind, T)                                                         \
    inline int __##kind##_encode_array(void *buf, int offset, int available, const T *p,    \
                                       int count) {                                         \
        return static_cast<int>(tvk::encode_array<T>(buf, offset, available, p, count));    \
    }                                                                                       \
    inline int __##kind##_decode_array(const void *buf, int offset, int available, T *p,    \
                                       int count) {                                         \
        return static_cast<int>(tvk::decode_array<T>(buf, offset, available, p, count));    \
    }                                                                                       \
    inline int __##kind##_encoded_array_size(const T *, int count) {                        \
        return static_cast<int>(tvk::checked_bytes(count, sizeof(T)));                      \
    }                                                                                       \
    inline int __##kind##_clone_array(const T *src, T *dst, int count) {                    \
        if (count > 0) std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(count));       \
        return 0;                                                                           \
    }
TVK_BASIC_ROUTINES(byte, uint8_t)
TVK_BASIC_ROUTINES(int16_t, int16_t)
TVK_BASIC_ROUTINES(int32_t, int32_t)
TVK_BASIC_ROUTINES(int64_t, int64_t)
TVK_BASIC_ROUTINES(float, float)
TVK_BASIC_ROUTINES(double, double)
#undef TVK_BASIC_ROUTINES

namespace tvk {

// Running position of an encode or decode: every step uses the bytes from
// offset + pos on, with available - pos of them usable.
template <class Buffer>
struct cursor {
    Buffer buffer;
    int64_t offset;
    int64_t available;
    int64_t pos = 0;

    // Encodes or decodes `count` values; false (and pos unchanged) on failure.
    template <class T>
    bool step(T *values, int64_t count) {
        int64_t n;
        if constexpr (std::is_const_v<std::remove_pointer_t<Buffer>>)
            n = decode_array(buffer, offset + pos, available - pos, values, count);
        else
            n = encode_array(buffer, offset + pos, available - pos, values, count);
        if (n < 0) return false;
        pos += n;
        return true;
    }
};
using encode_cursor = cursor<void *>;
using decode_cursor = cursor<const void *>;

template <class M>
struct member_pointer;
template <class R, class U>
struct member_pointer<U R::*> {
    using record = R;
    using type = U;
};

// One scalar, fixed array or two-dimensional fixed array member. A
// two-dimensional array goes row by row, so a failure stops after the
// rows that fitted.
template <auto Member>
struct field {
    using value_type = typename member_pointer<decltype(Member)>::type;

    template <class C, class U>
    static bool visit(C &c, U &value) {
        using V = std::remove_const_t<U>;
        if constexpr (basic_kind<V>) {
            return c.step(&value, 1);
        } else if constexpr (std::rank_v<V> == 1) {
            return c.step(value, std::extent_v<V>);
        } else {
            for (auto &row : value)
                if (!visit(c, row)) return false;
            return true;
        }
    }
    template <class R>
    static bool encode(encode_cursor &c, const R &r) { return visit(c, r.*Member); }
    template <class R>
    static bool decode(decode_cursor &c, R &r) { return visit(c, r.*Member); }
    template <class R>
    static int64_t size(const R &) { return sizeof(value_type); }
    template <class R>
    static void release(R &) {}
    template <class R>
    static bool clone(const R &, R &) { return true; }
    template <class R>
    static void clear(R &) {}
};

// A variable array: an owned block whose element count is an int32 member
// declared (and put on the wire) before it.
template <auto Array, auto Count>
struct var_array {
    using element = std::remove_pointer_t<typename member_pointer<decltype(Array)>::type>;

    template <class R>
    static bool encode(encode_cursor &c, const R &r) {
        const int32_t n = r.*Count;
        if (n > 0 && r.*Array == nullptr) return false;
        return c.step(static_cast<const element *>(r.*Array), n);
    }
    // The block is allocated before the space check, so a count larger than
    // what remains leaves an allocated block attached to the record. That
    // block is never filled, so it is cut to the bytes that remain: a damaged
    // count cannot make a short buffer cost gigabytes. A count that cannot
    // describe an array leaves the pointer null.
    template <class R>
    static bool decode(decode_cursor &c, R &r) {
        const int64_t bytes = checked_bytes(r.*Count, sizeof(element));
        r.*Array = nullptr;
        if (bytes < 0) return false;
        const int64_t remaining = c.available - c.pos;
        const int64_t block = bytes <= remaining ? bytes : std::max<int64_t>(remaining, 1);
        r.*Array = static_cast<element *>(tvk_malloc(static_cast<size_t>(block)));
        if (block > 0 && r.*Array == nullptr) return false;
        return c.step(r.*Array, r.*Count);
    }
    template <class R>
    static int64_t size(const R &r) { return checked_bytes(r.*Count, sizeof(element)); }
    template <class R>
    static void release(R &r) {
        if (r.*Array != nullptr) std::free(r.*Array);
    }
    // `dst` starts as a plain copy of `src` with this pointer cleared.
    template <class R>
    static bool clone(const R &src, R &dst) {
        const int64_t bytes = checked_bytes(src.*Count, sizeof(element));
        if (bytes < 0 || (bytes > 0 && src.*Array == nullptr)) return false;
        dst.*Array = static_cast<element *>(tvk_malloc(static_cast<size_t>(bytes)));
        if (bytes > 0 && dst.*Array == nullptr) return false;
        if (bytes > 0) std::memcpy(dst.*Array, src.*Array, static_cast<size_t>(bytes));
        return true;
    }
    template <class R>
    static void clear(R &r) { r.*Array = nullptr; }
};

template <class... Members>
struct member_list {};

// Specialised by each type module with `base` (the base constant) and
// `members` (a member_list in wire order).
template <class Record>
struct message_traits;

template <class Record, class F>
inline bool for_each_member(F &&f) {
    return [&]<class... M>(member_list<M...>) { return (f(M{}) && ...); }(
        typename message_traits<Record>::members{});
}

template <class Record>
int64_t encode_records(void *buffer, int64_t offset, int64_t available, const Record *records,
                       int count) {
    encode_cursor c{buffer, offset, available};
    for (int i = 0; i < count; ++i)
        if (!for_each_member<Record>([&](auto m) { return m.encode(c, records[i]); })) return -1;
    return c.pos;
}

template <class Record>
int64_t decode_records(const void *buffer, int64_t offset, int64_t available, Record *records,
                       int count) {
    decode_cursor c{buffer, offset, available};
    for (int i = 0; i < count; ++i)
        if (!for_each_member<Record>([&](auto m) { return m.decode(c, records[i]); })) return -1;
    return c.pos;
}

// Bytes without fingerprint, or -1 for a negative count or a total that
// does not fit a signed 32-bit byte count.
template <class Record>
int64_t encoded_records_size(const Record *records, int count) {
    if (count < 0) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const bool ok = for_each_member<Record>([&](auto m) {
            const int64_t n = m.size(records[i]);
            total += n;
            return n >= 0 && total <= INT32_MAX;
        });
        if (!ok) return -1;
    }
    return total;
}

template <class Record>
void release_records(Record *records, int count) {
    for (int i = 0; i < count; ++i)
        for_each_member<Record>([&](auto m) {
            m.release(records[i]);
            return true;
        });
}

template <class Record>
void clear_arrays(Record &record) {
    for_each_member<Record>([&](auto m) {
        m.clear(record);
        return true;
    });
}

// Deep copy; on failure every block obtained so far is released again, the
// destination pointers are cleared and -1 returned.
template <class Record>
int clone_records(const Record *src, Record *dst, int count) {
    for (int i = 0; i < count; ++i) {
        dst[i] = src[i];
        clear_arrays(dst[i]);
        if (!for_each_member<Record>([&](auto m) { return m.clone(src[i], dst[i]); })) {
            release_records(dst, i + 1);
            for (int j = 0; j <= i; ++j) clear_arrays(dst[j]);
            return -1;
        }
    }
    return 0;
}

inline int64_t hash_recursive(const tvk_hash_link *chain, int64_t (*own_get_hash)(void),
                              uint64_t base) {
    for (const tvk_hash_link *link = chain; link != nullptr; link = link->parent)
        if (link->get_hash == own_get_hash) return 0;
    return static_cast<int64_t>(std::rotl(base, 1));
}

// The cache is written once; every writer stores the same value, so a race
// between first callers is harmless once both fields are atomic.
inline int64_t cached_hash(std::atomic<int> &computed, std::atomic<int64_t> &value,
                           int64_t (*recursive)(const tvk_hash_link *)) {
    if (computed.load(std::memory_order_acquire) == 0) {
        value.store(recursive(nullptr), std::memory_order_relaxed);
        computed.store(1, std::memory_order_release);
    }
    return value.load(std::memory_order_relaxed);
}

template <class Record>
int encode_message(void *buffer, int offset, int available, const Record *record,
                   int64_t fingerprint) {
    encode_cursor c{buffer, offset, available};
    if (!c.step(&fingerprint, 1)) return -1;
    const int64_t n = encode_records(buffer, offset + c.pos, available - c.pos, record, 1);
    return n < 0 ? -1 : static_cast<int>(c.pos + n);
}

template <class Record>
int decode_message(const void *buffer, int offset, int available, Record *record,
                   int64_t fingerprint) {
    decode_cursor c{buffer, offset, available};
    int64_t found;
    if (!c.step(&found, 1)) return -1;
    if (found != fingerprint) return -1;
    const int64_t n = decode_records(buffer, offset + c.pos, available - c.pos, record, 1);
    return n < 0 ? -1 : static_cast<int>(c.pos + n);
}

template <class Record>
int encoded_message_size(const Record *record) {
    const int64_t n = encoded_records_size(record, 1);
    return n < 0 || n + 8 > INT32_MAX ? -1 : static_cast<int>(n + 8);
}

template <class Record>
Record *copy_record(const Record *record) {
    auto *copy = static_cast<Record *>(std::malloc(sizeof(Record)));
    if (copy == nullptr) return nullptr;
    if (clone_records(record, copy, 1) != 0) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

template <class Record>
void destroy_record(Record *record) {
    if (record == nullptr) return;
    release_records(record, 1);
    std::free(record);
}

}  // namespace tvk

// Instantiates the exported thirteen-function family of message type T
// (for example tvktypes_pose_t) over the core, with its fingerprint cache.
#define TVKTYPES_DEFINE_FAMILY(T)                                                               \
    static std::atomic<int> __##T##_hash_computed{0};                                          \
    static std::atomic<int64_t> __##T##_hash{0};                                               \
    extern "C" {                                                                                \
    int64_t __##T##_hash_recursive(const tvk_hash_link *chain) {                                \
        return tvk::hash_recursive(chain, &__##T##_get_hash, tvk::message_traits<T>::base);     \
    }                                                                                           \
    int64_t __##T##_get_hash(void) {                                                            \
        return tvk::cached_hash(__##T##_hash_computed, __##T##_hash, &__##T##_hash_recursive);  \
    }                                                                                           \
    int T##_encode(void *buf, int offset, int available, const T *p) {                          \
        return tvk::encode_message(buf, offset, available, p, __##T##_get_hash());              \
    }                                                                                           \
    int __##T##_encode_array(void *buf, int offset, int available, const T *p, int count) {     \
        return static_cast<int>(tvk::encode_records(buf, offset, available, p, count));         \
    }                                                                                           \
    int T##_encoded_size(const T *p) { return tvk::encoded_message_size(p); }                   \
    int __##T##_encoded_array_size(const T *p, int count) {                                     \
        return static_cast<int>(tvk::encoded_records_size(p, count));                           \
    }                                                                                           \
    int T##_decode(const void *buf, int offset, int available, T *p) {                          \
        return tvk::decode_message(buf, offset, available, p, __##T##_get_hash());              \
    }                                                                                           \
    int __##T##_decode_array(const void *buf, int offset, int available, T *p, int count) {     \
        return static_cast<int>(tvk::decode_records(buf, offset, available, p, count));         \
    }                                                                                           \
    int T##_decode_cleanup(T *p) {                                                              \
        tvk::release_records(p, 1);                                                             \
        return 0;                                                                               \
    }                                                                                           \
    int __##T##_decode_array_cleanup(T *p, int count) {                                         \
        tvk::release_records(p, count);                                                         \
        return 0;                                                                               \
    }                                                                                           \
    T *T##_copy(const T *p) { return tvk::copy_record(p); }                                     \
    int __##T##_clone_array(const T *src, T *dst, int count) {                                  \
        return tvk::clone_records(src, dst, count);                                             \
    }                                                                                           \
    void T##_destroy(T *p) { tvk::destroy_record(p); }                                          \
    }

#endif
