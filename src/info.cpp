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
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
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
constexpr int kChainMemoMinimum = 256;

/// Shortcuts through the stretches of a topic's chains that the walks have
/// already gone through, for the attachment of the responses of one
/// incoming topic, one after the other.
///
/// A step of a walk from a response to its neighbour is taken from the
/// response's cache when the cached response's INAM still has the link's
/// text; such a step changes nothing and always leads to the same place.
/// Once a walk has seen that a step will be taken from the cache, the step
/// is noted, and the notes are joined (with path compression) into
/// stretches that a later walk passes in one move, where no budget runs
/// out on the way. Backward stretches serve the head walk; forward ones the
/// walk that looks for a response naming the incoming one, which also
/// needs to know which responses of a stretch name a given text.
///
/// Every change that could make a noted step go elsewhere drops all notes:
/// a link text written here, a cache entry replaced by another, the repair
/// of a group's links, a reorder or chain check; and so does the end of the
/// incoming topic, or an attachment that does not continue it. Between two
/// attachments of one incoming topic the merge only appends responses and
/// merges values, which leave the chain subrecords of existing responses
/// alone (their part state keeps every merge off them), so notes stay true.
struct ChainMemo {
    bool active = false;  // inside an attachment that may use the notes
    bool empty = true;
    // The attachment sequence the notes belong to.
    const Record* dial = nullptr;
    const ESM* accEsm = nullptr;
    const ESM* srcEsm = nullptr;
    const Record* lastSrc = nullptr;
    int mark = 0;
    int groupCount = 0;
    // Backward (PNAM) and forward (NNAM) stretches: the response reached
    // and the number of steps.
    std::unordered_map<const Record*, std::pair<Record*, int>> back;
    std::unordered_map<const Record*, std::pair<Record*, int>> ahead;
    std::unordered_set<const Record*> aheadReached;  // responses a forward note leads to
    // PNAM and NNAM texts of the responses that have a forward note.
    std::unordered_map<std::string, std::vector<Record*>> aheadTexts;

    int lived = 0;    // attachments the present notes have lasted
    int pause = 0;    // attachments left that take no notes
    int backoff = 0;  // length of the next pause

    void drop() {
        lived = 0;
        if (empty) return;
        back.clear();
        ahead.clear();
        aheadReached.clear();
        aheadTexts.clear();
        empty = true;
    }

    /// Drops the notes because something changed under them. Notes that
    /// die young (a plugin inserting responses all over a chain rewires it
    /// at every attachment) cost more to take than they save: the next ones
    /// wait, twice as long each time.
    void invalidate() {
        if (empty) return;
        if (lived < 4) {
            backoff = backoff ? std::min(backoff * 2, 4096) : 1;
            pause = backoff;
        } else {
            backoff = 0;
        }
        drop();
    }

    /// Drops the notes and starts afresh (another topic, another mode).
    void reset() {
        drop();
        pause = backoff = 0;
    }
};

ChainMemo g_memo;

/// Follows the notes from x as far as they go: the response reached and
/// the number of steps (x itself and 0 without a note). Compresses the
/// path so that the next lookup takes one move.
std::pair<Record*, int> memo_follow(std::unordered_map<const Record*, std::pair<Record*, int>>& notes, Record* x) {
    std::vector<Record*> path;
    Record* cur = x;
    int steps = 0;
    for (auto it = notes.find(cur); it != notes.end(); it = notes.find(cur)) {
        path.push_back(cur);
        steps += it->second.second;
        cur = it->second.first;
    }
    // Each record on the path now points at the end, with its own distance.
    int remaining = steps;
    for (Record* r : path) {
        auto& note = notes[r];
        int own = note.second;
        note = {cur, remaining};
        remaining -= own;
    }
    return {cur, steps};
}

}  // namespace

Record* INFO_find_linked(Record* rec, SubRecord* link) {
    if (!rec || !link || !rec->esm) return nullptr;
    return find_record(text_of(link), "INFO", info_suffix(rec), *rec->esm);
}

namespace {

/// Replaces a cache entry; a different response replacing a known one
/// drops the walk notes, which may have relied on it.
void set_cache(Record*& entry, Record* value) {
    if (entry && entry != value) g_memo.invalidate();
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

    Record* r = INFO_find_linked(rec, link);
    if (r && isPrev) {
        set_cache(rec->infoPrev, r);
        set_cache(r->infoNext, rec);
    } else if (r && isNext) {
        set_cache(rec->infoNext, r);
        set_cache(r->infoPrev, rec);
    }
    return r;
}

/// True when the record has all three chain subrecords.
bool has_all_links(Record* r) { return first_sub(r, kINAM) && first_sub(r, kPNAM) && first_sub(r, kNNAM); }

/// Notes that the backward step from a will be taken from a's cache and
/// lead to b, when the walks may use notes and it is so.
void note_back(Record* a, Record* b) {
    if (!g_memo.active || !a || !b || a == b || a->infoPrev != b) return;
    if (!has_all_links(a) || !first_sub(b, kINAM)) return;
    SubRecord* link = first_sub(a, kPNAM);
    if (link_empty(link) || !same_text(sub_text(b, kINAM), text_of(link))) return;
    if (group_budget(a) < 0 || group_budget(b) < 0) return;
    if (g_memo.back.count(a)) return;
    if (memo_follow(g_memo.back, b).first == a) return;  // it would close a loop
    g_memo.back[a] = {b, 1};
    g_memo.empty = false;
}

/// The same for a forward step, which also files a's link texts. A response
/// reached from two others is not noted twice, so that the forward notes
/// stay single lines.
void note_ahead(Record* a, Record* b) {
    if (!g_memo.active || !a || !b || a == b || a->infoNext != b) return;
    if (!has_all_links(a) || !first_sub(b, kINAM)) return;
    if (!same_text(sub_text(b, kINAM), sub_text(a, kNNAM))) return;
    if (g_memo.ahead.count(a) || g_memo.aheadReached.count(b)) return;
    if (memo_follow(g_memo.ahead, b).first == a) return;
    g_memo.ahead[a] = {b, 1};
    g_memo.aheadReached.insert(b);
    std::string prevText = sub_text(a, kPNAM);
    std::string nextText = sub_text(a, kNNAM);
    g_memo.aheadTexts[prevText].push_back(a);
    if (nextText != prevText) g_memo.aheadTexts[nextText].push_back(a);
    g_memo.empty = false;
}

/// Where a forward walk from p that looks for a response naming `name`
/// can go in one move: the first response after p on its noted stretch
/// that has a link with that text, or the stretch's end; and the number of
/// steps. Steps 0: no move.
std::pair<Record*, int> ahead_move(Record* p, const char* name) {
    auto [end, steps] = memo_follow(g_memo.ahead, p);
    if (steps == 0) return {p, 0};
    Record* target = end;
    int targetLeft = 0;  // steps from the target to the stretch's end
    auto named = g_memo.aheadTexts.find(name);
    if (named != g_memo.aheadTexts.end()) {
        for (Record* c : named->second) {
            auto [cEnd, cLeft] = memo_follow(g_memo.ahead, c);
            if (cEnd == end && cLeft < steps && cLeft > targetLeft) {
                target = c;
                targetLeft = cLeft;
            }
        }
    }
    return {target, steps - targetLeft};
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

    g_memo.invalidate();  // link texts change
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
    g_memo.invalidate();
    if (!link->data || link->size < 1) {
        // Too small to hold the zero byte and its terminator: a fresh buffer.
        subrecord_alloc_data(*link, 1);
        return;
    }
    link->size = 1;
    link->data[0] = 0;
    link->data[1] = 0;  // keeps the terminator behind the data
}

Record* INFO_goto_head(Record* rec) {
    if (!rec || !first_sub(rec, kPNAM)) return nullptr;
    const int start = group_budget(rec);
    int budget = start;
    Record* cur = rec;
    Record* next = neighbour(rec, kPNAM);
    while (!link_empty(first_sub(cur, kPNAM)) && next) {
        if (g_memo.active) {
            // A noted stretch: its steps come from the caches and change
            // nothing; taken in one move where the budget lasts.
            auto [to, steps] = memo_follow(g_memo.back, cur);
            if (steps >= 1 && budget - steps >= 1 && group_budget(to) >= 0) {
                cur = to;
                budget -= steps;
                next = neighbour(cur, kPNAM);
                continue;
            }
        }
        Record* from = cur;
        cur = next;
        note_back(from, cur);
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
    for (Record* p = from; p;) {
        if (INFO_links_to(p, src) != 0) return true;
        if (g_memo.active && first_sub(src, kINAM)) {
            // Past the noted responses that do not name src, in one move.
            auto [to, steps] = ahead_move(p, name);
            if (steps >= 1 && budget - steps >= 1) {
                p = to;
                budget -= steps;
                continue;
            }
        }
        Record* q = neighbour(p, kNNAM);
        note_ahead(p, q);
        p = q;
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
    Record* p = INFO_goto_head(INFO_find_linked(acc, first_sub(src, kPNAM)));
    Record* n = INFO_goto_head(INFO_find_linked(acc, first_sub(src, kNNAM)));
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
        g_memo.invalidate();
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
    g_memo.invalidate();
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

/// The walk notes' part in one attachment: kept from the attachment before
/// when this one continues the same incoming topic into the same
/// accumulated one (the next incoming response, the topic's count one
/// more), else dropped; usable during the call.
struct MemoScope {
    MemoScope(Record* acc, Record* src) : src_(src) {
        Record* dial = acc ? acc->groupHead : nullptr;
        bool continues = dial && src && g_memo.dial == dial && g_memo.accEsm == acc->esm &&
                         g_memo.srcEsm == src->esm && g_memo.lastSrc && src->prev == g_memo.lastSrc &&
                         dial->mark == g_memo.mark + 1 && dial->groupCount >= g_memo.groupCount;
        if (!continues)
            g_memo.reset();
        else if (!g_memo.empty)
            ++g_memo.lived;
        g_memo.dial = dial;
        g_memo.accEsm = acc ? acc->esm : nullptr;
        g_memo.srcEsm = src ? src->esm : nullptr;
        g_memo.lastSrc = src;
        g_memo.mark = dial ? dial->mark : 0;
        g_memo.groupCount = dial ? dial->groupCount : 0;
        bool wanted = g_chainMemoMode == ChainMemoMode::Always ||
                      (g_chainMemoMode == ChainMemoMode::Automatic && dial && dial->groupCount >= kChainMemoMinimum);
        if (!wanted || !dial) {
            g_memo.reset();
            return;
        }
        if (g_memo.pause > 0) {
            --g_memo.pause;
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
    if (!g_settings.dialogMerge || !acc || !src) return;
    // Responses without all three links cannot be placed in a chain.
    if (!has_links(acc) || !has_links(src)) return;
    if (link_empty(first_sub(src, kPNAM)) && link_empty(first_sub(src, kNNAM))) return;
    const char* s = src->subRecords.empty() ? nullptr : source_name(src->subRecords[0].source);

    first_sub(src, kINAM)->auxWord &= 0xffffffu;
    INFO_fix_link_order(acc, src);

    Record* P = INFO_find_linked(acc, first_sub(src, kPNAM));
    Record* N = INFO_find_linked(acc, first_sub(src, kNNAM));
    if (g_settings.debugLevel != 0) trace_attach(acc, src, P, N);

    const char* srcName = sub_text(src, kINAM);
    int b = INFO_is_attached(acc, src);

    if (P && N && b == 0) {
        Record* X = neighbour(P, kNNAM);
        SubRecord* nPrev = first_sub(N, kPNAM);
        SubRecord* pNext = first_sub(P, kNNAM);
        if (nPrev && pNext && same_text(text_of(nPrev), text_of(pNext)) && !same_text(text_of(nPrev), srcName)) {
            // Another response stands between P and N: it leaves the chain.
            INFO_clear_link(nPrev);
            INFO_clear_link(pNext);
            if (X) {
                INFO_clear_link(first_sub(X, kPNAM));
                INFO_clear_link(first_sub(X, kNNAM));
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
