/*
 * Checks the record of a failed backend call in both its roles: as a holder of texts that fall
 * back to the underlying error, and as a node that can be found again inside an error chain. The
 * two small enums are enough, since the template only stores the codes and hands them back.
 */
#include "framework/errors/remote_invoke_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::errors {
namespace {

enum class Main { kServerInternal = 2 };
enum class Sub { kNodeNotExists = 13 };
using Remote = RemoteInvokeError<Main, Sub>;

TEST(RemoteInvokeErrorTest, TextsFallBackToTheUnderlyingError) {
  const Error cause = Error::New("remote invoke error: gone");
  struct Case {
    const char* name;
    Remote err;
    std::string localized;
    std::string raw;
  };
  // Options run in argument order on one struct: "second" overwrites "first", and a final ""
  // overwrites "x", which leaves the text empty and brings the fallback back.
  const Case cases[] = {
      {"no options", Remote(Main::kServerInternal, Sub::kNodeNotExists, cause),
       "remote invoke error: gone", "remote invoke error: gone"},
      {"both set",
       Remote(Main::kServerInternal, Sub::kNodeNotExists, cause, WithLocalizedText("节点不存在"),
              WithRawError("rpc error: x")),
       "节点不存在", "rpc error: x"},
      {"later option wins",
       Remote(Main::kServerInternal, Sub::kNodeNotExists, cause, WithLocalizedText("first"),
              WithLocalizedText("second")),
       "second", "remote invoke error: gone"},
      {"empty text counts as unset",
       Remote(Main::kServerInternal, Sub::kNodeNotExists, cause, WithLocalizedText("x"),
              WithLocalizedText("")),
       "remote invoke error: gone", "remote invoke error: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Error(), "remote invoke error: gone");
    EXPECT_EQ(c.err.LocalizedText(), c.localized);
    EXPECT_EQ(c.err.RawError(), c.raw);
    EXPECT_EQ(c.err.MainErrorCode(), Main::kServerInternal);
    EXPECT_EQ(c.err.SubErrorCode(), Sub::kNodeNotExists);
  }
}

TEST(RemoteInvokeErrorTest, TravelsInAnErrorChain) {
  const Error cause = Error::New("dial failed");
  const Error err(std::make_shared<Remote>(Main::kServerInternal, Sub::kNodeNotExists, cause));
  EXPECT_EQ(err.Text(), "dial failed");
  ASSERT_NE(err.As<Remote>(), nullptr);
  EXPECT_EQ(err.As<Remote>()->SubErrorCode(), Sub::kNodeNotExists);
  // Compares node addresses, not texts: unwrapping must give the very node that `cause` holds,
  // since copies of an Error share it.
  EXPECT_EQ(err.Unwrap().node(), cause.node());
}

}  // namespace
}  // namespace qel::errors
