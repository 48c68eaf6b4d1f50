// Dialogue response chains. The responses of a topic are INFO records that
// name their predecessor and successor by INAM text in PNAM and NNAM. While
// plugins are merged, their responses are wired into the accumulated chains;
// before writing, each topic's records are put into chain order.
//
// Every walk here is bounded: walks along the chain links by the topic's
// record count (the "budget"), walks along the group list by the number of
// records of the ESM, so that cyclic or broken data cannot hang the program.
#include "info.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "settings.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "info";
/// Both settled marker bits of an INAM's auxWord.
constexpr uint32_t kSettledBits = 0x3000000u;

/// The text of a subrecord; "" when it is missing.
const char* text_of(const SubRecord* s) { return s && s->data ? s->text() : ""; }

/// The chain subrecords' tags, made once: the walks below look them up at
/// every step.
constexpr Tag kINAM("INAM");
constexpr Tag kPNAM("PNAM");
constexpr Tag kNNAM("NNAM");

/// The record's first subrecord with the tag, or nullptr (find_subrecord
/// without its text tag, for the walks' inner loops).
inline SubRecord* first_sub(Record* r, Tag tag) {
    if (!r) return nullptr;
    for (SubRecord& s : r->subRecords)
        if (s.type == tag) return &s;
    return nullptr;
}

/// The text of the record's first subrecord with the tag; "" when missing.
const char* sub_text(Record* r, Tag tag) { return r ? text_of(first_sub(r, tag)) : ""; }

/// A link is empty when it holds at most the terminating zero (or is missing).
bool link_empty(const SubRecord* s) { return !s || s->size <= 1; }

bool same_text(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

/// The walk budget of a chain walk: the record count of the record's topic.
int group_budget(const Record* r) { return r && r->groupHead ? r->groupHead->groupCount : 0; }

/// An upper bound on the length of any list of records that r stands in.
size_t list_limit(const Record* r) {
    size_t n = 2;
    if (r && r->esm && r->esm->recordCount > 0) n += static_cast<size_t>(r->esm->recordCount);
    if (r && r->groupHead && r->groupHead->groupCount > 0) n += static_cast<size_t>(r->groupHead->groupCount);
    return n;
}

/// True when the record carries all three chain subrecords.
bool has_links(Record* r) {
    return r && first_sub(r, kINAM) && first_sub(r, kPNAM) && first_sub(r, kNNAM);
}

/// The "_%08x" topic suffix of an INFO's ID. The ID is "INFO_", the INAM
/// text and the suffix; taking what follows the INAM keeps response IDs
/// that contain an underscore themselves intact. When the ID no longer
/// starts with the INAM text, the suffix is taken from the first underscore
/// at or after position 5.
const char* info_suffix(Record* rec) {
    const char* id = rec->id;
    size_t len = strnlen(id, sizeof rec->id - 1);
    if (len <= 5) return "";
    if (SubRecord* inam = first_sub(rec, kINAM)) {
        const char* t = text_of(inam);
        size_t n = strnlen(t, 73);
        if (len >= 5 + n && std::memcmp(id + 5, t, n) == 0 && (id[5 + n] == 0 || id[5 + n] == '_'))
            return id + 5 + n;
    }
    const char* u = std::strchr(id + 5, '_');
    return u ? u : "";
}

/// One step of a budget walk after the budget was decreased. Returns true
/// when the walk must stop: twice the budget is spent. `limit` is the
/// usual bound (the group count of the record just reached); `floor` the
/// walk's own bound, so that a walk crossing into another group or one with
/// a zero budget still ends.
bool budget_exhausted(int budget, int limit, int floor) {
    return budget == -limit || budget <= -std::max(floor, 1);
}

ChainMemoMode g_chainMemoMode = ChainMemoMode::Automatic;

/// Topics with fewer records are walked step by step: their walks are
/// short, and keeping the shortcuts would cost more than it saves.
constexpr int kChainMemoMinimum = 64;

/// The most responses a shortcut stretch of a small topic holds; a topic of
/// n responses allows n / 32, so that a walk through the whole chain passes
/// about 32 stretches at most, and a change inside one makes the next walk
/// go through no more than a thirty-second of the topic step by step again.
constexpr size_t kSegmentSize = 32;

/// The most responses one stretch of the topic may hold.
size_t segment_limit(const Record* dial) {
    const size_t count = dial && dial->groupCount > 0 ? static_cast<size_t>(dial->groupCount) : 0;
    return std::max(kSegmentSize, count / 32);
}

/// A stretch of a chain, in chain order, in which every step between two
/// neighbours, forward along NNAM and backward along PNAM, is taken from
/// the caches: such a step changes nothing and always leads to the same
/// place while neither of the two records changes. A stretch is dropped by
/// emptying it.
struct Segment {
    std::vector<Record*> members;
    /// Per member: the hashes of its PNAM and NNAM texts (0 when missing),
    /// so that a walk looking for a name passes members without reading
    /// them. The last member's are not used: a forward move ends there in
    /// any case.
    std::vector<std::pair<size_t, size_t>> hashes;
    /// A bit per hash filed: a name whose bit is clear is named by no
    /// member, and a forward move passes the stretch without reading them.
    std::vector<uint64_t> filter;

    void file(size_t hash) {
        const size_t bit = (hash ^ (hash >> 29)) % (filter.size() * 64);
        filter[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    bool may_hold(size_t hash) const {
        const size_t bit = (hash ^ (hash >> 29)) % (filter.size() * 64);
        return (filter[bit / 64] >> (bit % 64)) & 1;
    }
};

/// Where a record stands: its stretch and index there. The table is keyed
/// by the record's address; entries of an earlier generation are free.
struct Place {
    const Record* record = nullptr;
    uint32_t generation = 0;
    int segment = -1;
    int index = 0;
};

/// Shortcuts through the stretches of a topic's chains that the walks have
/// already gone through, for the attachment of the responses of one
/// incoming topic, one after the other.
///
/// The steps a walk takes one by one are collected; when the walk ends,
/// its runs of steps that come from the caches in both directions become
/// stretches, or lengthen the stretch they continue. A later walk reaching
/// a stretch passes it in one move where no budget runs out on the way:
/// backward to its first response (the head walk), or forward to the first
/// response that names the incoming one or else the stretch's last (the
/// walk that looks for a response naming the incoming one).
///
/// Every change to a record that could make a step of a stretch go
/// elsewhere (a link text written here, a cache entry replaced) drops that
/// stretch, so that the next walk goes through it step by step and takes it
/// anew; the previous link and cache of a stretch's first response and the
/// next ones of its last take part in no step of it. The repair of a
/// group's links, a reorder or a chain check drops all, and so does the end
/// of the incoming topic, or an attachment that does not continue it.
/// Between two attachments of one incoming topic the merge only appends
/// responses and merges values, which leave the chain subrecords of
/// existing responses alone (their part state keeps every merge off them),
/// so the stretches stay true.
struct ChainMemo {
    bool active = false;  // inside an attachment that may use the stretches
    // The attachment sequence the stretches belong to.
    const Record* dial = nullptr;
    const ESM* accEsm = nullptr;
    const ESM* srcEsm = nullptr;
    const Record* lastSrc = nullptr;
    int mark = 0;
    int groupCount = 0;

    std::vector<Segment> segments;
    std::vector<Place> places;  // open addressing, a power of two in size
    uint32_t generation = 1;
    size_t used = 0;

    /// The slot of r in the table: its entry or the free one it would take.
    Place& slot(const Record* r) {
        const size_t mask = places.size() - 1;
        size_t i = (reinterpret_cast<uintptr_t>(r) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask;
        while (places[i].generation == generation && places[i].record != r) i = (i + 1) & mask;
        return places[i];
    }

    /// The live place of r, or nullptr.
    const Place* find(const Record* r) {
        if (used == 0) return nullptr;
        const Place& p = slot(r);
        if (p.generation != generation || p.segment < 0) return nullptr;
        const Segment& s = segments[static_cast<size_t>(p.segment)];
        // A member of a dropped stretch may have been taken again elsewhere;
        // only its latest place counts.
        return static_cast<size_t>(p.index) < s.members.size() && s.members[static_cast<size_t>(p.index)] == r ? &p
                                                                                                                : nullptr;
    }

    /// Records that r stands at index i of stretch s.
    void place(const Record* r, int s, int i) {
        if ((used + 1) * 2 > places.size()) grow();
        Place& p = slot(r);
        if (p.generation != generation) ++used;
        p = {r, generation, s, i};
    }

    void grow() {
        std::vector<Place> old;
        old.swap(places);
        places.assign(std::max<size_t>(64, old.size() * 2), Place{});
        const uint32_t g = generation;
        generation = 1;
        used = 0;
        for (const Place& p : old) {
            if (p.generation != g || p.segment < 0) continue;
            const Segment& s = segments[static_cast<size_t>(p.segment)];
            if (static_cast<size_t>(p.index) >= s.members.size() || s.members[static_cast<size_t>(p.index)] != p.record)
                continue;
            Place& q = slot(p.record);
            q = p;
            q.generation = generation;
            ++used;
        }
    }

    /// Drops all stretches.
    void drop() {
        if (used == 0 && segments.empty()) return;
        segments.clear();
        used = 0;
        if (++generation == 0) {  // wrapped: old entries must not look current
            places.assign(places.size(), Place{});
            generation = 1;
        }
    }

    void drop_segment(int s) {
        // Given back, not only emptied: a long topic drops thousands of
        // stretches, and the ones made after them are new elements.
        Segment& seg = segments[static_cast<size_t>(s)];
        std::vector<Record*>().swap(seg.members);
        std::vector<std::pair<size_t, size_t>>().swap(seg.hashes);
        std::vector<uint64_t>().swap(seg.filter);
    }

    /// Drops the stretch r stands in, if any.
    void forget(const Record* r) {
        if (const Place* p = find(r)) drop_segment(p->segment);
    }

    /// r's previous link or cache changed: drops its stretch unless r is
    /// the first there.
    void forget_prev(const Record* r) {
        if (const Place* p = find(r); p && p->index > 0) drop_segment(p->segment);
    }

    /// r's next link or cache changed: drops its stretch unless r is the
    /// last there.
    void forget_next(const Record* r) {
        const Place* p = find(r);
        if (p && static_cast<size_t>(p->index) + 1 < segments[static_cast<size_t>(p->segment)].members.size())
            drop_segment(p->segment);
    }

    /// Drops everything and starts afresh (another topic, another mode).
    void reset() { drop(); }
};

ChainMemo g_memo;

/// The hash under which the stretches file a link text.
size_t text_hash(const char* t) { return std::hash<std::string_view>{}(std::string_view(t)); }

/// The hashes of r's PNAM and NNAM texts.
std::pair<size_t, size_t> link_hashes(Record* r) {
    SubRecord* p = first_sub(r, kPNAM);
    SubRecord* n = first_sub(r, kNNAM);
    return {p ? text_hash(text_of(p)) : 0, n ? text_hash(text_of(n)) : 0};
}

/// True when r may stand in a stretch of the present topic.
bool memo_member(const Record* r) { return r && r->groupHead == g_memo.dial && r->esm == g_memo.accEsm; }

/// True when the step forward from x and the step backward from y both come
/// from the caches and lead to each other.
bool clean_pair(Record* x, Record* y) {
    if (x == y || x->infoNext != y || y->infoPrev != x) return false;
    SubRecord* xi = first_sub(x, kINAM);
    SubRecord* xn = first_sub(x, kNNAM);
    SubRecord* yi = first_sub(y, kINAM);
    SubRecord* yp = first_sub(y, kPNAM);
    if (!xi || !xn || !yi || !yp || link_empty(xn) || link_empty(yp)) return false;
    return same_text(text_of(yi), text_of(xn)) && same_text(text_of(xi), text_of(yp));
}

/// Appends the responses (in chain order, standing in no stretch) to
/// stretch s.
void extend_segment(int s, Record* const* members, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Segment& seg = g_memo.segments[static_cast<size_t>(s)];
        const int index = static_cast<int>(seg.members.size());
        seg.members.push_back(members[i]);
        seg.hashes.push_back(link_hashes(members[i]));
        seg.file(seg.hashes.back().first);
        seg.file(seg.hashes.back().second);
        g_memo.place(members[i], s, index);
    }
}

/// Files the responses (in chain order, standing in no stretch) as a
/// stretch of their own, or at the end of the stretch whose last response
/// `before` is, when the step between them is clean and the stretch has
/// room. A lone response is only ever added to a stretch.
void add_segment(Record* before, Record* const* members, size_t count) {
    if (count == 0) return;
    const size_t limit = segment_limit(g_memo.dial);
    if (before) {
        const Place* p = g_memo.find(before);
        if (p) {
            const int s = p->segment;
            Segment& seg = g_memo.segments[static_cast<size_t>(s)];
            if (static_cast<size_t>(p->index) + 1 == seg.members.size() && seg.members.size() + count <= limit &&
                clean_pair(before, members[0])) {
                // The former last response's next link now takes part.
                seg.hashes.back() = link_hashes(before);
                seg.file(seg.hashes.back().first);
                seg.file(seg.hashes.back().second);
                extend_segment(s, members, count);
                return;
            }
        }
    }
    if (count < 2) return;
    g_memo.segments.emplace_back();
    // Sixteen bits per member: a name not named there passes about nine
    // stretches in ten without a look at their members.
    g_memo.segments.back().filter.assign(std::max<size_t>(1, limit / 4), 0);
    extend_segment(static_cast<int>(g_memo.segments.size()) - 1, members, count);
}

/// Joins the stretch that `next` heads to the one that `last` ends, when
/// the step between them is clean and the joined stretch is within the
/// limit: the walks then pass both in one move.
void join_segments(Record* last, Record* next) {
    const Place* p = g_memo.find(last);
    const Place* q = g_memo.find(next);
    if (!p || !q || p->segment == q->segment || q->index != 0) return;
    const int s = p->segment;
    const int t = q->segment;
    Segment& a = g_memo.segments[static_cast<size_t>(s)];
    if (static_cast<size_t>(p->index) + 1 != a.members.size()) return;
    const size_t joined = a.members.size() + g_memo.segments[static_cast<size_t>(t)].members.size();
    if (joined > segment_limit(g_memo.dial) || !clean_pair(last, next)) return;
    std::vector<Record*> moved;
    moved.swap(g_memo.segments[static_cast<size_t>(t)].members);
    g_memo.drop_segment(t);
    // The two responses at the join now take part with both links.
    a.hashes.back() = link_hashes(last);
    if (joined > a.filter.size() * 4) {
        a.filter.assign(joined / 4 + 1, 0);
        for (const auto& h : a.hashes) {
            a.file(h.first);
            a.file(h.second);
        }
    } else {
        a.file(a.hashes.back().first);
        a.file(a.hashes.back().second);
    }
    extend_segment(s, moved.data(), moved.size());
}

/// The responses a walk went through one step after the other, in walk
/// order; on closing, its runs of clean steps between responses that stand
/// in no stretch yet become stretches. Walks do not nest; one that would
/// finds the buffer taken and collects nothing.
class WalkRun {
public:
    explicit WalkRun(bool backward) : backward_(backward), on_(g_memo.active && !taken_) {
        if (on_) taken_ = true;
    }
    ~WalkRun() {
        close();
        if (on_) taken_ = false;
    }
    WalkRun(const WalkRun&) = delete;
    WalkRun& operator=(const WalkRun&) = delete;

    /// The walk reached r by one step (or starts at r).
    void add(Record* r) {
        if (on_ && r) run_.push_back(r);
    }
    /// The walk moved to r by a shortcut: the run ends and a new one starts.
    void jump(Record* r) {
        close();
        add(r);
    }

private:
    void close() {
        if (!on_ || !g_memo.active || run_.size() < 2) {
            run_.clear();
            return;
        }
        if (backward_) std::reverse(run_.begin(), run_.end());
        const size_t limit = segment_limit(g_memo.dial);
        size_t begin = 0;  // the present piece: run_[begin, i)
        Record* before = nullptr;  // the response in front of the piece
        auto flush = [&](size_t end) {
            if (end > begin) {
                add_segment(before, run_.data() + begin, end - begin);
                before = run_[end - 1];
            }
            begin = end;
        };
        for (size_t i = 0; i < run_.size(); ++i) {
            Record* r = run_[i];
            if (!memo_member(r) || g_memo.find(r)) {
                flush(i);
                if (before && i > 0 && run_[i - 1] == before) join_segments(before, r);
                before = r;
                begin = i + 1;
                continue;
            }
            if (i > begin && (i - begin >= limit || !clean_pair(run_[i - 1], r) ||
                              std::find(run_.begin() + static_cast<std::ptrdiff_t>(begin),
                                        run_.begin() + static_cast<std::ptrdiff_t>(i), r) != run_.begin() + static_cast<std::ptrdiff_t>(i))) {
                flush(i);
                before = nullptr;
            }
        }
        flush(run_.size());
        run_.clear();
    }

    bool backward_;
    bool on_;
    static inline bool taken_ = false;
    static inline std::vector<Record*> run_;
};

/// Where a head walk standing at x can go in one move: the first response
/// of x's stretch and the number of steps (x and 0 outside a stretch).
std::pair<Record*, int> back_move(Record* x) {
    const Place* p = g_memo.find(x);
    if (!p) return {x, 0};
    return {g_memo.segments[static_cast<size_t>(p->segment)].members.front(), p->index};
}

/// True when one of r's links has the text.
bool names_text(Record* r, const char* name) {
    SubRecord* p = first_sub(r, kPNAM);
    if (p && same_text(text_of(p), name)) return true;
    SubRecord* n = first_sub(r, kNNAM);
    return n && same_text(text_of(n), name);
}

/// Where a forward walk standing at p (which does not name `name`) that
/// looks for a response naming `name` can go in one move: the first
/// response after p in its stretch that has a link with that text, or the
/// stretch's last; and the number of steps (p and 0 outside a stretch or at
/// its end).
std::pair<Record*, int> ahead_move(Record* p, const char* name, size_t hash) {
    const Place* at = g_memo.find(p);
    if (!at) return {p, 0};
    const Segment& s = g_memo.segments[static_cast<size_t>(at->segment)];
    const int last = static_cast<int>(s.members.size()) - 1;
    int target = last;
    for (int j = s.may_hold(hash) ? at->index + 1 : last; j < last; ++j) {
        const auto& h = s.hashes[static_cast<size_t>(j)];
        if ((h.first == hash || h.second == hash) && names_text(s.members[static_cast<size_t>(j)], name)) {
            target = j;
            break;
        }
    }
    return {s.members[static_cast<size_t>(target)], target - at->index};
}

}  // namespace

Record* INFO_find_linked(Record* rec, SubRecord* link) {
    if (!rec || !link || !rec->esm) return nullptr;
    return find_record(text_of(link), "INFO", info_suffix(rec), *rec->esm);
}

namespace {

/// The lookups of one attachment, which asks for the same responses again
/// and again (the wanted neighbours in every attachment test, the empty
/// link at a chain's head or end at every walk's end). A lookup repeated
/// while the ESM's record count and sorted runs are as the first one left
/// them finds the same record and changes nothing, so its answer is kept.
/// Records are neither added nor renamed during an attachment.
struct LookupMemo {
    /// One answered lookup: the ESM and its record count and runs after it.
    struct Entry {
        const ESM* esm;
        int recordCount, sortedCount, sortedEnd;
        std::string key;  // link text, a zero, the suffix
        Record* found;
    };
    bool active = false;
    std::vector<Entry> entries;
    std::string key;  // scratch
};

LookupMemo g_lookups;

/// INFO_find_linked through the lookup memo while it is active.
Record* find_linked(Record* rec, SubRecord* link) {
    if (!g_lookups.active || !rec || !link || !rec->esm) return INFO_find_linked(rec, link);
    const char* text = text_of(link);
    const char* suffix = info_suffix(rec);
    std::string& key = g_lookups.key;
    key.assign(text);
    key.push_back('\0');
    key.append(suffix);
    const ESM& esm = *rec->esm;
    for (const LookupMemo::Entry& e : g_lookups.entries)
        if (e.esm == &esm && e.recordCount == esm.recordCount && e.sortedCount == esm.sortedCount &&
            e.sortedEnd == esm.sortedEnd && e.key == key)
            return e.found;
    Record* r = find_record(text, "INFO", suffix, *rec->esm);
    // A handful of distinct lookups per attachment; a long chain of stale
    // caches brings more, which are not worth keeping.
    if (g_lookups.entries.size() < 16)
        g_lookups.entries.push_back({&esm, esm.recordCount, esm.sortedCount, esm.sortedEnd, key, r});
    return r;
}

/// Keeps the lookup memo for the span of one attachment.
struct LookupScope {
    explicit LookupScope(bool on) {
        g_lookups.entries.clear();
        g_lookups.active = on;
    }
    ~LookupScope() {
        g_lookups.active = false;
        g_lookups.entries.clear();
    }
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;
};

}  // namespace

namespace {

/// Replaces the cache entry of `owner`; a change drops the stretch the
/// owner stands in, whose steps may have relied on it.
void set_cache(Record* owner, Record*& entry, Record* value) {
    if (entry != value) {
        if (&entry == &owner->infoPrev)
            g_memo.forget_prev(owner);
        else
            g_memo.forget_next(owner);
    }
    entry = value;
}

/// INFO_neighbour with the tag made already.
Record* neighbour(Record* rec, Tag t) {
    SubRecord* link = first_sub(rec, t);
    if (!link) return nullptr;
    bool isPrev = t == kPNAM;
    bool isNext = t == kNNAM;
    Record* cached = isPrev ? rec->infoPrev : isNext ? rec->infoNext : nullptr;
    if (cached && same_text(sub_text(cached, kINAM), text_of(link))) return cached;

    Record* r = find_linked(rec, link);
    if (r && isPrev) {
        set_cache(rec, rec->infoPrev, r);
        set_cache(r, r->infoNext, rec);
    } else if (r && isNext) {
        set_cache(rec, rec->infoNext, r);
        set_cache(r, r->infoPrev, rec);
    }
    return r;
}

/// Empties a link subrecord of `owner`.
void clear_link_of(Record* owner, SubRecord* link) {
    if (!link) return;
    if (link->type == kPNAM)
        g_memo.forget_prev(owner);
    else if (link->type == kNNAM)
        g_memo.forget_next(owner);
    else
        g_memo.forget(owner);
    if (!link->data || link->size < 1) {
        // Too small to hold the zero byte and its terminator: a fresh buffer.
        subrecord_alloc_data(*link, 1);
        return;
    }
    link->size = 1;
    link->data[0] = 0;
    link->data[1] = 0;  // keeps the terminator behind the data
}

}  // namespace

Record* INFO_neighbour(Record* rec, const char* tag) {
    if (!rec || !tag) return nullptr;
    return neighbour(rec, Tag(tag));
}

void INFO_connect(Record* a, Record* b, const char* source) {
    if (!a || !b || a == b) return;
    SubRecord* aInam = first_sub(a, kINAM);
    SubRecord* aNnam = first_sub(a, kNNAM);
    SubRecord* bPnam = first_sub(b, kPNAM);
    SubRecord* bInam = first_sub(b, kINAM);
    if (!aInam || !aNnam || !bPnam || !bInam) return;
    if (same_text(text_of(aNnam), text_of(bInam)) && same_text(text_of(bPnam), text_of(aInam))) return;

    // Link texts change: the steps from and to both may go elsewhere.
    g_memo.forget_next(a);
    g_memo.forget_prev(b);
    replace_part(aNnam, bInam, 0);
    replace_part(bPnam, aInam, 0);
    if (source) {
        SourceId id = source_intern(source);
        aNnam->source = id;
        bPnam->source = id;
    }
    a->writeState = 0;
    b->writeState = 0;
    if (a->groupHead) a->groupHead->writeState = 0;
}

void INFO_clear_link(SubRecord* link) {
    if (!link) return;
    // Whose link it is is not known here: no stretch may rely on it.
    g_memo.drop();
    clear_link_of(nullptr, link);
}

Record* INFO_goto_head(Record* rec) {
    if (!rec || !first_sub(rec, kPNAM)) return nullptr;
    const int start = group_budget(rec);
    int budget = start;
    Record* cur = rec;
    Record* next = neighbour(rec, kPNAM);
    WalkRun run(true);
    run.add(rec);
    while (!link_empty(first_sub(cur, kPNAM)) && next) {
        if (g_memo.active) {
            // A stretch: its steps come from the caches and change nothing;
            // taken in one move where the budget lasts.
            auto [to, steps] = back_move(cur);
            if (steps >= 1 && budget - steps >= 1) {
                cur = to;
                budget -= steps;
                run.jump(cur);
                next = neighbour(cur, kPNAM);
                continue;
            }
        }
        cur = next;
        run.add(cur);
        next = neighbour(cur, kPNAM);
        --budget;
        if (budget == 0) {
            INFO_relink_group(cur);
            if (g_settings.debugLevel == 1) error_printf("*");
        } else if (budget_exhausted(budget, group_budget(cur), start)) {
            error_printf("INFO_goto_head: %s Stuck in infinite loop. Breaking out\n", rec->id);
            break;
        }
    }
    if (budget > 0) return cur;

    Record* first = cur;
    for (size_t steps = list_limit(cur); first->prev && steps > 0; --steps) first = first->prev;
    error_printf("\nINFO_goto_head aborted on ID: %s\n", first->id);
    return nullptr;
}

int INFO_links_to(Record* a, Record* b) {
    if (!a || !b) return 0;
    SubRecord* bInam = first_sub(b, kINAM);
    if (!bInam) return 0;
    const char* name = text_of(bInam);
    int n = 0;
    if (SubRecord* p = first_sub(a, kPNAM); p && same_text(text_of(p), name)) ++n;
    if (SubRecord* q = first_sub(a, kNNAM); q && same_text(text_of(q), name)) ++n;
    return n;
}

namespace {

/// Walks from `from` along NNAM and reports whether some response of that
/// chain names src's response ID.
bool chain_names(Record* from, Record* acc, Record* src) {
    const int start = group_budget(acc);
    int budget = start;
    const char* name = sub_text(src, kINAM);
    const bool shortcuts = g_memo.active && first_sub(src, kINAM);
    const size_t hash = shortcuts ? text_hash(name) : 0;
    WalkRun run(false);
    run.add(from);
    for (Record* p = from; p;) {
        if (INFO_links_to(p, src) != 0) return true;
        if (shortcuts && g_memo.active) {
            // Past the stretch's responses that do not name src, in one move.
            auto [to, steps] = ahead_move(p, name, hash);
            if (steps >= 1 && budget - steps >= 1) {
                p = to;
                budget -= steps;
                run.jump(p);
                continue;
            }
        }
        p = neighbour(p, kNNAM);
        run.add(p);
        --budget;
        if (budget == 0) {
            INFO_relink_group(acc);
        } else if (budget_exhausted(budget, start, start)) {
            error_printf("INFO_is_attached: Stuck in infinite loop. Breaking out\n");
            return false;
        }
    }
    return false;
}

}  // namespace

int INFO_is_attached(Record* acc, Record* src) {
    if (!acc || !src) return 0;
    Record* p = INFO_goto_head(find_linked(acc, first_sub(src, kPNAM)));
    Record* n = INFO_goto_head(find_linked(acc, first_sub(src, kNNAM)));
    int mask = 0;
    if (chain_names(p, acc, src)) mask |= 2;
    if (chain_names(n, acc, src)) mask |= 1;
    return mask;
}

void INFO_fix_link_order(Record* start, Record* r) {
    if (!start || !r) return;
    SubRecord* inam = first_sub(r, kINAM);
    SubRecord* pnam = first_sub(r, kPNAM);
    SubRecord* nnam = first_sub(r, kNNAM);
    if (!inam || !pnam || !nnam) return;
    if ((inam->auxWord & kSettledBits) == kSettledBits) return;

    const char* prevText = text_of(pnam);
    const char* nextText = text_of(nnam);
    int pPos = 0, nPos = 0, pos = 0;
    size_t steps = list_limit(start);
    for (Record* x = start->next; x && steps > 0; x = x->next, --steps) {
        ++pos;
        const char* name = sub_text(x, kINAM);
        if (same_text(name, prevText))
            pPos = pos;
        else if (same_text(name, nextText))
            nPos = pos;
    }

    if (pPos && nPos && pPos > nPos) {
        g_memo.forget(r);
        std::swap(pnam->data, nnam->data);
        std::swap(pnam->size, nnam->size);
        keep_subrecord(pnam);
        inam = first_sub(r, kINAM);  // the array may have moved
        if (!inam) return;
    }
    if (nPos) inam->auxWord |= kSettledBits;
}

void INFO_relink_group(Record* rec) {
    if (!rec) return;
    g_memo.drop();
    Record* head = rec->groupHead ? rec->groupHead : rec;
    size_t steps = list_limit(head);
    for (Record* x = head->next; x && steps > 0; x = x->next, --steps) INFO_fix_link_order(head, x);
}

namespace {

/// The trace character of an attachment: which of the wanted neighbours exist.
char trace_char(Record* P, Record* N) {
    if (P && N) return 'x';
    if (N) return 'n';
    if (P) return 'p';
    return '!';
}

void trace_attach(Record* acc, Record* src, Record* P, Record* N) {
    const int level = g_settings.debugLevel;
    char c = trace_char(P, N);
    if (level >= 2) {
        error_printf("\n%c\t%s <- %s -> %s", c, sub_text(src, kPNAM), sub_text(src, kINAM),
                     sub_text(src, kNNAM));
        error_printf("\nnow\t%s <- %s -> %s", sub_text(acc, kPNAM), sub_text(src, kINAM),
                     sub_text(acc, kNNAM));
    } else {
        error_printf("%c", c);
        error_printf("%c", c);
    }
    int t = INFO_is_attached(acc, src);
    if (level < 2) return;
    if (SubRecord* pn = P ? first_sub(P, kNNAM) : nullptr)
        error_printf("\nprev\t-> %s%s", text_of(pn), (t & 2) ? " Attached" : "");
    else if (t & 2)
        error_printf("prev Attached to what??");
    if (SubRecord* np = N ? first_sub(N, kPNAM) : nullptr)
        error_printf("\nnext\t<- %s%s", text_of(np), (t & 1) ? " Attached" : "");
    else if (t & 1)
        error_printf("next Attached to what??");
}

}  // namespace

namespace {

/// The stretches' part in one attachment: kept from the attachment before
/// when this one continues the same incoming topic into the same
/// accumulated one (the next incoming response, the topic's count one
/// more), else dropped; usable during the call.
struct MemoScope {
    MemoScope(Record* acc, Record* src) : src_(src) {
        Record* dial = acc ? acc->groupHead : nullptr;
        bool continues = dial && src && g_memo.dial == dial && g_memo.accEsm == acc->esm &&
                         g_memo.srcEsm == src->esm && g_memo.lastSrc && src->prev == g_memo.lastSrc &&
                         dial->mark == g_memo.mark + 1 && dial->groupCount >= g_memo.groupCount;
        if (!continues) g_memo.reset();
        g_memo.dial = dial;
        g_memo.accEsm = acc ? acc->esm : nullptr;
        g_memo.srcEsm = src ? src->esm : nullptr;
        g_memo.lastSrc = src;
        g_memo.mark = dial ? dial->mark : 0;
        g_memo.groupCount = dial ? dial->groupCount : 0;
        // A negative count would let a walk's budget checks fire while
        // budget is left: such topics are walked step by step.
        bool wanted = g_chainMemoMode == ChainMemoMode::Always ||
                      (g_chainMemoMode == ChainMemoMode::Automatic && dial && dial->groupCount >= kChainMemoMinimum);
        if (!wanted || !dial || dial->groupCount < 0) {
            g_memo.reset();
            return;
        }
        g_memo.active = true;
    }
    ~MemoScope() {
        g_memo.active = false;
        // The incoming topic ends here: nothing may carry over to whatever
        // the run does next.
        if (!src_ || !src_->next) g_memo.reset();
    }
    MemoScope(const MemoScope&) = delete;
    MemoScope& operator=(const MemoScope&) = delete;

private:
    Record* src_;
};

}  // namespace

void set_chain_memo_mode(ChainMemoMode mode) {
    g_chainMemoMode = mode;
    g_memo.reset();
}

void INFO_attach(Record* acc, Record* src) {
    MemoScope memo(acc, src);
    LookupScope lookups(g_chainMemoMode != ChainMemoMode::Never);
    if (!g_settings.dialogMerge || !acc || !src) return;
    // Responses without all three links cannot be placed in a chain.
    if (!has_links(acc) || !has_links(src)) return;
    if (link_empty(first_sub(src, kPNAM)) && link_empty(first_sub(src, kNNAM))) return;
    const char* s = src->subRecords.empty() ? nullptr : source_name(src->subRecords[0].source);

    first_sub(src, kINAM)->auxWord &= 0xffffffu;
    INFO_fix_link_order(acc, src);

    Record* P = find_linked(acc, first_sub(src, kPNAM));
    Record* N = find_linked(acc, first_sub(src, kNNAM));
    if (g_settings.debugLevel != 0) trace_attach(acc, src, P, N);

    const char* srcName = sub_text(src, kINAM);
    int b = INFO_is_attached(acc, src);

    if (P && N && b == 0) {
        Record* X = neighbour(P, kNNAM);
        SubRecord* nPrev = first_sub(N, kPNAM);
        SubRecord* pNext = first_sub(P, kNNAM);
        if (nPrev && pNext && same_text(text_of(nPrev), text_of(pNext)) && !same_text(text_of(nPrev), srcName)) {
            // Another response stands between P and N: it leaves the chain.
            clear_link_of(N, nPrev);
            clear_link_of(P, pNext);
            if (X) {
                clear_link_of(X, first_sub(X, kPNAM));
                clear_link_of(X, first_sub(X, kNNAM));
            }
        } else if (X == N && pNext && nPrev && same_text(text_of(pNext), sub_text(N, kINAM)) &&
                   same_text(text_of(nPrev), sub_text(P, kINAM))) {
            INFO_connect(P, acc, s);
            INFO_connect(acc, N, s);
            return;
        }
    }

    if (P && !(b & 2)) {
        Record* X = neighbour(P, kNNAM);
        SubRecord* pNext = first_sub(P, kNNAM);
        if (!X && !link_empty(pNext) && !same_text(text_of(pNext), srcName)) error_printf("Broken? %s\n", src->id);
        if (X && X != acc && X != N) INFO_connect(acc, X, s);
        INFO_connect(P, acc, s);
        b = INFO_is_attached(acc, src);
    }

    if (N && !(b & 1)) {
        Record* Y = neighbour(N, kPNAM);
        SubRecord* nPrev = first_sub(N, kPNAM);
        if (!Y && !link_empty(nPrev) && !same_text(text_of(nPrev), srcName)) error_printf("Broken? %s\n", src->id);
        if (Y) {
            Record* H = INFO_goto_head(Y);
            if (!H) return;
            if (!link_empty(first_sub(H, kPNAM))) error_printf("Dialog head isn't empty! %s\n", sub_text(H, kINAM));
            INFO_connect(acc, H, s);
            if (link_empty(first_sub(H, kPNAM)))
                error_printf("Failed to properly connect! %s\n", sub_text(H, kINAM));
            return;
        }
        Record* Z = neighbour(acc, kNNAM);
        SubRecord* np = first_sub(N, kPNAM);
        SubRecord* nn = first_sub(N, kNNAM);
        if (Z && np && nn && np->size == 1 && nn->size == 1) {
            INFO_connect(acc, N, s);
            INFO_connect(N, Z, s);
        } else {
            INFO_connect(acc, N, s);
        }
    }
}

namespace {

/// The records of a topic in list order, collected once so that a cyclic
/// list is walked only once.
std::vector<Record*> group_members(Record* dial) {
    std::vector<Record*> members;
    std::unordered_set<const Record*> seen;
    size_t steps = list_limit(dial);
    for (Record* r = dial->next; r && steps > 0 && seen.insert(r).second; r = r->next, --steps)
        members.push_back(r);
    return members;
}

}  // namespace

void INFO_reorder(Record* dial) {
    g_memo.drop();
    if (!dial || !dial->next || !dial->type.is("DIAL") || !g_settings.dialogMerge) return;

    dial->mark = 0;
    std::vector<Record*> members = group_members(dial);
    for (Record* r : members) r->mark = 0;
    const size_t count = members.size();
    if (count == 1) return;
    std::unordered_set<const Record*> inGroup(members.begin(), members.end());

    std::vector<Record*> table;
    try {
        table.reserve(count);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "reorder table");
    }
    const int groupCount = dial->groupCount;

    // Collects the chain that starts at h, as far as it stays in this topic
    // and reaches responses not yet placed.
    auto collect = [&](Record* h) {
        int budget = groupCount + 1;
        while (h && h->mark == 0 && inGroup.count(h) && table.size() < count) {
            table.push_back(h);
            h->mark = 1;
            h = neighbour(h, kNNAM);
            --budget;
            if (budget == 0 && h) {
                INFO_relink_group(h);
            } else if (h && budget_exhausted(budget, groupCount, groupCount)) {
                error_printf("INFO_goto_head: Stuck in infinite loop. Breaking out\n");
                break;
            }
        }
    };

    size_t index = 0;  // position of cur in members
    while (index < count && table.size() < count) {
        Record* cur = members[index];
        // A response without PNAM has no predecessor: it heads its own chain.
        Record* h = first_sub(cur, kPNAM) ? INFO_goto_head(cur) : cur;
        if (!h) return;  // the walk failed: the topic keeps its order
        collect(h);
        // Links that disagree can leave cur unreached from its head; it then
        // starts a walk of its own, so that every response is placed.
        if (cur->mark == 0) collect(cur);
        while (index < count && members[index]->mark == 1) ++index;
    }
    QW_ASSERT(table.size() == count, kModule);

    dial->next = table.front();
    table.front()->prev = dial;
    table.back()->next = nullptr;
    for (size_t i = count - 1; i > 0; --i) {
        Record* a = table[i - 1];
        Record* b = table[i];
        a->next = b;
        b->prev = a;
        INFO_connect(a, b, "Reorder");
    }
}

void INFO_check_chain(Record* rec, int problemsOnly) {
    g_memo.drop();
    if (!rec) return;
    Record* dial = rec;
    if (rec->type.is("INFO"))
        dial = rec->groupHead;
    else if (!rec->type.is("DIAL"))
        return;
    if (!dial || !dial->type.is("DIAL")) return;

    if (!dial->next) {
        if (g_settings.debugLevel != 0)
            error_printf("WARNING: No attached INFO's? DIAL %s removed\n", sub_text(dial, "NAME"));
        dial->writeState = 1;
        return;
    }

    std::vector<Record*> members = group_members(dial);
    for (Record* r : members)
        r->mark = (link_empty(first_sub(r, kPNAM)) ? 0 : 1) + (link_empty(first_sub(r, kNNAM)) ? 0 : 1);
    for (Record* r : members) {
        if (Record* p = neighbour(r, kPNAM)) --p->mark;
        if (Record* n = neighbour(r, kNNAM)) --n->mark;
    }

    bool first = true;
    for (Record* r : members) {
        if (r->mark == 0 && problemsOnly) continue;
        if (first) {
            std::printf("%s:\n", dial->id);
            std::fflush(stdout);
            first = false;
        }
        if (g_settings.debugLevel >= 2 || r->mark < 0)
            error_printf("(%d) %s <- %s -> %s\n", r->mark, sub_text(r, kPNAM), sub_text(r, kINAM),
                         sub_text(r, kNNAM));
    }
}
