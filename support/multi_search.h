// Finding which of a fixed set of texts occur in a text, in one pass over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Which texts of a MultiSearch were found: one bit per text id.
class FoundSet {
public:
    // Clears the set and sizes it for ids 0 .. size - 1.
    void reset(size_t size);
    // Sets the bit of `id`; returns true if it was clear before.
    bool insert(size_t id) {
        uint64_t bit = uint64_t(1) << (id % 64);
        uint64_t& word = words_[id / 64];
        if (word & bit) return false;
        word |= bit;
        ++count_;
        return true;
    }
    bool contains(size_t id) const { return (words_[id / 64] >> (id % 64)) & 1; }
    // The number of ids in the set.
    size_t count() const { return count_; }

private:
    std::vector<uint64_t> words_;
    size_t count_ = 0;
};

// A set of search texts that are looked for together, ASCII letters "a" to
// "z" compared without regard to case and every other byte (8-bit bytes and
// NUL included) compared exactly. Whether a text occurs is thus a necessary
// condition for a case-sensitive occurrence too.
//
// Usage: `add` every text, `compile` once, then `search` any number of texts.
// A few texts are found with a vectorised two-byte filter and a check of each
// candidate. More texts, none shorter than GRAM_MIN_LENGTH, are found with a
// filter of four-byte pieces sampled every few bytes (see compile_grams);
// more texts with a shorter one among them, with an Aho-Corasick automaton
// over byte classes, one table step per byte. Either way the result is the
// same.
class MultiSearch {
public:
    // Adds `text` unless a text equal to it without regard to case is there
    // already. Returns the id of the text: ids count from 0 in order of first
    // addition. An empty text is never added; its id is NO_TEXT.
    size_t add(std::string_view text);
    // Builds the search structures. `add` must not be called afterwards.
    // The filter takes 32 bytes a step where the processor can, unless
    // `allow_wide` is false (16 bytes a step then, or one without vectors).
    void compile(bool allow_wide = true);
    // The number of distinct texts added.
    size_t size() const { return texts_.size(); }

    // Resets `found` to this set's size and inserts the id of every text that
    // occurs in the `length` bytes at `text`. Stops early once all are found.
    // Needs `compile` first.
    void search(const char* text, size_t length, FoundSet& found) const;

    // As `search` on each of `count` (at most MAX_FIELDS) fields, the result
    // for fields[f] going to *found[f]; short fields are searched together
    // in one pass.
    static constexpr size_t MAX_FIELDS = 4;
    void search_fields(const std::string_view* fields, FoundSet* const* found, size_t count) const;

    static constexpr size_t NO_TEXT = SIZE_MAX;
    // Up to this many texts are searched with the two-byte filter.
    static constexpr size_t FILTER_MAX = 4;
    // More texts are searched with the sampled four-byte pieces when none is
    // shorter than this (and their pieces are at most GRAM_MAX_ENTRIES).
    static constexpr size_t GRAM_MIN_LENGTH = 5;
    static constexpr size_t GRAM_MAX_ENTRIES = 65536;
    // An automaton whose table could exceed this many entries (64 MiB) is
    // not built: such a set (hundreds of long texts of all kinds of bytes)
    // is searched one text after the other instead.
    static constexpr size_t MAX_TABLE = size_t(16) * 1024 * 1024;

private:
    struct Probe {  // one text of the filter: two bytes to test, then the whole text
        uint32_t first_at = 0, second_at = 0;
        uint8_t first = 0, second = 0;      // the bytes, lower-cased when letters
        uint8_t first_or = 0, second_or = 0;  // 0x20 for a letter, else 0
    };
    void compile_filter();
    // False, having built nothing, when the texts do not suit the pieces.
    bool compile_grams();
    void compile_automaton();
    void search_filter(const uint8_t* text, size_t length, FoundSet& found) const;
    // Where the filter's finds go: the searched bytes are `count` parts back
    // to back, part f ending at end[f]; a text found starting in part f
    // counts for found[f] only when it ends inside part f too.
    struct Targets {
        size_t count;
        size_t end[MAX_FIELDS];
        FoundSet* found[MAX_FIELDS];
    };
    // Checks the candidate start `at` of text p; true when p needs no
    // further search (found, and one part only: its bit in `active` cleared).
    bool candidate(const uint8_t* text, size_t at, size_t p, const Targets& targets, unsigned& active) const;
    // The vectorised part of search_filter; returns the first start position
    // it did not examine. `active` holds a bit for each text not found yet.
    size_t filter_blocks(const uint8_t* text, size_t length, const Targets& targets, unsigned& active) const;
    size_t filter_blocks_wide(const uint8_t* text, size_t length, const Targets& targets, unsigned& active) const;
    // The filter's search of `count` short fields (see search_fields) in one
    // zero-padded copy of them, with the vector steps alone; false, having
    // done nothing, when they do not fit in SHORT_PAD bytes with one step and
    // the longest text behind them.
    bool search_padded(const std::string_view* fields, FoundSet* const* found, size_t count) const;
    static constexpr size_t SHORT_PAD = 384;
    bool wide_ = false;
    bool plain_ = false;  // too large for an automaton
    void search_automaton(const uint8_t* text, size_t length, FoundSet& found) const;
    void search_grams(const uint8_t* text, size_t length, FoundSet& found) const;
    // Checks the texts whose piece `gram` (hashed to `hash`) may lie at
    // `at`; true once all texts are found.
    bool gram_candidates(const uint8_t* text, size_t length, size_t at, uint32_t gram, uint32_t hash,
                         FoundSet& found) const;
    void search_plain(const uint8_t* text, size_t length, FoundSet& found) const;
    // Steps the automaton from `state` over text[from, to); true once all
    // texts are found.
    bool walk(const uint8_t* text, size_t from, size_t to, uint32_t state, FoundSet& found) const;
    // The walks over K parts of a long text, stepped in turn.
    template <size_t K>
    void walk_parts(const uint8_t* text, size_t length, FoundSet& found) const;
    // Inserts the texts that end in `state` (premultiplied); true once all are found.
    bool report(uint32_t state, FoundSet& found) const;
    bool equal_at(const uint8_t* at, size_t id) const;

    std::vector<std::string> texts_;  // folded to upper case
    std::unordered_map<std::string, size_t> ids_;  // the id of each folded text
    bool compiled_ = false;

    std::vector<Probe> probes_;
    size_t longest_ = 0;  // the longest text's length (every method)

    // The automaton: states are premultiplied by the class count, so one step
    // is delta_[state + class_of_[byte]]; states from `first_output_` on end
    // at least one text, listed in outputs_[output_start_[s] ..
    // output_start_[s + 1]) for the state numbered s (not premultiplied).
    uint8_t class_of_[256] = {};
    uint32_t classes_ = 1;
    std::vector<uint32_t> delta_;
    uint32_t first_output_ = 0;
    std::vector<uint32_t> output_start_;
    std::vector<uint32_t> outputs_;

    // The sampled pieces: the four-byte piece at every `gram_step_`-th byte
    // of the searched text, bit 0x20 of each of its bytes cleared, is hashed
    // to one of the 2^(32 - gram_shift_) bits of `gram_bits_`; a set bit
    // sends the piece to the entries of its hash (sorted by hash), one for
    // each text and offset in it at which a sample can fall.
    struct GramEntry {
        uint32_t hash, gram, id, offset;
    };
    bool grams_ = false;
    size_t gram_step_ = 0;
    uint32_t gram_shift_ = 0;
    std::vector<uint32_t> gram_bits_;
    std::vector<GramEntry> gram_entries_;
    // The entries of hashes h with the same h >> gram_bucket_shift_ = b are
    // gram_entries_[gram_buckets_[b] .. gram_buckets_[b + 1]).
    static constexpr uint32_t GRAM_BUCKET_BITS = 10;
    uint32_t gram_bucket_shift_ = 0;
    std::vector<uint32_t> gram_buckets_;
    uint32_t gram_hash(uint32_t gram) const { return (gram * 0x9E3779B1u) >> gram_shift_; }
};
