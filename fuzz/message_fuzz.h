// Bytes as one encoded message of type T.
//
// Properties: a successful decode re-encodes to exactly the bytes it
// consumed, its size agrees, and a copy encodes the same; cleanup after a
// failed decode frees whatever the decode attached (the leak checker
// watches).
#pragma once

#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace ostrel::fuzz {

template <class T, auto decode, auto encode, auto encoded_size, auto cleanup, auto copy,
          auto destroy>
int message_round_trip(const uint8_t *bytes, size_t size) {
    if (size > 1 << 24) return 0;
    const int available = static_cast<int>(size);
    // Decoding at an odd offset catches alignment assumptions; the copy
    // ends where the input ends, so reads past it are still caught.
    const int offset = 1;
    std::vector<uint8_t> shifted(size + 1);
    if (size > 0) std::memcpy(shifted.data() + 1, bytes, size);
    bytes = shifted.data();
    T record;
    std::memset(&record, 0, sizeof record);
    const int consumed = decode(bytes, offset, available, &record);
    if (consumed < 0) {
        cleanup(&record);
        return 0;
    }
    FUZZ_CHECK(consumed <= available);
    FUZZ_CHECK(encoded_size(&record) == consumed);
    std::vector<uint8_t> again(static_cast<size_t>(consumed) + 1);
    FUZZ_CHECK(encode(again.data(), 1, consumed, &record) == consumed);
    FUZZ_CHECK(std::memcmp(again.data() + 1, bytes + offset, static_cast<size_t>(consumed)) == 0);
    FUZZ_CHECK(encode(again.data(), 0, consumed - 1, &record) < 0);

    T *duplicate = copy(&record);
    FUZZ_CHECK(duplicate != nullptr);
    std::vector<uint8_t> from_copy(static_cast<size_t>(consumed));
    FUZZ_CHECK(encode(from_copy.data(), 0, consumed, duplicate) == consumed);
    FUZZ_CHECK(std::memcmp(from_copy.data(), bytes + offset, static_cast<size_t>(consumed)) == 0);
    destroy(duplicate);
    cleanup(&record);
    return 0;
}

}  // namespace ostrel::fuzz

// Defines the fuzz entry point for message type T.
#define OSTREL_MESSAGE_FUZZ_TARGET(T)                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {             \
        return ostrel::fuzz::message_round_trip<T, T##_decode, T##_encode, T##_encoded_size, \
                                                T##_decode_cleanup, T##_copy, T##_destroy>( \
            bytes, size);                                                                  \
    }
