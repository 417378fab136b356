/*
 * Checks how errors gain context on their way up: the message stays that of the outermost error,
 * while the chain and the kind also draw on the causes beneath it.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

Result<int> inner(bool ok) {
    if (!ok) return fail("cannot open x", Error("No such file or directory (os error 2)", ErrorKind::NotFound));
    return 1;
}

// On failure the macro returns before the addition, so 2 can only come from an unwrapped 1.
Result<int> outer(bool ok) {
    KS_TRY_ASSIGN(int v, inner(ok));
    return v + 1;
}

TEST(Error, ChainJoinsOutermostFirstAndPropagates) {
    EXPECT_EQ(*outer(true), 2);
    auto r = outer(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot open x");
    EXPECT_EQ(r.error().chain(), "cannot open x: No such file or directory (os error 2)");
    const Error wrapped = r.error().context("the patch failed");
    EXPECT_EQ(wrapped.chain(), "the patch failed: cannot open x: No such file or directory (os error 2)");
    EXPECT_EQ(wrapped.cause()->message(), "cannot open x");
}

TEST(Error, ContextKeepsTheKindOfItsCause) {
    const Error missing("No such file or directory (os error 2)", ErrorKind::NotFound);
    // NotFound passes through two layers of context; without a cause the kind defaults to Other.
    EXPECT_EQ(Error("cannot open x", missing).context("the patch failed").kind(), ErrorKind::NotFound);
    EXPECT_EQ(Error("required manifest was not found").kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace kestrum
