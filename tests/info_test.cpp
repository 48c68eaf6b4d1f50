// Dialogue response chains: finding linked responses, attaching a plugin's
// responses into the accumulated chains, reordering a topic into chain order,
// walks over broken and cyclic links, and the chain check report.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "info.h"
#include "main.h"
#include "sort.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// One response: its ID and the IDs of its predecessor and successor
/// ("" for none).
struct Info {
    std::string inam, pnam, nnam;
};

/// A topic: its name and its responses in list order.
struct Topic {
    std::string name;
    std::vector<Info> infos;
};

/// A file image holding the topics (file type 1 makes a master).
Bytes topics_file(uint32_t fileType, const std::vector<Topic>& topics, std::vector<Master> masters = {}) {
    File f;
    f.header(fileType, std::move(masters));
    for (const Topic& t : topics) {
        f.record("DIAL", {{"NAME", t.name.c_str()}, {"DATA", u8(0)}});
        for (const Info& i : t.infos)
            f.record("INFO", {{"INAM", i.inam.c_str()},
                              {"PNAM", i.pnam.c_str()},
                              {"NNAM", i.nnam.c_str()},
                              {"NAME", ("text of " + i.inam).c_str()}});
    }
    return f.bytes();
}

/// Sorts the records so that lookups do not print their sorting notice.
void quiet_sort(ESM& esm) {
    capture_stdout([&] { sort_records(esm); });
}

std::string dial_id(const std::string& name) { return "DIAL_B_" + name; }

/// The accumulated INFO of a topic by response ID, or nullptr.
Record* info_in(ESM& esm, const std::string& topic, const std::string& inam) {
    std::string id = "INFO_" + inam + topic_suffix(topic);
    return record_by_id(esm, "INFO", id.c_str());
}

const char* text(Record* r, const char* tag) {
    SubRecord* s = find_subrecord(r, tag);
    return s ? s->text() : "(missing)";
}

const char* link_source(Record* r, const char* tag) {
    SubRecord* s = find_subrecord(r, tag);
    const char* name = s ? source_name(s->source) : nullptr;
    return name ? name : "";
}

/// The response IDs of a topic in list order (bounded, so that a broken list
/// shows up as a failure rather than a hang).
std::vector<std::string> list_order(Record* dial) {
    std::vector<std::string> out;
    int guard = 0;
    for (Record* r = dial->next; r && guard < 1000; r = r->next, ++guard) out.push_back(text(r, "INAM"));
    return out;
}

/// True when the list and the links agree: every record's prev is the one
/// before it, and each neighbour pair names each other.
::testing::AssertionResult list_matches_links(Record* dial) {
    Record* before = dial;
    int guard = 0;
    for (Record* r = dial->next; r; before = r, r = r->next) {
        if (++guard > 1000) return ::testing::AssertionFailure() << "list does not end";
        if (r->prev != before) return ::testing::AssertionFailure() << text(r, "INAM") << ": prev is wrong";
        if (r->groupHead != dial) return ::testing::AssertionFailure() << text(r, "INAM") << ": groupHead";
        if (before != dial) {
            if (std::strcmp(text(before, "NNAM"), text(r, "INAM")) != 0)
                return ::testing::AssertionFailure() << text(before, "INAM") << " NNAM " << text(before, "NNAM");
            if (std::strcmp(text(r, "PNAM"), text(before, "INAM")) != 0)
                return ::testing::AssertionFailure() << text(r, "INAM") << " PNAM " << text(r, "PNAM");
        }
    }
    if (dial->next && std::strcmp(text(dial->next, "PNAM"), "") != 0)
        return ::testing::AssertionFailure() << "first response has PNAM " << text(dial->next, "PNAM");
    if (before != dial && std::strcmp(text(before, "NNAM"), "") != 0)
        return ::testing::AssertionFailure() << "last response has NNAM " << text(before, "NNAM");
    return ::testing::AssertionSuccess();
}

/// The merge of one plugin's topics as the merge driver does it for topics
/// the accumulated data already has: each response is either found (and
/// attached as it stands) or appended to the group and attached; then the
/// topic is reordered. New topics are copied whole with their links.
void merge_topics(ESM& acc, ESM& in) {
    sort_new_records(acc);
    for (int i = 0; i < in.recordCount; ++i) {
        Record* r = in.records[i].get();
        if (!r->type.is("DIAL")) continue;
        int slot = find_record_slot(r->type, r->id, acc);
        if (slot < 0) {
            Record* H = esm_append_record(acc, *r);
            Record* prev = H;
            for (Record* m = r->next; m; m = m->next) {
                Record* N = esm_append_record(acc, *m);
                prev->next = N;
                N->prev = prev;
                N->groupHead = H;
                prev = N;
            }
            continue;
        }
        Record* head = acc.records[slot].get();
        Record* tail = head;
        while (tail->next) tail = tail->next;
        for (Record* m = r->next; m; m = m->next) {
            int s = find_record_slot(m->type, m->id, acc);
            if (s >= 0) {
                Record* A = acc.records[s].get();
                if (A->writeState != 1) {
                    INFO_attach(A, m);
                    ++head->mark;
                }
            } else {
                Record* N = esm_append_record(acc, *m);
                tail->next = N;
                N->prev = tail;
                N->groupHead = head;
                ++head->groupCount;
                INFO_attach(N, m);
                ++head->mark;
                while (tail->next) tail = tail->next;
            }
        }
        INFO_reorder(head);
    }
}

/// The accumulated data read from a master, sorted as the first merge
/// leaves it.
std::unique_ptr<ESM> read_master(const std::vector<Topic>& topics) {
    auto acc = read_quiet(topics_file(1, topics), "Master.esm");
    quiet_sort(*acc);
    return acc;
}

/// Merges one plugin with the given topics into acc, capturing both streams.
Output merge_plugin(ESM& acc, const std::vector<Topic>& topics, const char* name) {
    auto in = read_quiet(topics_file(0, topics, {Master("Master.esm")}), name);
    return capture([&] { merge_topics(acc, *in); });
}

using Order = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Attaching plugin responses: the resulting chain, one case per row.

struct AttachCase {
    const char* name;
    std::vector<Info> master;
    std::vector<std::vector<Info>> plugins;  // merged in turn
    Order expected;                          // list order after the reorders
};

class AttachTest : public ::testing::TestWithParam<AttachCase> {};

TEST_P(AttachTest, ChainAndListAgree) {
    const AttachCase& c = GetParam();
    auto acc = read_master({{"Greet", c.master}});
    int n = 0;
    for (const auto& p : c.plugins) {
        std::string file = "plugin" + std::to_string(++n) + ".esp";
        Output o = merge_plugin(*acc, {{"Greet", p}}, file.c_str());
        EXPECT_EQ(o.err, "") << c.name;
    }
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(list_order(dial), c.expected) << c.name;
    EXPECT_TRUE(list_matches_links(dial)) << c.name;
    EXPECT_EQ(dial->groupCount, static_cast<int>(c.expected.size())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachTest,
    ::testing::Values(
        AttachCase{"between", {{"A", "", "B"}, {"B", "A", ""}}, {{{"R", "A", "B"}}}, {"A", "R", "B"}},
        AttachCase{"before the head", {{"A", "", "B"}, {"B", "A", ""}}, {{{"R", "", "A"}}}, {"R", "A", "B"}},
        AttachCase{"after the tail", {{"A", "", "B"}, {"B", "A", ""}}, {{{"R", "B", ""}}}, {"A", "B", "R"}},
        // The plugin's successor is unknown here: R takes over A's successor.
        AttachCase{"takes over", {{"A", "", "K"}, {"K", "A", ""}}, {{{"R", "A", "B"}}}, {"A", "R", "K"}},
        // X stood between A and B: it leaves the chain, the reorder puts it last.
        AttachCase{"displaces",
                   {{"A", "", "X"}, {"X", "A", "B"}, {"B", "X", ""}},
                   {{{"R", "A", "B"}}},
                   {"A", "R", "B", "X"}},
        // An existing response gets a lone response as its successor.
        AttachCase{"lone successor",
                   {{"R", "", "Z"}, {"Z", "R", ""}, {"N", "", ""}},
                   {{{"R", "", "N"}}},
                   {"R", "N", "Z"}},
        AttachCase{"unchanged responses", {{"A", "", "B"}, {"B", "A", ""}}, {{{"A", "", "B"}, {"B", "A", ""}}},
                   {"A", "B"}},
        AttachCase{"two responses in one plugin",
                   {{"A", "", "B"}, {"B", "A", ""}},
                   {{{"R1", "A", "R2"}, {"R2", "R1", "B"}}},
                   {"A", "R1", "R2", "B"}},
        // The second plugin builds on the first one's response.
        AttachCase{"second plugin after the first",
                   {{"A", "", "B"}, {"B", "A", ""}},
                   {{{"R1", "A", "B"}}, {{"R2", "R1", "B"}}},
                   {"A", "R1", "R2", "B"}},
        // Both plugins want the same place; the first one's response is
        // displaced but kept.
        AttachCase{"two plugins, same place",
                   {{"A", "", "B"}, {"B", "A", ""}},
                   {{{"R1", "A", "B"}}, {{"R2", "A", "B"}}},
                   {"A", "R2", "B", "R1"}},
        AttachCase{"two plugins after one response",
                   {{"A", "", "B"}, {"B", "A", ""}},
                   {{{"R1", "A", "B"}}, {{"R2", "A", ""}}},
                   {"A", "R2", "R1", "B"}},
        // A response the plugin adds with no links stays where it was added.
        AttachCase{"unlinked", {{"A", "", "B"}, {"B", "A", ""}}, {{{"R", "", ""}}}, {"A", "B", "R"}}),
    [](const ::testing::TestParamInfo<AttachCase>& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(InfoAttach, RewrittenLinksCarryThePluginName) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
    merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}}}}, "Insert.esp");
    Record* A = info_in(*acc, "Greet", "A");
    Record* R = info_in(*acc, "Greet", "R");
    Record* B = info_in(*acc, "Greet", "B");
    ASSERT_TRUE(A && R && B);
    EXPECT_STREQ(text(A, "NNAM"), "R");
    EXPECT_STREQ(text(B, "PNAM"), "R");
    EXPECT_STREQ(link_source(A, "NNAM"), "Insert.esp");
    EXPECT_STREQ(link_source(R, "PNAM"), "Insert.esp");
    EXPECT_STREQ(link_source(R, "NNAM"), "Insert.esp");
    EXPECT_STREQ(link_source(B, "PNAM"), "Insert.esp");
    // Links nobody rewrote keep the file they came from.
    EXPECT_STREQ(link_source(A, "PNAM"), "Master.esm");
    EXPECT_STREQ(link_source(B, "NNAM"), "Master.esm");
    // The links stay dialogue links for the field merge.
    EXPECT_EQ(find_subrecord(A, "NNAM")->wholeState().state, PS_DIALOG_LINK);
}

TEST(InfoAttach, MakesTheTouchedRecordsWritten) {
    SettingsGuard guard;
    g_settings.excludeUnchanged = 1;  // everything read starts left out
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}, {"C", "B", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    Record* C = info_in(*acc, "Greet", "C");
    ASSERT_TRUE(dial && C);
    ASSERT_EQ(dial->writeState, 1);
    g_settings.excludeUnchanged = 0;
    merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}}}}, "Insert.esp");
    EXPECT_EQ(dial->writeState, 0);
    EXPECT_EQ(info_in(*acc, "Greet", "A")->writeState, 0);
    EXPECT_EQ(info_in(*acc, "Greet", "B")->writeState, 0);
}

TEST(InfoAttach, BothLinksEmptyIsLeftAlone) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
    auto in = read_quiet(topics_file(0, {{"Greet", {{"A", "", ""}}}}), "Plugin.esp");
    Record* A = info_in(*acc, "Greet", "A");
    Record* src = info_in(*in, "Greet", "A");
    ASSERT_TRUE(A && src);
    find_subrecord(src, "INAM")->auxWord = 0x3000005u;
    INFO_attach(A, src);
    EXPECT_STREQ(text(A, "NNAM"), "B");
    EXPECT_STREQ(link_source(A, "NNAM"), "Master.esm");
    EXPECT_EQ(find_subrecord(src, "INAM")->auxWord, 0x3000005u);  // not even the marks change
}

TEST(InfoAttach, NothingWithoutDialogMerge) {
    SettingsGuard guard;
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
    g_settings.dialogMerge = 0;
    merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}}}}, "Insert.esp");
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "R"}));
    EXPECT_STREQ(text(info_in(*acc, "Greet", "A"), "NNAM"), "B");
}

TEST(InfoAttach, PluginLinksPointingBackwardsAreExchanged) {
    // R stands before A and B in the list; the plugin's R names B as its
    // predecessor and A as its successor, the wrong way round.
    auto acc = read_master({{"Greet", {{"R", "", ""}, {"A", "", "B"}, {"B", "A", ""}}}});
    auto in = read_quiet(topics_file(0, {{"Greet", {{"R", "B", "A"}}}}), "Plugin.esp");
    Record* src = info_in(*in, "Greet", "R");
    ASSERT_NE(src, nullptr);
    // Stale settled marks from an earlier pass must not stop the check; the
    // low word survives.
    find_subrecord(src, "INAM")->auxWord = 0x3000007u;
    INFO_attach(info_in(*acc, "Greet", "R"), src);
    EXPECT_STREQ(text(src, "PNAM"), "A");
    EXPECT_STREQ(text(src, "NNAM"), "B");
    EXPECT_EQ(find_subrecord(src, "INAM")->auxWord, 0x3000007u);
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"A", "R", "B"}));
    EXPECT_TRUE(list_matches_links(dial));
}

TEST(InfoAttach, SettledMarksAreClearedForThePluginResponse) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
    auto in = read_quiet(topics_file(0, {{"Greet", {{"R", "A", "B"}}}}), "Plugin.esp");
    Record* src = info_in(*in, "Greet", "R");
    find_subrecord(src, "INAM")->auxWord = 0x3000007u;
    Record* copy = esm_append_record(*acc, *src);
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    Record* B = info_in(*acc, "Greet", "B");
    B->next = copy;
    copy->prev = B;
    copy->groupHead = dial;
    ++dial->groupCount;
    INFO_attach(copy, src);
    // Nothing stands after the copy, so the check cannot settle it again.
    EXPECT_EQ(find_subrecord(src, "INAM")->auxWord, 7u);
    EXPECT_STREQ(text(info_in(*acc, "Greet", "A"), "NNAM"), "R");
    EXPECT_STREQ(text(copy, "NNAM"), "B");
}

TEST(InfoAttach, BrokenNeighbourIsReported) {
    // P's successor names a response that does not exist.
    auto acc = read_master({{"Greet", {{"A", "", "Q"}, {"B", "", ""}}}});
    Output o = merge_plugin(*acc, {{"Greet", {{"R", "A", ""}}}}, "Insert.esp");
    char expected[64];
    std::snprintf(expected, sizeof expected, "Broken? INFO_R_%08x\n", string_hash("Greet"));
    EXPECT_EQ(o.err, expected);
    EXPECT_STREQ(text(info_in(*acc, "Greet", "A"), "NNAM"), "R");
    EXPECT_STREQ(text(info_in(*acc, "Greet", "R"), "PNAM"), "A");
}

TEST(InfoAttach, TraceAtDebugLevels) {
    SettingsGuard guard;
    struct Row {
        int level;
        const char* err;
    };
    for (Row row : {Row{1, "xx"}, Row{2, "\nx\tA <- R -> B\nnow\tA <- R -> B\nprev\t-> B\nnext\t<- A"}}) {
        auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
        g_settings.debugLevel = row.level;
        Output o = merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}}}}, "Insert.esp");
        g_settings.debugLevel = 0;
        EXPECT_EQ(o.err, row.err) << row.level;
        EXPECT_EQ(list_order(record_by_id(*acc, "DIAL", dial_id("Greet").c_str())), (Order{"A", "R", "B"}));
    }
}

TEST(InfoAttach, ResponseIdsWithUnderscoresFindTheirNeighbours) {
    auto acc = read_master({{"Greet", {{"1_a", "", "2_b"}, {"2_b", "1_a", ""}}}});
    Record* first = info_in(*acc, "Greet", "1_a");
    Record* second = info_in(*acc, "Greet", "2_b");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(INFO_neighbour(first, "NNAM"), second);
    EXPECT_EQ(INFO_neighbour(second, "PNAM"), first);
    merge_plugin(*acc, {{"Greet", {{"3_c", "1_a", "2_b"}}}}, "Insert.esp");
    EXPECT_EQ(list_order(record_by_id(*acc, "DIAL", dial_id("Greet").c_str())), (Order{"1_a", "3_c", "2_b"}));
}

TEST(InfoAttach, NewTopicKeepsItsLinksAndReordersLater) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}}}});
    // The plugin lists its new topic's responses against chain order.
    merge_plugin(*acc, {{"Fresh", {{"F3", "F2", ""}, {"F1", "", "F2"}, {"F2", "F1", "F3"}}}}, "New.esp");
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Fresh").c_str());
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(list_order(dial), (Order{"F3", "F1", "F2"}));
    Record* f2 = info_in(*acc, "Fresh", "F2");
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(INFO_neighbour(f2, "PNAM"), info_in(*acc, "Fresh", "F1"));
    EXPECT_EQ(INFO_goto_head(info_in(*acc, "Fresh", "F3")), info_in(*acc, "Fresh", "F1"));
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"F1", "F2", "F3"}));
    EXPECT_TRUE(list_matches_links(dial));
}

TEST(InfoAttach, MissingLinkSubrecordsAreLeftAlone) {
    File f;
    f.header(1);
    f.record("DIAL", {{"NAME", "Greet"}, {"DATA", u8(0)}});
    f.record("INFO", {{"INAM", "A"}, {"PNAM", ""}, {"NNAM", "B"}});
    f.record("INFO", {{"INAM", "B"}, {"PNAM", "A"}, {"NNAM", ""}});
    auto acc = read_quiet(f.bytes(), "Master.esm");
    quiet_sort(*acc);
    File p;
    p.header(0);
    p.record("DIAL", {{"NAME", "Greet"}, {"DATA", u8(0)}});
    p.record("INFO", {{"INAM", "R"}, {"PNAM", "A"}});  // no NNAM
    auto in = read_quiet(p.bytes(), "Odd.esp");
    testing::internal::CaptureStderr();
    merge_topics(*acc, *in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    // R could not be linked in, but it is kept; the chain is unharmed.
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "R"}));
    EXPECT_STREQ(text(info_in(*acc, "Greet", "A"), "NNAM"), "B");
}

// ---------------------------------------------------------------------------
// Lookups and small operations.

TEST(InfoLinks, FindLinkedStaysInItsTopic) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}, {"E", "", ""}}},
                            {"Other", {{"C", "", "A"}}}});
    Record* a = info_in(*acc, "Greet", "A");
    Record* b = info_in(*acc, "Greet", "B");
    Record* c = info_in(*acc, "Other", "C");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(INFO_find_linked(a, find_subrecord(a, "NNAM")), b);
    // An empty link finds nothing, since no response has an empty ID.
    EXPECT_EQ(INFO_find_linked(a, find_subrecord(a, "PNAM")), nullptr);
    // C's successor A is in another topic: another hash suffix.
    EXPECT_EQ(INFO_find_linked(c, find_subrecord(c, "NNAM")), nullptr);
    EXPECT_EQ(INFO_find_linked(nullptr, find_subrecord(a, "NNAM")), nullptr);
}

TEST(InfoLinks, NeighbourCacheIsCheckedAgainstTheText) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", "C"}, {"C", "B", ""}}}});
    Record* a = info_in(*acc, "Greet", "A");
    Record* b = info_in(*acc, "Greet", "B");
    Record* c = info_in(*acc, "Greet", "C");
    EXPECT_EQ(INFO_neighbour(a, "NNAM"), b);
    EXPECT_EQ(a->infoNext, b);
    EXPECT_EQ(b->infoPrev, a);
    // Rewriting the link makes the cache stale; the next lookup follows the text.
    INFO_connect(a, c, nullptr);
    EXPECT_EQ(INFO_neighbour(a, "NNAM"), c);
    EXPECT_EQ(c->infoPrev, a);
    EXPECT_EQ(INFO_neighbour(b, "PNAM"), a);
}

TEST(InfoLinks, ConnectAndClear) {
    auto acc = read_master({{"Greet", {{"A", "", ""}, {"LongerName", "", ""}}}});
    Record* a = info_in(*acc, "Greet", "A");
    Record* l = info_in(*acc, "Greet", "LongerName");
    INFO_connect(a, l, "Mine.esp");
    EXPECT_STREQ(text(a, "NNAM"), "LongerName");
    EXPECT_EQ(find_subrecord(a, "NNAM")->size, 11u);
    EXPECT_STREQ(text(l, "PNAM"), "A");
    EXPECT_STREQ(link_source(a, "NNAM"), "Mine.esp");
    EXPECT_EQ(INFO_links_to(a, l), 1);
    EXPECT_EQ(INFO_links_to(l, a), 1);
    // Already linked: nothing changes, not even the source.
    INFO_connect(a, l, "Other.esp");
    EXPECT_STREQ(link_source(a, "NNAM"), "Mine.esp");
    // A record is never linked to itself.
    INFO_connect(a, a, "Other.esp");
    EXPECT_STREQ(text(a, "PNAM"), "");

    SubRecord* link = find_subrecord(a, "NNAM");
    INFO_clear_link(link);
    EXPECT_EQ(link->size, 1u);
    EXPECT_EQ(link->data[0], 0);
    EXPECT_EQ(link->data[1], 0);
    EXPECT_EQ(INFO_links_to(l, a), 1);  // the other side is untouched
}

TEST(InfoLinks, IsAttachedMask) {
    auto acc = read_master({{"Greet", {{"A", "", "R"}, {"R", "A", "B"}, {"B", "R", ""}, {"K", "", ""}}}});
    auto in = read_quiet(topics_file(0, {{"Greet", {{"R", "A", "B"}, {"S", "A", "K"}}}}), "P.esp");
    Record* r = info_in(*acc, "Greet", "R");
    EXPECT_EQ(INFO_is_attached(r, info_in(*in, "Greet", "R")), 3);
    // S's predecessor's chain does not name S; its successor K stands alone.
    EXPECT_EQ(INFO_is_attached(r, info_in(*in, "Greet", "S")), 0);
}

TEST(InfoLinks, FixLinkOrderExchangesReversedLinks) {
    auto acc = read_master({{"Greet", {{"A", "", ""}, {"B", "", ""}, {"R", "B", "A"}, {"S", "A", "B"}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    Record* r = info_in(*acc, "Greet", "R");
    Record* s = info_in(*acc, "Greet", "S");
    INFO_fix_link_order(dial, r);
    EXPECT_STREQ(text(r, "PNAM"), "A");
    EXPECT_STREQ(text(r, "NNAM"), "B");
    EXPECT_EQ(find_subrecord(r, "INAM")->auxWord & 0x3000000u, 0x3000000u);
    INFO_fix_link_order(dial, s);  // already in order: only settled
    EXPECT_STREQ(text(s, "PNAM"), "A");
    EXPECT_EQ(find_subrecord(s, "INAM")->auxWord & 0x3000000u, 0x3000000u);
    // A settled response is not looked at again.
    std::swap(find_subrecord(s, "PNAM")->data, find_subrecord(s, "NNAM")->data);
    INFO_fix_link_order(dial, s);
    EXPECT_STREQ(text(s, "PNAM"), "B");
}

// ---------------------------------------------------------------------------
// Reordering a topic.

TEST(InfoReorder, JoinsChainsInOrderOfTheirFirstListedMember) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"K", "", "D"}, {"B", "A", ""}, {"D", "K", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    dial->mark = 5;
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "K", "D"}));
    EXPECT_TRUE(list_matches_links(dial));
    EXPECT_EQ(dial->mark, 0);
    Record* B = info_in(*acc, "Greet", "B");
    Record* K = info_in(*acc, "Greet", "K");
    EXPECT_STREQ(link_source(B, "NNAM"), "Reorder");
    EXPECT_STREQ(link_source(K, "PNAM"), "Reorder");
    EXPECT_STREQ(link_source(info_in(*acc, "Greet", "A"), "NNAM"), "Master.esm");
}

TEST(InfoReorder, SingleResponseIsLeftAlone) {
    auto acc = read_master({{"Greet", {{"A", "X", "Y"}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    dial->mark = 1;
    INFO_reorder(dial);
    EXPECT_EQ(dial->mark, 0);
    EXPECT_STREQ(text(dial->next, "PNAM"), "X");
    EXPECT_STREQ(text(dial->next, "NNAM"), "Y");
}

TEST(InfoReorder, OnlyDialogues) {
    auto acc = read_master({{"Greet", {{"B", "A", ""}, {"A", "", "B"}}}});
    Record* b = info_in(*acc, "Greet", "B");
    INFO_reorder(b);  // not a DIAL
    EXPECT_EQ(list_order(b->groupHead), (Order{"B", "A"}));
}

TEST(InfoReorder, ResponseUnreachedFromItsHeadIsPlacedToo) {
    // K names A as predecessor, but A names B as its successor.
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"K", "A", ""}, {"B", "A", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "K"}));
    EXPECT_STREQ(text(info_in(*acc, "Greet", "K"), "PNAM"), "B");
}

TEST(InfoReorder, LinksIntoAnotherGroupDoNotPullItsRecords) {
    // Two topics of the same name: the links of the first reach a response
    // listed under the second.
    auto acc = read_master(
        {{"Greet", {{"A", "", "B"}, {"B", "A", "X"}, {"C", "", ""}}}, {"Greet", {{"X", "B", ""}, {"Y", "", ""}}}});
    std::vector<Record*> dials;
    for (int i = 0; i < acc->recordCount; ++i)
        if (acc->records[i]->type.is("DIAL")) dials.push_back(acc->records[i].get());
    ASSERT_EQ(dials.size(), 2u);
    Record* first = dials[0]->next && std::strcmp(text(dials[0]->next, "INAM"), "A") == 0 ? dials[0] : dials[1];
    Record* second = first == dials[0] ? dials[1] : dials[0];
    INFO_reorder(first);
    EXPECT_EQ(list_order(first), (Order{"A", "B", "C"}));
    EXPECT_EQ(list_order(second), (Order{"X", "Y"}));
    EXPECT_EQ(second->next->prev, second);
    // X's head walk runs through the first topic, spends the second one's
    // budget and gives up: the second topic keeps its order.
    testing::internal::CaptureStderr();
    INFO_reorder(second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nINFO_goto_head aborted on ID: DIAL_B_Greet\n");
    EXPECT_EQ(list_order(first), (Order{"A", "B", "C"}));
    EXPECT_EQ(list_order(second), (Order{"X", "Y"}));
}

TEST(InfoReorder, NothingWithoutDialogMerge) {
    SettingsGuard guard;
    auto acc = read_master({{"Greet", {{"B", "A", ""}, {"A", "", "B"}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    dial->mark = 3;
    g_settings.dialogMerge = 0;
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"B", "A"}));
    EXPECT_EQ(dial->mark, 3);
}

TEST(InfoReorder, ResponseWithoutPnamHeadsItsOwnChain) {
    File f;
    f.header(1);
    f.record("DIAL", {{"NAME", "Greet"}, {"DATA", u8(0)}});
    f.record("INFO", {{"INAM", "B"}, {"PNAM", "A"}, {"NNAM", ""}});
    f.record("INFO", {{"INAM", "L"}, {"NNAM", ""}});  // no PNAM
    f.record("INFO", {{"INAM", "A"}, {"PNAM", ""}, {"NNAM", "B"}});
    auto acc = read_quiet(f.bytes(), "Master.esm");
    quiet_sort(*acc);
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    testing::internal::CaptureStderr();
    INFO_reorder(dial);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "L"}));
    // L cannot take a predecessor link, so B keeps its empty successor.
    EXPECT_STREQ(text(info_in(*acc, "Greet", "B"), "NNAM"), "");
    EXPECT_STREQ(text(info_in(*acc, "Greet", "A"), "NNAM"), "B");
}

// ---------------------------------------------------------------------------
// Broken and cyclic links: every walk ends and every response is kept.

/// The records of the topic in list order, as a set check: each once.
void expect_all_kept(Record* dial, const std::set<std::string>& names) {
    std::vector<std::string> order = list_order(dial);
    EXPECT_EQ(order.size(), names.size());
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), names);
}

TEST(InfoBroken, SelfLoopStopsTheHeadWalk) {
    SettingsGuard guard;
    auto acc = read_master({{"Greet", {{"A", "A", ""}, {"B", "", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    Record* a = info_in(*acc, "Greet", "A");
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "*INFO_goto_head: INFO_A_%08x Stuck in infinite loop. Breaking out\n"
                  "\nINFO_goto_head aborted on ID: DIAL_B_Greet\n",
                  string_hash("Greet"));
    g_settings.debugLevel = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(INFO_goto_head(a), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    g_settings.debugLevel = 0;

    // The reorder gives up on that topic and leaves its order alone.
    testing::internal::CaptureStderr();
    INFO_reorder(dial);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Stuck in infinite loop"), std::string::npos);
    EXPECT_EQ(list_order(dial), (Order{"A", "B"}));
}

TEST(InfoBroken, CycleWithoutHead) {
    // A -> B -> C -> A in both directions: no response starts the chain.
    auto acc = read_master({{"Greet", {{"A", "C", "B"}, {"B", "A", "C"}, {"C", "B", "A"}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    testing::internal::CaptureStderr();
    INFO_reorder(dial);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("aborted on ID: DIAL_B_Greet"), std::string::npos);
    expect_all_kept(dial, {"A", "B", "C"});

    // Attaching into it ends too, and keeps every response.
    Output o = merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}}}}, "Insert.esp");
    expect_all_kept(dial, {"A", "B", "C", "R"});
}

TEST(InfoBroken, CyclicGroupListIsWalkedOnce) {
    auto acc = read_master({{"Greet", {{"B", "A", "C"}, {"A", "", "B"}, {"C", "B", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    Record* last = dial->next->next->next;
    last->next = dial->next;  // the list runs in a circle
    testing::internal::CaptureStderr();
    INFO_reorder(dial);
    INFO_relink_group(dial);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "C"}));
    EXPECT_TRUE(list_matches_links(dial));
}

TEST(InfoBroken, WrongGroupCountStillPlacesEveryResponse) {
    auto acc = read_master({{"Greet", {{"C", "B", ""}, {"A", "", "B"}, {"B", "A", "C"}, {"D", "", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    for (int count : {0, 1, 2}) {
        dial->groupCount = count;
        testing::internal::CaptureStderr();
        INFO_reorder(dial);
        testing::internal::GetCapturedStderr();
        expect_all_kept(dial, {"A", "B", "C", "D"});
        Record* before = dial;
        for (Record* r = dial->next; r; before = r, r = r->next) EXPECT_EQ(r->prev, before);
    }
}

TEST(InfoBroken, LoopInATopicWithoutCountEnds) {
    auto acc = read_master({{"Greet", {{"A", "A", "A"}, {"B", "", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    dial->groupCount = 0;  // no budget at all
    testing::internal::CaptureStderr();
    EXPECT_EQ(INFO_goto_head(info_in(*acc, "Greet", "A")), nullptr);
    INFO_reorder(dial);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Stuck in infinite loop"), std::string::npos);
    expect_all_kept(dial, {"A", "B"});
}

TEST(InfoBroken, LinksToMissingResponses) {
    auto acc = read_master({{"Greet", {{"A", "", "Q"}, {"B", "Z", ""}, {"C", "B", "Y"}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    EXPECT_EQ(INFO_goto_head(info_in(*acc, "Greet", "C")), info_in(*acc, "Greet", "B"));
    INFO_reorder(dial);
    EXPECT_EQ(list_order(dial), (Order{"A", "B", "C"}));
    // The first response keeps its PNAM, the last its NNAM.
    EXPECT_STREQ(text(info_in(*acc, "Greet", "C"), "NNAM"), "Y");
    EXPECT_TRUE(INFO_links_to(info_in(*acc, "Greet", "A"), info_in(*acc, "Greet", "B")) == 1);
}

// ---------------------------------------------------------------------------
// The chain check report.

struct CheckCase {
    int debugLevel;
    int problemsOnly;
    const char* out;
    const char* err;
};

class CheckChainTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckChainTest, Report) {
    SettingsGuard guard;
    const CheckCase& c = GetParam();
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", ""}, {"K", "A", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    g_settings.debugLevel = c.debugLevel;
    // An INFO stands for its topic.
    Output o = capture([&] { INFO_check_chain(info_in(*acc, "Greet", "B"), c.problemsOnly); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(info_in(*acc, "Greet", "A")->mark, -1);
    EXPECT_EQ(info_in(*acc, "Greet", "B")->mark, 0);
    EXPECT_EQ(info_in(*acc, "Greet", "K")->mark, 1);
    EXPECT_EQ(dial->writeState, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, CheckChainTest,
                         ::testing::Values(CheckCase{1, 1, "DIAL_B_Greet:\n", "(-1)  <- A -> B\n"},
                                           CheckCase{2, 1, "DIAL_B_Greet:\n", "(-1)  <- A -> B\n(1) A <- K -> \n"},
                                           CheckCase{2, 0, "DIAL_B_Greet:\n",
                                                     "(-1)  <- A -> B\n(0) A <- B -> \n(1) A <- K -> \n"},
                                           CheckCase{1, 0, "DIAL_B_Greet:\n", "(-1)  <- A -> B\n"}));

TEST(InfoCheckChain, ConsistentChainPrintsNothing) {
    SettingsGuard guard;
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", "C"}, {"C", "B", ""}}}});
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    g_settings.debugLevel = 2;
    Output o = capture([&] { INFO_check_chain(dial, 1); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST(InfoCheckChain, TopicWithoutResponses) {
    SettingsGuard guard;
    for (int level : {0, 1}) {
        auto acc = read_master({{"Empty", {}}, {"Greet", {{"A", "", ""}}}});
        Record* dial = record_by_id(*acc, "DIAL", dial_id("Empty").c_str());
        ASSERT_NE(dial, nullptr);
        g_settings.debugLevel = level;
        testing::internal::CaptureStderr();
        INFO_check_chain(dial, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  level ? "WARNING: No attached INFO's? DIAL Empty removed\n" : "");
        EXPECT_EQ(dial->writeState, 1);
    }
}

TEST(InfoCheckChain, OtherRecordsAreIgnored) {
    SettingsGuard guard;
    g_settings.debugLevel = 2;
    auto acc = read_master({{"Greet", {{"A", "", "B"}}}});
    Output o = capture([&] {
        INFO_check_chain(acc->header, 0);
        INFO_check_chain(nullptr, 0);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// Several plugins in turn, each inserting at another place.

TEST(InfoReorder, SeveralPluginsEndInOneChain) {
    auto acc = read_master({{"Greet", {{"A", "", "B"}, {"B", "A", "C"}, {"C", "B", ""}}}});
    merge_plugin(*acc, {{"Greet", {{"R", "A", "B"}, {"S", "C", ""}}}}, "One.esp");
    merge_plugin(*acc, {{"Greet", {{"T", "", "A"}}}}, "Two.esp");
    Record* dial = record_by_id(*acc, "DIAL", dial_id("Greet").c_str());
    EXPECT_EQ(list_order(dial), (Order{"T", "A", "R", "B", "C", "S"}));
    EXPECT_TRUE(list_matches_links(dial));
    EXPECT_EQ(dial->mark, 0);  // the reorder consumed the count
    EXPECT_STREQ(link_source(info_in(*acc, "Greet", "T"), "NNAM"), "Two.esp");
    EXPECT_STREQ(link_source(info_in(*acc, "Greet", "S"), "PNAM"), "One.esp");
}

// ---------------------------------------------------------------------------
// A real plugin's topics.

TEST(InfoCorpus, RealTopicsReorderIntoTheirChains) {
    SettingsGuard guard;
    std::unique_ptr<ESM> esm;
    capture_stdout([&] { esm = read_file(std::string(QW_CORPUS_DIR) + "/flin.ESP"); });
    ASSERT_NE(esm, nullptr);
    quiet_sort(*esm);
    int topics = 0;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* dial = esm->records[i].get();
        if (!dial->type.is("DIAL")) continue;
        ++topics;
        SCOPED_TRACE(dial->id);
        ASSERT_TRUE(list_matches_links(dial));
        Order original = list_order(dial);

        // The file's chains are whole: the check has nothing to say.
        g_settings.debugLevel = 1;
        Output o = capture([&] { INFO_check_chain(dial, 1); });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        g_settings.debugLevel = 0;

        // Listed backwards, the reorder restores the chain order.
        std::vector<Record*> members;
        for (Record* r = dial->next; r; r = r->next) members.push_back(r);
        Record* before = dial;
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            before->next = *it;
            (*it)->prev = before;
            before = *it;
        }
        before->next = nullptr;
        INFO_reorder(dial);
        EXPECT_EQ(list_order(dial), original);
        EXPECT_TRUE(list_matches_links(dial));
    }
    EXPECT_EQ(topics, 3);
}

TEST(InfoCorpus, PluginInsertsIntoARealTopic) {
    std::unique_ptr<ESM> acc;
    capture_stdout([&] { acc = read_file(std::string(QW_CORPUS_DIR) + "/flin.ESP"); });
    ASSERT_NE(acc, nullptr);
    quiet_sort(*acc);
    Record* dial = record_by_id(*acc, "DIAL", "DIAL_B_game of Flin");
    ASSERT_NE(dial, nullptr);
    Order original = list_order(dial);
    ASSERT_GE(original.size(), 3u);
    merge_plugin(*acc, {{"game of Flin", {{"900", original[0], original[1]}, {"901", original.back(), ""}}}},
                 "Extra.esp");
    Order expected = original;
    expected.insert(expected.begin() + 1, "900");
    expected.push_back("901");
    EXPECT_EQ(list_order(dial), expected);
    EXPECT_TRUE(list_matches_links(dial));
    EXPECT_STREQ(link_source(info_in(*acc, "game of Flin", original[0]), "NNAM"), "Extra.esp");
}

// ---------------------------------------------------------------------------
// Shortcuts through walked stretches: the same results as walking every
// step, on random topics and plugins.

/// Restores the default shortcut mode.
struct MemoModeGuard {
    ~MemoModeGuard() { set_chain_memo_mode(ChainMemoMode::Automatic); }
};

/// A random topic: responses from a small pool of IDs (so that IDs repeat),
/// mostly linked as one or two chains, with some links that name other
/// responses, nothing, or responses that do not exist.
std::vector<Info> random_chain(std::mt19937& rng, const std::string& prefix, int count, int pool,
                               const std::vector<std::string>& joinTo) {
    std::vector<Info> infos;
    for (int i = 0; i < count; ++i) infos.push_back({prefix + std::to_string(rng() % pool), "", ""});
    auto any = [&]() -> std::string {
        switch (rng() % 4) {
            case 0: return "";
            case 1: return "missing" + std::to_string(rng() % 3);
            case 2: return joinTo.empty() ? "" : joinTo[rng() % joinTo.size()];
            default: return infos[rng() % infos.size()].inam;
        }
    };
    int split = count > 2 && rng() % 3 == 0 ? static_cast<int>(rng() % count) : -1;
    for (int i = 0; i < count; ++i) {
        bool first = i == 0 || i == split;
        bool last = i + 1 == count || i + 1 == split;
        infos[i].pnam = first ? (joinTo.empty() || rng() % 2 ? "" : joinTo[rng() % joinTo.size()]) : infos[i - 1].inam;
        infos[i].nnam = last ? (joinTo.empty() || rng() % 2 ? "" : joinTo[rng() % joinTo.size()]) : infos[i + 1].inam;
        if (rng() % 12 == 0) infos[i].pnam = any();
        if (rng() % 12 == 0) infos[i].nnam = any();
    }
    return infos;
}

/// Everything a run prints and writes: the master read, the plugins merged
/// in order, the result written.
std::string chain_run(ChainMemoMode mode, const Bytes& master, const std::vector<Bytes>& plugins) {
    MemoModeGuard guard;
    set_chain_memo_mode(mode);
    std::string result;
    std::unique_ptr<ESM> acc = read_quiet(master, "master.esm");
    if (!acc) return "(unread)";
    for (size_t p = 0; p < plugins.size(); ++p) {
        std::string name = "plugin" + std::to_string(p) + ".esp";
        Output o = merge_file(*acc, plugins[p], name.c_str());
        result += o.out + "|" + o.err + "|";
    }
    WrittenFile w = write_captured(*acc);
    result += w.output.out + "|" + w.output.err + "|" + std::string(w.bytes.begin(), w.bytes.end());
    return result;
}

TEST(ChainShortcuts, SameResultsAsWalkingEveryStep) {
    SettingsGuard settings;
    std::mt19937 rng(2027);
    for (int round = 0; round < 150; ++round) {
        g_settings.debugLevel = round % 5 == 0 ? 2 : round % 5 == 1 ? 1 : 0;
        int pool = 4 + static_cast<int>(rng() % 60);
        std::vector<Info> masterInfos = random_chain(rng, "m", static_cast<int>(rng() % 40), pool, {});
        std::vector<std::string> masterIds;
        for (const Info& i : masterInfos) masterIds.push_back(i.inam);
        Bytes master = topics_file(1, {{"greeting", masterInfos}, {"other", random_chain(rng, "m", 3, 5, {})}});
        std::vector<Bytes> plugins;
        for (int p = 1 + static_cast<int>(rng() % 3); p > 0; --p) {
            // New responses joined into the master's chains, and some of the
            // master's own with their links changed.
            std::vector<Info> infos = random_chain(rng, "p" + std::to_string(p), static_cast<int>(rng() % 60),
                                                   20 + static_cast<int>(rng() % 80), masterIds);
            for (int k = static_cast<int>(rng() % 4); k > 0 && !masterInfos.empty(); --k) {
                Info changed = masterInfos[rng() % masterInfos.size()];
                if (!infos.empty() && rng() % 2) changed.nnam = infos[rng() % infos.size()].inam;
                infos.insert(infos.begin() + static_cast<std::ptrdiff_t>(infos.empty() ? 0 : rng() % infos.size()),
                             changed);
            }
            plugins.push_back(topics_file(0, {{"greeting", infos}}, {{"master.esm"}}));
        }
        std::string walked = chain_run(ChainMemoMode::Never, master, plugins);
        std::string shortcut = chain_run(ChainMemoMode::Always, master, plugins);
        ASSERT_EQ(shortcut, walked) << "round " << round;
    }
}

TEST(ChainShortcuts, LongChainGrownByOnePlugin) {
    // The case the shortcuts are for: a plugin adding a long chain of
    // responses behind a master's last one; with and without them the
    // result is the same, and every response ends up in one chain.
    SettingsGuard settings;
    std::vector<Info> masterInfos{{"a", "", "b"}, {"b", "a", "c"}, {"c", "b", ""}};
    std::vector<Info> added;
    for (int i = 0; i < 600; ++i)
        added.push_back({"n" + std::to_string(i), i ? "n" + std::to_string(i - 1) : "c",
                         i + 1 < 600 ? "n" + std::to_string(i + 1) : ""});
    Bytes master = topics_file(1, {{"greeting", masterInfos}});
    std::vector<Bytes> plugins{topics_file(0, {{"greeting", added}}, {{"master.esm"}})};
    std::string walked = chain_run(ChainMemoMode::Never, master, plugins);
    EXPECT_EQ(chain_run(ChainMemoMode::Always, master, plugins), walked);
    EXPECT_EQ(chain_run(ChainMemoMode::Automatic, master, plugins), walked);
    EXPECT_NE(walked.find("n599"), std::string::npos) << "the last response is written";
}

}  // namespace

namespace {

TEST(ChainShortcuts, ManyPluginsInsertingIntoOneLongTopic) {
    // A long topic that many plugins grow: each inserts a few responses
    // after random ones, often with the response before it relinked as an
    // editor saves it, and now and then with a link to a response that is
    // not there or a response taken out of the chain. The stretches taken
    // by one attachment outlive it and are dropped where the next one
    // rewires the chain; the results must be those of walking every step.
    SettingsGuard settings;
    std::mt19937 rng(4711);
    for (int round = 0; round < 12; ++round) {
        g_settings.debugLevel = round % 4 == 3 ? 2 : 0;
        const int length = 80 + static_cast<int>(rng() % 300);
        std::vector<Info> chain;
        for (int i = 0; i < length; ++i)
            chain.push_back({"m" + std::to_string(i), i ? "m" + std::to_string(i - 1) : "",
                             i + 1 < length ? "m" + std::to_string(i + 1) : ""});
        Bytes master = topics_file(1, {{"greeting", chain}});
        std::vector<Bytes> plugins;
        for (int p = 0; p < 12; ++p) {
            std::vector<Info> infos;
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
                const size_t at = rng() % chain.size();
                Info added{"p" + std::to_string(p) + "_" + std::to_string(k), chain[at].inam,
                           at + 1 < chain.size() ? chain[at + 1].inam : ""};
                if (rng() % 10 == 0) added.nnam = "missing";
                if (rng() % 10 == 0) added.pnam = "";
                infos.push_back(added);
                if (rng() % 2) {
                    Info before = chain[at];
                    before.nnam = added.inam;
                    infos.push_back(before);
                }
                if (rng() % 8 == 0) {
                    Info alone = chain[rng() % chain.size()];
                    alone.pnam = alone.nnam = "";
                    infos.push_back(alone);
                }
                chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at) + 1, added);
            }
            plugins.push_back(topics_file(0, {{"greeting", infos}}, {{"master.esm"}}));
        }
        std::string walked = chain_run(ChainMemoMode::Never, master, plugins);
        ASSERT_EQ(chain_run(ChainMemoMode::Always, master, plugins), walked) << "round " << round;
        ASSERT_EQ(chain_run(ChainMemoMode::Automatic, master, plugins), walked) << "round " << round;
    }
}

}  // namespace
