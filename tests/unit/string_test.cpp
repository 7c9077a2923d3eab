// Strings: interning of short strings, long strings, hashes, the string
// table's growth and shrinking, and the C-string cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "gc.h"
#include "state.h"
#include "string.h"

namespace {

class StringTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The strings made here are not anchored anywhere: keep the collector
    // from running while a test holds them.
    G(L)->gcStop |= GCSTOP_USER;
  }
  StringObj *mk(const std::string &s) { return kivS_newlstr(L, s.data(), s.size()); }
};

TEST_F(StringTest, EqualShortStringsAreOneObject) {
  StringObj *s1 = mk("hello");
  StringObj *s2 = mk(std::string("hello"));
  EXPECT_EQ(s1, s2);
  EXPECT_NE(mk("hellO"), s1);
  EXPECT_EQ(s1->tag, TAG_SHORT_STR);
  EXPECT_EQ(s1->hash, kivS_hash("hello", 5, G(L)->seed));
  EXPECT_EQ(getstr(s1)[5], '\0');
}

TEST_F(StringTest, FortyBytesShortFortyOneLong) {
  StringObj *s40 = mk(std::string(40, 'x'));
  StringObj *s41 = mk(std::string(41, 'x'));
  EXPECT_EQ(s40->tag, TAG_SHORT_STR);
  EXPECT_EQ(s40->shortLen, 40);
  EXPECT_EQ(tsslen(s40), 40u);
  EXPECT_EQ(mk(std::string(40, 'x')), s40);
  EXPECT_EQ(s41->tag, TAG_LONG_STR);
  EXPECT_EQ(s41->shortLen, 0xFF);
  EXPECT_EQ(tsslen(s41), 41u);
  EXPECT_EQ(getstr(s41)[41], '\0');
}

TEST_F(StringTest, LongStringsEqualByContent) {
  std::string text(100, 'q');
  text[50] = 'z';
  StringObj *a1 = mk(text);
  StringObj *a2 = mk(text);
  text[99] = 'y';
  StringObj *b = mk(text);
  EXPECT_NE(a1, a2);
  EXPECT_TRUE(kivS_eqlngstr(a1, a2));
  EXPECT_TRUE(eqstr(a1, a2));
  EXPECT_FALSE(kivS_eqlngstr(a1, b));
  EXPECT_EQ(a1->extra, 0);  // not hashed until needed
  EXPECT_EQ(a1->hash, G(L)->seed);
  unsigned h1 = kivS_hashlongstr(a1);
  EXPECT_EQ(a1->extra, 1);
  EXPECT_EQ(h1, kivS_hashlongstr(a2));
  EXPECT_EQ(h1, kivS_hashlongstr(a1));  // computed once
  EXPECT_EQ(h1, kivS_hash(getstr(a1), 100, G(L)->seed));
  // a short string and a long one are never equal
  EXPECT_FALSE(eqstr(mk(std::string(40, 'x')), mk(std::string(41, 'x'))));
}

TEST_F(StringTest, EmbeddedZeros) {
  StringObj *s1 = mk(std::string("a\0b", 3));
  StringObj *s2 = mk(std::string("a\0c", 3));
  StringObj *s3 = mk("a");
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1, s3);
  EXPECT_EQ(tsslen(s1), 3u);
  EXPECT_EQ(memcmp(getstr(s1), "a\0b", 4), 0);
  EXPECT_EQ(mk(std::string("a\0b", 3)), s1);
  std::string l1(60, 'k'), l2(60, 'k');
  l1[10] = '\0';
  l2[10] = '\0';
  l2[59] = 'm';
  EXPECT_FALSE(kivS_eqlngstr(mk(l1), mk(l2)));
  EXPECT_TRUE(kivS_eqlngstr(mk(l1), mk(l1)));
}

TEST_F(StringTest, EmptyStringHashIsTheSeed) {
  EXPECT_EQ(kivS_hash("", 0, 12345u), 12345u);
  EXPECT_EQ(mk("")->hash, G(L)->seed);
  // every byte takes part, whatever the length
  std::string s(1000, 'a'), t(1000, 'a');
  t[0] = 'b';
  EXPECT_NE(kivS_hash(s.data(), s.size(), 1), kivS_hash(t.data(), t.size(), 1));
}

TEST_F(StringTest, TableGrowsAndShrinksKeepingEveryString) {
  StringTable *tb = &G(L)->stringTable;
  EXPECT_EQ(tb->size, MINSTRTABSIZE);
  std::vector<StringObj *> made;
  std::vector<std::string> texts;
  int i = 0;
  while (tb->count < tb->size) {
    texts.push_back("str" + std::to_string(i++));
    made.push_back(mk(texts.back()));
  }
  int size = tb->size;
  EXPECT_EQ(mk(texts[0]), made[0]);  // a lookup never grows the table
  EXPECT_EQ(tb->size, size);
  texts.push_back("one more");
  made.push_back(mk(texts.back()));
  EXPECT_EQ(tb->size, 2 * size);
  for (size_t k = 0; k < texts.size(); k++) ASSERT_EQ(mk(texts[k]), made[k]) << texts[k];
  kivS_resize(L, size / 2);
  EXPECT_EQ(tb->size, size / 2);
  for (size_t k = 0; k < texts.size(); k++) ASSERT_EQ(mk(texts[k]), made[k]) << texts[k];
  // A failed growth leaves the table as it was.
  int count = tb->count;
  G(L)->gcStopEm = 1;
  alloc.failAlways = true;
  kivS_resize(L, 4 * size);
  alloc.failAlways = false;
  G(L)->gcStopEm = 0;
  EXPECT_EQ(tb->size, size / 2);
  EXPECT_EQ(tb->count, count);
  for (size_t k = 0; k < texts.size(); k++) ASSERT_EQ(mk(texts[k]), made[k]) << texts[k];
  EXPECT_EQ(tb->count, count);
  // Removal unlinks exactly one string.
  kivS_remove(L, made[3]);
  EXPECT_EQ(tb->count, count - 1);
  kivS_resize(L, size);  // rehash without the removed string
  for (size_t k = 0; k < texts.size(); k++)
    if (k != 3) {
      ASSERT_EQ(mk(texts[k]), made[k]) << texts[k];
    }
  // put it back so the state can free it normally
  StringObj **list = &tb->buckets[lmod(made[3]->hash, tb->size)];
  made[3]->u.hashNext = *list;
  *list = made[3];
  tb->count++;
}

TEST_F(StringTest, CStringCacheWithAReusedBuffer) {
  char buf[32];
  strcpy(buf, "alpha");
  StringObj *s1 = kivS_new(L, buf);
  EXPECT_STREQ(getstr(s1), "alpha");
  strcpy(buf, "beta");
  StringObj *s2 = kivS_new(L, buf);
  EXPECT_STREQ(getstr(s2), "beta");
  EXPECT_EQ(kivS_new(L, buf), s2);
  strcpy(buf, "alpha");
  EXPECT_EQ(kivS_new(L, buf), s1);  // still in the row's second entry
  strcpy(buf, "gamma");
  EXPECT_STREQ(getstr(kivS_new(L, buf)), "gamma");
  strcpy(buf, "delta");
  EXPECT_STREQ(getstr(kivS_new(L, buf)), "delta");
  strcpy(buf, "alpha");  // dropped from the row: made again, same object
  EXPECT_EQ(kivS_new(L, buf), s1);
}

TEST_F(StringTest, UserdataLayout) {
  UserdataObj *u0 = kivS_newudata(L, 10, 0);
  EXPECT_EQ(u0->len, 10u);
  EXPECT_EQ(u0->nUserValues, 0);
  EXPECT_EQ(u0->metatable, nullptr);
  EXPECT_EQ((size_t)getudatamem(u0) % alignof(max_align_t), 0u);
  UserdataObj *u3 = kivS_newudata(L, 0, 3);
  EXPECT_EQ(u3->nUserValues, 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ttisnil(&u3->userValues[i].uv));
  EXPECT_EQ(gettotalbytes(G(L)), alloc.live);
}

}  // namespace
