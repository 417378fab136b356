/*
 * Checks the text that explain_guarded_refusal puts in front of a failed write: a NotWritable
 * error gains advice with its own chain kept behind it, and an error of another tested kind comes
 * back with its chain unchanged.
 */
#include "patcher/refusal.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"

namespace kestrum::patcher {
namespace {

TEST(GuardedRefusal, SaysWhoRefusedAndWhatToAllowAboveTheSystemsWords) {
    const std::filesystem::path guarded = path_from_utf8("/home/Zoë/Documents");
    const std::filesystem::path client = guarded / "Kestrum" / "client";
    // The kind is given to the inner error only, as the outer one is built from text and a cause.
    // The explained error must still report NotWritable, so the kind has to survive both layers.
    const Error refused = Error("cannot install " + path_to_utf8(client / "a.bin"),
                                Error("Access is denied (os error 5)", ErrorKind::NotWritable));

    const Error told = explain_guarded_refusal(refused, client, guarded, "Kestrum.exe");
    EXPECT_EQ(told.kind(), ErrorKind::NotWritable);
    EXPECT_EQ(told.chain(),
              "Windows refused to let the launcher write in " + path_to_utf8(client) + ": it is inside " +
                  path_to_utf8(guarded) +
                  ", a folder that Windows Security's ransomware protection (Controlled folder access) guards. "
                  "Allow Kestrum.exe in Windows Security > Virus & threat protection > Ransomware protection > "
                  "Allow an app through Controlled folder access, or install the game in a folder outside the "
                  "protected ones (Documents, Pictures, Videos, Music, Desktop): " +
                  refused.chain());
    // Without a program name the sentence must still read properly, so it speaks of "the launcher"
    // instead.
    EXPECT_NE(explain_guarded_refusal(refused, client, guarded, "").message().find("Allow the launcher in"),
              std::string::npos);

    // Only a refusal to write: a missing file or a held one inside the same folder is not it.
    for (const ErrorKind kind : {ErrorKind::Other, ErrorKind::NotFound, ErrorKind::Link}) {
        // The kind again sits on the cause.
        const Error other("cannot install a.bin", Error("something else", kind));
        EXPECT_EQ(explain_guarded_refusal(other, client, guarded, "Kestrum.exe").chain(), other.chain());
    }
}

}  // namespace
}  // namespace kestrum::patcher
