#include "support/multi_search.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace {

uint8_t fold(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }
bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How rare a (folded) byte is in ordinary text, higher is rarer: the filter
// tests a text's two rarest bytes, so fewer places need a full comparison.
int rarity(uint8_t c) {
    static const char BY_FREQUENCY[] = "ETAOINSHRDLCUMWFGYPBVKJXQZ";
    if (c == ' ') return -1;
    if (const char* at = std::strchr(BY_FREQUENCY, c); at && c != 0) return int(at - BY_FREQUENCY);
    if (c >= 0x80 || c < 0x20) return 30;
    return 13;  // digits and punctuation
}

}  // namespace

void FoundSet::reset(size_t size) {
    words_.assign((size + 63) / 64, 0);
    count_ = 0;
}

size_t MultiSearch::add(std::string_view text) {
    if (text.empty()) return NO_TEXT;
    std::string folded(text);
    for (char& c : folded) c = char(fold(uint8_t(c)));
    auto [at, added] = ids_.try_emplace(folded, texts_.size());
    if (added) texts_.push_back(std::move(folded));
    return at->second;
}

void MultiSearch::compile(bool allow_wide) {
#ifdef __SSE2__
    wide_ = allow_wide && __builtin_cpu_supports("avx2");
#else
    (void)allow_wide;
#endif
    grams_ = plain_ = false;
    longest_ = 0;
    for (const std::string& t : texts_) longest_ = std::max(longest_, t.size());
    if (texts_.size() <= FILTER_MAX) {
        compile_filter();
    } else if (!compile_grams()) {
        compile_automaton();
    }
    compiled_ = true;
}

void MultiSearch::compile_filter() {
    probes_.clear();
    for (const std::string& text : texts_) {
        std::vector<uint32_t> order(text.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return rarity(uint8_t(text[a])) > rarity(uint8_t(text[b]));
        });
        Probe probe;
        probe.first_at = order[0];
        probe.second_at = order.size() > 1 ? order[1] : order[0];
        auto take = [&](uint32_t at, uint8_t& byte, uint8_t& or_mask) {
            uint8_t c = uint8_t(text[at]);
            or_mask = is_letter(c) ? 0x20 : 0;
            byte = uint8_t(c | or_mask);
        };
        take(probe.first_at, probe.first, probe.first_or);
        take(probe.second_at, probe.second, probe.second_or);
        probes_.push_back(probe);
    }
}

namespace {

constexpr size_t GRAM = 4;
// Clearing bit 0x20 of every byte maps a letter and its other case to one
// value, and other bytes only onto each other: two pieces equal without
// regard to case are equal after it, so a piece of the text that differs
// from every piece of the texts after it cannot start an occurrence.
constexpr uint32_t CASE_BITS = 0xDFDFDFDFu;
// Samples further apart would need an entry for every offset between.
constexpr size_t GRAM_STEP_MAX = 32;

uint32_t gram_at(const void* at) {
    uint32_t gram;
    std::memcpy(&gram, at, GRAM);
    return gram & CASE_BITS;
}

}  // namespace

bool MultiSearch::compile_grams() {
    size_t shortest = SIZE_MAX;
    for (const std::string& t : texts_) shortest = std::min(shortest, t.size());
    if (shortest < GRAM_MIN_LENGTH) return false;
    // An occurrence of a text holds a piece starting at each of its bytes
    // but the last GRAM - 1; when samples are `step` bytes apart, one of any
    // `step` starts in a row is sampled (at most `shortest - GRAM + 1`).
    const size_t step = std::min(shortest - GRAM + 1, GRAM_STEP_MAX);
    const size_t entries = texts_.size() * step;
    if (entries > GRAM_MAX_ENTRIES) return false;
    // About 512 bits per entry, so that a piece of ordinary text rarely
    // hits one by chance: from 2 KiB (a few texts) to 256 KiB (thousands).
    uint32_t log_bits = 14;
    while ((size_t(1) << log_bits) < entries * 512 && log_bits < 21) ++log_bits;
    gram_shift_ = 32 - log_bits;
    gram_step_ = step;
    gram_bits_.assign((size_t(1) << log_bits) / 32, 0);
    gram_entries_.clear();
    gram_entries_.reserve(entries);
    for (uint32_t id = 0; id < texts_.size(); ++id) {
        // Any `step` pieces in a row of the text serve: those whose most
        // common piece is rarest, so that ordinary words hit them seldom.
        const std::string& text = texts_[id];
        auto score = [&](size_t at) {
            int sum = 0;
            for (size_t i = 0; i < GRAM; ++i) sum += rarity(uint8_t(text[at + i]));
            return sum;
        };
        size_t first = 0;
        int best = INT_MIN;
        for (size_t from = 0; from + step - 1 + GRAM <= text.size(); ++from) {
            int worst = INT_MAX;
            for (size_t at = from; at < from + step; ++at) worst = std::min(worst, score(at));
            if (worst > best) {
                best = worst;
                first = from;
            }
        }
        for (uint32_t offset = uint32_t(first); offset < first + step; ++offset) {
            const uint32_t gram = gram_at(text.data() + offset);
            const uint32_t hash = gram_hash(gram);
            gram_bits_[hash / 32] |= uint32_t(1) << (hash % 32);
            gram_entries_.push_back({hash, gram, id, offset});
        }
    }
    std::sort(gram_entries_.begin(), gram_entries_.end(),
              [](const GramEntry& a, const GramEntry& b) { return a.hash < b.hash; });
    // Where each bucket of hashes (their top GRAM_BUCKET_BITS bits) starts.
    gram_bucket_shift_ = log_bits - GRAM_BUCKET_BITS;
    gram_buckets_.assign((size_t(1) << GRAM_BUCKET_BITS) + 1, 0);
    for (const GramEntry& e : gram_entries_) ++gram_buckets_[(e.hash >> gram_bucket_shift_) + 1];
    for (size_t b = 1; b < gram_buckets_.size(); ++b) gram_buckets_[b] += gram_buckets_[b - 1];
    grams_ = true;
    return true;
}

void MultiSearch::compile_automaton() {
    // Byte classes: every folded byte that occurs in a text has its own
    // class; all other bytes share class 0, which always leads to the root.
    std::memset(class_of_, 0, sizeof class_of_);
    uint8_t folded_class[256] = {};
    classes_ = 1;
    for (const std::string& text : texts_) {
        for (char c : text) {
            uint8_t& k = folded_class[uint8_t(c)];
            if (k == 0) k = uint8_t(classes_++);
        }
    }
    for (unsigned b = 0; b < 256; ++b) class_of_[b] = folded_class[fold(uint8_t(b))];

    size_t bytes = 0;
    for (const std::string& text : texts_) bytes += text.size();
    plain_ = (bytes + 1) * classes_ > MAX_TABLE;
    if (plain_) return;

    // The trie of the texts; -1 for a missing edge.
    std::vector<int32_t> child(classes_, -1);
    std::vector<std::vector<uint32_t>> ends(1);
    for (uint32_t id = 0; id < texts_.size(); ++id) {
        uint32_t node = 0;
        for (char c : texts_[id]) {
            size_t edge = size_t(node) * classes_ + class_of_[uint8_t(c)];
            if (child[edge] < 0) {
                child[edge] = int32_t(ends.size());
                ends.emplace_back();
                child.resize(ends.size() * classes_, -1);
            }
            node = uint32_t(child[edge]);
        }
        ends[node].push_back(id);
    }
    const size_t nodes = ends.size();

    // Breadth first: a node's failure link is shallower, so its transitions
    // and outputs are complete when the node's own are made.
    std::vector<uint32_t> next(nodes * classes_, 0);
    std::vector<uint32_t> failure(nodes, 0);
    std::vector<uint32_t> order;
    order.reserve(nodes);
    std::deque<uint32_t> queue{0};
    while (!queue.empty()) {
        uint32_t node = queue.front();
        queue.pop_front();
        order.push_back(node);
        for (uint32_t k = 0; k < classes_; ++k) {
            int32_t to = child[size_t(node) * classes_ + k];
            uint32_t via_failure = node == 0 ? 0 : next[size_t(failure[node]) * classes_ + k];
            if (to < 0) {
                next[size_t(node) * classes_ + k] = via_failure;
                continue;
            }
            failure[uint32_t(to)] = via_failure;
            const auto& inherited = ends[via_failure];
            ends[uint32_t(to)].insert(ends[uint32_t(to)].end(), inherited.begin(), inherited.end());
            next[size_t(node) * classes_ + k] = uint32_t(to);
            queue.push_back(uint32_t(to));
        }
    }

    // Renumber: states without output first (the root stays 0), so one
    // comparison per byte tells whether a text ended there.
    std::vector<uint32_t> number(nodes);
    uint32_t counter = 0;
    for (int with_output = 0; with_output < 2; ++with_output) {
        for (uint32_t node : order) {
            if (ends[node].empty() != (with_output == 0)) continue;
            number[node] = counter++;
            if (with_output == 0) first_output_ = counter * classes_;
        }
    }
    delta_.assign(nodes * classes_, 0);
    output_start_.assign(nodes + 1, 0);
    outputs_.clear();
    std::vector<uint32_t> by_number(nodes);
    for (uint32_t node = 0; node < nodes; ++node) by_number[number[node]] = node;
    for (uint32_t s = 0; s < nodes; ++s) {
        uint32_t node = by_number[s];
        for (uint32_t k = 0; k < classes_; ++k) {
            delta_[size_t(s) * classes_ + k] = number[next[size_t(node) * classes_ + k]] * classes_;
        }
        output_start_[s] = uint32_t(outputs_.size());
        outputs_.insert(outputs_.end(), ends[node].begin(), ends[node].end());
    }
    output_start_[nodes] = uint32_t(outputs_.size());
}

void MultiSearch::search(const char* text, size_t length, FoundSet& found) const {
    found.reset(texts_.size());
    if (texts_.empty() || !compiled_) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (texts_.size() <= FILTER_MAX) {
        search_filter(bytes, length, found);
    } else if (grams_) {
        search_grams(bytes, length, found);
    } else {
        if (plain_) {
            search_plain(bytes, length, found);
        } else {
            search_automaton(bytes, length, found);
        }
    }
}

bool MultiSearch::equal_at(const uint8_t* at, size_t id) const {
    const std::string& wanted = texts_[id];
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (fold(at[i]) != uint8_t(wanted[i])) return false;
    }
    return true;
}

bool MultiSearch::candidate(const uint8_t* text, size_t at, size_t p, const Targets& targets,
                            unsigned& active) const {
    size_t f = 0;
    while (f < targets.count && at >= targets.end[f]) ++f;
    if (f == targets.count || at + texts_[p].size() > targets.end[f] || !equal_at(text + at, p)) return false;
    targets.found[f]->insert(p);
    if (targets.count > 1) return false;  // it may occur in a later part too
    active &= ~(1u << p);
    return true;
}

#ifdef __SSE2__
size_t MultiSearch::filter_blocks(const uint8_t* text, size_t length, const Targets& targets,
                                  unsigned& active) const {
    // Sixteen start positions at a time: a start is a candidate when both of
    // its text's chosen bytes are there; only candidates are compared whole.
    // Every load stays inside the text: i + 15 + longest_ - 1 < length.
    const size_t count = probes_.size();
    __m128i first[FILTER_MAX], first_or[FILTER_MAX], second[FILTER_MAX], second_or[FILTER_MAX];
    for (size_t p = 0; p < count; ++p) {
        first[p] = _mm_set1_epi8(char(probes_[p].first));
        first_or[p] = _mm_set1_epi8(char(probes_[p].first_or));
        second[p] = _mm_set1_epi8(char(probes_[p].second));
        second_or[p] = _mm_set1_epi8(char(probes_[p].second_or));
    }
    size_t i = 0;
    for (; i + 16 + longest_ - 1 <= length && active; i += 16) {
        for (size_t p = 0; p < count; ++p) {
            if (!(active & (1u << p))) continue;
            const Probe& probe = probes_[p];
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + probe.first_at));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + probe.second_at));
            __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_or[p]), first[p]),
                                        _mm_cmpeq_epi8(_mm_or_si128(b, second_or[p]), second[p]));
            for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask; mask &= mask - 1) {
                if (candidate(text, i + unsigned(__builtin_ctz(mask)), p, targets, active)) break;
            }
        }
    }
    return i;
}

// As filter_blocks, thirty-two start positions at a time.
__attribute__((target("avx2"))) size_t MultiSearch::filter_blocks_wide(const uint8_t* text, size_t length,
                                                                          const Targets& targets,
                                                                          unsigned& active) const {
    const size_t count = probes_.size();
    __m256i first[FILTER_MAX], first_or[FILTER_MAX], second[FILTER_MAX], second_or[FILTER_MAX];
    for (size_t p = 0; p < count; ++p) {
        first[p] = _mm256_set1_epi8(char(probes_[p].first));
        first_or[p] = _mm256_set1_epi8(char(probes_[p].first_or));
        second[p] = _mm256_set1_epi8(char(probes_[p].second));
        second_or[p] = _mm256_set1_epi8(char(probes_[p].second_or));
    }
    size_t i = 0;
    for (; i + 32 + longest_ - 1 <= length && active; i += 32) {
        for (size_t p = 0; p < count; ++p) {
            if (!(active & (1u << p))) continue;
            const Probe& probe = probes_[p];
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + probe.first_at));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + probe.second_at));
            __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_or[p]), first[p]),
                                           _mm256_cmpeq_epi8(_mm256_or_si256(b, second_or[p]), second[p]));
            for (unsigned mask = unsigned(_mm256_movemask_epi8(hit)); mask; mask &= mask - 1) {
                if (candidate(text, i + unsigned(__builtin_ctz(mask)), p, targets, active)) break;
            }
        }
    }
    return i;
}
#endif

void MultiSearch::search_filter(const uint8_t* text, size_t length, FoundSet& found) const {
    unsigned active = (1u << probes_.size()) - 1;  // texts not found yet
    size_t i = 0;
#ifdef __SSE2__
    // A short text (a header field, say) would leave most of its positions to
    // the byte-by-byte loop below: the padded copy lets the vector steps
    // cover them all.
    const std::string_view whole_text(reinterpret_cast<const char*>(text), length);
    FoundSet* const whole_found = &found;
    if (length < (wide_ ? 32 : 16) + longest_ - 1 && search_padded(&whole_text, &whole_found, 1)) return;
    const Targets whole{1, {length}, {&found}};
    if (wide_ && length >= 32 + longest_ - 1) i = filter_blocks_wide(text, length, whole, active);
    const Targets rest{1, {length - i}, {&found}};
    if (length >= i + 16 + longest_ - 1) i += filter_blocks(text + i, length - i, rest, active);
#endif
    // What the sixteen-byte steps left (a short text: all of it): each text
    // on its own, its two chosen bytes first.
    for (size_t p = 0; p < probes_.size(); ++p) {
        if (!(active & (1u << p)) || texts_[p].size() > length) continue;
        const Probe& probe = probes_[p];
        for (size_t at = i; at + texts_[p].size() <= length; ++at) {
            if (uint8_t(text[at + probe.first_at] | probe.first_or) == probe.first &&
                uint8_t(text[at + probe.second_at] | probe.second_or) == probe.second && equal_at(text + at, p)) {
                found.insert(p);
                break;
            }
        }
    }
}

#ifdef __SSE2__
bool MultiSearch::search_padded(const std::string_view* fields, FoundSet* const* found, size_t count) const {
    const size_t step = wide_ ? 32 : 16;
    size_t total = 0;
    for (size_t f = 0; f < count; ++f) total += fields[f].size();
    if (count > MAX_FIELDS || total + step + longest_ > SHORT_PAD) return false;
    // The fields back to back, then zeros up to the end of the last step:
    // an occurrence counts for the field it starts in and must end there.
    alignas(32) uint8_t padded[SHORT_PAD];
    Targets targets{count, {}, {}};
    size_t at = 0;
    for (size_t f = 0; f < count; ++f) {
        if (!fields[f].empty()) std::memcpy(padded + at, fields[f].data(), fields[f].size());
        at += fields[f].size();
        targets.end[f] = at;
        targets.found[f] = found[f];
        found[f]->reset(texts_.size());
    }
    const size_t blocks_end = (total + step - 1) / step * step + longest_ - 1;
    std::memset(padded + total, 0, blocks_end - total);
    unsigned active = (1u << probes_.size()) - 1;
    if (wide_) {
        filter_blocks_wide(padded, blocks_end, targets, active);
    } else {
        filter_blocks(padded, blocks_end, targets, active);
    }
    return true;
}
#endif

void MultiSearch::search_fields(const std::string_view* fields, FoundSet* const* found, size_t count) const {
#ifdef __SSE2__
    if (compiled_ && !texts_.empty() && texts_.size() <= FILTER_MAX && search_padded(fields, found, count)) return;
#endif
    for (size_t f = 0; f < count; ++f) search(fields[f].data(), fields[f].size(), *found[f]);
}

void MultiSearch::search_plain(const uint8_t* text, size_t length, FoundSet& found) const {
    for (size_t id = 0; id < texts_.size(); ++id) {
        for (size_t at = 0; at + texts_[id].size() <= length; ++at) {
            if (equal_at(text + at, id)) {
                found.insert(id);
                break;
            }
        }
    }
}

void MultiSearch::search_grams(const uint8_t* text, size_t length, FoundSet& found) const {
    const uint32_t* bits = gram_bits_.data();
    const size_t step = gram_step_;
    for (size_t at = 0; at + GRAM <= length; at += step) {
        const uint32_t gram = gram_at(text + at);
        const uint32_t hash = gram_hash(gram);
        if (((bits[hash / 32] >> (hash % 32)) & 1) && gram_candidates(text, length, at, gram, hash, found)) return;
    }
}

bool MultiSearch::gram_candidates(const uint8_t* text, size_t length, size_t at, uint32_t gram, uint32_t hash,
                                  FoundSet& found) const {
    const uint32_t bucket = hash >> gram_bucket_shift_;
    const GramEntry* it = gram_entries_.data() + gram_buckets_[bucket];
    const GramEntry* const end = gram_entries_.data() + gram_buckets_[bucket + 1];
    for (; it != end && it->hash <= hash; ++it) {
        if (it->hash != hash || it->gram != gram || at < it->offset) continue;
        const size_t start = at - it->offset;
        if (start + texts_[it->id].size() > length || found.contains(it->id) || !equal_at(text + start, it->id))
            continue;
        found.insert(it->id);
        if (found.count() == texts_.size()) return true;
    }
    return false;
}

void MultiSearch::search_automaton(const uint8_t* text, size_t length, FoundSet& found) const {
    // Each step waits for the table load of the one before; walks over
    // parts of a long text, stepped in turn, overlap those waits. Each walk
    // but the last runs on into the next part for the longest text's length
    // less one byte, so every occurrence lies whole in one of the walks.
    if (length >= 512 && length / 4 > longest_) return walk_parts<4>(text, length, found);
    if (length >= 256 && length / 2 > longest_) return walk_parts<2>(text, length, found);
    walk(text, 0, length, 0, found);
}

template <size_t K>
void MultiSearch::walk_parts(const uint8_t* text, size_t length, FoundSet& found) const {
    size_t from[K], to[K];
    uint32_t state[K];
    size_t steps = length;
    for (size_t k = 0; k < K; ++k) {
        from[k] = k * length / K;
        to[k] = k + 1 < K ? std::min(length, (k + 1) * length / K + longest_ - 1) : length;
        state[k] = 0;
        steps = std::min(steps, to[k] - from[k]);
    }
    for (size_t i = 0; i < steps; ++i) {
        bool output = false;
        for (size_t k = 0; k < K; ++k) {
            state[k] = delta_[state[k] + class_of_[text[from[k] + i]]];
            output |= state[k] >= first_output_;
        }
        if (output) {
            for (size_t k = 0; k < K; ++k)
                if (state[k] >= first_output_ && report(state[k], found)) return;
        }
    }
    for (size_t k = 0; k < K; ++k)
        if (walk(text, from[k] + steps, to[k], state[k], found)) return;
}

bool MultiSearch::walk(const uint8_t* text, size_t from, size_t to, uint32_t state, FoundSet& found) const {
    for (size_t i = from; i < to; ++i) {
        state = delta_[state + class_of_[text[i]]];
        if (state >= first_output_ && report(state, found)) return true;
    }
    return false;
}

bool MultiSearch::report(uint32_t state, FoundSet& found) const {
    const uint32_t s = state / classes_;
    for (uint32_t k = output_start_[s]; k < output_start_[s + 1]; ++k) found.insert(outputs_[k]);
    return found.count() == texts_.size();
}
