// Hash maps and sets whose hashing is keyed per map by a seed from the operating system's
// random source: iteration order differs between runs and keys cannot be chosen to collide.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kv {

inline std::uint64_t random_seed() {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ std::uint64_t(rd());
}

// A keyed 64-bit mixer (the finaliser of splitmix64 applied to key ^ seed, twice with the
// seed folded in between), so bucket positions depend on the secret seed.
inline std::uint64_t mix64(std::uint64_t x, std::uint64_t seed) {
    x ^= seed;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    x += seed * 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 29)) * 0xbf58476d1ce4e5b9ull;
    return x ^ (x >> 32);
}

inline std::uint64_t key_bits(std::int32_t k) { return std::uint32_t(k); }
inline std::uint64_t key_bits(std::uint32_t k) { return k; }
inline std::uint64_t key_bits(std::uint64_t k) { return k; }
inline std::uint64_t key_bits(const std::pair<std::int32_t, std::int32_t>& k) {
    return (std::uint64_t(std::uint32_t(k.first)) << 32) | std::uint32_t(k.second);
}

// Hasher carrying its own seed; a default-constructed hasher draws a fresh one, so every
// map built with the default constructor has its own seed.
template <class K>
struct SeededHash {
    std::uint64_t seed = random_seed();
    std::size_t operator()(const K& k) const noexcept { return std::size_t(mix64(key_bits(k), seed)); }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, SeededHash<K>>;

template <class K>
using HashSet = std::unordered_set<K, SeededHash<K>>;

}  // namespace kv
