/*
 * Checks that an error's identity follows copies and wrapping but not equal text, and that an HTTP
 * status belongs to the exact value alone.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, IdentitySurvivesWrappingAtAnyDepth) {
  const errors::Error base = errors::Error::New("email already exists");
  errors::Error wrapped = errors::Wrapf(errors::Wrapf(base, "failed to create user"), "register");
  EXPECT_EQ(wrapped.Text(), "register: failed to create user: email already exists");
  EXPECT_TRUE(errors::Is(wrapped, base));
  // The relation runs one way: the wrapper matches its base, but the base does not match the
  // wrapper.
  EXPECT_FALSE(errors::Is(base, wrapped));
}

TEST(Error, SameTextIsNotSameIdentity) {
  const errors::Error a = errors::Error::New("x");
  const errors::Error b = errors::Error::New("x");
  EXPECT_FALSE(errors::Is(a, b));
  errors::Error copy = a;
  EXPECT_TRUE(errors::Is(copy, a));
}

TEST(Error, HttpStatusOnlyOnTheExactValue) {
  const errors::Error http = errors::Error::Http(413, "Request Entity Too Large");
  EXPECT_EQ(http.HttpStatus(), 413);
  // Zero means no status, so wrapping hides the 413.
  EXPECT_EQ(errors::Wrapf(http, "ctx").HttpStatus(), 0);
  EXPECT_EQ(errors::Error::New("plain").HttpStatus(), 0);
}

}  // namespace
