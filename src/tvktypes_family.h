/* Declarations shared by the five message types.

   Every message type T (tvktypes_pose_t, tvktypes_gps_to_local_t,
   tvktypes_image_t, tvktypes_laser_t, tvktypes_velodyne_t) has the same
   thirteen functions, declared by TVKTYPES_DECLARE_FAMILY(T):

   int64_t __T_hash_recursive(const tvk_hash_link *chain)
       The type's fingerprint, or 0 when `chain` already holds this type.
   int64_t __T_get_hash(void)
       The fingerprint, computed on the first call and cached.
   int T_encode(void *buf, int offset, int available, const T *record)
       Writes the fingerprint and the record from buf[offset] on, using at
       most `available` bytes. Returns the bytes written, or -1 when they do
       not fit (a partial encoding may then stand in the buffer) or the
       record is invalid (a negative count, a null array with a count).
   int __T_encode_array(void *buf, int offset, int available,
                        const T *records, int count)
       The same for `count` records back to back, without fingerprint.
   int T_encoded_size(const T *record)
       The bytes T_encode writes, fingerprint included; -1 for an invalid
       record.
   int __T_encoded_array_size(const T *records, int count)
       The bytes of `count` records without fingerprint; -1 if invalid.
   int T_decode(const void *buf, int offset, int available, T *record)
       Reads one message into caller storage. Returns the bytes consumed,
       or -1 for too few bytes, another type's fingerprint (the record is
       then untouched), a negative count or memory running out. Variable
       arrays are allocated as they are reached and stay attached after a
       failure, so decode into a zeroed record and always call
       T_decode_cleanup.
   int __T_decode_array(const void *buf, int offset, int available,
                        T *records, int count)
       The same for `count` records without fingerprint.
   int T_decode_cleanup(T *record)
       Frees the variable arrays a decode attached (pointers are not
       cleared). Returns 0.
   int __T_decode_array_cleanup(T *records, int count)
       The same for `count` records. Returns 0.
   T *T_copy(const T *record)
       A deep copy owned by the caller (release with T_destroy), or null
       for an invalid record or when memory runs out.
   int __T_clone_array(const T *src, T *dst, int count)
       Deep-copies `count` records into caller storage. Returns 0, or -1
       (nothing left allocated) for an invalid record or lack of memory.
   void T_destroy(T *record)
       Frees the arrays of a record from T_copy and the record itself.

   Nothing in these families prints. */
#ifndef TVKTYPES_FAMILY_H
#define TVKTYPES_FAMILY_H

#include <stdint.h>

#include "ostrel_export.h"

OSTREL_BEGIN_C

/* Fingerprint chain link: the cached fingerprint function of one message
   type and the enclosing link, so that a fingerprint routine can notice
   that its type is already being computed further up the chain. */
typedef struct _tvk_hash_link tvk_hash_link;
struct _tvk_hash_link {
    const tvk_hash_link *parent; /* enclosing link, null at the top */
    int64_t (*get_hash)(void);   /* a message type's cached fingerprint */
};

OSTREL_END_C

#define TVKTYPES_DECLARE_FAMILY(T)                                                              \
    OSTREL_API int64_t __##T##_hash_recursive(const tvk_hash_link *chain);                     \
    OSTREL_API int64_t __##T##_get_hash(void);                                                 \
    OSTREL_API int T##_encode(void *buf, int offset, int available, const T *record);           \
    OSTREL_API int __##T##_encode_array(void *buf, int offset, int available, const T *records, \
                                        int count);                                             \
    OSTREL_API int T##_encoded_size(const T *record);                                           \
    OSTREL_API int __##T##_encoded_array_size(const T *records, int count);                     \
    OSTREL_API int T##_decode(const void *buf, int offset, int available, T *record);           \
    OSTREL_API int __##T##_decode_array(const void *buf, int offset, int available, T *records, \
                                        int count);                                             \
    OSTREL_API int T##_decode_cleanup(T *record);                                               \
    OSTREL_API int __##T##_decode_array_cleanup(T *records, int count);                         \
    OSTREL_API T *T##_copy(const T *record);                                                    \
    OSTREL_API int __##T##_clone_array(const T *src, T *dst, int count);                        \
    OSTREL_API void T##_destroy(T *record);

#endif
