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

/// The text of the record's first subrecord with the tag; "" when missing.
const char* sub_text(Record* r, const char* tag) { return r ? text_of(find_subrecord(r, tag)) : ""; }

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
    return r && find_subrecord(r, "INAM") && find_subrecord(r, "PNAM") && find_subrecord(r, "NNAM");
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
    if (SubRecord* inam = find_subrecord(rec, "INAM")) {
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

}  // namespace

Record* INFO_find_linked(Record* rec, SubRecord* link) {
    if (!rec || !link || !rec->esm) return nullptr;
    return find_record(text_of(link), "INFO", info_suffix(rec), *rec->esm);
}

Record* INFO_neighbour(Record* rec, const char* tag) {
    if (!rec || !tag) return nullptr;
    SubRecord* link = find_subrecord(rec, tag);
    if (!link) return nullptr;
    Tag t(tag);
    bool isPrev = t.is("PNAM");
    bool isNext = t.is("NNAM");
    Record* cached = isPrev ? rec->infoPrev : isNext ? rec->infoNext : nullptr;
    if (cached && same_text(sub_text(cached, "INAM"), text_of(link))) return cached;

    Record* r = INFO_find_linked(rec, link);
    if (r && isPrev) {
        rec->infoPrev = r;
        r->infoNext = rec;
    } else if (r && isNext) {
        rec->infoNext = r;
        r->infoPrev = rec;
    }
    return r;
}

void INFO_connect(Record* a, Record* b, const char* source) {
    if (!a || !b || a == b) return;
    SubRecord* aInam = find_subrecord(a, "INAM");
    SubRecord* aNnam = find_subrecord(a, "NNAM");
    SubRecord* bPnam = find_subrecord(b, "PNAM");
    SubRecord* bInam = find_subrecord(b, "INAM");
    if (!aInam || !aNnam || !bPnam || !bInam) return;
    if (same_text(text_of(aNnam), text_of(bInam)) && same_text(text_of(bPnam), text_of(aInam))) return;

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
    if (!rec || !find_subrecord(rec, "PNAM")) return nullptr;
    const int start = group_budget(rec);
    int budget = start;
    Record* cur = rec;
    Record* next = INFO_neighbour(rec, "PNAM");
    while (!link_empty(find_subrecord(cur, "PNAM")) && next) {
        cur = next;
        next = INFO_neighbour(cur, "PNAM");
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
    SubRecord* bInam = find_subrecord(b, "INAM");
    if (!bInam) return 0;
    const char* name = text_of(bInam);
    int n = 0;
    if (SubRecord* p = find_subrecord(a, "PNAM"); p && same_text(text_of(p), name)) ++n;
    if (SubRecord* q = find_subrecord(a, "NNAM"); q && same_text(text_of(q), name)) ++n;
    return n;
}

namespace {

/// Walks from `from` along NNAM and reports whether some response of that
/// chain names src's response ID.
bool chain_names(Record* from, Record* acc, Record* src) {
    const int start = group_budget(acc);
    int budget = start;
    for (Record* p = from; p;) {
        if (INFO_links_to(p, src) != 0) return true;
        p = INFO_neighbour(p, "NNAM");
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
    Record* p = INFO_goto_head(INFO_find_linked(acc, find_subrecord(src, "PNAM")));
    Record* n = INFO_goto_head(INFO_find_linked(acc, find_subrecord(src, "NNAM")));
    int mask = 0;
    if (chain_names(p, acc, src)) mask |= 2;
    if (chain_names(n, acc, src)) mask |= 1;
    return mask;
}

void INFO_fix_link_order(Record* start, Record* r) {
    if (!start || !r) return;
    SubRecord* inam = find_subrecord(r, "INAM");
    SubRecord* pnam = find_subrecord(r, "PNAM");
    SubRecord* nnam = find_subrecord(r, "NNAM");
    if (!inam || !pnam || !nnam) return;
    if ((inam->auxWord & kSettledBits) == kSettledBits) return;

    const char* prevText = text_of(pnam);
    const char* nextText = text_of(nnam);
    int pPos = 0, nPos = 0, pos = 0;
    size_t steps = list_limit(start);
    for (Record* x = start->next; x && steps > 0; x = x->next, --steps) {
        ++pos;
        const char* name = sub_text(x, "INAM");
        if (same_text(name, prevText))
            pPos = pos;
        else if (same_text(name, nextText))
            nPos = pos;
    }

    if (pPos && nPos && pPos > nPos) {
        std::swap(pnam->data, nnam->data);
        std::swap(pnam->size, nnam->size);
        keep_subrecord(pnam);
        inam = find_subrecord(r, "INAM");  // the array may have moved
        if (!inam) return;
    }
    if (nPos) inam->auxWord |= kSettledBits;
}

void INFO_relink_group(Record* rec) {
    if (!rec) return;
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
        error_printf("\n%c\t%s <- %s -> %s", c, sub_text(src, "PNAM"), sub_text(src, "INAM"),
                     sub_text(src, "NNAM"));
        error_printf("\nnow\t%s <- %s -> %s", sub_text(acc, "PNAM"), sub_text(src, "INAM"),
                     sub_text(acc, "NNAM"));
    } else {
        error_printf("%c", c);
        error_printf("%c", c);
    }
    int t = INFO_is_attached(acc, src);
    if (level < 2) return;
    if (SubRecord* pn = P ? find_subrecord(P, "NNAM") : nullptr)
        error_printf("\nprev\t-> %s%s", text_of(pn), (t & 2) ? " Attached" : "");
    else if (t & 2)
        error_printf("prev Attached to what??");
    if (SubRecord* np = N ? find_subrecord(N, "PNAM") : nullptr)
        error_printf("\nnext\t<- %s%s", text_of(np), (t & 1) ? " Attached" : "");
    else if (t & 1)
        error_printf("next Attached to what??");
}

}  // namespace

void INFO_attach(Record* acc, Record* src) {
    if (!g_settings.dialogMerge || !acc || !src) return;
    // Responses without all three links cannot be placed in a chain.
    if (!has_links(acc) || !has_links(src)) return;
    if (link_empty(find_subrecord(src, "PNAM")) && link_empty(find_subrecord(src, "NNAM"))) return;
    const char* s = src->subRecords.empty() ? nullptr : source_name(src->subRecords[0].source);

    find_subrecord(src, "INAM")->auxWord &= 0xffffffu;
    INFO_fix_link_order(acc, src);

    Record* P = INFO_find_linked(acc, find_subrecord(src, "PNAM"));
    Record* N = INFO_find_linked(acc, find_subrecord(src, "NNAM"));
    if (g_settings.debugLevel != 0) trace_attach(acc, src, P, N);

    const char* srcName = sub_text(src, "INAM");
    int b = INFO_is_attached(acc, src);

    if (P && N && b == 0) {
        Record* X = INFO_neighbour(P, "NNAM");
        SubRecord* nPrev = find_subrecord(N, "PNAM");
        SubRecord* pNext = find_subrecord(P, "NNAM");
        if (nPrev && pNext && same_text(text_of(nPrev), text_of(pNext)) && !same_text(text_of(nPrev), srcName)) {
            // Another response stands between P and N: it leaves the chain.
            INFO_clear_link(nPrev);
            INFO_clear_link(pNext);
            if (X) {
                INFO_clear_link(find_subrecord(X, "PNAM"));
                INFO_clear_link(find_subrecord(X, "NNAM"));
            }
        } else if (X == N && pNext && nPrev && same_text(text_of(pNext), sub_text(N, "INAM")) &&
                   same_text(text_of(nPrev), sub_text(P, "INAM"))) {
            INFO_connect(P, acc, s);
            INFO_connect(acc, N, s);
            return;
        }
    }

    if (P && !(b & 2)) {
        Record* X = INFO_neighbour(P, "NNAM");
        SubRecord* pNext = find_subrecord(P, "NNAM");
        if (!X && !link_empty(pNext) && !same_text(text_of(pNext), srcName)) error_printf("Broken? %s\n", src->id);
        if (X && X != acc && X != N) INFO_connect(acc, X, s);
        INFO_connect(P, acc, s);
        b = INFO_is_attached(acc, src);
    }

    if (N && !(b & 1)) {
        Record* Y = INFO_neighbour(N, "PNAM");
        SubRecord* nPrev = find_subrecord(N, "PNAM");
        if (!Y && !link_empty(nPrev) && !same_text(text_of(nPrev), srcName)) error_printf("Broken? %s\n", src->id);
        if (Y) {
            Record* H = INFO_goto_head(Y);
            if (!H) return;
            if (!link_empty(find_subrecord(H, "PNAM"))) error_printf("Dialog head isn't empty! %s\n", sub_text(H, "INAM"));
            INFO_connect(acc, H, s);
            if (link_empty(find_subrecord(H, "PNAM")))
                error_printf("Failed to properly connect! %s\n", sub_text(H, "INAM"));
            return;
        }
        Record* Z = INFO_neighbour(acc, "NNAM");
        SubRecord* np = find_subrecord(N, "PNAM");
        SubRecord* nn = find_subrecord(N, "NNAM");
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
            h = INFO_neighbour(h, "NNAM");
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
        Record* h = find_subrecord(cur, "PNAM") ? INFO_goto_head(cur) : cur;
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
        r->mark = (link_empty(find_subrecord(r, "PNAM")) ? 0 : 1) + (link_empty(find_subrecord(r, "NNAM")) ? 0 : 1);
    for (Record* r : members) {
        if (Record* p = INFO_neighbour(r, "PNAM")) --p->mark;
        if (Record* n = INFO_neighbour(r, "NNAM")) --n->mark;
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
            error_printf("(%d) %s <- %s -> %s\n", r->mark, sub_text(r, "PNAM"), sub_text(r, "INAM"),
                         sub_text(r, "NNAM"));
    }
}
