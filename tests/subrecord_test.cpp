// The subrecord toolbox: lookups, block walks, field addressing, part
// replacement, counterpart matching, cell reference matching and numbering,
// block ordering, renamed tags and escaped text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using tes3::Bytes;
using tes3::f32;
using tes3::fixed;
using tes3::text;
using tes3::u32;
using tes3::zeros;
using tes3::operator+;

namespace {

using qwtest::add_subrecord;

/// Links the given subrecords into one block in that order (the first is the
/// head) and looks the members' layouts up again, as the reader does.
void link(Record& r, const std::vector<int>& members) {
    // Only the links change; the array keeps its order, so a block may run through the array in
    // any order. For members {4, 6, 5} the links become 4 -> 6 -> 5, with -1 as the open end on
    // both sides, and only subrecord 4 is top level.
    for (size_t j = 0; j < members.size(); ++j) {
        SubRecord& s = r.subRecords[members[j]];
        s.blockPrev = j == 0 ? -1 : members[j - 1];
        s.blockNext = j + 1 == members.size() ? -1 : members[j + 1];
        s.topLevel = j == 0;
    }
    // A second loop, so that the whole chain is linked before the first layout is looked up. It
    // starts at 1: the head keeps the layout and the part states it got when it was added.
    for (size_t j = 1; j < members.size(); ++j) {
        SubRecord& s = r.subRecords[members[j]];
        subrecord_set_layout(s, layout_find(s));
        // The parts are allocated after the layout is set because their number follows from the
        // layout's fields; the states can only be filled in once the parts exist.
        subrecord_alloc_parts(s);
        set_part_states(s, PS_LOADED);
    }
}

/// The tags of a block walked from its head.
std::string block_tags(Record& r, int head) {
    std::string out;
    // The guard ends the walk after 100 members, so a cyclic block shows up as a wrong, very long
    // string in a failed comparison and not as a test that hangs.
    for (int i = head, guard = 0; i != -1 && guard < 100; i = r.subRecords[i].blockNext, ++guard) {
        if (!out.empty()) out += ' ';
        out += r.subRecords[i].type.text();
    }
    return out;
}

// Six floats, 24 bytes in all, with x, y and z at offsets 0, 4 and 8 and the other three values
// behind them. Field i of the resulting DATA therefore starts at byte 4 * i, which the tests with
// memcpy of 24 bytes count on.
Bytes position(float x, float y, float z, float rx = 0, float ry = 0, float rz = 0) {
    return f32(x) + f32(y) + f32(z) + f32(rx) + f32(ry) + f32(rz);
}

/// Adds a cell reference block FRMR, NAME, DATA; returns the FRMR's index.
int add_ref(Record& cell, uint32_t word, const char* name, const Bytes& pos, int masterIndex = -1) {
    // The three subrecords are added one after another, so the NAME is at h + 1 and the DATA at h
    // + 2. Many tests address them that way from the returned index; another subrecord added in
    // between would break them.
    int h = add_subrecord(cell, "FRMR", u32(word));
    int n = add_subrecord(cell, "NAME", text(name));
    int d = add_subrecord(cell, "DATA", pos);
    link(cell, {h, n, d});
    // The master index is set apart from the word. A word such as 5, whose top byte is zero, can
    // thus still belong to master 1. The default of -1 names no entry of a master list.
    cell.subRecords[h].setMasterIndex(masterIndex);
    return h;
}

// Reads the first four data bytes in the machine's own byte order. memcpy is used because the data
// need not be aligned for a 32-bit read; the subrecord must hold at least four bytes.
uint32_t word_of(const SubRecord& s) {
    uint32_t v = 0;
    std::memcpy(&v, s.data, 4);
    return v;
}

// The record type has to be right even in small tests, since the layout of a subrecord depends on
// the record it sits in as well as on its tag and size.
Record make_record(const char* type) {
    Record r;
    r.type = Tag(type);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// find_subrecord, find_in_block, block_head, block_tail

TEST(FindSubrecordTest, IteratesOverOneTagAndStopsAfterTheLast) {
    Record r = make_record("NPC_");
    add_subrecord(r, "NAME", text("a"));
    add_subrecord(r, "NPCO", u32(1) + fixed("x", 32));
    add_subrecord(r, "FNAM", text("b"));
    add_subrecord(r, "NPCO", u32(2) + fixed("y", 32));

    // Each search resumes behind the element found last, so the loop visits the NPCOs at 1 and 3
    // and ends when nothing follows the second one.
    std::vector<int> found;
    for (SubRecord* s = find_subrecord(&r, "NPCO"); s; s = find_subrecord(&r, "NPCO", s)) found.push_back(s->index);
    EXPECT_EQ(found, (std::vector<int>{1, 3}));

    // The only NAME is at 0, before the starting point 3: the search runs forward and does not
    // wrap round to the beginning.
    EXPECT_EQ(find_subrecord(&r, "NAME", &r.subRecords[3]), nullptr);
    EXPECT_EQ(find_subrecord(&r, "NPCO", &r.subRecords[3]), nullptr);
    EXPECT_EQ(find_subrecord(&r, "XXXX"), nullptr);
    EXPECT_EQ(find_subrecord(nullptr, "NAME"), nullptr);
    EXPECT_EQ(find_subrecord(&r, nullptr), nullptr);
}

// The element to start after is recognised by its address within the record, not by its index
// field. Both halves of the test depend on this: a foreign element with a matching index is
// refused, and an own element with a wrong index is accepted.
TEST(FindSubrecordTest, AfterFromAnotherRecordFindsNothing) {
    Record r = make_record("NPC_");
    add_subrecord(r, "NAME", text("a"));
    add_subrecord(r, "FNAM", text("b"));
    add_subrecord(r, "NAME", text("c"));
    Record other = make_record("NPC_");
    add_subrecord(other, "NAME", text("a"));
    // Same index as an element of r, but not that element.
    EXPECT_EQ(find_subrecord(&r, "NAME", &other.subRecords[0]), nullptr);

    // An element whose index field went stale is still found by identity.
    r.subRecords[0].index = 7;
    // The stored 7 lies beyond the three elements. The search still starts from the element's true
    // position 0 and reaches the NAME at 2.
    EXPECT_EQ(find_subrecord(&r, "NAME", &r.subRecords[0]), &r.subRecords[2]);
}

TEST(FindInBlockTest, AnyMemberFindsTheHeadAndOtherMembers) {
    Record cell = make_record("CELL");
    add_subrecord(cell, "NAME", text("cell"));
    int h = add_ref(cell, 1, "chair", position(0, 0, 0));
    add_ref(cell, 2, "table", position(0, 0, 0));
    // The cell's own NAME takes index 0, so h is 1 and the loop tries the head, the middle and the
    // tail of the chair. The table block behind it must not turn up in any result, although it has
    // the same three tags.
    for (int m = h; m <= h + 2; ++m) {
        SubRecord* member = &cell.subRecords[m];
        EXPECT_EQ(find_in_block(member, "FRMR"), &cell.subRecords[h]) << m;
        EXPECT_EQ(find_in_block(member, "DATA"), &cell.subRecords[h + 2]) << m;
        EXPECT_EQ(block_head(member), &cell.subRecords[h]) << m;
        EXPECT_EQ(block_tail(member), &cell.subRecords[h + 2]) << m;
    }
    // Neither block has an XSCL. A tag that is missing from the block gives null; the walk does
    // not go on into the rest of the record.
    EXPECT_EQ(find_in_block(&cell.subRecords[h], "XSCL"), nullptr);
    // A standalone subrecord is a block of its own.
    EXPECT_EQ(find_in_block(&cell.subRecords[0], "NAME"), &cell.subRecords[0]);
    EXPECT_EQ(find_in_block(&cell.subRecords[0], "FRMR"), nullptr);
    EXPECT_EQ(find_in_block(nullptr, "FRMR"), nullptr);
    EXPECT_EQ(find_in_block(&cell.subRecords[h], nullptr), nullptr);
    EXPECT_EQ(block_head(nullptr), nullptr);
    EXPECT_EQ(block_tail(nullptr), nullptr);
}

TEST(FindInBlockTest, CorruptLinksNeitherHangNorReadOutside) {
    Record cell = make_record("CELL");
    int h = add_ref(cell, 1, "chair", position(0, 0, 0));
    // A cycle: the tail points back to the head, the head back to the tail.
    cell.subRecords[h + 2].blockNext = h;
    cell.subRecords[h].blockPrev = h + 2;
    // A ring has no true head or tail, so the test asks only for some member and not for a certain
    // one. That the calls return at all is the main point here.
    EXPECT_NE(block_head(&cell.subRecords[h + 1]), nullptr);
    EXPECT_NE(block_tail(&cell.subRecords[h + 1]), nullptr);
    EXPECT_EQ(find_in_block(&cell.subRecords[h + 1], "XSCL"), nullptr);
    // The ring does not hide members that are really there: NAME is found, while the absent XSCL
    // above ends in null.
    EXPECT_NE(find_in_block(&cell.subRecords[h + 1], "NAME"), nullptr);

    // Links pointing outside the array stop the walk at the last good member.
    cell.subRecords[h].blockPrev = 99;
    cell.subRecords[h + 2].blockNext = -5;
    // With three subrecords in the array, 99 is past the end, and -5 is negative without being the
    // usual end mark -1. Both must end the walk just as -1 would.
    EXPECT_EQ(block_head(&cell.subRecords[h + 2]), &cell.subRecords[h]);
    EXPECT_EQ(block_tail(&cell.subRecords[h]), &cell.subRecords[h + 2]);
    EXPECT_EQ(find_in_block(&cell.subRecords[h + 1], "XSCL"), nullptr);

    // A detached subrecord cannot resolve its links and is its own block.
    std::unique_ptr<SubRecord> loose = subrecord_copy_new(cell.subRecords[h + 1], cell.arena);
    EXPECT_EQ(block_head(loose.get()), loose.get());
    EXPECT_EQ(find_in_block(loose.get(), "NAME"), loose.get());
    // The block it was copied from does have an FRMR, but the copy belongs to no record in which a
    // link could be looked up.
    EXPECT_EQ(find_in_block(loose.get(), "FRMR"), nullptr);
}

// ---------------------------------------------------------------------------
// field_pointer, field_width

TEST(FieldPointerTest, Cases) {
    Record r = make_record("NPC_");
    int plain = add_subrecord(r, "NAME", text("abc"));
    int npco = add_subrecord(r, "NPCO", u32(3) + fixed("item", 32));
    SubRecord* p = &r.subRecords[plain];
    SubRecord* n = &r.subRecords[npco];
    // The table needs one subrecord without a layout and one with. Were either to change, the
    // expected pointers below would no longer fit, so the test stops here.
    ASSERT_EQ(p->layout(), nullptr);
    ASSERT_NE(n->layout(), nullptr);

    // A null pointer always goes with width 0. Without a layout only field 0 exists and covers all
    // the data: "abc" and its terminator make 4 bytes. The NPCO has a 4-byte field at offset 0 and
    // a 32-byte field at offset 4, so field 2 is the first one out of range.
    struct Case {
        SubRecord* sub;
        int field;
        const uint8_t* expected;
        uint32_t width;
    } cases[] = {
        {p, 0, p->data, 4},      {p, 1, nullptr, 0},       {p, 40, nullptr, 0},
        {p, -1, nullptr, 0},     {n, 0, n->data, 4},       {n, 1, n->data + 4, 32},
        {n, 2, nullptr, 0},      {n, 39, nullptr, 0},      {n, 40, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(field_pointer(c.sub, c.field), c.expected) << c.field;
        EXPECT_EQ(field_width(c.sub, c.field), c.width) << c.field;
    }
}

TEST(FieldPointerTest, FieldOutsideTheDataIsNotAddressable) {
    Record r = make_record("NPC_");
    int npco = add_subrecord(r, "NPCO", u32(3) + fixed("item", 32));
    SubRecord& s = r.subRecords[npco];
    s.size = 20;  // the layout no longer fits
    // Field 1 covers bytes 4 to 35, but only 20 bytes are left. A field that fits in part counts
    // as not there, while field 0 with bytes 0 to 3 is still reachable.
    EXPECT_EQ(field_pointer(&s, 1), nullptr);
    EXPECT_EQ(field_pointer(&s, 0), s.data);
}

// ---------------------------------------------------------------------------
// replace_part

TEST(ReplacePartTest, InfoLinkCopiesTextAndKeepsTagAndKeptState) {
    Record info = make_record("INFO");
    int nnam = add_subrecord(info, "NNAM", text("12"));
    Record other = make_record("INFO");
    int inam = add_subrecord(other, "INAM", text("123456789012345"));
    SubRecord& dest = info.subRecords[nnam];
    // The state is set by hand to something other than PS_CHANGED, so that the check after the
    // copy can tell a kept state from a newly written one.
    dest.wholeState().state = PS_DIALOG_LINK;

    replace_part(&dest, &other.subRecords[inam], 0);
    EXPECT_STREQ(dest.type.text(), "NNAM");
    EXPECT_STREQ(dest.text(), "123456789012345");
    // Fifteen digits and their terminator make 16 bytes, more than the 3 bytes of "12". The buffer
    // also has one zero byte behind the counted size, which the next check reads at data[16].
    EXPECT_EQ(dest.size, 16u);
    EXPECT_EQ(dest.data[dest.size], 0);
    EXPECT_EQ(dest.wholeState().state, PS_DIALOG_LINK);
    // The source is left as it was.
    EXPECT_STREQ(other.subRecords[inam].text(), "123456789012345");

    // PNAM into INAM is a link copy too; without state 6 the state becomes 3.
    int pnam = add_subrecord(other, "PNAM", text("77"));
    SubRecord& inamDest = other.subRecords[inam];
    replace_part(&inamDest, &other.subRecords[pnam], 0);
    EXPECT_STREQ(inamDest.type.text(), "INAM");
    EXPECT_STREQ(inamDest.text(), "77");
    EXPECT_EQ(inamDest.wholeState().state, PS_CHANGED);
}

// INAM, PNAM and NNAM may be copied into one another; for other pairs of different tags the call
// returns without a change. The state is checked as well as the text, since it must not become
// PS_CHANGED when nothing was copied.
TEST(ReplacePartTest, DifferentTagsOutsideTheLinksDoNothing) {
    Record info = make_record("INFO");
    int nnam = add_subrecord(info, "NNAM", text("12"));
    int data = add_subrecord(info, "DATA", zeros(12));
    int name = add_subrecord(info, "NAME", text("hello"));
    replace_part(&info.subRecords[nnam], &info.subRecords[data], 0);
    EXPECT_STREQ(info.subRecords[nnam].text(), "12");
    EXPECT_EQ(info.subRecords[nnam].size, 3u);
    replace_part(&info.subRecords[nnam], &info.subRecords[name], 0);
    EXPECT_STREQ(info.subRecords[nnam].text(), "12");
    EXPECT_EQ(info.subRecords[nnam].wholeState().state, PS_LOADED);
}

TEST(ReplacePartTest, LockedPartsAndBadFieldsDoNothing) {
    Record cell = make_record("CELL");
    // The word splits into two fields: the low 24 bits, here 5, and the top byte, here 1. The
    // second word differs in both, so a copy of either field would be visible.
    int a = add_subrecord(cell, "FRMR", u32(0x01000005));
    int b = add_subrecord(cell, "FRMR", u32(0x02000009));
    SubRecord& dest = cell.subRecords[a];
    ASSERT_NE(dest.layout(), nullptr);
    ASSERT_EQ(dest.partAt(1).state, PS_LOCKED);  // the master byte
    // Had the lock not held, the top byte 2 would have been copied and the word would read
    // 0x02000005.
    replace_part(&dest, &cell.subRecords[b], 1);
    EXPECT_EQ(word_of(dest), 0x01000005u);
    // The FRMR layout has fields 0 and 1. The indices tried are one below, the first one above and
    // one far above that range.
    for (int i : {-1, 2, 40}) replace_part(&dest, &cell.subRecords[b], i);
    EXPECT_EQ(word_of(dest), 0x01000005u);
    EXPECT_EQ(dest.partAt(0).state, PS_LOADED);

    Record r = make_record("NPC_");
    int x = add_subrecord(r, "FNAM", text("old"));
    int y = add_subrecord(r, "FNAM", text("newer"));
    // A subrecord without a layout has one state for all of its data, and locking that state
    // blocks the whole copy in the same way as a locked field.
    r.subRecords[x].wholeState().state = PS_LOCKED;
    replace_part(&r.subRecords[x], &r.subRecords[y], 0);
    EXPECT_STREQ(r.subRecords[x].text(), "old");

    // With null on either side the call simply returns. The subrecord that was passed on the other
    // side keeps its text.
    replace_part(nullptr, &r.subRecords[y], 0);
    replace_part(&r.subRecords[y], nullptr, 0);
    EXPECT_STREQ(r.subRecords[y].text(), "newer");
}

TEST(ReplacePartTest, EqualLayoutsChangeOnlyTheChosenField) {
    Record r = make_record("NPC_");
    int a = add_subrecord(r, "NPCO", u32(3) + fixed("iron sword", 32));
    int b = add_subrecord(r, "NPCO", u32(7) + fixed("glass dagger", 32));
    SubRecord& dest = r.subRecords[a];
    // When both sides have the same layout the field is overwritten where it lies. The buffer
    // address is kept here to show that no new buffer was taken.
    uint8_t* before = dest.data;
    // Field 0 is the 4-byte number at offset 0, so 3 becomes 7 and the name from offset 4 on stays
    // "iron sword". Only the part that was copied changes its state.
    replace_part(&dest, &r.subRecords[b], 0);
    EXPECT_EQ(word_of(dest), 7u);
    EXPECT_STREQ(reinterpret_cast<const char*>(dest.data + 4), "iron sword");
    EXPECT_EQ(dest.partAt(0).state, PS_CHANGED);
    EXPECT_EQ(dest.partAt(1).state, PS_LOADED);
    EXPECT_EQ(dest.data, before);

    replace_part(&dest, &r.subRecords[b], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(dest.data + 4), "glass dagger");
    EXPECT_EQ(dest.partAt(1).state, PS_CHANGED);

    // One float of a reference position.
    Record cell = make_record("CELL");
    int h1 = add_ref(cell, 1, "chair", position(1, 2, 3, 4, 5, 6));
    int h2 = add_ref(cell, 2, "chair", position(10, 20, 30, 40, 50, 60));
    SubRecord& d1 = cell.subRecords[h1 + 2];
    // Single fields are copied only between equal layouts. Without these two checks the call below
    // might copy the whole DATA, and the expected values would say little about fields.
    ASSERT_NE(d1.layout(), nullptr);
    ASSERT_EQ(d1.layout(), cell.subRecords[h2 + 2].layout());
    // Field 2 is the third float, at bytes 8 to 11: 3 becomes 30, while its neighbours 2 and 4
    // keep their values.
    replace_part(&d1, &cell.subRecords[h2 + 2], 2);
    float v[6];
    std::memcpy(v, d1.data, 24);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], 30.0f);
    EXPECT_EQ(v[3], 4.0f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d1.partAt(i).state, i == 2 ? PS_CHANGED : PS_LOADED) << i;
}

TEST(ReplacePartTest, WholeCopyShrinksInPlaceAndGrowsIntoANewBuffer) {
    Record r = make_record("NPC_");
    int a = add_subrecord(r, "FNAM", text("a rather long name"));
    int b = add_subrecord(r, "FNAM", text("ab"));
    int c = add_subrecord(r, "FNAM", text("a much much longer name than before"));
    SubRecord& dest = r.subRecords[a];
    // The copy takes over the contents but not the origin. A source name is set first so that the
    // test can see it survive; interning the same name again gives an equal value to compare with.
    dest.wholeState().source = source_intern("keep.esp");
    uint8_t* before = dest.data;

    // The old text takes 19 bytes and the new one 3, so the old buffer is used again. Byte 3 still
    // held a letter of the old name and has to be zeroed, since the byte behind the counted size
    // must be 0.
    replace_part(&dest, &r.subRecords[b], 0);
    EXPECT_EQ(dest.data, before);
    EXPECT_EQ(dest.size, 3u);
    EXPECT_STREQ(dest.text(), "ab");
    EXPECT_EQ(dest.data[3], 0);
    EXPECT_EQ(dest.wholeState().state, PS_CHANGED);
    EXPECT_EQ(dest.wholeState().source, source_intern("keep.esp"));

    // The new text needs 36 bytes, more than the destination was first given, so it needs a larger
    // buffer. It must be the destination's own: sharing the source's data would let a later change
    // of one show in the other.
    replace_part(&dest, &r.subRecords[c], 0);
    EXPECT_EQ(dest.size, r.subRecords[c].size);
    EXPECT_STREQ(dest.text(), "a much much longer name than before");
    EXPECT_EQ(dest.data[dest.size], 0);
    EXPECT_NE(dest.data, r.subRecords[c].data);

    // Into a subrecord of no record (a detached copy).
    std::unique_ptr<SubRecord> loose = subrecord_copy_new(r.subRecords[b], r.arena);
    replace_part(loose.get(), &r.subRecords[c], 0);
    EXPECT_STREQ(loose->text(), "a much much longer name than before");
    EXPECT_EQ(loose->data[loose->size], 0);
}

// When the two layouts differ, the field index selects no single field and the whole contents are
// copied. The layout and the parts of the destination must then be set up anew for the new size,
// or the part count and the field offsets would describe the old data.
TEST(ReplacePartTest, WholeCopyIntoALaidOutDestinationTakesTheFittingLayout) {
    Record r = make_record("NPC_");
    int small = add_subrecord(r, "NPDT", zeros(12));
    Bytes big = zeros(52);
    // One byte that is not zero shows that the contents arrived and not just the size.
    big[0] = 9;
    int large = add_subrecord(r, "NPDT", big);
    int odd = add_subrecord(r, "NPDT", Bytes{1, 2, 3, 4, 5});
    ASSERT_NE(r.subRecords[small].layout(), nullptr);
    ASSERT_NE(r.subRecords[large].layout(), nullptr);
    ASSERT_NE(r.subRecords[small].layout(), r.subRecords[large].layout());
    // No NPDT layout fits five bytes. This third subrecord serves to show a layout being taken
    // away again.
    ASSERT_EQ(r.subRecords[odd].layout(), nullptr);

    SubRecord& dest = r.subRecords[small];
    replace_part(&dest, &r.subRecords[large], 0);
    EXPECT_EQ(dest.size, 52u);
    EXPECT_EQ(dest.data[0], 9);
    EXPECT_EQ(dest.layout(), r.subRecords[large].layout());
    // The part count must equal the field count of the new layout, because the loop below and
    // field_pointer use both as the same range.
    ASSERT_EQ(dest.partCount, dest.layout()->fieldCount);
    for (int i = 0; i < dest.partCount; ++i) EXPECT_EQ(dest.partAt(i).state, PS_CHANGED) << i;
    // Every field is now addressable over the new size.
    EXPECT_EQ(field_pointer(&dest, dest.partCount - 1), dest.data + 48);

    // From 52 bytes to 5: with no fitting layout the parts go, and the change is recorded in the
    // state of the whole subrecord. Field 1, valid a moment ago, is no longer addressable, and
    // field 0 means all the data.
    replace_part(&dest, &r.subRecords[odd], 0);
    EXPECT_EQ(dest.size, 5u);
    EXPECT_EQ(dest.layout(), nullptr);
    EXPECT_EQ(dest.partCount, 0);
    EXPECT_EQ(dest.wholeState().state, PS_CHANGED);
    EXPECT_EQ(dest.data[5], 0);
    EXPECT_EQ(field_pointer(&dest, 1), nullptr);
}

TEST(ReplacePartTest, RefittedLayoutKeepsLockedFieldsLocked) {
    // An 8-byte INTV laid out as a LAND grid, inside an LTEX record, given
    // the LTEX's 4-byte value: it takes the LTEX layout, whose one field is
    // locked.
    Record r = make_record("LTEX");
    int grid = add_subrecord(r, "INTV", zeros(8));
    int narrow = add_subrecord(r, "INTV", u32(5));
    SubRecord& dest = r.subRecords[grid];
    // The lookup is told to act as if the record were a LAND, although the subrecord sits in an
    // LTEX. That gives the destination a layout different from the one its own record would lead
    // to, which the copy then has to replace.
    subrecord_set_layout(dest, layout_find(Tag("INTV"), 8, Tag("LAND"), Tag()));
    ASSERT_NE(dest.layout(), nullptr);
    subrecord_alloc_parts(dest);
    ASSERT_NE(r.subRecords[narrow].layout(), nullptr);
    ASSERT_EQ(r.subRecords[narrow].partAt(0).state, PS_LOCKED);

    // The value does arrive, so the word is 5, but the part ends as PS_LOCKED and not PS_CHANGED:
    // the lock belongs to the new layout's field and outweighs the mark for a change.
    replace_part(&dest, &r.subRecords[narrow], 0);
    EXPECT_EQ(dest.size, 4u);
    EXPECT_EQ(dest.layout(), r.subRecords[narrow].layout());
    ASSERT_EQ(dest.partCount, 1);
    EXPECT_EQ(dest.partAt(0).state, PS_LOCKED);
    EXPECT_EQ(word_of(dest), 5u);
}

TEST(ReplacePartTest, DetachedDestinationFindsItsLayoutWithoutARecord) {
    Record r = make_record("NPC_");
    int small = add_subrecord(r, "NPDT", zeros(12));
    int large = add_subrecord(r, "NPDT", zeros(52));
    std::unique_ptr<SubRecord> loose = subrecord_copy_new(r.subRecords[small], r.arena);
    // With no record behind it, the copy cannot be asked for a record type. The layout for 52
    // bytes must still be found, and it must be the very one the source has.
    ASSERT_EQ(loose->rootRecord, nullptr);
    replace_part(loose.get(), &r.subRecords[large], 0);
    EXPECT_EQ(loose->size, 52u);
    EXPECT_EQ(loose->layout(), r.subRecords[large].layout());
    ASSERT_EQ(loose->partCount, r.subRecords[large].partCount);
    EXPECT_EQ(loose->partAt(0).state, PS_CHANGED);
    EXPECT_EQ(loose->data[52], 0);
}

// ---------------------------------------------------------------------------
// find_matching_subrecord

TEST(FindMatchingSubrecordTest, KeyFieldPairsInventoryEntriesWhateverTheCount) {
    Record acc = make_record("NPC_");
    add_subrecord(acc, "NAME", text("fargoth"));
    int a = add_subrecord(acc, "NPCO", u32(1) + fixed("iron sword", 32));
    int b = add_subrecord(acc, "NPCO", u32(2) + fixed("bread", 32));
    add_subrecord(acc, "NPCS", fixed("fireball", 32));
    Record plugin = make_record("NPC_");
    // Bread with count 9 pairs with bread with count 2. The glass dagger has count 1, like the
    // iron sword, and still finds nothing, because the count takes no part in the comparison.
    int s1 = add_subrecord(plugin, "NPCO", u32(9) + fixed("bread", 32));
    int s2 = add_subrecord(plugin, "NPCO", u32(1) + fixed("glass dagger", 32));
    int s3 = add_subrecord(plugin, "NPCS", fixed("fireball", 32));
    // The text "fire" is the beginning of "fireball". It must find nothing, which shows that the
    // key is compared over its full width and not as a prefix.
    int s4 = add_subrecord(plugin, "NPCS", fixed("fire", 32));

    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[s1]), &acc.subRecords[b]);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[s2]), nullptr);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[s3]), &acc.subRecords[3]);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[s4]), nullptr);
    EXPECT_NE(find_matching_subrecord(&acc, &plugin.subRecords[s1]), &acc.subRecords[a]);
    EXPECT_EQ(find_matching_subrecord(nullptr, &plugin.subRecords[s1]), nullptr);
    EXPECT_EQ(find_matching_subrecord(&acc, nullptr), nullptr);
}

TEST(FindMatchingSubrecordTest, StandaloneSubrecordsPairByTagAndLayout) {
    Record acc = make_record("CELL");
    int name = add_subrecord(acc, "NAME", text("Balmora"));
    int data = add_subrecord(acc, "DATA", u32(1) + u32(0) + u32(0));
    Record plugin = make_record("CELL");
    int pname = add_subrecord(plugin, "NAME", text("Balmora"));
    // The first word differs, 3 against 1, and the two still pair up: for a top-level subrecord
    // with no block, the same tag and layout are enough. The 4-byte DATA below has the same tag
    // but lacks the layout, so it stays alone.
    int pdata = add_subrecord(plugin, "DATA", u32(3) + u32(0) + u32(0));
    int pshort = add_subrecord(plugin, "DATA", u32(3));  // no layout: differs from acc's DATA

    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[pname]), &acc.subRecords[name]);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[pdata]), &acc.subRecords[data]);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[pshort]), nullptr);

    // A hidden subrecord (no block, but not top level) gets no second chance,
    // and a hidden one in the record is no counterpart either.
    plugin.subRecords[pdata].topLevel = 0;
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[pdata]), nullptr);
    // The flag is put back so that only the record's side is hidden in the last check; otherwise
    // the null could still come from the plugin's side.
    plugin.subRecords[pdata].topLevel = 1;
    acc.subRecords[data].topLevel = 0;
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[pdata]), nullptr);
}

TEST(FindMatchingSubrecordTest, BlockMembersMatchByContentsAndYieldTheirHead) {
    Record acc = make_record("CELL");
    add_subrecord(acc, "NAME", text("cell"));
    int h1 = add_ref(acc, 1, "chair", position(1, 2, 3));
    int h2 = add_ref(acc, 2, "table", position(4, 5, 6));
    Record plugin = make_record("CELL");
    int p1 = add_ref(plugin, 7, "table", position(9, 9, 9));
    int p2 = add_ref(plugin, 8, "lamp", position(1, 2, 3));

    // A member equal to one of the record's members finds that block's head.
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[p1 + 1]), &acc.subRecords[h2]);
    // The lamp's position equals that of the chair, and that alone leads to the chair's block.
    // Only the one member passed in is compared; the differing names of the two references play no
    // part.
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[p2 + 2]), &acc.subRecords[h1]);
    // A member whose contents differ has no second chance.
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[p1 + 2]), nullptr);
    EXPECT_EQ(find_matching_subrecord(&acc, &plugin.subRecords[p2 + 1]), nullptr);
}

// ---------------------------------------------------------------------------
// FRMR_find_match

namespace {

/// An accumulated ESM and a plugin ESM, each with one cell, and the master
/// lists that name the references' files.
struct CellPair {
    // Both records point to ESMs inside the same object, so a CellPair has to stay where it was
    // built. A copy's records would still point into the original.
    ESM accEsm;
    ESM plugEsm;
    Record acc = make_record("CELL");
    Record plug = make_record("CELL");

    CellPair() {
        // Entry 0 is the file itself and the masters start at 1. Index 1 means the same file in
        // both lists, but index 2 is Tribunal.esm in one and Other.esm in the other, so two equal
        // master indices do not prove the same file.
        accEsm.masters = {{"out.esp", 0}, {"Morrowind.esm", 100}, {"Tribunal.esm", 50}};
        plugEsm.masters = {{"plugin.esp", 0}, {"Morrowind.esm", 100}, {"Other.esm", 10}};
        acc.esm = &accEsm;
        plug.esm = &plugEsm;
        add_subrecord(acc, "NAME", text("Balmora"));
        add_subrecord(plug, "NAME", text("Balmora"));
    }
};

}  // namespace

TEST(FrmrFindMatchTest, PrefersTheSameIndexFromTheSameMasterFile) {
    CellPair p;
    // The Tribunal chair comes first on purpose. A search by index alone would stop at it, so
    // finding the second chair shows that the master file was compared.
    int tribunal = add_ref(p.acc, 5, "chair", position(0, 0, 0), 2);
    int morrowind = add_ref(p.acc, 5, "chair", position(100, 100, 100), 1);
    // All the plugin's chairs lie at 900, far from both candidates, so that a match can only come
    // from the index and not from the position.
    int ref = add_ref(p.plug, 5, "chair", position(900, 900, 900), 1);
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref]), &p.acc.subRecords[morrowind]);

    // From a file the cell does not have: the first same index of any file.
    int other = add_ref(p.plug, 5, "chair", position(900, 900, 900), 2);
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[other]), &p.acc.subRecords[tribunal]);

    // Master entries that cannot be found only rule out the first pass.
    int lost = add_ref(p.plug, 5, "chair", position(900, 900, 900), 42);
    // Index 42 is past the three entries of the plugin's list, so no file name can be had and the
    // search falls back to the index alone.
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[lost]), &p.acc.subRecords[tribunal]);
    p.acc.esm = nullptr;
    // The same reference found the Morrowind chair above. Without the accumulated master list the
    // files cannot be compared, and the first chair with index 5 wins.
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref]), &p.acc.subRecords[tribunal]);

    // The index compares the low 24 bits only.
    int byteDiffers = add_ref(p.plug, 0x03000005, "chair", position(900, 900, 900), 1);
    // 0x03000005 without its top byte is 5, the index of the chairs in the cell.
    EXPECT_NE(FRMR_find_match(&p.acc, &p.plug.subRecords[byteDiffers]), nullptr);

    // Another base object never matches, whatever the index.
    int table = add_ref(p.plug, 5, "table", position(0, 0, 0), 1);
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[table]), nullptr);
}

TEST(FrmrFindMatchTest, NearbyPositionWithinFiveUnitsMatches) {
    // The limit of 5 is inclusive and holds for each of the six values by itself. In the second
    // row all six are off by exactly 5 and it still matches, although the distance in space is
    // about 8.7. Off by 5.01, 5.5 or 6 in just one value is too much.
    struct Case {
        Bytes pos;
        bool match;
    } cases[] = {
        {position(105, 200, 300, 1, 2, 3), true},
        {position(95, 195, 305, -4, 7, -2), true},
        {position(105.01f, 200, 300, 1, 2, 3), false},
        {position(100, 200, 300, 1, 2, 8.5f), false},
        {position(100, 200, 294, 1, 2, 3), false},
    };
    for (const Case& c : cases) {
        CellPair p;
        // A lamp at the origin stands before the right one. It has the same name but is too far
        // off, so the search has to pass over it and go on.
        add_ref(p.acc, 8, "lamp", position(0, 0, 0), 1);
        int near = add_ref(p.acc, 9, "lamp", position(100, 200, 300, 1, 2, 3), 1);
        // Index 77 occurs nowhere in the cell, which leaves the position as the only way to a
        // match.
        int ref = add_ref(p.plug, 77, "lamp", c.pos, 1);
        SubRecord* got = FRMR_find_match(&p.acc, &p.plug.subRecords[ref]);
        EXPECT_EQ(got, c.match ? &p.acc.subRecords[near] : nullptr);
        // A position match remembers the reference's own first word.
        EXPECT_EQ(p.plug.subRecords[ref].savedObjectIndex(), c.match ? 77u : 0u);
    }
}

TEST(FrmrFindMatchTest, EarlierVersionsOfThePositionCount) {
    CellPair p;
    int moved = add_ref(p.acc, 9, "lamp", position(500, 500, 500), 1);
    SubRecord& data = p.acc.subRecords[moved + 2];
    // The current position stays at 500, and only the copy kept as the older version is moved to
    // 10. A copy must be made first, since writing into the live data would test nothing but the
    // plain position match.
    data.setOlderVersion(subrecord_copy_new(data, p.acc.arena));
    std::memcpy(data.olderVersion()->data, position(10, 10, 10).data(), 24);
    // Against the older position the differences are 2, 2 and 0, well within 5; against the
    // current one they are close to 500. The match can only come from the older version.
    int ref = add_ref(p.plug, 77, "lamp", position(12, 8, 10), 1);
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref]), &p.acc.subRecords[moved]);

    // 300 is far from both versions, 200 from the current one and 290 from the older one, so this
    // lamp finds nothing.
    int far = add_ref(p.plug, 78, "lamp", position(300, 300, 300), 1);
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[far]), nullptr);
}

TEST(FrmrFindMatchTest, SavedObjectIndexIsWrittenBackBeforeMatching) {
    CellPair p;
    int orig = add_ref(p.acc, 12, "lamp", position(0, 0, 0), 1);
    int ref = add_ref(p.plug, 40, "lamp", position(900, 0, 0), 1);
    SubRecord& r = p.plug.subRecords[ref];
    // By itself the reference would find nothing: index 40 is not in the cell and the lamp is 900
    // away. The saved 12 replaces the word first, and the search by index then finds the lamp with
    // index 12.
    r.setSavedObjectIndex(12);
    EXPECT_EQ(FRMR_find_match(&p.acc, &r), &p.acc.subRecords[orig]);
    EXPECT_EQ(word_of(r), 12u);
    EXPECT_EQ(r.savedObjectIndex(), 12u);
}

TEST(FrmrFindMatchTest, MissingNameWarnsAndMatchesNothing) {
    CellPair p;
    add_ref(p.acc, 5, "chair", position(0, 0, 0), 1);
    // The low 24 bits are 0x21, which is 33, the number in the warning; the top byte is left out
    // of it. The capture has to start before the call, since the warning is written during the
    // search.
    int bare = add_subrecord(p.plug, "FRMR", u32(0x01000021));
    p.plug.subRecords[bare].setMasterIndex(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[bare]), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning! FRMR 33 has no NAME SubRecord\n");

    // A cell reference without NAME ends the search, even before a match.
    CellPair q;
    // The bare FRMR comes before a chair that would match on every count. Its low bits 0x0b give
    // the 11 in the warning, so the message names the cell's reference and not the one being
    // looked for.
    int broken = add_subrecord(q.acc, "FRMR", u32(0x0100000b));
    q.acc.subRecords[broken].setMasterIndex(1);
    add_ref(q.acc, 5, "chair", position(0, 0, 0), 1);
    int ref = add_ref(q.plug, 5, "chair", position(0, 0, 0), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FRMR_find_match(&q.acc, &q.plug.subRecords[ref]), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning! FRMR 11 has no NAME SubRecord\n");
}

TEST(FrmrFindMatchTest, WrongKindsOfInputMatchNothing) {
    CellPair p;
    int a = add_ref(p.acc, 5, "chair", position(0, 0, 0), 1);
    int ref = add_ref(p.plug, 5, "chair", position(0, 0, 0), 1);
    // First the match with sound input. Each null after it is then due to the one thing that was
    // changed.
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref]), &p.acc.subRecords[a]);
    EXPECT_EQ(FRMR_find_match(nullptr, &p.plug.subRecords[ref]), nullptr);
    EXPECT_EQ(FRMR_find_match(&p.acc, nullptr), nullptr);
    // ref + 1 is the NAME of the reference. Only the FRMR itself is accepted, not another member
    // of its block.
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref + 1]), nullptr);
    p.acc.type = Tag("NPC_");
    EXPECT_EQ(FRMR_find_match(&p.acc, &p.plug.subRecords[ref]), nullptr);
}

// ---------------------------------------------------------------------------
// FRMR_next_index

TEST(FrmrNextIndexTest, Cases) {
    // A free number is returned as it is; a taken one gives the largest word plus one. In {3, 41,
    // 7} the 7 is taken, hence 42. The largest starts at 1, so {0} with 0 gives 2. Words are
    // compared whole: 5 is free beside 0x01000005, and 9, being taken, gives 0x01000006.
    struct Case {
        std::vector<uint32_t> words;
        uint32_t wanted;
        uint32_t expected;
    } cases[] = {
        {{3, 41, 7}, 10, 10},
        {{3, 41, 7}, 7, 42},
        {{0}, 0, 2},
        {{}, 0, 0},
        {{0x01000005, 9}, 5, 5},            // the master byte is part of the word
        {{0x01000005, 9}, 9, 0x01000006},
    };
    for (const Case& c : cases) {
        Record cell = make_record("CELL");
        add_subrecord(cell, "NAME", text("c"));
        for (uint32_t w : c.words) add_ref(cell, w, "x", position(0, 0, 0));
        EXPECT_EQ(FRMR_next_index(&cell, c.wanted), c.expected) << c.wanted;
    }
}

TEST(FrmrNextIndexDeathTest, MissingCellStops) {
    // The call runs in a child process, which has to die with "subrecord" somewhere in its error
    // output; the test program itself goes on.
    EXPECT_DEATH(FRMR_next_index(nullptr, 1), "subrecord");
}

// ---------------------------------------------------------------------------
// reorder_block, block_order_list

TEST(ReorderBlockTest, PutsAReferenceBlockInTheBuiltInOrder) {
    Record cell = make_record("CELL");
    add_subrecord(cell, "NAME", text("c"));
    int h = add_subrecord(cell, "FRMR", u32(1));
    int d = add_subrecord(cell, "DATA", position(1, 2, 3));
    int n = add_subrecord(cell, "NAME", text("chair"));
    int x = add_subrecord(cell, "XSCL", f32(1.5f));
    // The links follow the order in the array, FRMR DATA NAME XSCL. In the built-in order DATA
    // comes last, so it has to move behind both others.
    link(cell, {h, d, n, x});
    reorder_block(&cell.subRecords[h]);
    EXPECT_EQ(block_tags(cell, h), "FRMR NAME XSCL DATA");
    // The back links agree with the forward ones.
    EXPECT_EQ(cell.subRecords[h].blockPrev, -1);
    EXPECT_EQ(cell.subRecords[n].blockPrev, h);
    EXPECT_EQ(cell.subRecords[x].blockPrev, n);
    EXPECT_EQ(cell.subRecords[d].blockPrev, x);
    EXPECT_EQ(cell.subRecords[d].blockNext, -1);
    EXPECT_EQ(block_head(&cell.subRecords[d]), &cell.subRecords[h]);
    // The array order is untouched.
    EXPECT_STREQ(cell.subRecords[d].type.text(), "DATA");
}

TEST(ReorderBlockTest, MembersNotInTheListLeaveTheBlock) {
    Record cell = make_record("CELL");
    int h = add_subrecord(cell, "FRMR", u32(1));
    int c = add_subrecord(cell, "CNAM", text("faction"));
    int n = add_subrecord(cell, "NAME", text("chair"));
    int d = add_subrecord(cell, "DATA", position(1, 2, 3));
    // CNAM is not in the built-in FRMR list, which is why it serves as the foreign member. It is
    // taken out of the chain but stays in the array, now neither part of a block nor top level.
    link(cell, {h, c, n, d});
    reorder_block(&cell.subRecords[h]);
    EXPECT_EQ(block_tags(cell, h), "FRMR NAME DATA");
    EXPECT_EQ(cell.subRecords[c].blockPrev, -1);
    EXPECT_EQ(cell.subRecords[c].blockNext, -1);
    EXPECT_EQ(cell.subRecords[c].topLevel, 0);
    EXPECT_EQ(cell.subRecords[c].auxWord, 0xfff00000u);
}

TEST(ReorderBlockTest, AGivenOrderCutsTheBlockDownCaseInsensitively) {
    Record cell = make_record("CELL");
    int h = add_subrecord(cell, "FRMR", u32(1));
    int n = add_subrecord(cell, "NAME", text("chair"));
    int x = add_subrecord(cell, "XSCL", f32(2));
    int del = add_subrecord(cell, "DELE", u32(0));
    int d = add_subrecord(cell, "DATA", position(1, 2, 3));
    link(cell, {h, n, x, del, d});
    // The argument is a key that is looked up, not the order itself: it names CELL and DELE in
    // front, yet the list that comes back starts with FRMR.
    const char* order = block_order_list("CELL DELE FRMR NAME DELE");
    ASSERT_NE(order, nullptr);
    EXPECT_STREQ(order, "FRMR NAME DELE");
    reorder_block(&cell.subRecords[h], order);
    EXPECT_EQ(block_tags(cell, h), "FRMR NAME DELE");
    // XSCL and DATA are missing from the shorter list. Besides being skipped by the chain they
    // must have no links of their own left, or a walk starting from them would lead back into the
    // block.
    for (int gone : {x, d}) {
        EXPECT_EQ(cell.subRecords[gone].blockPrev, -1);
        EXPECT_EQ(cell.subRecords[gone].blockNext, -1);
    }

    Record other = make_record("CELL");
    int h2 = add_subrecord(other, "FRMR", u32(1));
    int d2 = add_subrecord(other, "DATA", position(1, 2, 3));
    int n2 = add_subrecord(other, "NAME", text("chair"));
    link(other, {h2, d2, n2});
    // Tags are compared without regard to case here, unlike the keys of block_order_list, where
    // "frmr" finds nothing.
    reorder_block(&other.subRecords[h2], "frmr name data");
    EXPECT_EQ(block_tags(other, h2), "FRMR NAME DATA");
}

TEST(ReorderBlockTest, LeavesAloneWhatItMustNotTouch) {
    Record cell = make_record("CELL");
    int single = add_subrecord(cell, "FRMR", u32(1));
    reorder_block(&cell.subRecords[single]);
    EXPECT_EQ(cell.subRecords[single].blockPrev, -1);
    EXPECT_EQ(cell.subRecords[single].blockNext, -1);

    // A member (topLevel 0) is not a head; an NPCO has no built-in order.
    int h = add_subrecord(cell, "FRMR", u32(2));
    int d = add_subrecord(cell, "DATA", position(1, 2, 3));
    int n = add_subrecord(cell, "NAME", text("chair"));
    link(cell, {h, d, n});
    // The call gets the DATA in the middle of the block. DATA NAME is not in the built-in order,
    // so any sorting from there would show in the tags.
    reorder_block(&cell.subRecords[d]);
    EXPECT_EQ(block_tags(cell, h), "FRMR DATA NAME");
    Record npc = make_record("NPC_");
    int o = add_subrecord(npc, "NPCO", u32(1) + fixed("x", 32));
    int dele = add_subrecord(npc, "DELE", u32(0));
    link(npc, {o, dele});
    reorder_block(&npc.subRecords[o]);
    EXPECT_EQ(block_tags(npc, o), "NPCO DELE");
    reorder_block(nullptr);
}

TEST(ReorderBlockTest, LongOrCyclicBlocksStayBounded) {
    Record cell = make_record("CELL");
    std::vector<int> members{add_subrecord(cell, "FRMR", u32(1))};
    // With the FRMR this makes 35 members, three more than the 32 a reordered block can hold.
    for (int i = 0; i < 34; ++i) members.push_back(add_subrecord(cell, "NAME", text("n")));
    link(cell, members);
    reorder_block(&cell.subRecords[members[0]]);
    // The block holds exactly the first 32 members (equal keys in any order).
    std::vector<int> walked;
    for (int i = members[0]; i != -1 && walked.size() < 100; i = cell.subRecords[i].blockNext)
        walked.push_back(i);
    // The NAMEs have equal keys and may change places among themselves, so the result is sorted
    // before it is compared. The members were added one after another and are already in ascending
    // order.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, std::vector<int>(members.begin(), members.begin() + 32));
    // The first member that did not fit no longer points into the block.
    EXPECT_EQ(cell.subRecords[members[32]].blockPrev, -1);

    Record loop = make_record("CELL");
    int h = add_subrecord(loop, "FRMR", u32(1));
    int d = add_subrecord(loop, "DATA", position(1, 2, 3));
    int n = add_subrecord(loop, "NAME", text("chair"));
    link(loop, {h, d, n});
    loop.subRecords[n].blockNext = d;  // cycle DATA -> NAME -> DATA
    // The walk from the head would never meet a -1. Each member must be taken up once, and the new
    // chain must be closed with -1 again, or block_tags would return a hundred tags.
    reorder_block(&loop.subRecords[h]);
    EXPECT_EQ(block_tags(loop, h), "FRMR NAME DATA");
}

TEST(BlockOrderListTest, KeysCompareExactly) {
    // CNAM and MVRF are not in this list, and DATA is its last entry. The tests about dropped
    // members, and those that expect DATA at the end, rest on both facts.
    EXPECT_STREQ(block_order_list("FRMR"),
                 "FRMR NAME XSCL DELE DODT DNAM FLTV KNAM TNAM UNAM ANAM XCHG BNAM INTV NAM9 XSOL DATA");
    EXPECT_STREQ(block_order_list("FRMR NAM9 DELE"),
                 "FRMR NAME XSCL DODT DNAM FLTV KNAM TNAM UNAM ANAM XCHG BNAM INTV NAM9 DELE XSOL");
    EXPECT_STREQ(block_order_list("FRMR Mark Delete"),
                 "FRMR NAME XSCL DELE INTV NAM9 ANAM DODT DNAM FLTV KNAM");
    // Other case, a trailing space and an empty key all miss. The lookup neither trims nor folds
    // the key, and null is allowed.
    EXPECT_EQ(block_order_list("frmr"), nullptr);
    EXPECT_EQ(block_order_list("FRMR "), nullptr);
    EXPECT_EQ(block_order_list(""), nullptr);
    EXPECT_EQ(block_order_list(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// toggle_renamed_tag, unescape_text

TEST(ToggleRenamedTagTest, Table) {
    // In the first three characters a digit and the letter of that rank change places: 1 with A, 4
    // with D, 9 with I. The last character stays, so NAM9 is kept. Without convert, a tag with no
    // such digit is left alone, as NAME shows. ND3D is exempt both ways. The swap goes both ways
    // at once: 1A2B becomes A1BB, with 3 changes.
    struct Case {
        const char* tag;
        bool convert;
        const char* after;
        int changed;
    } cases[] = {
        {"N1ME", false, "NAME", 1}, {"NAME", false, "NAME", 0}, {"ND3D", false, "ND3D", 0},
        {"ND3D", true, "ND3D", 0},  {"NAME", true, "N1ME", 1},  {"NAM9", false, "NAM9", 0},
        {"491L", false, "DIAL", 3}, {"DIAL", true, "491L", 3},  {"N0ME", false, "N0ME", 0},
        {"XSCL", true, "XS3L", 1},  {"1A2B", false, "A1BB", 3},
    };
    for (const Case& c : cases) {
        Tag t(c.tag);
        EXPECT_EQ(toggle_renamed_tag(t, c.convert), c.changed) << c.tag;
        EXPECT_STREQ(t.text(), c.after) << c.tag;
    }
    Record r = make_record("NPC_");
    int s = add_subrecord(r, "F1AM", text("x"));
    // F becomes 6, 1 becomes A and A becomes 1, while the M in the last place stays: three
    // changes, made in the subrecord's own tag.
    EXPECT_EQ(toggle_renamed_tag(&r.subRecords[s], false), 3);
    EXPECT_STREQ(r.subRecords[s].type.text(), "6A1M");
    // The cast picks the overload for subrecords, which counts no changes for null.
    EXPECT_EQ(toggle_renamed_tag(static_cast<SubRecord*>(nullptr), true), 0);
}

TEST(UnescapeTextTest, Table) {
    // The sources are C++ literals, so "a\\tb" holds a backslash and a t, which turn into one tab.
    // Before an unknown letter such as q only the backslash goes, two backslashes give one, and a
    // single one at the end is dropped.
    struct Case {
        const char* src;
        std::string expected;
    } cases[] = {
        {"a\\tb", "a\tb"},   {"a\\qb", "aqb"},      {"x\\ny\\rz", "x\ny\rz"},
        {"back\\\\", "back\\"}, {"end\\", "end"},  {"", ""},
    };
    for (const Case& c : cases) {
        char out[32];
        // The buffer is filled with Z so that a missing terminator shows as extra letters in the
        // comparison. The limit passed below counts the characters without the terminator, hence
        // the size less one.
        std::memset(out, 'Z', sizeof out);
        unescape_text(out, c.src, sizeof out - 1);
        EXPECT_EQ(std::string(out), c.expected) << c.src;
    }

    char field[8];
    std::memset(field, 0, sizeof field);
    // The text is cut at 7 characters. The last byte of the field is zero because the buffer was
    // cleared beforehand, not because the call wrote it.
    unescape_text(field, "abcdefghijkl", 7);
    EXPECT_EQ(std::string(field, 8), std::string("abcdefg\0", 8));
    char exact[4];
    std::memset(exact, 'Z', sizeof exact);
    // The limit counts bytes written, not bytes read: four source characters give the three bytes
    // a, tab and b. The Z behind them survives, so output that fills the limit gets no terminator.
    // A caller must provide the closing zero itself.
    unescape_text(exact, "a\\tbcdef", 3);
    EXPECT_EQ(std::string(exact, 4), "a\tbZ");
}

// ---------------------------------------------------------------------------
// Real data

TEST(CorpusTest, ReferencesOfARealPluginMatchThemselvesAndReorderCleanly) {
    auto esm = tes3::read_file(std::string(QW_CORPUS_DIR) + "/all_types.esp");
    // This has to stop the test, as the loops below use the pointer.
    ASSERT_NE(esm, nullptr);
    const std::string order = block_order_list("FRMR");
    int refs = 0;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* cell = esm->records[i].get();
        if (!cell || !cell->type.is("CELL")) continue;
        // The search for the largest word starts at 1, as FRMR_next_index does, so that the two
        // agree even in a cell whose words are all smaller.
        uint32_t largest = 1;
        for (SubRecord* c = find_subrecord(cell, "FRMR"); c; c = find_subrecord(cell, "FRMR", c)) {
            ++refs;
            // The cell is searched for its own reference. Master file, index and name all agree
            // with itself, so anything but the same element means that an earlier reference was
            // wrongly preferred.
            EXPECT_EQ(FRMR_find_match(cell, c), c) << cell->id << " " << c->index;
            largest = std::max(largest, word_of(*c));
        }
        // A second pass, because the largest word is known only after the first has seen the whole
        // cell. Each word asked for here is taken, so the answer must be the largest plus one.
        for (SubRecord* c = find_subrecord(cell, "FRMR"); c; c = find_subrecord(cell, "FRMR", c)) {
            EXPECT_EQ(FRMR_next_index(cell, word_of(*c)), largest + 1);
            // Every member whose tag the order names stays, in that order.
            int kept = 0;
            // Counted before the block is reordered, since the unnamed members leave the chain
            // then and could no longer be told from lost ones.
            for (SubRecord* m = c; m; m = m->blockNext == -1 ? nullptr : &cell->subRecords[m->blockNext])
                if (order.find(m->type.text()) != std::string::npos) ++kept;
            int head = c->index;
            reorder_block(c);
            // Taken again by its index, so that the outer search goes on from the element now at
            // that place.
            c = &cell->subRecords[head];
            int walked = 0;
            size_t last = 0;
            // The count of steps is limited by the number of subrecords, so a chain left cyclic
            // fails the comparison below and does not run for ever.
            for (int k = head; k != -1 && walked <= cell->subCount(); k = cell->subRecords[k].blockNext) {
                size_t pos = order.find(cell->subRecords[k].type.text());
                ASSERT_NE(pos, std::string::npos);
                // Positions within the list may repeat, since a block can hold the same tag twice,
                // but they may never go back.
                EXPECT_GE(pos, last);
                last = pos;
                ++walked;
            }
            EXPECT_EQ(walked, kept) << cell->id;
        }
    }
    // Without this check a corpus file with no cell references would pass, as the loops would have
    // nothing to test.
    EXPECT_GT(refs, 10);
}

// ---------------------------------------------------------------------------
// same_bytes

TEST(SameBytesTest, Cases) {
    // The closing zeros are not part of the sizes used below. That lets the first two bytes of abc
    // be compared with ab at size 2 as equal, although the bytes behind them differ.
    uint8_t abc[] = {'a', 'b', 'c', 0};
    uint8_t abd[] = {'a', 'b', 'd', 0};
    uint8_t ab[] = {'a', 'b', 0};
    struct Case {
        uint8_t* aData;
        uint32_t aSize;
        uint8_t* bData;
        uint32_t bSize;
        bool same;
    } cases[] = {
        {abc, 3, abc, 3, true},          // one buffer
        {abc, 3, abd, 3, false},         // last byte differs
        {abc, 2, ab, 2, true},           // equal prefix, equal size
        {abc, 3, ab, 2, false},          // sizes differ
        {nullptr, 0, abc, 0, true},      // two empty values
        {nullptr, 3, abc, 3, false},     // a missing buffer equals nothing
        {abc, 3, nullptr, 3, false},
    };
    for (const Case& c : cases) {
        SubRecord a, b;
        a.data = c.aData;
        a.size = c.aSize;
        b.data = c.bData;
        b.size = c.bSize;
        EXPECT_EQ(same_bytes(&a, &b), c.same) << c.aSize << " " << c.bSize;
        // Asked the other way round too, as the answer must not depend on which side has the
        // missing buffer or the smaller size.
        EXPECT_EQ(same_bytes(&b, &a), c.same) << c.aSize << " " << c.bSize;
    }
}

// ---------------------------------------------------------------------------
// reorder_reference_block

TEST(ReorderReferenceBlockTest, UnnamedMembersStayBehindTheirPredecessorAndAMoveMarkerLeaves) {
    Record cell = make_record("CELL");
    int h = add_subrecord(cell, "FRMR", u32(1));
    int c = add_subrecord(cell, "CNAM", text("faction"));
    int d = add_subrecord(cell, "DATA", position(1, 2, 3));
    int n = add_subrecord(cell, "NAME", text("chair"));
    int m = add_subrecord(cell, "MVRF", u32(7));
    // CNAM stands right behind FRMR, so it keeps that place when the named members are sorted:
    // DATA moves behind NAME, and CNAM stays with FRMR.
    link(cell, {h, c, d, n, m});
    reorder_reference_block(&cell.subRecords[h]);
    // The faction stays (the general order would drop it), DATA still ends
    // the reference, and the moved-reference marker is out of the block.
    EXPECT_EQ(block_tags(cell, h), "FRMR CNAM NAME DATA");
    EXPECT_EQ(cell.subRecords[m].blockPrev, -1);
    EXPECT_EQ(cell.subRecords[m].blockNext, -1);
    EXPECT_EQ(cell.subRecords[m].topLevel, 0);
    // The back links have to be right as well: from DATA, now the last member, the walk must lead
    // back to the FRMR.
    EXPECT_EQ(block_head(&cell.subRecords[d]), &cell.subRecords[h]);

    // With every member named it is the general order.
    Record other = make_record("CELL");
    int h2 = add_subrecord(other, "FRMR", u32(1));
    int d2 = add_subrecord(other, "DATA", position(1, 2, 3));
    int x2 = add_subrecord(other, "XSCL", f32(1.5f));
    int n2 = add_subrecord(other, "NAME", text("chair"));
    link(other, {h2, d2, x2, n2});
    reorder_reference_block(&other.subRecords[h2]);
    EXPECT_EQ(block_tags(other, h2), "FRMR NAME XSCL DATA");
}
