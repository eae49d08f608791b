// Counts of rejection patterns.
//
// The outcome of a trial under one graph is its rejection pattern: m bits,
// bit k set when hypothesis k is rejected. Under G graphs tested on the same
// trial it is the joint pattern of G * m bits, graph g taking bits g * m to
// g * m + m - 1. Every measure of a simulation (power, "any", "all", the
// number of rejections, success criteria, weighted sums, and their paired
// differences between graphs) is a function of the joint pattern, so the
// counts of the distinct joint patterns hold all a simulation needs. Counts
// are whole numbers: adding the tables of threads, chunks or workers in any
// order gives the same table.
//
// Up to `dense_bits` bits (12: 4096 counts, 32 KB) the table is an array
// indexed by the pattern; beyond, a hash table with open addressing and
// linear probing over keys of ceil(bits / 64) words, grown to keep it at
// most half full; a key of one word (up to 64 bits: 16 hypotheses of up to
// four graphs) is found by comparing one word, with no loop over words.
// Both list their entries in increasing order of the pattern read as a
// binary number (the bit of hypothesis 1 of graph 1 the least
// significant), whatever the order of insertion. The table holds one entry
// per distinct pattern, so its size is bounded by the patterns possible
// (2^bits), not by the number of trials counted: the engine keeps one table
// over all the chunks of a simulation (simulate_trials.cpp).

#ifndef VARNEL_PATTERN_TABLE_H
#define VARNEL_PATTERN_TABLE_H

#include "varnel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {
namespace patterns VARNEL_LIBRARY_LOCAL {

const int dense_bits = 12;

// Bit b of a pattern of 64-bit words set, or cleared.
inline void set_bit(std::uint64_t* key, std::size_t b) {
    key[b / 64] |= std::uint64_t(1) << (b % 64);
}
inline void clear_bit(std::uint64_t* key, std::size_t b) {
    key[b / 64] &= ~(std::uint64_t(1) << (b % 64));
}

class PatternTable {
public:
    explicit PatternTable(std::size_t bits)
        : bits_(bits), words_(bits == 0 ? 1 : (bits + 63) / 64), dense_(bits <= dense_bits),
          size_(0) {
        if (dense_) {
            counts_.assign(std::size_t(1) << bits, 0);
        } else {
            resize(1024);
        }
    }

    std::size_t words() const { return words_; }
    std::size_t bits() const { return bits_; }

    // Adds `count` trials of the pattern `key` (words() words).
    void add(const std::uint64_t* key, std::uint64_t count) {
        if (dense_) {
            std::uint64_t& c = counts_[key[0]];
            if (c == 0) ++size_;
            c += count;
            return;
        }
        if (2 * (size_ + 1) > capacity()) resize(2 * capacity());
        const std::size_t slot = words_ == 1 ? find_word(key[0]) : find(key);
        if (counts_[slot] == 0) {
            std::copy(key, key + words_, &keys_[slot * words_]);
            ++size_;
        }
        counts_[slot] += count;
    }

    // Adds every entry of `other` (a table of the same size of key).
    void add(const PatternTable& other) {
        std::vector<std::uint64_t> key(words_);
        for (std::size_t slot = 0; slot < other.counts_.size(); ++slot) {
            if (other.counts_[slot] == 0) continue;
            other.key_of(slot, key.data());
            add(key.data(), other.counts_[slot]);
        }
    }

    // The number of distinct patterns.
    std::size_t size() const { return size_; }

    // The slots of the entries, in increasing order of their patterns.
    std::vector<std::size_t> sorted_slots() const {
        std::vector<std::size_t> slots;
        slots.reserve(size_);
        for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
            if (counts_[slot] != 0) slots.push_back(slot);
        }
        if (!dense_) {
            std::sort(slots.begin(), slots.end(), [this](std::size_t a, std::size_t b) {
                const std::uint64_t* ka = &keys_[a * words_];
                const std::uint64_t* kb = &keys_[b * words_];
                for (std::size_t w = words_; w-- > 0;) {
                    if (ka[w] != kb[w]) return ka[w] < kb[w];
                }
                return false;
            });
        }
        return slots;
    }

    std::uint64_t count(std::size_t slot) const { return counts_[slot]; }

    // Bit b of the pattern in `slot`.
    bool bit(std::size_t slot, std::size_t b) const {
        const std::uint64_t word = dense_ ? slot : keys_[slot * words_ + b / 64];
        return (word >> (b % 64)) & 1u;
    }

private:
    std::size_t capacity() const { return counts_.size(); }

    void key_of(std::size_t slot, std::uint64_t* key) const {
        if (dense_) {
            key[0] = slot;
        } else {
            std::copy(&keys_[slot * words_], &keys_[slot * words_] + words_, key);
        }
    }

    static std::uint64_t mix(std::uint64_t h) {
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 29;
        return h;
    }

    // The slot holding the one-word key `key`, or the empty slot where it
    // belongs: the same slots as find() gives a key of one word.
    std::size_t find_word(std::uint64_t key) const {
        const std::size_t mask = capacity() - 1;
        for (std::size_t slot = mix(0x9e3779b97f4a7c15ULL ^ key) & mask;;
             slot = (slot + 1) & mask) {
            if (counts_[slot] == 0 || keys_[slot] == key) return slot;
        }
    }

    // The slot holding `key`, or the empty slot where it belongs.
    std::size_t find(const std::uint64_t* key) const {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (std::size_t w = 0; w < words_; ++w) h = mix(h ^ key[w]);
        const std::size_t mask = capacity() - 1;
        for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
            if (counts_[slot] == 0) return slot;
            if (std::equal(key, key + words_, &keys_[slot * words_])) return slot;
        }
    }

    void resize(std::size_t capacity) {
        std::vector<std::uint64_t> old_keys;
        std::vector<std::uint64_t> old_counts;
        old_keys.swap(keys_);
        old_counts.swap(counts_);
        keys_.assign(capacity * words_, 0);
        counts_.assign(capacity, 0);
        for (std::size_t slot = 0; slot < old_counts.size(); ++slot) {
            if (old_counts[slot] == 0) continue;
            const std::uint64_t* key = &old_keys[slot * words_];
            const std::size_t to = find(key);
            std::copy(key, key + words_, &keys_[to * words_]);
            counts_[to] = old_counts[slot];
        }
    }

    std::size_t bits_;
    std::size_t words_;
    bool dense_;
    std::size_t size_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> counts_;  // 0: an empty slot
};

}  // namespace patterns
}  // namespace varnel

#endif
