#include "pkg/base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error& ErrSample() {
  static const Error& e = *new Error(New("sample"));
  return e;
}

struct Payload {
  int code;
};

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = New("sample");
  EXPECT_EQ(same_text.Message(), ErrSample().Message());
  EXPECT_FALSE(Is(same_text, ErrSample()));
  EXPECT_TRUE(Is(ErrSample(), ErrSample()));
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), ErrSample()));
}

TEST(Error, IsFindsSentinelThroughTwoWrapsAndAJoin) {
  Error once = Wrap("failed to setup streams", ErrSample());
  Error twice = Wrap("start", once);
  EXPECT_EQ(twice.Message(), "start: failed to setup streams: sample");
  EXPECT_TRUE(Is(twice, ErrSample()));
  EXPECT_TRUE(Is(twice, once));

  Error other = New("other");
  Error joined = Join(other, twice);
  EXPECT_EQ(joined.Message(), "other\nstart: failed to setup streams: sample");
  EXPECT_TRUE(Is(joined, ErrSample()));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Is(joined, New("sample")));

  EXPECT_EQ(Join(Error(), other), other);
  EXPECT_EQ(Join(other, Error()), other);
  EXPECT_EQ(Wrap("x", Error()).Message(), "x");
}

TEST(Error, AsFindsPayloadAnywhereInTheChain) {
  Error carrier = WithPayload("bad response", Payload{486}, ErrSample());
  Error wrapped = Wrap("dial", Join(New("first"), carrier));
  const Payload* p = As<Payload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 486);
  EXPECT_TRUE(Is(wrapped, ErrSample()));
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(Error()), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_TRUE(ok.error().ok());

  Result<int> bad = ErrSample();
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSample()));
  EXPECT_EQ(bad.value_or(7), 7);

  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = ErrSample();
  EXPECT_FALSE(failed.ok());
  Result<void> from_empty = Error();
  EXPECT_TRUE(from_empty.ok());
}

TEST(ResultDeathTest, ValueOnErrorAborts) {
  Result<int> bad = ErrSample();
  EXPECT_DEATH((void)bad.value(), "sample");
}

}  // namespace
}  // namespace base
