#pragma once

#define XXH_STATIC_LINKING_ONLY // the state lives inside the hasher, no allocation
#include <xxhash.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// xxHash64 digests, one-shot or streamed; both give the same digest for the same bytes.
// Keys are fed field by field (UpdateInteger writes a fixed little-endian serialisation), never
// as the memory of a struct, whose padding bytes are undefined.
class TFastHash64 {
public:
    static uint64_t Hash(const void* buffer, size_t length, uint64_t seed = 0) {
        return XXH64(buffer, length, seed);
    }

    explicit TFastHash64(uint64_t seed = 0) : fSeed(seed) { Reset(); }

    void Update(const void* buffer, size_t length) { XXH64_update(&fState, buffer, length); }
    // Feeds the value as sizeof(T) bytes, least significant first, on every platform.
    template <std::integral T>
    requires(!std::same_as<T, bool>) void UpdateInteger(T value) {
        uint8_t bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i));
        Update(bytes, sizeof(T));
    }
    // The digest of every byte fed since the last reset; feeding may go on afterwards.
    uint64_t Digest() const { return XXH64_digest(&fState); }
    void Reset() { XXH64_reset(&fState, fSeed); }

private:
    uint64_t fSeed;
    XXH64_state_t fState;
};
