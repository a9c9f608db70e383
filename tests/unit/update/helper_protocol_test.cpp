// What the daemon and the update helper say to each other: the request, the helper's
// lines, and the answers the daemon must refuse.
#include "update/helper_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quolva::update {
namespace {

using ::testing::HasSubstr;

// Fills each member that the round trip compares. The key holds line ends and the offered version
// holds quotes and angle brackets, so text that needs escaping in JSON is covered as well.
ReleaseJob sample_job() {
  ReleaseJob job;
  job.command = HelperCommand::kDownload;
  job.version = "1.1.5 260923T1608";
  job.check_url = "https://example.test/downloads/checkversion.php";
  job.download_url = "https://example.test/downloads/dl.php?F=";
  job.ca_file = "/etc/ssl/private-ca.pem";
  job.public_key_pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
  job.allow_downgrade = true;
  job.architecture = "armel";
  job.package_name_path = ".progname";
  job.archive_path = "dl.tar.bz2";
  job.staging_dir = "tmp";
  job.offered_version = "1.1.6 \"quoted\" <b>";
  return job;
}

TEST(HelperRequest, ReadsBackWhatWasWritten) {
  // The members are compared one by one, so a member added to ReleaseJob is covered only once it
  // has a value in sample_job() and a comparison here.
  for (const HelperCommand command : {HelperCommand::kCheck, HelperCommand::kDownload}) {
    ReleaseJob job = sample_job();
    job.command = command;
    auto read = decode_request(encode_request(job));
    ASSERT_TRUE(read.ok()) << read.error().text;
    const ReleaseJob& back = read.value();
    EXPECT_EQ(back.command, command);
    EXPECT_EQ(back.version, job.version);
    EXPECT_EQ(back.check_url, job.check_url);
    EXPECT_EQ(back.download_url, job.download_url);
    EXPECT_EQ(back.ca_file, job.ca_file);
    EXPECT_EQ(back.public_key_pem, job.public_key_pem);
    EXPECT_EQ(back.allow_downgrade, job.allow_downgrade);
    EXPECT_EQ(back.architecture, job.architecture);
    EXPECT_EQ(back.package_name_path, job.package_name_path);
    EXPECT_EQ(back.archive_path, job.archive_path);
    EXPECT_EQ(back.staging_dir, job.staging_dir);
    EXPECT_EQ(back.offered_version, job.offered_version);
  }
}

TEST(HelperRequest, RefusesAnythingButACompleteRequest) {
  const std::string good = encode_request(sample_job());
  const auto without = [&](const std::string& member) {
    std::string text = good;
    // Replaces the opening quote alone, so "staging_dir" becomes "xstaging_dir". The text stays
    // valid JSON, and the refusal is therefore for the absent member and not for the syntax. The
    // member must exist in the request: otherwise find() gives npos and replace() throws.
    text.replace(text.find("\"" + member + "\""), 1, "\"x");  // renames the key
    return text;
  };
  // The last case has a number for version and lacks the later members too, yet the reason has to
  // name version. Each reason is a fragment, so the rest of the wording is free to change.
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"not JSON", "version=1", "not one JSON object"},
      {"an array", "[1]", "not one JSON object"},
      {"an unknown command", R"({"command":"install"})", "no known command"},
      {"a missing text", without("staging_dir"), "\"staging_dir\""},
      {"a missing flag", without("allow_downgrade"), "\"allow_downgrade\""},
      {"a text that is a number", R"({"command":"check","version":1})", "\"version\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = decode_request(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error().text, HasSubstr(c.reason));
  }
}

TEST(HelperOutput, OutcomesAfterAnyProgressAreRead) {
  // Two progress lines, put before the download outcomes below to show that the reader passes over
  // them to reach the outcome.
  const std::string stages = encode_stage("fetching the archive") + encode_stage("unpacking");
  {
    // The server's reply travels as a text inside the outcome and must come back unchanged, while
    // the offered version is a value of its own beside it.
    auto read = read_helper_output(HelperCommand::kCheck,
                                   encode_check_outcome(R"({"version":"2","ret":99})", std::string("2")));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value().check_reply, R"({"version":"2","ret":99})");
    EXPECT_EQ(read.value().offered_version, "2");
  }
  {
    // A reply without an offer is still a good answer: the read succeeds and the version stays
    // empty.
    auto read = read_helper_output(HelperCommand::kCheck, encode_check_outcome(R"({"ret":1,"info":"x"})", {}));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value().check_reply, R"({"ret":1,"info":"x"})");
    EXPECT_FALSE(read.value().offered_version);
  }
  {
    auto read = read_helper_output(HelperCommand::kDownload, stages + encode_download_outcome(ok_status()));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_TRUE(read.value().download.ok());
  }
  {
    // Two levels of success: read.ok() says that the answer could be understood, download.ok()
    // whether the download worked. A reported failure is thus a readable answer. Its text holds
    // quotes and a line end, which must not break up the outcome's single line.
    auto read = read_helper_output(HelperCommand::kDownload,
                                   stages + encode_download_outcome(Error{"Release refused: \"bad\"\nsize"}));
    ASSERT_TRUE(read.ok()) << read.error().text;
    ASSERT_FALSE(read.value().download.ok());
    EXPECT_EQ(read.value().download.error().text, "Release refused: \"bad\"\nsize");
  }
}

TEST(HelperOutput, GarbageIsRefusedWithItsReason) {
  // A complete outcome whose last character is the line end. Taking off 3 characters cuts into the
  // JSON. Taking off 1 leaves the JSON whole, but it is still refused, because without the line
  // end the reader cannot tell that the outcome is complete.
  const std::string staged = encode_download_outcome(ok_status());
  // The noise case gives its length of 7 because the text starts with a zero byte, at which a
  // plain C string would end. The final cases are well-formed JSON that is refused for its
  // members: a wrong type, a false flag, or an extra member beside a valid one.
  const struct {
    const char* what;
    HelperCommand command;
    std::string output;
    const char* reason;
  } cases[] = {
      {"nothing", HelperCommand::kDownload, "", "no outcome"},
      {"only progress", HelperCommand::kDownload, encode_stage("unpacking"), "no outcome"},
      {"text that is not JSON", HelperCommand::kDownload, "Segmentation fault\n", "not a JSON object"},
      {"binary noise", HelperCommand::kCheck, std::string("\x00\xff\x1b[2J\n", 7), "not a JSON object"},
      {"an outcome cut short", HelperCommand::kDownload, staged.substr(0, staged.size() - 3), "cut short"},
      {"an outcome without its line end", HelperCommand::kDownload, staged.substr(0, staged.size() - 1),
       "cut short"},
      {"a line after the outcome", HelperCommand::kDownload, staged + encode_stage("more"), "after its outcome"},
      {"two outcomes", HelperCommand::kDownload, staged + staged, "after its outcome"},
      {"the other command's outcome", HelperCommand::kCheck, staged, "neither progress nor"},
      {"a download that is not staged", HelperCommand::kDownload, "{\"staged\":false}\n", "neither progress nor"},
      {"a failure without a text", HelperCommand::kDownload, "{\"failed\":7}\n", "neither progress nor"},
      {"a check reply that is not a text", HelperCommand::kCheck, "{\"check\":{\"ret\":0}}\n",
       "neither progress nor"},
      {"an outcome with an unknown member", HelperCommand::kCheck, "{\"check\":\"{}\",\"run\":\"rm -rf /\"}\n",
       "neither progress nor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The command decides which outcome is acceptable: the same staged line that answers a
    // download is refused as the answer to a check.
    auto read = read_helper_output(c.command, c.output);
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error().text, HasSubstr("The update helper sent an answer that cannot be read"));
    EXPECT_THAT(read.error().text, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace quolva::update
